// The camera dialog's Win32 window over a fake camera: as large as a frame
// with the button below, previewing frames, closing with OK and the picture
// by its button and without one by its close box.
#include <gtest/gtest.h>

#include "scanning/Camera.h"

namespace orvn {
namespace {

struct TFakeCamera : TFrameSource {
    int* Grabs = nullptr;
    bool Open(int32_t) override { return true; }
    int32_t FrameWidth() const override { return 320; }
    int32_t FrameHeight() const override { return 240; }
    bool Grab(TScanImage& frame) override
    {
        ++*Grabs;
        frame = TScanImage{320, 240, 3, 96, ByteArray(320 * 240 * 3, 200)};
        return true;
    }
    void Close() override {}
};

// What the timer saw of the dialog, and what it did.
struct TSeen {
    bool Click = false;
    bool Found = false;
    RECT Client{};
    RECT Button{};
    int Ticks = 0;
};
TSeen g_seen;

void CALLBACK Drive(HWND, UINT, UINT_PTR, DWORD)
{
    HWND form = FindWindowW(L"OrvnCameraForm", nullptr);
    // Let the preview run a few ticks first.
    if (!form || ++g_seen.Ticks < 4)
        return;
    g_seen.Found = true;
    GetClientRect(form, &g_seen.Client);
    HWND button = GetDlgItem(form, 100);
    GetWindowRect(button, &g_seen.Button);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&g_seen.Button), 2);
    if (g_seen.Click)
        PostMessageW(form, WM_COMMAND, MAKEWPARAM(100, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    else
        PostMessageW(form, WM_CLOSE, 0, 0);
}

TEST(CameraForm, ItsButtonTakesThePictureAndItsCloseBoxCancels)
{
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!probe)
        GTEST_SKIP() << "no desktop to show the dialog on (the test needs a display: xvfb-run)";
    DestroyWindow(probe);
    HDC screen = GetDC(nullptr);
    const int ppi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    for (bool click : {true, false}) {
        SCOPED_TRACE(click ? "button" : "close box");
        int grabs = 0;
        auto camera = std::make_unique<TFakeCamera>();
        camera->Grabs = &grabs;
        TCameraPresenter presenter(std::move(camera));
        presenter.StartCapture(0);
        g_seen = TSeen{};
        g_seen.Click = click;
        const UINT_PTR timer = SetTimer(nullptr, 0, 100, &Drive);
        const bool ok = CameraPlatform().ShowDialog(presenter);
        KillTimer(nullptr, timer);
        ASSERT_TRUE(g_seen.Found);
        EXPECT_EQ(click, ok);
        EXPECT_EQ(click, presenter.CapturedBitmap().has_value());
        // The frame's size, and the button centred below it.
        const TCameraPresenter::TLayout layout = presenter.Layout(649, 358, ppi, 64);
        EXPECT_EQ(320, g_seen.Client.right);
        EXPECT_EQ(240 + 64, g_seen.Client.bottom);
        EXPECT_EQ(layout.ButtonLeft, g_seen.Button.left);
        EXPECT_EQ(240, g_seen.Button.top);
        EXPECT_GE(grabs, 2) << "the preview shows frames while the dialog is open";
    }
}

} // namespace
} // namespace orvn
