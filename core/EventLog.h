// The agent's event logger: the system log (syslog/journald) and a log file in
// the agent folder that the log viewer reads. Inactive unless debugging is on.
#pragma once

#include <mutex>
#include <string>

namespace orvn {

enum class TEventType { etDebug, etInfo, etWarning, etError };

class TEventLog {
public:
    TEventLog();
    ~TEventLog();

    // Identifier in the system log: the lower-case internal name + major digit.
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

private:
    mutable std::mutex mutex_;
    bool active_ = false;
    bool syslogOpen_ = false;
    std::string ident_;
};

} // namespace orvn
