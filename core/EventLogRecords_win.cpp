// The Windows event log read through the portable record reader.
#include "core/EventLogRecords_win.h"

#include <cstring>

#include "core/WinText.h"

namespace orvn::eventlog {

namespace {

// The weekday and milliseconds stay zero; date formatting works out the weekday from the date
// itself.
SYSTEMTIME SystemTime(const TRecordTime& t)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.Year);
    st.wMonth = static_cast<WORD>(t.Month);
    st.wDay = static_cast<WORD>(t.Day);
    st.wHour = static_cast<WORD>(t.Hour);
    st.wMinute = static_cast<WORD>(t.Minute);
    st.wSecond = static_cast<WORD>(t.Second);
    return st;
}

std::string ShortDate(const TRecordTime& t)
{
    const SYSTEMTIME st = SystemTime(t);
    wchar_t text[128];
    const int n = GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, text, 128, nullptr);
    // The returned count includes the closing zero, hence n - 1; a failed call returns 0 and
    // yields an empty text.
    return n > 0 ? WideToUtf8(std::wstring_view(text, static_cast<size_t>(n - 1))) : std::string();
}

std::string LongTime(const TRecordTime& t)
{
    const SYSTEMTIME st = SystemTime(t);
    wchar_t text[128];
    const int n = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, text, 128);
    return n > 0 ? WideToUtf8(std::wstring_view(text, static_cast<size_t>(n - 1))) : std::string();
}

bool LookupSid(const std::string& sid, std::string& user, std::string& domain)
{
    // The SID bytes are copied so that the pointer is suitably aligned.
    std::vector<DWORD> copy((sid.size() + sizeof(DWORD) - 1) / sizeof(DWORD));
    std::memcpy(copy.data(), sid.data(), sid.size());
    PSID psid = copy.data();
    // The validity check comes first because GetLengthSid has a meaningful result only for a valid
    // SID. The length check then rejects a SID that claims more bytes than the record supplied.
    if (!IsValidSid(psid) || GetLengthSid(psid) > sid.size())
        return false;
    DWORD nameSize = 256, domainSize = 256;
    std::wstring name(nameSize, L'\0'), dom(domainSize, L'\0');
    SID_NAME_USE use;
    BOOL ok = LookupAccountSidW(nullptr, psid, name.data(), &nameSize, dom.data(), &domainSize, &use);
    // The failed call has replaced nameSize and domainSize with the sizes it needs, closing zeros
    // included, so the second call gets buffers that fit.
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        name.assign(nameSize, L'\0');
        dom.assign(domainSize, L'\0');
        ok = LookupAccountSidW(nullptr, psid, name.data(), &nameSize, dom.data(), &domainSize, &use);
    }
    if (!ok)
        return false;
    // Going through c_str() ends the view at the first zero; the whole string would include its
    // unused padding. user and domain are written only on success.
    user = WideToUtf8(std::wstring_view(name.c_str()));
    domain = WideToUtf8(std::wstring_view(dom.c_str()));
    return true;
}

} // namespace

TRecordFormat SystemRecordFormat() { return {ShortDate, LongTime, LookupSid}; }

std::vector<std::string> ReadSystemEventLog(const std::string& logName, const std::string& source, size_t maxLines)
{
    HANDLE log = OpenEventLogW(nullptr, Utf8ToWide(logName).c_str());
    if (!log)
        return {};
    // The sequential flag makes each call continue where the last one stopped, as ReadRecords
    // expects. The backwards flag delivers the newest records first, so maxLines keeps the newest
    // matches.
    const TRecordReader read = [log](uint8_t* buffer, uint32_t size, uint32_t& bytesRead, uint32_t& bytesNeeded) {
        DWORD got = 0, needed = 0;
        if (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer, size, &got, &needed)) {
            bytesRead = got;
            return TReadStatus::Ok;
        }
        // Fetched straight after the failed read, since a later system call could replace the
        // thread's last error.
        const DWORD error = GetLastError();
        bytesNeeded = needed;
        if (error == ERROR_INSUFFICIENT_BUFFER)
            return TReadStatus::BufferTooSmall;
        // End and Failed both stop ReadRecords, which still returns the lines gathered before.
        return error == ERROR_HANDLE_EOF ? TReadStatus::End : TReadStatus::Failed;
    };
    std::vector<std::string> lines = ReadRecords(read, source, SystemRecordFormat(), maxLines);
    CloseEventLog(log);
    return lines;
}

} // namespace orvn::eventlog
