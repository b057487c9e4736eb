// The output half of the CUPS back end: the job options, raw documents
// streamed into their CUPS job, page documents spooled as a PDF, and the
// spooler's own job operations.
#include "printing/CupsPrinter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/BrillUtils.h"
#include "printing/CanvasFactory.h"
#include "printing/CupsPrinterImpl.h"
#include "printing/OSPrinters.h"

namespace orvn {

namespace {

// Two decimals, "." whatever the locale.
std::string FixedTwo(double value)
{
    // The 64 characters bound the length of the text: a value too large to fit makes to_chars
    // fail, and the answer is then "0.00".
    char text[64];
    // to_chars ignores the locale and writes no terminator, so the string is built from the range
    // up to end. 595.276 gives "595.28".
    auto [end, error] = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 2);
    if (error != std::errc()) {
        return "0.00";
    }
    return std::string(text, end);
}

// A new, exclusively created spool file (0600) in the temporary folder, named
// by a fresh GUID (8-4-4-4-12 upper-case hex digits) and extension.
std::string CreateSpoolFile(const std::string& extension, int& fd)
{
    std::string folder = std::filesystem::temp_directory_path().string();
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    // Only a name that is already taken is worth another try, with a new GUID; any other error
    // ends the loop at once and is reported.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The prefix letter is dropped, which leaves the hex digits. The cuts below need at least
        // 20 of them, since substr raises when its start lies past the end.
        const std::string hex = GenerateTempFileName("G").substr(1);
        const std::string guid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                                 hex.substr(16, 4) + "-" + hex.substr(20);
        const std::string path = folder + guid + extension;
        // O_EXCL makes the open fail when the name exists, even as a symbolic link, so an existing
        // file is never overwritten. On success the caller owns both the descriptor and the file.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            return path;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    throw Exception("Cannot create the print file in " + folder + ": " + ErrnoMessage(errno));
}

// Writes all of size bytes; false (errno set) when the file takes no more.
bool WriteAll(int fd, const uint8_t* data, size_t size, size_t& done)
{
    done = 0;
    while (done < size) {
        // write may take fewer bytes than it was given, so the loop goes on from done until
        // everything is written.
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            // A signal arrived before any byte was written; the same piece is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A zero return sets no errno. One is set here because DoEndDoc recognises a failure by a
        // nonzero error number.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Runs before each new document and, through the guard in DoEndDoc, after each one. Every resource
// is marked as gone once it is released, so a second call does nothing. RawJob above zero means a
// raw job that was not finished; DoEndDoc clears it on success, which keeps a good job from being
// cancelled here.
void TCupsPrinter::TImpl::CloseDocument()
{
    if (RawJob > 0) {
        CancelRawJob();
    }
    if (SpoolFd >= 0) {
        ::close(SpoolFd);
        SpoolFd = -1;
    }
    if (!SpoolPath.empty()) {
        ::unlink(SpoolPath.c_str());
        SpoolPath.clear();
    }
    // The canvas is only borrowed from Canvas(), so the pointer is dropped and nothing is freed.
    Pdf = nullptr;
    DocumentOpen = false;
}

void TCupsPrinter::TImpl::CancelRawJob()
{
    // The id is taken out and RawJob cleared first, so a later CloseDocument does not cancel the
    // same job again.
    const int job = RawJob;
    RawJob = 0;
    // The document request is still open on Http: dropping the connection
    // ends it unfinished, then a fresh one cancels the job.
    if (Http) {
        httpClose(Http);
        Http = nullptr;
    }
    // Waits at most 30 seconds (30000 ms). The new connection stays in Http for later requests of
    // this object.
    Http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (Http) {
        // The last argument asks for a purge: the job's files and history go too, not just its
        // place in the queue.
        cupsCancelJob2(Http, RawQueue.c_str(), job, 1);
    }
}

TPrinterCanvasRef TCupsPrinter::DoGetDefaultCanvasClass()
{
    // The factory is looked up now and captured by value, so a reference already handed out keeps
    // its factory if another is registered later.
    TPdfCanvasFactory factory = RegisteredCanvasFactory();
    if (!factory) {
        return {};
    }
    return [factory](TPrinter* printer) -> std::unique_ptr<TPrinterCanvas> { return factory(printer); };
}

// The order of the steps sets the precedence: the destination's saved options go in first, and
// each setting of this object then replaces a saved option of the same name. A setting left at its
// default or empty adds nothing, so the saved value stands.
TCupsPrinter::TJobOptions TCupsPrinter::JobOptions(bool raw)
{
    TJobOptions options;
    // Like cupsAddOption: names match without regard to case, a repeated
    // name takes the new value.
    auto add = [&options](const std::string& name, const std::string& value) {
        for (auto& option : options) {
            if (IndexOfText(TStrings{option.first}, name) == 0) {
                option.second = value;
                return;
            }
        }
        options.emplace_back(name, value);
    };
    // Without a selection the list is empty, even for raw data. Callers that print go through
    // JobQueue first, which raises in that case.
    if (Printers().empty() || !impl_->Current) {
        return options;
    }
    const cups_dest_t& dest = *impl_->Current;
    for (int i = 0; i < dest.num_options; ++i) {
        add(dest.options[i].name, dest.options[i].value);
    }

    // A custom size counts only when both sides are positive, and it then wins over the named
    // paper.
    if (impl_->CustomWidth > 0 && impl_->CustomHeight > 0) {
        // The sizes are points: 612 by 792.5 becomes "Custom.612.00x792.50". The decimal point
        // must not follow the locale, or the server could not read the size.
        const std::string custom = "Custom." + FixedTwo(impl_->CustomWidth) + "x" + FixedTwo(impl_->CustomHeight);
        add("PageSize", custom);
        add("media", custom);
    } else {
        // The paper list and the keywords come from the same PPD choices, so
        // the current paper's own keyword is taken.
        const std::string name = DoGetPaperName();
        // When no paper matches the name nothing is added, and a PageSize from the saved options
        // stays in force.
        for (const TCupsPaper& paper : impl_->PapersOf(*this)) {
            if (IndexOfText(TStrings{paper.Name}, name) == 0) {
                add("PageSize", paper.Keyword);
                break;
            }
        }
    }

    // Translates a display text to its PPD keyword by position: the text at index 2 of texts takes
    // keywords[2]. An unknown text, or an index past the end of the keywords, adds nothing.
    auto addChoice = [&](const std::string& selected, const std::string& key, const TStrings& texts,
                         const TStrings& keywords) {
        if (selected.empty() || key.empty()) {
            return;
        }
        int i = IndexOfText(texts, selected);
        if (i >= 0 && static_cast<size_t>(i) < keywords.size()) {
            add(key, keywords[i]);
        }
    };
    if (!impl_->BinName.empty()) {
        // The list of bins is fetched before TrayKeywords is read, because the two are matched by
        // position. The media types below work the same way.
        const TStrings bins = GetBins();
        addChoice(impl_->BinName, GetTrayNameParamFromPPD(), bins, impl_->TrayKeywords);
    }
    if (!impl_->MediaTypeName.empty()) {
        const TStrings types = GetMediaTypes();
        addChoice(impl_->MediaTypeName, GetMediaTypeParamFromPPD(), types, impl_->MediaKeywords);
    }

    if (impl_->Duplex != doDefault) {
        const std::string key = GetDuplexParamFromPPD();
        if (!key.empty()) {
            // In PPD terms "NoTumble" turns the sheet on its long edge and "Tumble" on its short
            // edge.
            const char* value = impl_->Duplex == doSimplex          ? "None"
                                : impl_->Duplex == doDuplexLongEdge ? "DuplexNoTumble"
                                                                    : "DuplexTumble";
            add(key, value);
        }
    }

    if (raw) {
        // The raw data already holds every copy; a copy count from the saved
        // options would multiply it.
        options.erase(std::remove_if(options.begin(), options.end(),
                                     [](const auto& option) { return IndexOfText(TStrings{option.first}, "copies") == 0; }),
                      options.end());
    } else {
        // Always sent: a count saved in the user's options would otherwise
        // replace the one the job asks for.
        add("copies", std::to_string(GetCopies()));
    }

    // The IPP values of "orientation-requested": 3 portrait, 4 landscape, 5 reverse landscape, 6
    // reverse portrait. One is always added, so a saved orientation never survives.
    const char* orientation = "3";
    switch (impl_->Orientation) {
    case poLandscape:
        orientation = "4";
        break;
    case poReverseLandscape:
        orientation = "5";
        break;
    case poReversePortrait:
        orientation = "6";
        break;
    default:
        break;
    }
    add("orientation-requested", orientation);

    if (raw) {
        add("raw", "");
    }
    return options;
}

namespace {

// The job options as libcups takes them; freed with the object.
struct TCupsOptions {
    cups_option_t* List = nullptr;
    int Count = 0;
    // cupsAddOption copies names and values, so the TJobOptions passed in may be a temporary that
    // ends right after this constructor.
    explicit TCupsOptions(const TCupsPrinter::TJobOptions& options)
    {
        for (const auto& [name, value] : options) {
            // Each call returns the new count and may move the array, so both Count and List must
            // be taken over every time.
            Count = cupsAddOption(name.c_str(), value.c_str(), Count, &List);
        }
    }
    ~TCupsOptions() { cupsFreeOptions(Count, List); }
    // A copy would free the same option array twice.
    TCupsOptions(const TCupsOptions&) = delete;
    TCupsOptions& operator=(const TCupsOptions&) = delete;
};

// Call it directly after the failed request: the next libcups request replaces the last error. The
// text is copied into the result, so it outlives that.
std::string CupsRefusal(const char* fallback)
{
    const char* reason = cupsLastErrorString();
    return reason && *reason ? reason : fallback;
}

} // namespace

uint32_t TCupsPrinter::PrintFile(const std::string& fileName, bool raw)
{
    if (fileName.empty()) {
        throw Exception("TCupsPrinter.PrintFile missing Filename");
    }
    const std::string path = std::filesystem::absolute(fileName).string();
    // Taken before the options, so that a missing printer raises instead of sending a job with an
    // empty option list.
    const std::string queue = JobQueue();
    const TCupsOptions options(JobOptions(raw));
    const std::string title = CupsJobName(Title);
    // Http may still be null up to here; the connection must be open before it is passed on.
    DoCupsConnect();
    const int id = cupsPrintFile2(impl_->Http, queue.c_str(), path.c_str(), title.empty() ? nullptr : title.c_str(),
                                  options.Count, options.List);
    if (id <= 0) {
        throw Exception(CupsRefusal("The print job was refused"));
    }
    return static_cast<uint32_t>(id);
}

std::string TCupsPrinter::JobQueue()
{
    const std::string queue = Printers().empty() ? std::string() : CurrentQueueName();
    if (queue.empty()) {
        throw EPrinter("No printers defined!");
    }
    return queue;
}

// A raw job takes several calls on the one connection: the job is created and its document opened
// here, Write sends the data, and DoEndDoc finishes the document. In between, the request stays
// open on Http, so no other request may use that connection.
void TCupsPrinter::StartRawJob()
{
    const std::string queue = JobQueue();
    const TCupsOptions options(JobOptions(true));
    const std::string title = CupsJobName(Title);
    const char* name = title.empty() ? nullptr : title.c_str();
    DoCupsConnect();
    const int id = cupsCreateJob(impl_->Http, queue.c_str(), name, options.Count, options.List);
    if (id <= 0) {
        throw Exception(CupsRefusal("The print job was refused"));
    }
    // Recorded before the document is opened, so that CancelRawJob knows which job to remove if
    // opening fails.
    impl_->RawJob = id;
    impl_->RawQueue = queue;
    // The 1 marks this as the job's last document, so the server waits for no further one.
    // HTTP_STATUS_CONTINUE means it is ready for the data.
    if (cupsStartDocument(impl_->Http, queue.c_str(), id, name, CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
        // The reason is read before the cancel, whose own requests would replace the error text.
        const std::string reason = CupsRefusal("The print job was refused");
        impl_->CancelRawJob();
        throw Exception(reason);
    }
}

void TCupsPrinter::DoBeginDoc()
{
    // A document still open from before is dropped first: its spool file is removed and an
    // unfinished raw job cancelled.
    impl_->CloseDocument();
    if (GetRawMode()) {
        StartRawJob();
        // Set only once the job has started; if StartRawJob raises, the document stays closed.
        impl_->DocumentOpen = true;
        return;
    }
    // A factory may supply any TPrinterCanvas, but only a TPdfCanvas can deliver the finished
    // document that DoEndDoc spools.
    auto* pdf = dynamic_cast<TPdfCanvas*>(&Canvas());
    if (!pdf) {
        throw Exception("The canvas of this printer does not draw PDF pages");
    }
    pdf->StartPdfDocument();
    impl_->Pdf = pdf;
    impl_->DocumentOpen = true;
}

void TCupsPrinter::DoBeginPage()
{
    if (GetRawMode() || !impl_->DocumentOpen || !impl_->Pdf) {
        return;
    }
    const bool landscape = impl_->Orientation == poLandscape || impl_->Orientation == poReverseLandscape;
    double width = 0;
    double height = 0;
    if (impl_->CustomWidth > 0 && impl_->CustomHeight > 0) {
        // Rounded to whole points and at least 1: 0.4 would round to 0 and becomes 1. A custom
        // size is taken as the upright sheet, so it is not swapped for landscape.
        width = std::max(1.0, std::nearbyint(impl_->CustomWidth));
        height = std::max(1.0, std::nearbyint(impl_->CustomHeight));
    } else {
        // The paper rectangle is already turned for landscape; the canvas takes
        // the sheet upright and turns it itself.
        const TRect sheet = PaperSize().PaperRect().PhysicalRect;
        width = sheet.Right - sheet.Left;
        height = sheet.Bottom - sheet.Top;
        // A4 in landscape arrives as 842 by 595 and is passed on as 595 by 842, with the landscape
        // flag set.
        if (landscape) {
            std::swap(width, height);
        }
    }
    impl_->Pdf->StartPdfPage(width, height, landscape);
}

void TCupsPrinter::DoEndPage()
{
    // A PDF page ends when the next one starts or the document ends.
}

bool TCupsPrinter::Write(const void* buffer, int32_t count, int32_t& written)
{
    written = 0;
    CheckRawMode(true);
    CheckPrinting(true);
    // Nothing to write is a success when count is 0. A negative count, or a null buffer with a
    // positive count, answers false.
    if (count <= 0 || !buffer) {
        return count == 0;
    }
    if (!impl_->DocumentOpen || impl_->RawJob <= 0) {
        throw EPrinter("Printer is not printing");
    }
    // The bytes go straight into the open request and are not kept. written is either 0 or the
    // full count, never a part.
    if (cupsWriteRequestData(impl_->Http, static_cast<const char*>(buffer), static_cast<size_t>(count)) !=
        HTTP_STATUS_CONTINUE) {
        throw Exception("Cannot write the print data: " + CupsRefusal("the print server does not take it"));
    }
    written = count;
    return true;
}

uint32_t TCupsPrinter::DoEndDoc(bool aborted)
{
    if (!impl_->DocumentOpen) {
        return 0;
    }
    const bool raw = GetRawMode();
    // The spool file goes in every case, and a raw job that did not end well
    // is cancelled: spooled, refused, aborted or failed.
    struct TDocumentEnd {
        TImpl& impl;
        ~TDocumentEnd() { impl.CloseDocument(); }
    } end{*impl_};

    // For raw data nothing more is needed here: RawJob is still set, so the guard cancels the job.
    if (aborted) {
        if (impl_->Pdf) {
            impl_->Pdf->DiscardPdfDocument();
        }
        return 0;
    }
    if (raw) {
        if (impl_->RawJob <= 0) {
            return 0;
        }
        const int id = impl_->RawJob;
        // IPP statuses up to OK_CONFLICTING are successes. On a higher one RawJob stays set, and
        // the guard cancels the job as the exception leaves.
        if (cupsFinishDocument(impl_->Http, impl_->RawQueue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
            throw Exception(CupsRefusal("The print job was refused"));
        }
        // Marks the job as handed over. Without this the guard would cancel and purge the job that
        // was just sent.
        impl_->RawJob = 0;
        return static_cast<uint32_t>(id);
    }
    if (!impl_->Pdf) {
        return 0;
    }
    impl_->SpoolPath = CreateSpoolFile(".pdf", impl_->SpoolFd);
    int error = 0;
    // After the first failed write the remaining pieces are skipped and the first error is kept;
    // it is raised only once FinishPdfDocument has returned.
    impl_->Pdf->FinishPdfDocument([&](const uint8_t* data, size_t size) {
        size_t done = 0;
        if (error == 0 && !WriteAll(impl_->SpoolFd, data, size, done)) {
            error = errno;
        }
    });
    if (error != 0) {
        throw Exception("Cannot write the print file: " + ErrnoMessage(error));
    }
    // The descriptor is taken out of the state before it is closed. Linux releases it even when
    // close fails, and a second close could hit a file opened since under the same number.
    const int fd = impl_->SpoolFd;
    impl_->SpoolFd = -1;
    // Some file systems report a failed write only at close, so the result is checked before the
    // file is printed.
    if (::close(fd) != 0) {
        throw Exception("Cannot write the print file: " + ErrnoMessage(errno));
    }
    // The job is submitted before the guard's destructor runs, so the spool file still exists
    // while CUPS reads it.
    return PrintFile(impl_->SpoolPath, false);
}

// ---- the spooler's job operations

void TCupsPrinter::DeleteJobs()
{
    std::string queue = FormatPrinterNameForCups(PrinterName());
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    // The status is shown in decimal: "not found", 0x0406, appears as 1030.
    auto fail = [](ipp_status_t status) {
        throw Exception("Could not delete print jobs. Error code: " + std::to_string(static_cast<int>(status)));
    };
    // Every job of the queue for the administrator. History is kept.
    if (geteuid() == 0) {
        ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOBS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        // cupsDoRequest frees the request itself; only the response is left to delete, and it may
        // be null.
        ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
        if (cupsLastError() >= IPP_STATUS_ERROR_BAD_REQUEST)
            fail(cupsLastError());
        return;
    }
    // Anyone else cancels their own jobs one by one: CUPS's stock policy
    // refuses Cancel-My-Jobs on a queue to users who are not administrators.
    ipp_t* list = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddBoolean(list, IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, list, "/");
    // Kept in a variable, so the response can be freed before a failure is raised.
    const ipp_status_t listed = cupsLastError();
    std::vector<int> ids;
    for (ipp_attribute_t* attr = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr; attr;
         attr = ippFindNextAttribute(response, "job-id", IPP_TAG_INTEGER)) {
        // The ids are copied out, as the attributes go away with the response.
        ids.push_back(ippGetInteger(attr, 0));
    }
    ippDelete(response);
    if (listed >= IPP_STATUS_ERROR_BAD_REQUEST)
        fail(listed);
    for (const int id : ids) {
        ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"));
        // A job that ended meanwhile cannot be cancelled any more, and need not be.
        const ipp_status_t status = cupsLastError();
        // The first other failure raises and ends the loop; jobs cancelled before it stay
        // cancelled.
        if (status >= IPP_STATUS_ERROR_BAD_REQUEST && status != IPP_STATUS_ERROR_NOT_POSSIBLE)
            fail(status);
    }
}

uint32_t SpoolFile(const std::string& queue, const std::string& fileName, const std::string& title, int32_t copies)
{
    cups_option_t* options = nullptr;
    int count = 0;
    // The queue's saved options first, as the print command takes them.
    if (cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr)) {
        for (int i = 0; i < dest->num_options; ++i)
            count = cupsAddOption(dest->options[i].name, dest->options[i].value, count, &options);
        // The options were copied by cupsAddOption, so the destination can go before the job is
        // sent.
        cupsFreeDests(1, dest);
    }
    // Added after the saved options, so it replaces a saved count: with 2 saved and 1 asked for,
    // "1" is sent.
    count = cupsAddOption("copies", std::to_string(copies).c_str(), count, &options);
    const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), fileName.c_str(), title.c_str(), count, options);
    // Freed before the check, so that the exception leaves nothing behind.
    cupsFreeOptions(count, options);
    if (id <= 0)
        throw Exception(cupsLastErrorString());
    return static_cast<uint32_t>(id);
}

// Answers the first unfinished job of this user whose name contains namePart, on any queue; 0 when
// there is none or the server gives no response. It opens and closes a connection of its own.
uint32_t FindOwnJobId(const std::string& namePart)
{
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!http)
        throw Exception(std::string("Unable to connect to CUPS server: ") + ippErrorString(cupsLastError()));

    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    // The URI names the server and no queue, so the jobs of all queues are listed.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
    static const char* const requested[] = {"job-id", "job-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, requested);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    // Another user's job of the same name is not ours to watch.
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    ipp_t* response = cupsDoRequest(http, request, "/");

    uint32_t result = 0;
    if (response) {
        // Each job is one attribute group; pair its id with its own name only.
        int id = 0;
        // Points into the response and is valid only until that is deleted.
        const char* name = nullptr;
        auto matches = [&]() { return id > 0 && name && std::strstr(name, namePart.c_str()) != nullptr; };
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
            // An attribute outside the job group, or one without a name, separates two jobs. The
            // job just read is tested before its id and name are reset; on a match the break keeps
            // both for the test after the loop.
            if (ippGetGroupTag(attr) != IPP_TAG_JOB || ippGetName(attr) == nullptr) {
                if (matches())
                    break;
                id = 0;
                name = nullptr;
                continue;
            }
            const char* attrName = ippGetName(attr);
            // The order of the two attributes within a job does not matter, because they are
            // compared only when the job ends.
            if (std::strcmp(attrName, "job-id") == 0 && ippGetValueTag(attr) == IPP_TAG_INTEGER)
                id = ippGetInteger(attr, 0);
            else if (std::strcmp(attrName, "job-name") == 0)
                name = ippGetString(attr, 0, nullptr);
        }
        // Covers both the match that left the loop and the last job, which may have no separator
        // after it. With jobs 7 "Letter" and 8 "Report" and namePart "Rep", 7 is dropped at the
        // separator and 8 is found here.
        if (matches())
            result = static_cast<uint32_t>(id);
        ippDelete(response);
    }
    httpClose(http);
    return result;
}

} // namespace orvn
