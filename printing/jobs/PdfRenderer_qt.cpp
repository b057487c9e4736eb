#include "printing/jobs/PdfRenderer_qt.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>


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

QPdfDocument::Error Load(QPdfDocument& document, QBuffer& buffer, const std::string& password)
{
    // The password is taken when the document loads.
    if (!password.empty()) {
        document.setPassword(QString::fromStdString(password));
    }
    buffer.open(QIODevice::ReadOnly);
    // A random-access device loads at once: the status is final on return.
    document.load(&buffer);
    return document.status() == QPdfDocument::Status::Ready ? QPdfDocument::Error::None : document.error();
}

class TQtPdfRenderer final : public TPdfRenderer {
public:
    // The document reads its bytes from the buffer while it is open.
    TQtPdfRenderer(std::string bytes, const std::string& password)
        : bytes_(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))), buffer_(&bytes_)
    {
        bytes = std::string();
        const QPdfDocument::Error error = Load(document_, buffer_, password);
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

    QByteArray bytes_;
    QBuffer buffer_;
    QPdfDocument document_;
};

} // namespace

std::unique_ptr<TPdfRenderer> OpenQtPdfDocumentFromBytes(std::string bytes, const std::string& password)
{
    return std::make_unique<TQtPdfRenderer>(std::move(bytes), password);
}

std::unique_ptr<TPdfRenderer> OpenQtPdfDocument(const std::string& path, const std::string& password)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw Exception(kPdfErrorFile);
    }
    const QByteArray content = file.readAll();
    return OpenQtPdfDocumentFromBytes(std::string(content.constData(), static_cast<size_t>(content.size())), password);
}

void InstallQtPdfRenderer()
{
    RegisterPdfRendererFactory(OpenQtPdfDocument);
    RegisterPdfBytesFactory(OpenQtPdfDocumentFromBytes);
}

} // namespace orvn
