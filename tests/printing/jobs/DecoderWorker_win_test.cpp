// The decoder worker of the Windows build: orvn.exe started in its worker
// mode in a job object, its channel two inherited pipe ends. A page comes
// back as it is decoded here; a worker past its time is ended and fails the
// file with that reason.
#include "printing/jobs/DecoderWorker.h"

#include <windows.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/BmpFixture.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

class DecoderWorkerWinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The worker loads the image library as the agent would: from the
        // system folder when it is not beside orvn.exe.
        wchar_t system[MAX_PATH];
        ::GetSystemDirectoryW(system, MAX_PATH);
        const std::filesystem::path from = std::filesystem::path(ORVN_WIN_TESTBIN) / "img.dll";
        ::CopyFileW(from.wstring().c_str(), (std::filesystem::path(system) / "img.dll").wstring().c_str(), FALSE);
    }
    void SetUp() override
    {
        // The staged executable, as Wine names a path of this machine.
        std::string exe = std::string("Z:") + ORVN_BINARY + ".exe";
        for (char& c : exe)
            c = c == '/' ? '\\' : c;
        SetDecoderWorkerProgram(exe);
        path_ = dir_.Str() + "/a.bmp";
        test::WriteFile(path_, test::BmpOf(6, 4, 200, [](int x, int y) {
                            return static_cast<uint32_t>((x * 40) << 16 | (y * 60) << 8 | 0x11);
                        }));
    }
    void TearDown() override { SetDecoderWorkerTimeout(std::chrono::seconds(60)); }

    test::TempDir dir_;
    std::string path_;
};

TEST_F(DecoderWorkerWinTest, AnImagePageComesBackAsDecodedHere)
{
    auto local = OpenImageDocumentFromBytes(test::ReadFile(path_), path_, TImageKind::Image);
    auto remote = OpenImageDocumentInWorker(path_, path_, TImageKind::Image);
    ASSERT_EQ(1, remote->PageCount());
    const TImagePageInfo info = remote->PageInfo(0);
    EXPECT_EQ(6, info.Width);
    EXPECT_NEAR(200, info.DpiX, 0.5);
    for (const int angle : {0, 90}) {
        const TBitmap a = local->RenderPage(0, angle, false);
        const TBitmap b = remote->RenderPage(0, angle, false);
        ASSERT_EQ(a.Width(), b.Width());
        ASSERT_EQ(a.Height(), b.Height());
        for (int32_t y = 0; y < a.Height(); ++y)
            EXPECT_EQ(0, std::memcmp(a.ScanLine(y), b.ScanLine(y), static_cast<size_t>(a.BytesPerLine())));
    }
}

TEST_F(DecoderWorkerWinTest, AWorkerPastItsTimeIsEndedAndFailsItsFile)
{
    // No time at all: the worker cannot have answered when the time is up.
    SetDecoderWorkerTimeout(std::chrono::milliseconds(0));
    try {
        OpenImageDocumentInWorker(path_, path_, TImageKind::Image);
        ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
        EXPECT_EQ("The file could not be read: the decoder did not finish in time", std::string(e.what()));
    }
    SetDecoderWorkerTimeout(std::chrono::seconds(60));
    EXPECT_EQ(1, OpenImageDocumentInWorker(path_, path_, TImageKind::Image)->PageCount());
}

} // namespace
} // namespace orvn
