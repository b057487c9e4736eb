/*
 * Opens PDF files with Qt PDF, normally after a forked child has read the same file in full. The
 * child's verdict comes back as its exit status: only on 0 does the constructor go on to load the
 * document in this process, and other outcomes become exceptions with one of the shared texts.
 * Once open, pages are measured and rendered from the one QPdfDocument the renderer owns, after a
 * check of the index. The time limit is an atomic that each probe reads as it runs.
 */
#include "printing/jobs/PdfRenderer_qt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

#include "core/MainThread.h"

namespace orvn {

namespace {

const char* ErrorText(QPdfDocument::Error error)
{
    switch (error) {
    case QPdfDocument::Error::FileNotFound:
        return kPdfErrorFile;
    case QPdfDocument::Error::InvalidFileFormat:
        return kPdfErrorFormat;
    case QPdfDocument::Error::IncorrectPassword:
        return kPdfErrorPassword;
    case QPdfDocument::Error::UnsupportedSecurityScheme:
        return kPdfErrorSecurity;
    default:
        return kPdfErrorUnknown;
    }
}

// Only 1 to 3 turn the page; any other count, negative or above 3, leaves it upright rather than
// being reduced modulo 4.
QPdfDocumentRenderOptions::Rotation ToRotation(int32_t quarterTurns)
{
    switch (quarterTurns) {
    case 1:
        return QPdfDocumentRenderOptions::Rotation::Clockwise90;
    case 2:
        return QPdfDocumentRenderOptions::Rotation::Clockwise180;
    case 3:
        return QPdfDocumentRenderOptions::Rotation::Clockwise270;
    default:
        return QPdfDocumentRenderOptions::Rotation::None;
    }
}

// How long the library may take to read a whole document in the probe.
std::atomic<int64_t> g_probeMs{60000};

// Exit codes of the probe: 0 read, 10 + the library's error.
constexpr int kProbeErrorBase = 10;

QPdfDocument::Error Load(QPdfDocument& document, const std::string& path, const std::string& password)
{
    // The password is taken when the document loads.
    if (!password.empty()) {
        document.setPassword(QString::fromStdString(password));
    }
    return document.load(QString::fromStdString(path));
}

// Waits for the probe; keeps serving the main thread's queue meanwhile.
bool WaitForProbe(pid_t pid, int& status)
{
    // WNOHANG makes this a poll: it is true only once the child has ended and been reaped, and
    // status is filled in by that same call.
    auto ended = [pid, &status] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    MainThread* main = nullptr;
    // Where there is no main thread object to ask, the plain polling loop below does the waiting.
    try {
        main = &GetMainThread();
    } catch (...) {
        main = nullptr;
    }
    if (main && main->IsMainThread()) {
        return main->WaitFor(ended, std::chrono::milliseconds(g_probeMs.load()));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_probeMs.load());
    while (!ended()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Some damaged files make the library loop for ever or crash (a page tree
// that holds itself, for one). A child process reads the whole document
// first, every page measured and rendered small; only a document it read in
// time is opened here.
void Probe(const std::string& path, const std::string& password)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw Exception(kPdfErrorUnknown);
    }
    // The child leaves through _exit, so the parent's exit handlers and static destructors do not
    // run in the copy. Its alarm is a backstop 5 seconds past the limit (65 for the default 60000
    // ms), which ends it even if the parent is no longer there to kill it.
    if (pid == 0) {
        // The agent's sockets and files stay with the agent alone.
        ::close_range(3, ~0U, 0);
        ::alarm(static_cast<unsigned>(g_probeMs.load() / 1000 + 5));
        int code = 0;
        {
            QPdfDocument document;
            const QPdfDocument::Error error = Load(document, path, password);
            if (error != QPdfDocument::Error::None) {
                // The offset keeps library errors apart from other exit codes: error 5 leaves as
                // 15, and the parent subtracts 10 to get 5 back.
                code = kProbeErrorBase + static_cast<int>(error);
            } else {
                QPdfDocumentRenderOptions annotations;
                annotations.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
                for (int i = 0; i < document.pageCount(); ++i) {
                    (void)document.pagePointSize(i);
                    (void)document.render(i, QSize(8, 8), annotations);
                }
            }
        }
        ::_exit(code);
    }
    int status = 0;
    // On a time-out the child is killed and then reaped with a blocking wait, so that no zombie
    // process stays behind.
    if (!WaitForProbe(pid, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        throw Exception(kPdfErrorFormat);
    }
    // A child ended by a signal, such as a crash or its own alarm, has no exit code to read; the
    // file counts as damaged.
    if (!WIFEXITED(status)) {
        throw Exception(kPdfErrorFormat);
    }
    const int code = WEXITSTATUS(status);
    if (code >= kProbeErrorBase) {
        throw Exception(ErrorText(static_cast<QPdfDocument::Error>(code - kProbeErrorBase)));
    }
    // A code from 1 to 9 is not one the probe sets itself, so it carries no library error to
    // translate.
    if (code != 0) {
        throw Exception(kPdfErrorUnknown);
    }
}

class TQtPdfRenderer final : public TPdfRenderer {
public:
    TQtPdfRenderer(const std::string& path, const std::string& password, bool probe)
    {
        // The probe has to come before Load: a file that makes the library hang or crash must do
        // so in the child, not here.
        if (probe) {
            Probe(path, password);
        }
        const QPdfDocument::Error error = Load(document_, path, password);
        if (error != QPdfDocument::Error::None) {
            throw Exception(ErrorText(error));
        }
        if (document_.status() != QPdfDocument::Status::Ready) {
            throw Exception(ErrorText(document_.error()));
        }
    }

    ~TQtPdfRenderer() override { document_.close(); }

    int32_t PageCount() override { return document_.pageCount(); }

    TPdfPageSize PageSize(int32_t index) override
    {
        CheckIndex(index);
        const QSizeF size = document_.pagePointSize(index);
        return TPdfPageSize{size.width(), size.height()};
    }

    TBitmap RenderPage(int32_t index, int32_t width, int32_t height, int32_t quarterTurns,
                       const TPdfRenderOptions& options, const std::optional<TRect>& region) override
    {
        CheckIndex(index);
        // The product is taken in 64 bits, as 65536 x 65536 would overflow an int32_t. The cap
        // itself is allowed (8192 x 8192); one row more is refused here, not scaled down.
        if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxPdfPagePixels) {
            throw Exception("The page bitmap is too large");
        }
        QPdfDocumentRenderOptions render;
        render.setRotation(ToRotation(quarterTurns));
        QPdfDocumentRenderOptions::RenderFlags flags;
        if (options.Annotations) {
            flags |= QPdfDocumentRenderOptions::RenderFlag::Annotations;
        }
        if (options.Grayscale) {
            flags |= QPdfDocumentRenderOptions::RenderFlag::Grayscale;
        }
        render.setRenderFlags(flags);
        // The whole page is rendered even when a region is asked for, so the cap above applies to
        // the full size and the region is cut out afterwards.
        const QImage page = document_.render(index, QSize(width, height), render);
        if (page.isNull()) {
            throw Exception(kPdfErrorPage);
        }

        // What the page leaves transparent is white paper.
        const TRect area = region.value_or(TRect{0, 0, width, height});
        // An empty or reversed region still gives a bitmap of at least one pixel each way.
        const int32_t w = std::max(1, area.Right - area.Left);
        const int32_t h = std::max(1, area.Bottom - area.Top);
        if (static_cast<int64_t>(w) * h > kMaxPdfPagePixels) {
            throw Exception("The page bitmap is too large");
        }
        TBitmap bitmap;
        bitmap.SetSize(w, h, pf32bit); // white
        // This image wraps the bitmap's own memory without a copy, so painting on it fills the
        // bitmap; the painter has to end before the bitmap is returned.
        QImage target(bitmap.ScanLine(0), w, h, bitmap.BytesPerLine(), QImage::Format_RGB32);
        QPainter painter(&target);
        // The page is shifted so that the region's corner lands on 0,0. With a page 1000 wide and
        // a region from 900 to 1100, the page covers columns 0 to 99 and columns 100 to 199 stay
        // white.
        painter.drawImage(QPoint(-area.Left, -area.Top), page);
        painter.end();
        return bitmap;
    }

private:
    void CheckIndex(int32_t index)
    {
        if (index < 0 || index >= document_.pageCount()) {
            throw Exception(kPdfErrorPage);
        }
    }

    QPdfDocument document_;
};

} // namespace

std::unique_ptr<TPdfRenderer> OpenQtPdfDocument(const std::string& path, const std::string& password, bool probe)
{
    return std::make_unique<TQtPdfRenderer>(path, password, probe);
}

void SetPdfProbeTime(std::chrono::milliseconds limit)
{
    g_probeMs.store(limit.count());
}

void InstallQtPdfRenderer()
{
    // A lambda without captures converts to the plain function pointer the factory type needs.
    // OpenQtPdfDocument has a third parameter and cannot be registered directly; its default
    // leaves the probe on.
    RegisterPdfRendererFactory([](const std::string& path, const std::string& password) {
        return OpenQtPdfDocument(path, password);
    });
}

} // namespace orvn
