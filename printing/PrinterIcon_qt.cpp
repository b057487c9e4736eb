#include "printing/PrinterIcon_qt.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "printing/BrillUtilsPrinting.h"

namespace orvn {

namespace {

ByteArray RenderIcon(const ByteArray& image, int32_t pixels)
{
    if (pixels <= 0 || image.empty()) {
        return {};
    }
    QImage decoded;
    if (!decoded.loadFromData(image.data(), static_cast<int>(image.size())) || decoded.isNull()) {
        return {};
    }
    QImage out;
    if (decoded.width() == pixels && decoded.height() == pixels) {
        out = decoded;
    } else {
        // Stretched onto a transparent square of the requested size.
        out = QImage(pixels, pixels, QImage::Format_ARGB32);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Proportions are not kept: a 64 by 32 image asked for at 48 fills all of 48 by 48.
        painter.drawImage(QRect(0, 0, pixels, pixels), decoded);
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !out.save(&buffer, "PNG")) {
        return {};
    }
    return ByteArray(png.begin(), png.end());
}

} // namespace

void InstallQtPrinterIconRenderer()
{
    SetPrinterIconRenderer(RenderIcon);
}

} // namespace orvn
