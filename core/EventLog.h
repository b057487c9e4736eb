// The agent's event logger: the system log (syslog/journald on Linux, the
// Application event log on Windows) and a log file in the agent folder that
// the log viewer reads. Inactive unless debugging is on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvn {

enum class TEventType { etDebug, etInfo, etWarning, etError };

// The platform's system log, opened under the logger's identification.
class TSystemLog {
public:
    virtual ~TSystemLog() = default;
    virtual void Write(TEventType type, const std::string& message) = 0;
};

// Opens the platform's system log under ident (syslog identifier, event
// source name); nullptr when it cannot be opened.
std::unique_ptr<TSystemLog> OpenSystemLog(const std::string& ident);

// Text that comes from outside the agent (a page's request id, origin, site,
// file or device name, URL) as one log line may hold it: line breaks and
// other control characters shown as escapes (\n, \r, \t, \xHH, \uHHHH for
// the Unicode line separators, C1 controls and direction overrides), invalid
// UTF-8 replaced by U+FFFD, and cut after maxBytes with a marker saying how
// much was left out. The agent's own line structure stays its own.
std::string LogText(const std::string& text, size_t maxBytes = 1024);

class TEventLog {
public:
    using TSystemLogOpener = std::function<std::unique_ptr<TSystemLog>(const std::string& ident)>;

    TEventLog();
    // The system log comes from opener (tests record what reaches it).
    explicit TEventLog(TSystemLogOpener opener);
    ~TEventLog();

    // Identifier in the system log: the lower-case internal name + major digit.
    // The log viewer looks for exactly this name.
    std::string Identification() const;
    bool Active() const;
    void SetActive(bool active);

    void Log(TEventType type, const std::string& message);
    void Debug(const std::string& message) { Log(TEventType::etDebug, message); }
    void Info(const std::string& message) { Log(TEventType::etInfo, message); }
    void Warning(const std::string& message) { Log(TEventType::etWarning, message); }
    void Error(const std::string& message) { Log(TEventType::etError, message); }

    // Path of the agent's own log file.
    static std::string LogFilePath();
    // "DEBUG", "INFO", "WARNING", "ERROR".
    static const char* TypeText(TEventType type);

private:
    mutable std::mutex mutex_;
    bool active_ = false;
    bool opened_ = false;
    std::string ident_;
    TSystemLogOpener opener_;
    std::unique_ptr<TSystemLog> system_;
};

// Platform parts of the log file (one body per platform).
namespace eventlog {
// The id of this process as the log file shows it.
long CurrentProcessId();
// Appends line to the file at path, creating it private to the user; a file
// that cannot be opened is skipped.
void AppendToFile(const std::string& path, const std::string& line);
} // namespace eventlog

} // namespace orvn
