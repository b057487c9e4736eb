/*
 * Writes each message, while logging is active, first to the system log and then as a time-stamped
 * line to the agent's log file. SetActive must come first: it fixes the identifier and opens the
 * system log, and Log drops messages until then. One mutex guards this state, so calls from
 * several threads run one after another.
 */
#include "core/EventLog.h"

#include <cstdio>
#include <filesystem>

#include "Version.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"

namespace orvn {

const char* TEventLog::TypeText(TEventType type)
{
    switch (type) {
    case TEventType::etDebug: return "DEBUG";
    case TEventType::etInfo: return "INFO";
    case TEventType::etWarning: return "WARNING";
    case TEventType::etError: return "ERROR";
    }
    return "INFO";
}

TEventLog::TEventLog() : opener_(OpenSystemLog) {}

TEventLog::TEventLog(TSystemLogOpener opener) : opener_(std::move(opener)) {}

TEventLog::~TEventLog() = default;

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
    // Opening is tried once per logger: opened_ is set even when the opener returns null, so
    // switching off and on again neither reopens nor retries.
    if (active_ && !opened_) {
        ident_ = Identification();
        if (opener_)
            system_ = opener_(ident_);
        opened_ = true;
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
    // A null system_ skips only this write; the file line below is still written.
    if (system_)
        system_->Write(type, message);

    // The log file keeps the same lines for the viewer (the system log may not
    // be readable for this user).
    std::error_code ec;
    // The error_code overload keeps a failed directory creation from throwing out of a log call.
    std::filesystem::create_directories(std::filesystem::u8path(AgentDirectory()), ec);
    const TDateTime now = NowLocal();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.Year, now.Month, now.Day, now.Hour,
                  now.Minute, now.Second);
    eventlog::AppendToFile(LogFilePath(), std::string(stamp) + " " + ident_ + "[" +
                                              std::to_string(eventlog::CurrentProcessId()) + "] " + TypeText(type) +
                                              ": " + message + "\n");
}

} // namespace orvn
