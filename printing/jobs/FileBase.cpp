/*
 * Turns a file's page range into the page lists that its file printer prints, and passes each
 * pass's job id to the listener. For a file with page-range settings, Print counts the pages,
 * checks the cap, validates the range and then expands it; the order matters because the expansion
 * itself rejects nothing. Each list goes through PrintPass to the kind's own DoPrint, and the id
 * that returns goes to ReportJobId. Other files skip all of this and print whole.
 */
#include "printing/jobs/FileBase.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "core/WmiQuery.h"

namespace orvn {

namespace {

std::string WithoutSpaces(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ')
            out.push_back(c);
    }
    return out;
}

// Answers at least one part, and keeps empty ones: "1,,3" gives "1", "" and "3". The range check
// relies on this, since an empty part then fails ParsePage instead of vanishing.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A page number: decimal digits only, fitting 32 bits.
bool ParsePage(const std::string& text, int64_t& value)
{
    if (text.empty())
        return false;
    int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars accepts a minus sign and stops quietly at the first foreign character, so the
    // sign and the end position are tested separately: "12a" fails although 12 was read.
    if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+')
        return false;
    value = v;
    return true;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// ---------------------------------------------------------------- file information

std::string TJobFileInfo::GetPassword()
{
    if (!SupportsEncryption() || Password.empty())
        return {};
    // A clear password that is already present wins, and the callback is not asked.
    if (!ClearPassword.empty())
        return ClearPassword;
    if (OnDecryptPassword)
        ClearPassword = OnDecryptPassword(Password);
    return ClearPassword;
}

std::string TJobFileInfo::FilePath() const
{
    if (Folder.empty())
        return FileName;
    if (IsPathDelimiter(Folder.back()))
        return Folder + FileName;
    return Folder + "/" + FileName;
}

std::unique_ptr<TStream> TJobFileInfo::OpenData()
{
    return THandleStream::OpenRead(FilePath());
}

// ---------------------------------------------------------------- file printer

TFileBase::TFileBase(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : FileInfo(info), FileName(std::move(fileName)), Printer(printer), CustomPaper(nullptr)
{
    // The callbacks are copied here, so later changes to them in info do not reach this printer.
    // CustomPaper points into info, which must therefore outlive the printer.
    if (info) {
        OnDuplexFinished = info->OnDuplexFinished;
        OnGetPrintJobID = info->OnGetPrintJobID;
        if (info->CustomPaper)
            CustomPaper = &*info->CustomPaper;
    }
}

bool TFileBase::GetPaperIsCustom() const
{
    return CustomPaper && CustomPaper->Width != 0 && CustomPaper->Height != 0;
}

bool TFileBase::IsValidRange(const std::string& range, int32_t pages)
{
    // With 5 pages "1-3, 5" passes. "3-1" fails on order, "-3" on its empty first bound and
    // "1-2-3" on having three bounds.
    for (const std::string& part : Split(WithoutSpaces(range), ',')) {
        std::vector<std::string> bounds = Split(part, '-');
        int64_t a = 0;
        int64_t b = 0;
        if (bounds.size() == 1) {
            if (!ParsePage(bounds[0], a) || a < 1 || a > pages)
                return false;
        } else if (bounds.size() == 2) {
            if (!ParsePage(bounds[0], a) || !ParsePage(bounds[1], b) || a < 1 || a > b || b > pages)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool TFileBase::IsValidRange(const std::string& range)
{
    return IsValidRange(range, DoGetDocumentPages());
}

// Expects a range that IsValidRange accepted: a malformed span is dropped silently and a single
// entry is copied unchecked. Repeated pages stay repeated.
TStrings TFileBase::CalculateRange(const std::string& range, bool manualDuplex, bool reverse, TPageSides side)
{
    TStrings pages;
    for (const std::string& part : Split(WithoutSpaces(range), ',')) {
        if (part.find('-') == std::string::npos) {
            pages.push_back(part);
            continue;
        }
        std::vector<std::string> bounds = Split(part, '-');
        int64_t a = 0;
        int64_t b = 0;
        if (bounds.size() != 2 || !ParsePage(bounds[0], a) || !ParsePage(bounds[1], b))
            continue;
        // The 64-bit counter lets the loop end even when the last page is the largest 32-bit
        // number.
        for (int64_t page = a; page <= b; ++page)
            pages.push_back(std::to_string(page));
    }
    if (reverse)
        std::reverse(pages.begin(), pages.end());
    if (!manualDuplex)
        return pages;

    // For "1-5" the first pass is 4, 2 and the second 1, 3, 5. With reverse the list is 5, 4, 3,
    // 2, 1 first, giving 2, 4 and then 5, 3, 1.
    TStrings pass;
    // Positions count from 1: the first pass takes the even ones, the second the odd ones.
    for (size_t i = side == psFirstPass ? 1 : 0; i < pages.size(); i += 2)
        pass.push_back(pages[i]);
    if (side == psFirstPass)
        std::reverse(pass.begin(), pass.end());
    return pass;
}

std::string TFileBase::JobDocumentCondition(const std::string& fileName)
{
    const size_t slash = fileName.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    // The name's own characters must not act as LIKE wildcards or ranges.
    std::string literal;
    // Brackets make each special character literal: "50%_a.pdf" becomes "50[%][_]a.pdf". The outer
    // percent signs are added afterwards and so stay wildcards.
    for (char c : name) {
        if (c == '[' || c == ']' || c == '%' || c == '_')
            literal += std::string("[") + c + "]";
        else
            literal.push_back(c);
    }
    return "Document LIKE '%" + EscapeWQL(literal) + "%'";
}

uint32_t TFileBase::DoPrint()
{
    TStrings pages;
    const int32_t count = DoGetDocumentPages();
    for (int32_t page = 1; page <= count; ++page)
        pages.push_back(std::to_string(page));
    return DoPrint(pages);
}

void TFileBase::ReportJobId(uint32_t id)
{
    // The spooler is asked only when someone listens (members of a group do not).
    if (!OnGetPrintJobID)
        return;
    // The lookup by name can also find nothing, so the listener may still receive 0.
    if (id == 0)
        id = GetJobIdFromFile(BaseName(FileName));
    OnGetPrintJobID(id);
}

int32_t TFileBase::PageNumberOf(const std::string& entry)
{
    int32_t value = 0;
    const char* begin = entry.data();
    const char* end = begin + entry.size();
    // from_chars does not take a leading plus, so it is skipped here; a number too large for 32
    // bits raises like any other bad text.
    if (begin != end && *begin == '+')
        ++begin;
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (begin == end || ec != std::errc() || stop != end)
        throw Exception("'" + entry + "' is not a valid integer value", "EConvertError");
    return value;
}

void TFileBase::YieldBetweenPages() { YieldToMainThread(); }

void TFileBase::CheckPageCount(int64_t pages) const
{
    if (pages > kMaxDocumentPages)
        throw Exception((FileInfo ? FileInfo->FileName : BaseName(FileName)) + ": The file has more than " +
                        std::to_string(kMaxDocumentPages) + " pages");
}

void TFileBase::PrintPass(const TStrings& pages)
{
    // A pass without pages would only feed a blank sheet.
    if (pages.empty())
        return;
    ReportJobId(DoPrint(pages));
}

void TFileBase::Print()
{
    auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(FileInfo);
    if (!duplexable) {
        ReportJobId(DoPrint());
        return;
    }
    // Counted once: for an office document each count asks the application.
    const int32_t pages = DoGetDocumentPages();
    // Stops an oversized document before its range is expanded into a list.
    CheckPageCount(pages);

    if (!duplexable->Range.empty() && !IsValidRange(duplexable->Range))
        throw Exception(duplexable->FileName + ": Invalid Page Range");
    // A count of 0 gives "1-0", which expands to no pages, so nothing prints.
    if (duplexable->Range.empty())
        duplexable->Range = "1-" + std::to_string(pages);

    const std::string range = duplexable->Range;
    const TStrings first = CalculateRange(range, duplexable->ManualDuplex, duplexable->Reverse, psFirstPass);
    PrintPass(first);
    if (!duplexable->ManualDuplex)
        return;
    // Nothing was printed for the user to turn over: go straight to the second side.
    if (!first.empty() && OnDuplexFinished)
        OnDuplexFinished(duplexable->DuplexMessage);
    // Uses the range copied before the callback ran. A one-page document has an empty first pass,
    // so its page prints here without a prompt.
    PrintPass(CalculateRange(range, true, duplexable->Reverse, psSecondPass));
}

} // namespace orvn
