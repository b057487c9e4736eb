// The Application event log (source = the logger's identification, which is
// the name the log viewer matches) and the log file, on Windows.
#include "core/EventLog_win.h"

#include "core/WinText.h"

namespace orvn {

namespace eventlog {

TEventLogApi& EventLogApi()
{
    static TEventLogApi api;
    return api;
}

WORD EventLogType(TEventType type)
{
    switch (type) {
    case TEventType::etDebug: return EVENTLOG_INFORMATION_TYPE;
    case TEventType::etInfo: return EVENTLOG_INFORMATION_TYPE;
    case TEventType::etWarning: return EVENTLOG_WARNING_TYPE;
    case TEventType::etError: return EVENTLOG_ERROR_TYPE;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void AppendToFile(const std::string& path, const std::string& line)
{
    // FILE_APPEND_DATA alone: every write lands at the end, also with several
    // writers. The file inherits the agent folder's (per-user) protection.
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

} // namespace eventlog

namespace {

class TWindowsEventLog : public TSystemLog {
public:
    explicit TWindowsEventLog(HANDLE source) : source_(source) {}
    ~TWindowsEventLog() override { eventlog::EventLogApi().DeregisterSource(source_); }
    void Write(TEventType type, const std::string& message) override
    {
        // The message is the record's one insertion string (no message file
        // is registered, so the viewer shows the strings themselves).
        std::wstring text = Utf8ToWide(message);
        // ReportEventW refuses longer strings: the record keeps their start
        // (the log file keeps the whole message).
        constexpr size_t kMaxString = 31839;
        if (text.size() > kMaxString)
            text.resize(kMaxString - ((text[kMaxString - 1] & 0xFC00) == 0xD800 ? 1 : 0));
        LPCWSTR strings[1] = {text.c_str()};
        eventlog::EventLogApi().Report(source_, eventlog::EventLogType(type), 0, 0, nullptr, 1, 0, strings, nullptr);
    }

private:
    HANDLE source_;
};

} // namespace

std::unique_ptr<TSystemLog> OpenSystemLog(const std::string& ident)
{
    HANDLE source = eventlog::EventLogApi().RegisterSource(nullptr, Utf8ToWide(ident).c_str());
    if (!source)
        return nullptr;
    return std::make_unique<TWindowsEventLog>(source);
}

} // namespace orvn
