// syslog (journald reads it) and the log file, on POSIX systems.
#include "core/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace orvn {

namespace {

int SyslogPriority(TEventType type)
{
    switch (type) {
    case TEventType::etDebug: return LOG_DEBUG;
    case TEventType::etInfo: return LOG_INFO;
    case TEventType::etWarning: return LOG_WARNING;
    case TEventType::etError: return LOG_ERR;
    }
    return LOG_INFO;
}

class TSyslog : public TSystemLog {
public:
    // openlog keeps the pointer: the identifier lives as long as this object.
    explicit TSyslog(const std::string& ident) : ident_(ident) { openlog(ident_.c_str(), LOG_PID, LOG_USER); }
    ~TSyslog() override { closelog(); }
    void Write(TEventType type, const std::string& message) override
    {
        syslog(SyslogPriority(type), "%s", message.c_str());
    }

private:
    std::string ident_;
};

} // namespace

std::unique_ptr<TSystemLog> OpenSystemLog(const std::string& ident) { return std::make_unique<TSyslog>(ident); }

namespace eventlog {

long CurrentProcessId() { return static_cast<long>(::getpid()); }

void AppendToFile(const std::string& path, const std::string& line)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

} // namespace eventlog

} // namespace orvn
