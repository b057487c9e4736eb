#include "printing/PrinterIcon_qt.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "printing/BrillUtilsPrinting.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

std::string Png(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

QImage Decode(const std::string& base64)
{
    return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG");
}

TEST(PrinterIconQtTest, ScalesAnyImageToTheRequestedSquare)
{
    InstallQtPrinterIconRenderer();
    test::TempDir dir;
    test::WriteFile(dir.Path() / "wide.png", Png(64, 32));
    test::WriteFile(dir.Path() / "exact.png", Png(48, 48));
    test::WriteFile(dir.Path() / "broken.png", "\x89PNG broken");
    const std::pair<int, int> sizes[] = {{1, 16}, {2, 32}, {3, 48}, {4, 256}};
    for (const auto& [index, pixels] : sizes) {
        QImage icon = Decode(GetPrinterIcon((dir.Path() / "wide.png").string(), index));
        EXPECT_EQ(QSize(pixels, pixels), icon.size()) << index;
    }
    QImage exact = Decode(GetPrinterIcon((dir.Path() / "exact.png").string(), 3));
    EXPECT_EQ(QSize(48, 48), exact.size());
    EXPECT_EQ(qRgb(255, 0, 0), exact.pixel(10, 10));
    EXPECT_EQ("", GetPrinterIcon((dir.Path() / "broken.png").string(), 3));
    // The renderer outlives the test body, so it is reset before the next user of the lookup.
    SetPrinterIconRenderer(nullptr);
}

} // namespace
} // namespace orvn

int main(int argc, char** argv)
{
    // Set before the application object exists, since Qt picks its platform plugin on
    // construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
