/*
 * Decodes images and PDFs in a separate worker process and hands the pages to the calling program,
 * the agent, as bitmaps. The worker half locks itself down, then loops over one-byte requests and
 * keeps at most one image and one PDF open. The agent half wraps a worker in a session, which the
 * two document classes use to open the file, ask page sizes and draw pages. The session shares
 * page memory before the document is sent, so that pages can come back by slot number instead of
 * through the channel. Request and answer fields have no names on the wire, so both halves must
 * write and read them in the same order.
 */
#include "printing/jobs/DecoderWorker.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "printing/FreeBitmap.h"
#include "printing/jobs/SharedPages.h"

namespace orvn {

namespace {

// The first byte of each request. The agent writes these numbers and ServeDecoderRequests switches
// on them, so a changed number must reach both sides; a number the switch does not know ends the
// worker with code 2.
enum TOp : uint8_t {
    opOpenImage = 1,
    opOpenPdf = 2,
    opPageCount = 3,
    opImagePageInfo = 4,
    opImageRender = 5,
    opPdfPageSize = 6,
    opPdfRender = 7,
    opSharedPages = 8,
};

// ---------------------------------------------------------------- the worker's side

// The agent's page memory, and the slot the page being drawn may take.
std::shared_ptr<TSharedPages> g_pages;
// Set from a render request just before the page is drawn, and back to -1 after each request. -1
// means that no slot was offered.
std::atomic<int> g_targetSlot{-1};

// SetSize's memory in the worker: the slot the agent named, once, when the
// bitmap fits; else the heap.
std::shared_ptr<uint8_t> SlotOrHeap(size_t bytes)
{
    // The exchange uses up the offer even when the bitmap turns out too large. A second SetSize
    // during the same render, for a scaled or turned copy say, therefore gets heap memory and
    // cannot overwrite the first bitmap. A null result means the heap.
    const int slot = g_targetSlot.exchange(-1);
    if (slot < 0 || !g_pages || bytes > TSharedPages::kSlotBytes)
        return nullptr;
    // The slot stays the agent's file's: nothing to free here.
    return std::shared_ptr<uint8_t>(g_pages->Slot(slot), [](uint8_t*) {});
}

// Which slot rows start, or -1.
int SlotOf(const uint8_t* rows)
{
    // Only an exact match with the start of a slot counts. Without shared memory the loop ends at
    // once and the answer is -1, so the rows are sent through the channel.
    for (int i = 0; g_pages && i < TSharedPages::kSlots; ++i)
        if (rows == g_pages->Slot(i))
            return i;
    return -1;
}

// The longest text the agent takes from a worker.
constexpr uint32_t kMaxReplyText = 4096;

// The time for one whole exchange, from sending the request to the last byte of the answer.
// Atomic, since it may be set while other threads run exchanges.
std::atomic<int64_t> g_timeoutMs{60000};

// Guards the text in Program(). Both are function statics, built on first use, so they work even
// when called while other globals are still being set up.
std::mutex& ProgramLock()
{
    static std::mutex lock;
    return lock;
}

std::string& Program()
{
    static std::string program;
    return program;
}

// A request or an answer being put together; sent in one write.
class TWire {
public:
    // Numbers go out as their bytes lie in memory, without conversion, so the reader must take the
    // same width: 4 bytes for I32 and U32, 8 for F64.
    TWire& U8(uint8_t v) { return Raw(&v, 1); }
    TWire& I32(int32_t v) { return Raw(&v, 4); }
    TWire& U32(uint32_t v) { return Raw(&v, 4); }
    TWire& F64(double v) { return Raw(&v, 8); }
    TWire& Text(const std::string& v)
    {
        // The length goes first, in 4 bytes, with no closing zero: "abc" takes 7 bytes. The same
        // form carries names, passwords, whole documents and error texts.
        U32(static_cast<uint32_t>(v.size()));
        return Raw(v.data(), v.size());
    }
    TWire& Raw(const void* p, size_t n)
    {
        bytes_.append(static_cast<const char*>(p), n);
        return *this;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Takes requests apart in the worker, in the order TWire put them together. The channel is only
// borrowed and must outlive the reader.
class TWorkerReader {
public:
    explicit TWorkerReader(TWorkerChannel& channel) : channel_(channel) {}
    bool Raw(void* p, size_t n) { return channel_.Read(p, n); }
    template <typename T>
    T Get()
    {
        T v{};
        // A channel that ends inside a request leaves nothing to answer, so this leaves the
        // handler by TGone instead of returning half a value.
        if (!Raw(&v, sizeof v))
            throw TGone();
        return v;
    }
    std::string Text()
    {
        const auto size = Get<uint32_t>();
        std::string v(size, '\0');
        if (size > 0 && !Raw(v.data(), size))
            throw TGone();
        return v;
    }
    // Not derived from std::exception, so the handler that answers with error texts cannot take it
    // for a decoding error; the worker ends with 0 instead.
    struct TGone {};

private:
    TWorkerChannel& channel_;
};

// Writes a whole successful answer, status byte included: a head of 22 bytes (1 + 4 * 4 + 1 + 4),
// then the rows unless they lie in a slot. ReadBitmap reads the fields in this same order. False
// means the agent can no longer be reached.
bool SendBitmap(TWorkerChannel& channel, const TBitmap& bitmap)
{
    TWire head;
    head.U8(0).I32(bitmap.Width()).I32(bitmap.Height()).I32(bitmap.PixelFormat()).I32(bitmap.BytesPerLine());
    // Bit 0 is the alpha flag and bit 1 the lossy source, so a bitmap with both sends 3.
    head.U8(static_cast<uint8_t>((bitmap.HasAlpha ? 1 : 0) | (bitmap.LossySource ? 2 : 0)));
    // Drawn in a shared slot: only its number goes over.
    const int slot = bitmap.Empty() ? -1 : SlotOf(bitmap.ScanLine(0));
    head.I32(slot);
    if (!channel.Write(head.Bytes().data(), head.Bytes().size()))
        return false;
    if (slot >= 0)
        return true;
    // Multiplied as size_t, since stride times height of a large page can exceed 32 bits. An empty
    // bitmap gives 0 and ends with the head.
    const size_t bytes = static_cast<size_t>(bitmap.BytesPerLine()) * static_cast<size_t>(bitmap.Height());
    return bytes == 0 || channel.Write(bitmap.ScanLine(0), bytes);
}

} // namespace

// Returns the process's exit code: 0 when the agent has gone, 2 for an unknown request. A file
// that cannot be decoded ends neither the loop nor the process; its error text is the answer and
// the next request is awaited.
int ServeDecoderRequests(TWorkerChannel& channel)
{
    TWorkerReader in(channel);
    std::unique_ptr<TImageDocument> image;
    std::unique_ptr<TPdfRenderer> pdf;
    for (;;) {
        uint8_t op = 0;
        if (!in.Raw(&op, 1))
            return 0; // the agent closed the document
        TWire out;
        bool sent = false;
        try {
            switch (op) {
            case opOpenImage: {
                const auto kind = static_cast<TImageKind>(in.Get<int32_t>());
                const std::string name = in.Text();
                std::string bytes = in.Text();
                // When opening throws, image keeps its former value, null for a first document,
                // and later page requests are answered with kImageNotLoaded.
                image = OpenImageDocumentFromBytes(std::move(bytes), name, kind);
                out.U8(0).I32(image->PageCount());
                break;
            }
            case opOpenPdf: {
                const std::string password = in.Text();
                std::string bytes = in.Text();
                pdf = OpenPdfDocumentFromBytes(std::move(bytes), password);
                const int32_t pages = pdf->PageCount();
                // Checked here so that the agent gets a readable text. OpenInSession also refuses
                // such a count, but there it would count as a broken answer and end the session.
                if (pages > kMaxDocumentPages)
                    throw Exception(TooManyPagesText());
                out.U8(0).I32(pages);
                break;
            }
            case opImagePageInfo: {
                // The arguments are read before the check for an open document, here and in the
                // other cases. Throwing earlier would leave them in the channel, and the next loop
                // would take them for a new request.
                const auto index = in.Get<int32_t>();
                if (!image)
                    throw Exception(kImageNotLoaded);
                const TImagePageInfo info = image->PageInfo(index);
                out.U8(0).I32(info.Width).I32(info.Height).F64(info.DpiX).F64(info.DpiY);
                break;
            }
            case opSharedPages: {
                // The descriptor comes right after the request byte and must be received before
                // anything is answered. If mapping gives nothing, the answer is 0 and the agent
                // goes on without slots.
                g_pages = TSharedPages::Map(channel.ReceiveDescriptor());
                out.U8(0).U8(g_pages ? 1 : 0);
                break;
            }
            case opImageRender: {
                const auto index = in.Get<int32_t>();
                const auto angle = in.Get<int32_t>();
                const auto grey = in.Get<uint8_t>();
                // The slot must be set before RenderPage, because the drawing's first SetSize is
                // what takes it.
                g_targetSlot = in.Get<int32_t>();
                if (!image)
                    throw Exception(kImageNotLoaded);
                const TBitmap bitmap = image->RenderPage(index, angle, grey != 0);
                // A failed send may have left half an answer in the channel, so no error text can
                // follow and the worker ends.
                if (!SendBitmap(channel, bitmap))
                    return 0;
                // SendBitmap has already written the full answer. Without this flag the empty out
                // would be written as well.
                sent = true;
                break;
            }
            case opPdfPageSize: {
                const auto index = in.Get<int32_t>();
                if (!pdf)
                    throw Exception(kPdfErrorUnknown);
                const TPdfPageSize size = pdf->PageSize(index);
                out.U8(0).F64(size.Width).F64(size.Height);
                break;
            }
            case opPdfRender: {
                const auto index = in.Get<int32_t>();
                const auto width = in.Get<int32_t>();
                const auto height = in.Get<int32_t>();
                const auto turns = in.Get<int32_t>();
                TPdfRenderOptions options;
                options.Grayscale = in.Get<uint8_t>() != 0;
                options.Annotations = in.Get<uint8_t>() != 0;
                std::optional<TRect> region;
                // The four edges follow only when this byte is not 0; reading them regardless
                // would swallow the slot number and then wait for bytes that never come.
                if (in.Get<uint8_t>() != 0) {
                    TRect r;
                    r.Left = in.Get<int32_t>();
                    r.Top = in.Get<int32_t>();
                    r.Right = in.Get<int32_t>();
                    r.Bottom = in.Get<int32_t>();
                    region = r;
                }
                g_targetSlot = in.Get<int32_t>();
                if (!pdf)
                    throw Exception(kPdfErrorUnknown);
                const TBitmap bitmap = pdf->RenderPage(index, width, height, turns, options, region);
                if (!SendBitmap(channel, bitmap))
                    return 0;
                sent = true;
                break;
            }
            default:
                return 2; // not the agent's protocol
            }
        } catch (const TWorkerReader::TGone&) {
            return 0;
        } catch (const std::bad_alloc&) {
            // Started afresh, because out may already hold the 0 of a successful answer when the
            // exception comes.
            out = TWire();
            out.U8(1).Text(DecoderFailureText("the decoder ran out of memory"));
        } catch (const std::exception& e) {
            out = TWire();
            out.U8(1).Text(e.what());
        }
        // A render that fails before its first SetSize leaves the slot unused. Without this reset
        // a later bitmap could be put in a slot the agent has since given to another page.
        g_targetSlot = -1;
        if (!sent && !channel.Write(out.Bytes().data(), out.Bytes().size()))
            return 0;
    }
}

// The worker's main routine, in a fixed order: channel, library, allocator, lock-down, requests.
// Ends with 2 when the argument gives no channel and 3 when the lock-down fails, in which case not
// one request is read.
int RunDecoderWorker(const std::string& channelArgument)
{
    const auto channel = WorkerChannelFromArgument(channelArgument);
    if (!channel)
        return 2;
    // Bound now, while the filter still lets the library be found; a worker
    // without it answers the library's own text for each file.
    try {
        LoadFreeImage();
    } catch (const std::exception&) {
    }
    TBitmap::SetAllocator(SlotOrHeap);
    try {
        LockDownDecoderWorker();
    } catch (const std::exception&) {
        return 3;
    }
    return ServeDecoderRequests(*channel);
}

// ---------------------------------------------------------------- the agent's side

namespace {

// One worker and its place, for one document; every call is one exchange.
class TDecoderSession {
public:
    TDecoderSession()
    {
        // The place is taken before the document classes read their file, since the session is a
        // member and is built before their constructor body runs.
        ticket_ = DecoderWorkerQueue().Enter();
    }
    ~TDecoderSession()
    {
        // The worker goes first, so that its place is not given on while its process is still
        // held. This also runs when a document's constructor throws after the session was built.
        worker_.reset();
        DecoderWorkerQueue().Leave(ticket_);
    }
    TDecoderSession(const TDecoderSession&) = delete;
    TDecoderSession& operator=(const TDecoderSession&) = delete;

    // Starts the worker for a document of documentSize bytes.
    void Start(size_t documentSize)
    {
        std::string program;
        {
            // The path is copied under the lock and used outside it, so that starting a process
            // does not hold up SetDecoderWorkerProgram.
            std::lock_guard<std::mutex> lock(ProgramLock());
            program = Program().empty() ? OwnExecutablePath() : Program();
        }
        TWorkerLimits limits;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers reserve terabytes of shadow address space: a limit
        // on the address space would stop the worker before it starts.
        (void)documentSize;
        limits.AddressSpace = 0;
#else
        // The decoders' working memory, and the document twice (as received
        // and in the library's own copy).
        limits.AddressSpace = (uint64_t{2} << 30) + 2 * static_cast<uint64_t>(documentSize);
#endif
        // A backstop for a worker that spins while it is not being asked:
        // each answer has its own time limit.
        limits.CpuSeconds = 600;
        // Mapped slots count as address space too. A limit of 0 stays 0: adding the slots to it
        // would turn no limit into one far too small. A document of 100 MiB gets 2048 + 200 MiB
        // plus all slots.
        if (limits.AddressSpace > 0)
            limits.AddressSpace += uint64_t{TSharedPages::kSlotBytes} * TSharedPages::kSlots;
        RunExchange([&] { worker_ = StartWorkerProcess(program, kDecoderWorkerOption, {}, limits); });
        SharePages();
    }

    // A free slot of the shared page memory for the next page, or -1.
    struct TSlot {
        // Shared ownership keeps the memory mapped while the slot is held. Until ReadBitmap sets
        // Adopted, the destructor gives the slot back, so an error or a page sent through the
        // channel does not lose it; afterwards the bitmap does so.
        std::shared_ptr<TSharedPages> Pages;
        int Index = -1;
        bool Adopted = false;
        ~TSlot()
        {
            if (Pages && !Adopted)
                Pages->Free(Index);
        }
    };
    void TakeSlot(TSlot& slot)
    {
        slot.Pages = pages_;
        slot.Index = pages_ ? pages_->Take() : -1;
    }

    // Sends request and reads the answer with read(worker, deadline) unless
    // the worker answers an error text, which is raised. A worker that fails
    // fails the document for good.
    template <typename F>
    void Exchange(const TWire& request, F&& read)
    {
        Exchange(request, std::forward<F>(read), [](TWorkerProcess&, TWorkerDeadline) { return true; });
    }

    // The same with more sent after the request (a descriptor).
    template <typename F, typename G>
    void Exchange(const TWire& request, F&& read, G&& sendMore)
    {
        // Once the worker has been killed, each later call repeats the first failure's text and
        // does not touch the worker again.
        if (!failure_.empty())
            throw Exception(failure_);
        std::string error;
        bool broken = false;
        RunExchange([&] {
            // One deadline for all steps, so a worker that sends its answer in small pieces gains
            // no time by it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeoutMs.load());
            uint8_t status = 0;
            if (!worker_->Write(request.Bytes().data(), request.Bytes().size(), deadline) ||
                !sendMore(*worker_, deadline) || !worker_->Read(&status, 1, deadline)) {
                broken = true;
                return;
            }
            if (status == 0) {
                // A read that returns false, be it for a closed channel or a value out of range,
                // counts as broken: what follows in the channel can no longer be matched to a
                // request.
                broken = !read(*worker_, deadline);
                return;
            }
            uint32_t size = 0;
            // The length is checked before memory is taken for the text. A text of 4097 bytes
            // breaks the session, one of 4096 is read and raised.
            if (status != 1 || !worker_->Read(&size, 4, deadline) || size > kMaxReplyText) {
                broken = true;
                return;
            }
            error.assign(size, '\0');
            broken = size > 0 && !worker_->Read(error.data(), size, deadline);
            // An empty error would look like success below, so it gets a text of its own.
            if (!broken && error.empty())
                error = DecoderFailureText("the decoder failed");
        });
        if (broken) {
            const bool late = worker_->TimedOut();
            worker_->Kill();
            const std::string reason = worker_->EndReason();
            failure_ = DecoderFailureText(late ? "the decoder did not finish in time" : reason);
            throw Exception(failure_);
        }
        // An error text from a working worker is raised without setting failure_: after one bad
        // page the others can still be asked for.
        if (!error.empty())
            throw Exception(error);
    }

private:
    // Aside, so that on the main thread the wait keeps serving.
    static void RunExchange(const std::function<void()>& fn) { RunAside(fn); }

    // Hands the worker the memory pages are drawn in, where there is such.
    void SharePages()
    {
        // Sharing is optional. With no memory, or a worker that could not map it, pages_ stays
        // null, TakeSlot gives -1 and rows travel through the channel.
        auto pages = TSharedPages::Create();
        if (!pages)
            return;
        uint8_t mapped = 0;
        TWire request;
        request.U8(opSharedPages);
        const int fd = pages->Descriptor();
        // The descriptor follows the request byte; the answer says whether it was taken.
        Exchange(request, [&](TWorkerProcess& w, TWorkerDeadline d) { return ReadValue(w, d, mapped); },
                 [&](TWorkerProcess& w, TWorkerDeadline d) { return w.SendDescriptor(fd, d); });
        if (mapped == 1)
            pages_ = std::move(pages);
    }

    template <typename T>
    static bool ReadValue(TWorkerProcess& worker, TWorkerDeadline deadline, T& value)
    {
        return worker.Read(&value, sizeof value, deadline);
    }

    TArrivalQueue::TTicket ticket_ = 0;
    std::shared_ptr<TSharedPages> pages_;
    std::unique_ptr<TWorkerProcess> worker_;
    std::string failure_;
};

// Reads exactly as many bytes as T has, so the variable's type must match what the worker wrote:
// int32_t for I32, double for F64.
template <typename T>
bool ReadValue(TWorkerProcess& worker, TWorkerDeadline deadline, T& value)
{
    return worker.Read(&value, sizeof value, deadline);
}

// A bitmap answer, checked against what was asked: the worker is not trusted.
bool ReadBitmap(TWorkerProcess& worker, TWorkerDeadline deadline, TBitmap& bitmap, int32_t wantWidth,
                int32_t wantHeight, TDecoderSession::TSlot& slot)
{
    int32_t width = 0, height = 0, format = 0, stride = 0, inSlot = -1;
    uint8_t flags = 0;
    if (!ReadValue(worker, deadline, width) || !ReadValue(worker, deadline, height) ||
        !ReadValue(worker, deadline, format) || !ReadValue(worker, deadline, stride) ||
        !ReadValue(worker, deadline, flags) || !ReadValue(worker, deadline, inSlot))
        return false;
    // The product is formed in 64 bits: 65536 by 65536 would be 0 in 32 bits and pass the limit.
    // Only these two pixel formats are accepted.
    if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > kMaxBitmapPixels ||
        (format != pf8bit && format != pf32bit))
        return false;
    // A negative wanted size means that any size will do, as for images, whose drawn size is not
    // worked out beforehand.
    if ((wantWidth >= 0 && width != wantWidth) || (wantHeight >= 0 && height != wantHeight))
        return false;
    bitmap = TBitmap();
    // An empty bitmap has no rows to follow, so it may not name a slot either.
    if (width == 0 || height == 0)
        return stride >= 0 && inSlot < 0;
    const auto pixelFormat = static_cast<TPixelFormat>(format);
    if (inSlot >= 0) {
        // Only the slot it was given, holding the whole page.
        if (inSlot != slot.Index || stride != TBitmap::StrideOf(width, pixelFormat) ||
            static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > TSharedPages::kSlotBytes)
            return false;
        auto pages = slot.Pages;
        const int index = slot.Index;
        // The deleter holds its own reference to the page memory, so the bitmap may outlive the
        // document and its worker. The slot becomes free for another page when the last user of
        // these rows lets go.
        bitmap = TBitmap::Adopt(width, height, pixelFormat,
                                std::shared_ptr<uint8_t>(pages->Slot(index), [pages, index](uint8_t*) {
                                    pages->Free(index);
                                }));
        slot.Adopted = true;
        bitmap.HasAlpha = (flags & 1) != 0;
        bitmap.LossySource = (flags & 2) != 0;
        return true;
    }
    bitmap.SetSize(width, height, pixelFormat);
    // The rows are read into memory laid out by SetSize, so the worker's stride must equal the one
    // found here; a larger one would write past the end.
    if (bitmap.BytesPerLine() != stride)
        return false;
    bitmap.HasAlpha = (flags & 1) != 0;
    bitmap.LossySource = (flags & 2) != 0;
    return worker.Read(bitmap.ScanLine(0), static_cast<size_t>(stride) * static_cast<size_t>(height), deadline);
}

std::string ReadDocument(const std::string& path, const char* failure)
{
    try {
        return ReadWholeFile(path);
    } catch (const Exception&) {
        throw Exception(failure);
    }
}

// Shared by both document classes: sends the open request and accepts a page count from 0 to
// kMaxDocumentPages.
int32_t OpenInSession(TDecoderSession& session, const TWire& request)
{
    int32_t pages = 0;
    session.Exchange(request, [&](TWorkerProcess& w, TWorkerDeadline d) {
        return ReadValue(w, d, pages) && pages >= 0 && pages <= kMaxDocumentPages;
    });
    return pages;
}

class TWorkerImageDocument final : public TImageDocument {
public:
    TWorkerImageDocument(const std::string& path, const std::string& name, TImageKind kind)
    {
        const char* failure = kind == TImageKind::Image ? kImageNotLoaded : kTifNotLoaded;
        // Read on the agent's side and sent as bytes, so the worker gets no path. The size must be
        // known before Start, which sets the memory limit by it.
        const std::string bytes = ReadDocument(path, failure);
        session_.Start(bytes.size());
        TWire request;
        request.U8(opOpenImage).I32(static_cast<int32_t>(kind)).Text(name).Text(bytes);
        pages_ = OpenInSession(session_, request);
    }

    int32_t PageCount() override { return pages_; }

    TImagePageInfo PageInfo(int32_t index) override
    {
        TWire request;
        request.U8(opImagePageInfo).I32(index);
        TImagePageInfo info;
        session_.Exchange(request, [&](TWorkerProcess& w, TWorkerDeadline d) {
            // The comparisons also turn away a resolution that is not a number, since NaN > 0 is
            // false. A refused value ends the whole document, not just this call.
            return ReadValue(w, d, info.Width) && ReadValue(w, d, info.Height) && ReadValue(w, d, info.DpiX) &&
                   ReadValue(w, d, info.DpiY) && info.Width >= 0 && info.Height >= 0 && info.DpiX > 0 &&
                   info.DpiY > 0;
        });
        return info;
    }

    TBitmap RenderPage(int32_t index, int32_t angle, bool grayscale) override
    {
        // Declared outside the exchange, so the slot stays reserved until the answer has been
        // read, and is given back on return or exception unless the bitmap took it.
        TDecoderSession::TSlot slot;
        session_.TakeSlot(slot);
        TWire request;
        request.U8(opImageRender).I32(index).I32(angle).U8(grayscale ? 1 : 0).I32(slot.Index);
        TBitmap bitmap;
        session_.Exchange(request, [&](TWorkerProcess& w, TWorkerDeadline d) {
            return ReadBitmap(w, d, bitmap, -1, -1, slot);
        });
        return bitmap;
    }

private:
    TDecoderSession session_;
    int32_t pages_ = 0;
};

class TWorkerPdfDocument final : public TPdfRenderer {
public:
    TWorkerPdfDocument(const std::string& path, const std::string& password)
    {
        const std::string bytes = ReadDocument(path, kPdfErrorFile);
        session_.Start(bytes.size());
        TWire request;
        request.U8(opOpenPdf).Text(password).Text(bytes);
        pages_ = OpenInSession(session_, request);
    }

    int32_t PageCount() override { return pages_; }

    TPdfPageSize PageSize(int32_t index) override
    {
        TWire request;
        request.U8(opPdfPageSize).I32(index);
        TPdfPageSize size;
        session_.Exchange(request, [&](TWorkerProcess& w, TWorkerDeadline d) {
            // NaN and infinite sizes are refused here, before a caller can calculate with them.
            return ReadValue(w, d, size.Width) && ReadValue(w, d, size.Height) && std::isfinite(size.Width) &&
                   std::isfinite(size.Height);
        });
        return size;
    }

    TBitmap RenderPage(int32_t index, int32_t width, int32_t height, int32_t quarterTurns,
                       const TPdfRenderOptions& options, const std::optional<TRect>& region) override
    {
        TWire request;
        request.U8(opPdfRender).I32(index).I32(width).I32(height).I32(quarterTurns);
        request.U8(options.Grayscale ? 1 : 0).U8(options.Annotations ? 1 : 0).U8(region ? 1 : 0);
        if (region)
            request.I32(region->Left).I32(region->Top).I32(region->Right).I32(region->Bottom);
        TDecoderSession::TSlot slot;
        session_.TakeSlot(slot);
        request.I32(slot.Index);
        // The size the renderer gives: the region's (at least one pixel), else the page's.
        const TRect area = region.value_or(TRect{0, 0, width, height});
        // A region from 10,20 to 110,70 must come back as 100 by 50, and one with Left equal to
        // Right as 1 wide. Quarter turns do not swap the two: width and height are taken as those
        // of the finished page.
        const int32_t w = std::max(1, area.Right - area.Left);
        const int32_t h = std::max(1, area.Bottom - area.Top);
        TBitmap bitmap;
        session_.Exchange(request, [&](TWorkerProcess& worker, TWorkerDeadline d) {
            return ReadBitmap(worker, d, bitmap, w, h, slot);
        });
        return bitmap;
    }

private:
    TDecoderSession session_;
    int32_t pages_ = 0;
};

} // namespace

std::string DecoderFailureText(const std::string& reason)
{
    return "The file could not be read: " + reason;
}

void InstallDecoderWorker()
{
    RegisterImageDocumentFactory(OpenImageDocumentInWorker);
    RegisterPdfRendererFactory(OpenPdfDocumentInWorker);
}

// Applies to workers started afterwards. An empty path goes back to the program's own executable.
void SetDecoderWorkerProgram(const std::string& path)
{
    std::lock_guard<std::mutex> lock(ProgramLock());
    Program() = path;
}

// An exchange already running keeps the deadline it began with.
void SetDecoderWorkerTimeout(std::chrono::milliseconds limit)
{
    g_timeoutMs.store(limit.count());
}

TArrivalQueue& DecoderWorkerQueue()
{
    // Built on the first call, with the processor count of that moment. A document keeps its place
    // for as long as it exists, not only while a page is drawn, so documents should be released
    // soon.
    static TArrivalQueue queue(UsableCpuCount());
    return queue;
}

std::unique_ptr<TImageDocument> OpenImageDocumentInWorker(const std::string& path, const std::string& name,
                                                          TImageKind kind)
{
    return std::make_unique<TWorkerImageDocument>(path, name, kind);
}

std::unique_ptr<TPdfRenderer> OpenPdfDocumentInWorker(const std::string& path, const std::string& password)
{
    return std::make_unique<TWorkerPdfDocument>(path, password);
}

} // namespace orvn
