#include "core/EventLog.h"

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "Version.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {
const char* TypeText(TEventType type)
{
    switch (type) {
    case TEventType::etDebug: return "DEBUG";
    case TEventType::etInfo: return "INFO";
    case TEventType::etWarning: return "WARNING";
    case TEventType::etError: return "ERROR";
    }
    return "INFO";
}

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
} // namespace

TEventLog::TEventLog() {}

TEventLog::~TEventLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (syslogOpen_)
        closelog();
}

std::string TEventLog::Identification() const
{
    return AsciiLower(ORVNINTERNALNAME) + std::to_string(ORVN_VERSION_MAJOR);
}

bool TEventLog::Active() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

void TEventLog::SetActive(bool active)
{
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = active;
    if (active_ && !syslogOpen_) {
        ident_ = Identification();
        openlog(ident_.c_str(), LOG_PID, LOG_USER);
        syslogOpen_ = true;
    }
}

std::string TEventLog::LogFilePath()
{
    return AgentDirectory() + AsciiLower(ORVNINTERNALNAME) + ".log";
}

void TEventLog::Log(TEventType type, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_)
        return;
    syslog(SyslogPriority(type), "%s", message.c_str());

    // The log file keeps the same lines for the viewer (the journal may not be
    // readable for this user).
    std::error_code ec;
    std::filesystem::create_directories(AgentDirectory(), ec);
    int fd = ::open(LogFilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + ident_ + "[" + std::to_string(::getpid()) + "] " + TypeText(type) +
                       ": " + message + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

} // namespace orvn
