/*
 * Drives a print queue through CUPS: the queues and their saved options come from the destination
 * list, while papers, trays, media types, duplex and resolution come from the queue's PPD.
 * Selecting a printer points Current into the destination list; SelectedPpd then loads that
 * queue's PPD on demand, and the paper list is built from it and cached. With a share, the
 * destinations and PPDs belong to the share and a printer object just borrows them. Current must
 * therefore be dropped together with the list, and the papers together with the PPD.
 */
#include "printing/CupsPrinter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/BrillUtils.h"
#include "printing/CupsPrinterImpl.h"
#include "printing/OSPrinters.h"

namespace orvn {

namespace {

// Option keys of other makers, tried in this order.
const char* const kTrayKeys[] = {"InputSlot", "BRInputSlot", "HPPaperSource", "CNInputSlot"};
const char* const kMediaKeys[] = {"MediaType", "BRMediaType", "CNMediaType", "EpsonInkType"};
const char* const kDuplexKeys[] = {"Duplex", "BRDuplex"};

int32_t RoundHalfEven(double value)
{
    return static_cast<int32_t>(std::nearbyint(value));
}

bool ContainsText(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// "300dpi", "120x60dpi" (also "dpc", dots per centimetre); false otherwise.
bool ParseResolution(const std::string& text, double& x, double& y)
{
    size_t pos = 0;
    // Reads one run of digits at pos. More than six digits are refused, which keeps atoi within
    // range, and zero counts as a failure.
    auto number = [&](double& value) {
        size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        if (pos == start || pos - start > 6) {
            return false;
        }
        value = std::atoi(text.substr(start, pos - start).c_str());
        return value > 0;
    };
    if (!number(x)) {
        return false;
    }
    // A single number holds for both axes: "300dpi" gives 300 and 300, "120x60dpi" gives 120 and
    // 60.
    y = x;
    if (pos < text.size() && text[pos] == 'x') {
        ++pos;
        if (!number(y)) {
            return false;
        }
    }
    // The unit must be the whole rest of the text, so a bare "300" fails. By then x and y have
    // been written, so callers must not use them after a false result.
    std::string unit = text.substr(pos);
    if (unit == "dpi") {
        return true;
    }
    if (unit == "dpc") {
        // An inch is 2.54 cm, so 118dpc becomes 299.72 dots per inch.
        x *= 2.54;
        y *= 2.54;
        return true;
    }
    return false;
}

} // namespace

std::string CupsJobName(const std::string& title)
{
    // CUPS refuses a job-name that is not UTF-8 or longer than 255 octets.
    return CutUTF8(title, 255);
}

std::string RemoveUriCredentials(const std::string& uri)
{
    size_t scheme = uri.find("://");
    if (scheme == std::string::npos) {
        return uri;
    }
    size_t authority = scheme + 3;
    // The authority ends at the first slash, question mark or hash, so an @ further on belongs to
    // the path or query and stays.
    size_t end = uri.find_first_of("/?#", authority);
    if (end == std::string::npos) {
        end = uri.size();
    }
    // The last @ inside the authority is the divider, so a user part that itself contains an @
    // goes as a whole.
    size_t at = uri.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < authority) {
        return uri;
    }
    return uri.substr(0, authority) + uri.substr(at + 1);
}

namespace {

// Fetches and opens the PPD of a queue. The caller owns the result and releases it with ppdClose;
// null means that the queue has none or that it could not be read.
ppd_file_t* LoadPpd(http_t* http, const std::string& queue)
{
    char path[1024] = "";
    time_t modtime = 0;
    // The empty path makes CUPS choose a file name itself, and the zero time asks for the PPD
    // whatever its age.
    http_status_t status = cupsGetPPD3(http, queue.c_str(), &modtime, path, sizeof(path));
    if (status != HTTP_STATUS_OK || !path[0]) {
        if (path[0]) {
            unlink(path);
        }
        return nullptr;
    }
    ppd_file_t* ppd = ppdOpenFile(path);
    // The file (or link) CUPS made for this request is ours to remove, read or not.
    unlink(path);
    if (ppd) {
        // ppdLocalize replaces the display texts with those of the current locale. This is why
        // texts for the user and keywords for CUPS are kept apart in the rest of the code.
        ppdMarkDefaults(ppd);
        ppdLocalize(ppd);
    }
    return ppd;
}

// The order of keys decides when a PPD defines several: with both InputSlot and HPPaperSource,
// InputSlot wins. The result points into the caller's key table, not into the PPD, so closing the
// PPD does not affect it.
const char* FirstDefinedKey(ppd_file_t* ppd, const char* const* keys, size_t count)
{
    if (!ppd) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (ppdFindOption(ppd, keys[i])) {
            return keys[i];
        }
    }
    return nullptr;
}

// A choice may come without a display text; its keyword then stands in, so the user does not see a
// blank entry.
std::string ChoiceText(const ppd_choice_t& choice)
{
    return choice.text[0] ? std::string(choice.text) : std::string(choice.choice);
}

} // namespace

// Printer objects hold the share through a shared_ptr, so this runs after the last of them has let
// go. Null entries in Ppds are queues whose PPD could not be loaded.
TCupsPrinterShare::TImpl::~TImpl()
{
    if (Dests) {
        cupsFreeDests(NumDests, Dests);
    }
    for (auto& entry : Ppds) {
        if (entry.second) {
            ppdClose(entry.second);
        }
    }
}

TCupsPrinterShare::TCupsPrinterShare() : impl_(std::make_unique<TImpl>()) {}

TCupsPrinterShare::~TCupsPrinterShare() = default;

// Share is still set while this body runs, as members are destroyed after it. ClosePpd and
// FreeDests rely on that to tell borrowed data from their own.
TCupsPrinter::TImpl::~TImpl()
{
    CloseDocument();
    ClosePpd();
    FreeDests();
    if (Http) {
        httpClose(Http);
    }
}

// Forgets the PPD and what was derived from it, and closes it unless the share owns it. Clearing
// PpdTried lets the next SelectedPpd load again.
void TCupsPrinter::TImpl::ClosePpd()
{
    if (Ppd && !Share) {
        ppdClose(Ppd);
    }
    Ppd = nullptr;
    PpdTried = false;
    PpdQueue.clear();
    Papers.clear();
    PapersBuilt = false;
}

// Current points into Dests, so it has to be cleared here too or it would dangle.
void TCupsPrinter::TImpl::FreeDests()
{
    if (Dests && !Share) {
        cupsFreeDests(NumDests, Dests);
    }
    Dests = nullptr;
    NumDests = 0;
    Current = nullptr;
}

// Looks up an option saved with the selected queue. The text belongs to the destination list and
// is valid until FreeDests; null means no selection or no such option.
const char* TCupsPrinter::TImpl::DestOption(const char* name) const
{
    if (!Current) {
        return nullptr;
    }
    return cupsGetOption(name, Current->num_options, Current->options);
}

// Returns the PPD of the selected queue, loading it on first use and after a change of queue.
// PpdTried also remembers a failed load, so a queue without a PPD is not requested again until
// ClosePpd.
ppd_file_t* TCupsPrinter::TImpl::SelectedPpd(TCupsPrinter& owner)
{
    if (owner.Printers().empty() || !Current) {
        return nullptr;
    }
    if (PpdTried && PpdQueue == Current->name) {
        return Ppd;
    }
    ClosePpd();
    PpdTried = true;
    PpdQueue = Current->name;
    if (!Share) {
        owner.DoCupsConnect();
        Ppd = LoadPpd(Http, PpdQueue);
        return Ppd;
    }
    auto& ppds = Share->impl_->Ppds;
    auto known = ppds.find(PpdQueue);
    if (known == ppds.end()) {
        owner.DoCupsConnect();
        // A null from LoadPpd is stored as well, so a queue without a PPD is asked for once per
        // share and not once per printer object.
        known = ppds.emplace(PpdQueue, LoadPpd(Http, PpdQueue)).first;
    }
    Ppd = known->second;
    return Ppd;
}

// Builds the paper list on first use. The reference stays valid, but ClosePpd empties the vector
// behind it, so it should not be kept across a change of printer.
const std::vector<TCupsPaper>& TCupsPrinter::TImpl::PapersOf(TCupsPrinter& owner)
{
    // Must come before the PapersBuilt test: on a change of queue it runs ClosePpd, which resets
    // that flag.
    ppd_file_t* ppd = SelectedPpd(owner);
    if (PapersBuilt) {
        return Papers;
    }
    // Set before the list is built, so that a missing PPD or PageSize option is remembered as an
    // empty list.
    PapersBuilt = true;
    Papers.clear();
    ppd_option_t* option = ppd ? ppdFindOption(ppd, "PageSize") : nullptr;
    if (!option) {
        return Papers;
    }
    for (int i = 0; i < option->num_choices; ++i) {
        const ppd_choice_t& choice = option->choices[i];
        // "Custom" stands for a size given by the user and has no fixed rectangle; SetCustomPaper
        // handles that case.
        if (std::strcmp(choice.choice, "Custom") == 0) {
            continue;
        }
        ppd_size_t* size = ppdPageSize(ppd, choice.choice);
        // Skipped choices leave no gap, so an index into Papers can differ from the index of the
        // choice in the PPD.
        if (!size || size->width <= 0 || size->length <= 0) {
            continue;
        }
        // The PPD's printable area has its origin at the bottom left.
        TCupsPaper paper;
        paper.Name = ChoiceText(choice);
        paper.Keyword = choice.choice;
        paper.Rect.PhysicalRect = TRect{0, 0, RoundHalfEven(size->width), RoundHalfEven(size->length)};
        // Subtracting from the length flips the y axis to a top-left origin. With length 842, top
        // 824 and bottom 36, the work area runs from 18 down to 806.
        paper.Rect.WorkRect = TRect{RoundHalfEven(size->left), RoundHalfEven(size->length - size->top),
                                    RoundHalfEven(size->right), RoundHalfEven(size->length - size->bottom)};
        Papers.push_back(std::move(paper));
    }
    return Papers;
}

// Fills both lists in step, so the same index gives the display text and the keyword of one
// choice. Both end up empty when the PPD defines none of the keys.
void TCupsPrinter::TImpl::EnumChoices(TCupsPrinter& owner, const char* const* keys, size_t count, TStrings& texts, TStrings& keywords)
{
    texts.clear();
    keywords.clear();
    ppd_file_t* ppd = SelectedPpd(owner);
    const char* key = FirstDefinedKey(ppd, keys, count);
    if (!key) {
        return;
    }
    ppd_option_t* option = ppdFindOption(ppd, key);
    if (!option) {
        return;
    }
    for (int i = 0; i < option->num_choices; ++i) {
        texts.push_back(ChoiceText(option->choices[i]));
        keywords.push_back(option->choices[i].choice);
    }
}

TCupsPrinter::TCupsPrinter() : impl_(std::make_unique<TImpl>()) {}

void TCupsPrinter::SetShare(std::shared_ptr<TCupsPrinterShare> share)
{
    // What was read alone goes; the share's list is read on the next use.
    impl_->ClosePpd();
    impl_->FreeDests();
    // Must follow the two releases above. They look at Share to decide on ownership, so with the
    // new share already in place, data read alone would be taken for borrowed and leak.
    impl_->Share = std::move(share);
    DoResetPrintersList();
}

TCupsPrinter::~TCupsPrinter()
{
    BeginDestroy();
}

// Leaves the HTTP connection to the destructor of TImpl. That destructor repeats ClosePpd and
// FreeDests, which then find cleared pointers and release nothing twice.
void TCupsPrinter::DoDestroy()
{
    TPrinter::DoDestroy();
    impl_->CloseDocument();
    impl_->ClosePpd();
    impl_->FreeDests();
}

// Opens the connection once and keeps it for later requests, with a timeout of 30 seconds. Throws
// on failure; DoEnumPrinters and CheckPrinterList catch this and treat it as no server.
void TCupsPrinter::DoCupsConnect()
{
    if (impl_->Http) {
        return;
    }
    impl_->Http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!impl_->Http) {
        throw Exception(std::string("Unable to contact server: ") + ippErrorString(cupsLastError()));
    }
}

std::string TCupsPrinter::CurrentQueueName()
{
    if (Printers().empty() || !impl_->Current) {
        return {};
    }
    return impl_->Current->name;
}

std::string TCupsPrinter::DefaultPrinterName()
{
    // Called for its effect: DefaultPrinter is filled while the printers are enumerated.
    Printers();
    return impl_->DefaultPrinter;
}

// ---- printer list and selection

void TCupsPrinter::DoResetPrintersList()
{
    impl_->ClosePpd();
    impl_->FreeDests();
    TPrinter::DoResetPrintersList();
}

// Reads the destinations and lists the queue names with the default first: queues a, b and c with
// c as default give c, a, b.
void TCupsPrinter::DoEnumPrinters(TStrings& list)
{
    impl_->ClosePpd();
    impl_->FreeDests();
    impl_->DefaultPrinter.clear();
    list.clear();
    try {
        DoCupsConnect();
    } catch (const std::exception&) {
        return; // no CUPS server: no printers
    }
    if (impl_->Share) {
        // The job's list, taken once for all of its printer objects.
        TCupsPrinterShare::TImpl& share = *impl_->Share->impl_;
        // A flag of its own, because a count of zero is also a valid answer and must not cause
        // another request.
        if (!share.DestsRead) {
            share.NumDests = cupsGetDests2(impl_->Http, &share.Dests);
            share.DestsRead = true;
        }
        impl_->Dests = share.Dests;
        impl_->NumDests = share.NumDests;
    } else {
        impl_->NumDests = cupsGetDests2(impl_->Http, &impl_->Dests);
    }
    // The default has to be known before the list is built. It may be marked on an instance, which
    // the second loop skips, but the instance bears the name of its queue, so comparing names
    // still finds it.
    for (int i = 0; i < impl_->NumDests; ++i) {
        const cups_dest_t& dest = impl_->Dests[i];
        if (dest.is_default) {
            impl_->DefaultPrinter = dest.name;
        }
    }
    for (int i = 0; i < impl_->NumDests; ++i) {
        const cups_dest_t& dest = impl_->Dests[i];
        if (dest.instance) {
            continue; // instances are saved option sets of a queue, not printers
        }
        if (dest.name == impl_->DefaultPrinter) {
            list.insert(list.begin(), dest.name);
        } else {
            list.push_back(dest.name);
        }
    }
}

// Selects a queue and returns its index in the printer list, or -1 if it is not listed there. An
// unknown name throws before the selection has changed.
int32_t TCupsPrinter::DoSetPrinter(const std::string& name)
{
    cups_dest_t* dest = cupsGetDest(name.c_str(), nullptr, impl_->NumDests, impl_->Dests);
    if (!dest) {
        throw Exception("\"" + name + "\" is not a valid printer.");
    }
    const TStrings& list = Printers();
    int32_t result = -1;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == name) {
            result = static_cast<int32_t>(i);
            break;
        }
    }
    // Choosing the same destination again keeps its PPD and papers. The tray is reset in both
    // cases.
    if (impl_->Current != dest) {
        impl_->ClosePpd();
        impl_->Current = dest;
    }
    impl_->BinName.clear();
    return result;
}

// Compares the server's present queue names with the known ones and refreshes if they differ. A
// new default among the same queues does not count as a difference.
void TCupsPrinter::CheckPrinterList()
{
    TStrings fresh;
    try {
        DoCupsConnect();
    } catch (const std::exception&) {
        return;
    }
    // A private copy of the destinations, read past the share and freed here, so Current and the
    // cached list are not touched.
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(impl_->Http, &dests);
    for (int i = 0; i < count; ++i) {
        if (!dests[i].instance) {
            fresh.push_back(dests[i].name);
        }
    }
    cupsFreeDests(count, dests);
    TStrings current = Printers();
    // Both lists are sorted because the known one has the default printer in front. current is a
    // copy, so the real order is kept.
    std::sort(fresh.begin(), fresh.end());
    std::sort(current.begin(), current.end());
    if (fresh != current) {
        Refresh();
    }
}

// ---- papers

void TCupsPrinter::DoEnumPapers(TStrings& list)
{
    for (const TCupsPaper& paper : impl_->PapersOf(*this)) {
        list.push_back(paper.Name);
    }
}

std::string TCupsPrinter::DoGetDefaultPaperName()
{
    const std::vector<TCupsPaper>& papers = impl_->PapersOf(*this);
    if (papers.empty()) {
        return {};
    }
    // A saved choice of the user (lpoptions) first, then the PPD's default.
    std::string keyword;
    if (const char* saved = impl_->DestOption("PageSize")) {
        keyword = saved;
    } else if (const char* media = impl_->DestOption("media")) {
        keyword = media;
    }
    auto byKeyword = [&](const std::string& wanted) -> const TCupsPaper* {
        for (const TCupsPaper& paper : papers) {
            // The one-element list applies the comparison of IndexOfText to a single keyword, so 0
            // means a match.
            if (IndexOfText(TStrings{paper.Keyword}, wanted) == 0) {
                return &paper;
            }
        }
        return nullptr;
    };
    // A saved keyword that matches no listed paper is not an error; the PPD's default is tried
    // next.
    if (const TCupsPaper* paper = keyword.empty() ? nullptr : byKeyword(keyword)) {
        return paper->Name;
    }
    if (const TCupsPaper* paper = byKeyword(GetDefaultPaperFromPPDFile())) {
        return paper->Name;
    }
    return {};
}

// PaperName survives a change of printer, so it is checked against the papers of the present queue
// before it is trusted; otherwise the default applies.
std::string TCupsPrinter::DoGetPaperName()
{
    if (!impl_->PaperName.empty()) {
        for (const TCupsPaper& paper : impl_->PapersOf(*this)) {
            if (paper.Name == impl_->PaperName) {
                return paper.Name;
            }
        }
    }
    return DoGetDefaultPaperName();
}

// Ends a custom size, even if the name turns out to be unknown. An unknown name leaves the
// previous PaperName in place.
void TCupsPrinter::DoSetPaperName(const std::string& name)
{
    impl_->CustomWidth = 0;
    impl_->CustomHeight = 0;
    for (const TCupsPaper& paper : impl_->PapersOf(*this)) {
        if (paper.Name == name) {
            impl_->PaperName = name;
            return;
        }
    }
}

// Returns the index of the paper and its rectangles as the page is held, or -1 with rect left
// unchanged.
int32_t TCupsPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect)
{
    const std::vector<TCupsPaper>& papers = impl_->PapersOf(*this);
    for (size_t i = 0; i < papers.size(); ++i) {
        if (papers[i].Name != name) {
            continue;
        }
        const TRect& p = papers[i].Rect.PhysicalRect;
        const TRect& w = papers[i].Rect.WorkRect;
        if (impl_->Orientation == poLandscape || impl_->Orientation == poReverseLandscape) {
            rect.PhysicalRect = TRect{0, 0, p.Bottom, p.Right};
            // The sheet makes a quarter turn that brings its top edge to the left: x becomes y,
            // and y becomes the width minus x. A 595 x 842 sheet with work area 10, 18, 575, 806
            // gives 18, 20, 806, 585. Both landscape orientations share this result.
            rect.WorkRect = TRect{w.Top, p.Right - w.Right, w.Bottom, p.Right - w.Left};
        } else {
            rect = papers[i].Rect;
        }
        return static_cast<int32_t>(i);
    }
    return -1;
}

// Keeps the current paper if the printer supports it, else takes the default, else the first
// supported one. When the paper is kept, DoSetPaperName is not called, so a custom size survives
// too.
void TCupsPrinter::Validate()
{
    PaperSize().Invalidate();
    const TStrings& supported = PaperSize().SupportedPapers();
    std::string current = DoGetPaperName();
    if (!current.empty() && IndexOfText(supported, current) >= 0) {
        return;
    }
    std::string candidate = DoGetDefaultPaperName();
    if (candidate.empty() || IndexOfText(supported, candidate) < 0) {
        candidate = supported.empty() ? std::string() : supported.front();
    }
    DoSetPaperName(candidate);
}

void TCupsPrinter::SetCustomPaper(const std::string&, double width, double height)
{
    // The finiteness test is needed because NaN makes every comparison false and would pass the
    // range checks.
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
        throw Exception("Invalid custom paper format");
    }
    double minW = 0, minH = 0, maxW = 0, maxH = 0;
    // The limits themselves are allowed. Without limits in the PPD, a positive finite size is
    // accepted as it is.
    if (GetCustomPaperLimits(minW, minH, maxW, maxH) &&
        (width < minW || height < minH || width > maxW || height > maxH)) {
        throw Exception("The custom paper size is outside the printer's limits");
    }
    impl_->CustomWidth = width;
    impl_->CustomHeight = height;
}

double TCupsPrinter::CustomPaperWidth() const
{
    return impl_->CustomWidth;
}

double TCupsPrinter::CustomPaperHeight() const
{
    return impl_->CustomHeight;
}

// Index 0 is the width and index 1 the length, in points. On false the four outputs are left
// unchanged, so the caller must test the result first.
bool TCupsPrinter::GetCustomPaperLimits(double& minWidth, double& minHeight, double& maxWidth, double& maxHeight)
{
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    if (!ppd || !ppd->variable_sizes || ppd->custom_max[0] <= 0 || ppd->custom_max[1] <= 0) {
        return false;
    }
    minWidth = ppd->custom_min[0];
    minHeight = ppd->custom_min[1];
    maxWidth = ppd->custom_max[0];
    maxHeight = ppd->custom_max[1];
    return true;
}

// Lists the PageSize choices unfiltered, including "Custom" and those without a usable size. Its
// indexes therefore need not match those of DoEnumPapers.
TStrings TCupsPrinter::GetPaperNamesFromPPD()
{
    TStrings names;
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    ppd_option_t* option = ppd ? ppdFindOption(ppd, "PageSize") : nullptr;
    for (int i = 0; option && i < option->num_choices; ++i) {
        names.push_back(ChoiceText(option->choices[i]));
    }
    return names;
}

// Gives the keywords in the same order as GetPaperNamesFromPPD, so one index serves both lists.
TStrings TCupsPrinter::GetPaperNamesComputerFromPPD()
{
    TStrings names;
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    ppd_option_t* option = ppd ? ppdFindOption(ppd, "PageSize") : nullptr;
    for (int i = 0; option && i < option->num_choices; ++i) {
        names.push_back(option->choices[i].choice);
    }
    return names;
}

// The result is a keyword, not a display name; DoGetDefaultPaperName translates it through the
// paper list.
std::string TCupsPrinter::GetDefaultPaperFromPPDFile()
{
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    ppd_attr_t* attr = ppd ? ppdFindAttr(ppd, "DefaultPageSize", nullptr) : nullptr;
    return attr && attr->value ? attr->value : "";
}

// ---- trays, media types, duplex

std::string TCupsPrinter::GetTrayNameParamFromPPD()
{
    // An empty result tells DoSetBinName that the queue has no trays to choose from.
    const char* key = FirstDefinedKey(impl_->SelectedPpd(*this), kTrayKeys, std::size(kTrayKeys));
    return key ? key : "";
}

std::string TCupsPrinter::GetMediaTypeParamFromPPD()
{
    const char* key = FirstDefinedKey(impl_->SelectedPpd(*this), kMediaKeys, std::size(kMediaKeys));
    return key ? key : "";
}

std::string TCupsPrinter::GetDuplexParamFromPPD()
{
    const char* key = FirstDefinedKey(impl_->SelectedPpd(*this), kDuplexKeys, std::size(kDuplexKeys));
    return key ? key : "";
}

// Tells what the queue can do, not what is set. Empty means no duplex option, "Duplex" that a
// choice such as "DuplexNoTumble" exists, and "Simplex" that the option offers nothing of the
// kind.
std::string TCupsPrinter::GetDuplexValueFromPPD()
{
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    const char* key = FirstDefinedKey(ppd, kDuplexKeys, std::size(kDuplexKeys));
    if (!key) {
        return {};
    }
    ppd_option_t* option = ppdFindOption(ppd, key);
    for (int i = 0; option && i < option->num_choices; ++i) {
        if (ContainsText(option->choices[i].choice, "Duplex")) {
            return "Duplex";
        }
    }
    return "Simplex";
}

bool TCupsPrinter::GetCanDuplex()
{
    return GetDuplexValueFromPPD() == "Duplex";
}

// TrayKeywords is filled along with the list and keeps the same order.
void TCupsPrinter::DoEnumBins(TStrings& list)
{
    impl_->EnumChoices(*this, kTrayKeys, std::size(kTrayKeys), list, impl_->TrayKeywords);
}

void TCupsPrinter::DoEnumMediaTypes(TStrings& list)
{
    impl_->EnumChoices(*this, kMediaKeys, std::size(kMediaKeys), list, impl_->MediaKeywords);
}

TStrings TCupsPrinter::GetTrayKeywords()
{
    // Called for its effect, as TrayKeywords is filled by DoEnumBins.
    GetBins();
    return impl_->TrayKeywords;
}

TStrings TCupsPrinter::GetMediaTypeKeywords()
{
    GetMediaTypes();
    return impl_->MediaKeywords;
}

std::string TCupsPrinter::DoGetBinName()
{
    return impl_->BinName;
}

std::string TCupsPrinter::DoGetMediaTypeName()
{
    return impl_->MediaTypeName;
}

void TCupsPrinter::DoSetBinName(const std::string& name)
{
    impl_->BinName.clear();
    // Printers without trays accept any name and keep none; no name leaves the
    // tray to the queue's own default (jobs then carry no tray option).
    if (name.empty() || GetTrayNameParamFromPPD().empty()) {
        return;
    }
    const TStrings& bins = GetBins();
    int i = IndexOfText(bins, name);
    if (i < 0) {
        throw Exception("The selected tray does not exist");
    }
    // Stores the spelling from the list rather than the caller's, so the name can be found there
    // again.
    impl_->BinName = bins[i];
}

// The old choice goes before the new name is checked, so after an exception no media type is
// selected.
void TCupsPrinter::DoSetMediaTypeName(const std::string& name)
{
    impl_->MediaTypeName.clear();
    if (name.empty() || GetMediaTypeParamFromPPD().empty()) {
        return;
    }
    const TStrings& types = GetMediaTypes();
    int i = IndexOfText(types, name);
    if (i < 0) {
        throw Exception("The selected media type does not exist");
    }
    impl_->MediaTypeName = types[i];
}

TDuplexOption TCupsPrinter::GetDuplex()
{
    return impl_->Duplex;
}

void TCupsPrinter::SetDuplex(TDuplexOption value)
{
    impl_->Duplex = value;
}

// ---- copies, orientation, resolution

int32_t TCupsPrinter::DoGetCopies()
{
    return impl_->Copies;
}

void TCupsPrinter::DoSetCopies(int32_t copies)
{
    impl_->Copies = copies;
}

// Folds the reverse orientations into the plain ones for the caller; impl_ keeps the exact value,
// which DoGetPaperRect reads.
TPrinterOrientation TCupsPrinter::DoGetOrientation()
{
    return (impl_->Orientation == poLandscape || impl_->Orientation == poReverseLandscape) ? poLandscape : poPortrait;
}

void TCupsPrinter::DoSetOrientation(TPrinterOrientation orientation)
{
    impl_->Orientation = orientation;
}

// Both results are positive on return, whatever the PPD holds.
void TCupsPrinter::GetOutputResolution(double& x, double& y)
{
    x = 0;
    y = 0;
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    if (ppd) {
        ppd_option_t* option = ppdFindOption(ppd, "Resolution");
        // The resolution jobs get: a saved choice of the user, else the PPD's default.
        std::string current;
        if (const char* saved = impl_->DestOption("Resolution")) {
            // A saved choice counts only while the PPD still offers it.
            if (option && ppdFindChoice(option, saved)) {
                current = saved;
            }
        }
        if (current.empty() && option) {
            current = option->defchoice;
        }
        if (!ParseResolution(current, x, y)) {
            ppd_attr_t* attr = ppdFindAttr(ppd, "DefaultResolution", nullptr);
            if (!attr || !attr->value || !ParseResolution(attr->value, x, y)) {
                // A failed parse can leave a value behind, as "600x0dpi" sets x to 600 before it
                // fails, so both are reset for the list search below.
                x = y = 0;
            }
        }
        // Else the resolution list: the first, then any that is finer on both axes.
        for (int i = 0; (x <= 0 || y <= 0) && option && i < option->num_choices; ++i) {
            double cx = 0, cy = 0;
            if (ParseResolution(option->choices[i].choice, cx, cy) && cx > 0 && cy > 0) {
                x = cx;
                y = cy;
                // Once x and y are set, the outer loop ends by its own condition. With 300dpi,
                // 600x300dpi and 600dpi the search starts at 300, passes over 600x300 as y is no
                // finer, and ends at 600.
                for (int j = i + 1; j < option->num_choices; ++j) {
                    if (ParseResolution(option->choices[j].choice, cx, cy) && cx > x && cy > y) {
                        x = cx;
                        y = cy;
                    }
                }
            }
        }
    }
    // Without a readable resolution one dot equals one point, the same as the canvas units.
    if (x <= 0 || y <= 0) {
        x = 72;
        y = 72;
    }
}

int32_t TCupsPrinter::GetXDPI()
{
    double x = 0, y = 0;
    GetOutputResolution(x, y);
    // Rounding matters for values converted from dots per centimetre: 299.72 is reported as 300.
    return RoundHalfEven(x);
}

int32_t TCupsPrinter::GetYDPI()
{
    double x = 0, y = 0;
    GetOutputResolution(x, y);
    return RoundHalfEven(y);
}

// Fixed at points whatever the device resolution is, which matches the paper sizes taken from the
// PPD.
int32_t TCupsPrinter::GetCanvasUnitsPerInchX()
{
    return 72;
}

int32_t TCupsPrinter::GetCanvasUnitsPerInchY()
{
    return 72;
}

// ---- state, type, port, maker

TPrinterState TCupsPrinter::DoGetPrinterState()
{
    Printers();
    const char* state = impl_->DestOption("printer-state");
    if (!state) {
        return psUndefined;
    }
    // The option holds the IPP number as text: "3" is idle, "4" processing and "5" stopped. It is
    // as old as the destination list, not a live state.
    switch (std::atoi(state)) {
    case IPP_PSTATE_IDLE:
        return psReady;
    case IPP_PSTATE_PROCESSING:
        return psPrinting;
    case IPP_PSTATE_STOPPED:
        return psStopped;
    default:
        return psUndefined;
    }
}

// An unknown state counts as able to print; just a stopped queue is refused.
bool TCupsPrinter::GetCanPrint()
{
    return DoGetPrinterState() != psStopped;
}

bool TCupsPrinter::GetCanRenderCopies()
{
    return true;
}

TPrinterType TCupsPrinter::GetPrinterType()
{
    Printers();
    const char* type = impl_->DestOption("printer-type");
    // The option is a decimal number made of bit flags. CUPS_PRINTER_REMOTE is 2, so "6" (4 + 2)
    // means a network printer, and a missing option means a local one.
    if (type && (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE)) {
        return ptNetwork;
    }
    return ptLocal;
}

std::string TCupsPrinter::GetPort()
{
    Printers();
    const char* uri = impl_->DestOption("device-uri");
    if (!uri) {
        return {};
    }
    // Pages never see the credentials a device URI may carry.
    std::string port = RemoveUriCredentials(uri);
    // Shortened after the credentials are removed: cutting first could drop the @ that marks them
    // and leave part of them in the text.
    if (port.size() > 255) {
        port.resize(255);
    }
    return port;
}

std::string TCupsPrinter::GetManufacturer()
{
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    return ppd && ppd->manufacturer ? ppd->manufacturer : "";
}

// Prefers the icon path named in the PPD and asks the server for printer-icons if there is none.
// Empty when neither has one.
std::string TCupsPrinter::GetIconPath()
{
    ppd_file_t* ppd = impl_->SelectedPpd(*this);
    if (ppd) {
        ppd_attr_t* attr = ppdFindAttr(ppd, "APPrinterIconPath", nullptr);
        if (attr && attr->value && attr->value[0]) {
            return attr->value;
        }
    }
    std::string queue = CurrentQueueName();
    if (queue.empty()) {
        return {};
    }
    DoCupsConnect();
    char uri[HTTP_MAX_URI];
    // Assembling the URI this way encodes characters in the queue name that may not stand in a URI
    // as they are.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-icons");
    // cupsDoRequest frees the request itself, so only the response is left to delete.
    ipp_t* response = cupsDoRequest(impl_->Http, request, "/");
    std::string icon;
    if (response) {
        ipp_attribute_t* attr = ippFindAttribute(response, "printer-icons", IPP_TAG_URI);
        if (attr && ippGetCount(attr) > 0) {
            const char* value = ippGetString(attr, 0, nullptr);
            // Copied before ippDelete, because the text belongs to the response.
            icon = value ? value : "";
        }
        ippDelete(response);
    }
    return icon;
}

// Downloads an icon from the configured CUPS server and returns a descriptor the caller must
// close, or -1. Only the resource path of the URI is used; its host and port do not choose the
// server.
int OpenSpoolerIcon(const std::string& uri)
{
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    // Values below HTTP_URI_STATUS_OK are errors; those above it are warnings, such as a missing
    // scheme, and pass.
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof(scheme), user, sizeof(user), host,
                        sizeof(host), &port, resource, sizeof(resource)) < HTTP_URI_STATUS_OK) {
        return -1;
    }
    if (std::string(resource).rfind("/icons/", 0) != 0) {
        return -1;
    }
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!http) {
        return -1;
    }
    // The icon lives in an anonymous memory file, so there is no path to clean up and closing the
    // last descriptor frees it.
    int fd = memfd_create("orvn-icon", MFD_CLOEXEC);
    // The download leaves the offset at the end of the data, so it is set back for the caller to
    // read from the first byte.
    if (fd >= 0 && (cupsGetFd(http, resource, fd) != HTTP_STATUS_OK || lseek(fd, 0, SEEK_SET) != 0)) {
        close(fd);
        fd = -1;
    }
    httpClose(http);
    return fd;
}

} // namespace orvn
