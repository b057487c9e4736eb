// The Windows event-log writer's calls, replaceable by tests: Wine's
// ReportEventW answers TRUE but writes nothing that could be read back.
#pragma once
#ifdef _WIN32

#include "core/EventLog.h"

namespace orvn::eventlog {

struct TEventLogApi {
    HANDLE(WINAPI* RegisterSource)(LPCWSTR server, LPCWSTR source) = RegisterEventSourceW;
    BOOL(WINAPI* Report)(HANDLE log, WORD type, WORD category, DWORD eventId, PSID user, WORD numStrings,
                         DWORD dataSize, LPCWSTR* strings, LPVOID data) = ReportEventW;
    BOOL(WINAPI* DeregisterSource)(HANDLE log) = DeregisterEventSource;
};

// The calls the writer makes (the real ones unless a test replaced them).
TEventLogApi& EventLogApi();

// EVENTLOG_*_TYPE of a logger level (debug lines are information records).
WORD EventLogType(TEventType type);

} // namespace orvn::eventlog

#endif
