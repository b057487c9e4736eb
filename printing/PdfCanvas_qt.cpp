#include "printing/PdfCanvas_qt.h"

#include <cmath>

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryFile>

#include "core/Rounding.h"
#include "printing/CanvasFactory.h"

namespace orvn {

namespace {

QColor ToQColor(uint32_t rgb)
{
    return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF));
}

// (left, top, right, bottom) as a rectangle; QRect(QPoint, QPoint) would take
// the right and bottom edges as inside.
QRectF ToRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    return QRectF(left, top, static_cast<double>(right) - left, static_cast<double>(bottom) - top);
}

// Measures in points when no document is open.
const QImage& PointsDevice()
{
    static const QImage image = [] {
        QImage points(1, 1, QImage::Format_RGB32);
        const int perMetre = static_cast<int>(std::lround(72.0 / 0.0254));
        points.setDotsPerMeterX(perMetre);
        points.setDotsPerMeterY(perMetre);
        return points;
    }();
    return image;
}

class TQtPdfCanvas final : public TPdfCanvas {
public:
    using TPdfCanvas::TPdfCanvas;

    ~TQtPdfCanvas() override { Close(); }

    void StartPdfDocument() override
    {
        Close();
        // The pages go to a file of their own (0600, made exclusively, gone
        // with the document), so a long document does not stay in memory.
        file_ = std::make_unique<QTemporaryFile>(QDir::tempPath() + "/orvn-canvas-XXXXXX.pdf");
        if (!file_->open()) {
            file_.reset();
            throw Exception("Cannot create the PDF document's file");
        }
        writer_ = std::make_unique<QPdfWriter>(file_.get());
        // One unit is one point: the canvas units of this back end.
        writer_->setResolution(72);
        writer_->setCreator(QString());
    }

    void StartPdfPage(double width, double height, bool landscape) override
    {
        if (!writer_) {
            throw Exception("No PDF document is open");
        }
        if (!(width >= 1) || !(height >= 1) || width > 1e6 || height > 1e6) {
            throw Exception("Invalid page size");
        }
        // ExactMatch: a sheet a point off a standard size stays the sheet asked for.
        const QPageSize size(QSizeF(width, height), QPageSize::Point, QString(), QPageSize::ExactMatch);
        const QPageLayout layout(size, landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                 QMarginsF(0, 0, 0, 0), QPageLayout::Point);
        // The layout of a page is taken when the page starts: before begin()
        // for the first page, before newPage() for the others.
        if (!writer_->setPageLayout(layout)) {
            throw Exception("The PDF page layout was not accepted");
        }
        if (!painter_) {
            painter_ = std::make_unique<QPainter>();
            if (!painter_->begin(writer_.get())) {
                painter_.reset();
                throw Exception("Cannot start the PDF document");
            }
        } else if (!writer_->newPage()) {
            throw Exception("Cannot start a new PDF page");
        }
    }

    void FinishPdfDocument(const std::function<void(const uint8_t* data, size_t size)>& sink) override
    {
        if (!writer_) {
            throw Exception("No PDF document is open");
        }
        if (painter_) {
            painter_->end();
            painter_.reset();
        }
        writer_.reset();
        std::unique_ptr<QTemporaryFile> file = std::move(file_);
        if (!file->flush() || !file->seek(0)) {
            throw Exception("Cannot read the PDF document's file back");
        }
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 n = file->read(chunk.data(), chunk.size());
            if (n < 0) {
                throw Exception("Cannot read the PDF document's file back");
            }
            if (n == 0) {
                break;
            }
            sink(reinterpret_cast<const uint8_t*>(chunk.constData()), static_cast<size_t>(n));
        }
    }

    void DiscardPdfDocument() override { Close(); }

    int32_t TextWidth(const std::string& text) override
    {
        return RoundHalfEven(Metrics().horizontalAdvance(QString::fromUtf8(text.data(), Size(text))));
    }

    int32_t TextHeight(const std::string&) override { return RoundHalfEven(Metrics().height()); }

    double TextWidthExact(const std::string& text) override
    {
        return Metrics().horizontalAdvance(QString::fromUtf8(text.data(), Size(text)));
    }

protected:
    void DoLineTo(int32_t x, int32_t y) override
    {
        if (!Ready()) {
            return;
        }
        painter_->setPen(MakePen());
        painter_->drawLine(QPointF(penX_, penY_), QPointF(x, y));
    }

    void DoRectangle(int32_t left, int32_t top, int32_t right, int32_t bottom) override
    {
        if (!Ready()) {
            return;
        }
        painter_->setPen(MakePen());
        painter_->setBrush(MakeBrush());
        painter_->drawRect(ToRect(left, top, right, bottom));
    }

    void DoFillRect(int32_t left, int32_t top, int32_t right, int32_t bottom) override
    {
        if (!Ready() || !Brush.Solid) {
            return;
        }
        painter_->fillRect(ToRect(left, top, right, bottom), ToQColor(Brush.Color));
    }

    void DoEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom) override
    {
        if (!Ready()) {
            return;
        }
        const QRectF rect = ToRect(left, top, right, bottom);
        // Filled first, then outlined, so the outline stays whole.
        if (Brush.Solid) {
            painter_->setPen(Qt::NoPen);
            painter_->setBrush(MakeBrush());
            painter_->drawEllipse(rect);
        }
        if (Pen.Visible) {
            painter_->setPen(MakePen());
            painter_->setBrush(Qt::NoBrush);
            painter_->drawEllipse(rect);
        }
    }

    void DoTextOut(int32_t x, int32_t y, const std::string& text) override
    {
        if (!Ready()) {
            return;
        }
        painter_->setFont(MakeFont());
        painter_->setPen(QPen(ToQColor(Font.Color)));
        // y is the top of the text cell; drawText at a point would take it as the baseline.
        const QRectF cell(x, y, 1e6, 1e6);
        painter_->drawText(cell, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                           QString::fromUtf8(text.data(), Size(text)));
    }

    void DoStretchDraw(const TRect& rect, const TBitmap& bitmap) override
    {
        if (!Ready()) {
            return;
        }
        QImage::Format format = QImage::Format_Grayscale8;
        if (bitmap.PixelFormat() == pf32bit) {
            format = bitmap.HasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        }
        // The rows are used where they are: the PDF writer takes the pixels
        // into the document before drawImage returns.
        const QImage image(bitmap.ScanLine(0), bitmap.Width(), bitmap.Height(), bitmap.BytesPerLine(), format);
        // Deflated, not JPEG, unless the pixels were a JPEG already: barcodes
        // and small print keep their edges, photos stay small.
        painter_->setRenderHint(QPainter::LosslessImageRendering, !bitmap.LossySource);
        painter_->drawImage(ToRect(rect.Left, rect.Top, rect.Right, rect.Bottom), image);
    }

private:
    static qsizetype Size(const std::string& text) { return static_cast<qsizetype>(text.size()); }

    bool Ready() const { return painter_ && painter_->isActive(); }

    QFont MakeFont() const
    {
        QFont font(QString::fromStdString(Font.Name));
        // On this 72-unit device a point size of s is s units.
        font.setPointSizeF(Font.Size > 0 ? Font.Size : 10);
        font.setBold(Font.Bold);
        font.setItalic(Font.Italic);
        font.setUnderline(Font.Underline);
        font.setStrikeOut(Font.Strikethrough);
        return font;
    }

    QPen MakePen() const
    {
        if (!Pen.Visible) {
            return QPen(Qt::NoPen);
        }
        QPen pen(ToQColor(Pen.Color));
        pen.setWidthF(Pen.Width > 0 ? Pen.Width : 1);
        return pen;
    }

    QBrush MakeBrush() const
    {
        if (!Brush.Solid) {
            return QBrush(Qt::NoBrush);
        }
        return QBrush(ToQColor(Brush.Color));
    }

    QFontMetricsF Metrics() const
    {
        if (writer_) {
            return QFontMetricsF(MakeFont(), writer_.get());
        }
        return QFontMetricsF(MakeFont(), &PointsDevice());
    }

    void Close()
    {
        if (painter_) {
            painter_->end();
            painter_.reset();
        }
        writer_.reset();
        file_.reset();
    }

    std::unique_ptr<QTemporaryFile> file_;
    std::unique_ptr<QPdfWriter> writer_;
    std::unique_ptr<QPainter> painter_;
};

std::unique_ptr<TPdfCanvas> MakeQtPdfCanvas(TPrinter* printer)
{
    return std::make_unique<TQtPdfCanvas>(printer);
}

} // namespace

void InstallQtPrinterCanvas()
{
    RegisterCanvasFactory(MakeQtPdfCanvas);
}

} // namespace orvn
