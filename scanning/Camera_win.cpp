// Cameras on Windows: the list through DirectShow's device enumeration, the
// frames through Media Foundation's source reader, and the camera dialog as a
// thin Win32 window over the presenter.
#include "scanning/Camera.h"

#include <dshow.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <algorithm>

#include "core/BrillResources.h"
#include "core/WinText.h"

namespace orvn {

namespace {

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing. The cleanup paths rely on this, as they may run before an interface was obtained.
template <typename T>
void Release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Collects the friendly names in enumeration order. A device whose name cannot be read adds no
// entry, so an index counts the listed names and not the devices enumerated.
std::vector<std::string> DirectShowCameras()
{
    std::vector<std::string> names;
    // COM for the time of the call.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ICreateDevEnum* devices = nullptr;
    IEnumMoniker* monikers = nullptr;
    // The comparison with S_OK is deliberate: for an empty category CreateClassEnumerator returns
    // S_FALSE, which SUCCEEDED would accept, and leaves monikers null.
    if (SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   reinterpret_cast<void**>(&devices))) &&
        devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        while (monikers->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
                VARIANT name;
                // Read takes the type in the VARIANT as a request, so it must be initialized
                // first. VariantClear later frees the string it received.
                VariantInit(&name);
                if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR)
                    names.push_back(WideToUtf8(name.bstrVal));
                VariantClear(&name);
                Release(bag);
            }
            Release(moniker);
        }
    }
    // The interfaces must be released while COM is still initialized, so this comes before
    // CoUninitialize.
    Release(monikers);
    Release(devices);
    // S_FALSE, meaning COM was already initialized on this thread, also counts as success and
    // needs its matching call. A failure such as a different threading mode must not be balanced,
    // though the enumeration above can still work then.
    if (SUCCEEDED(init))
        CoUninitialize();
    return names;
}

// Reads frames from one camera through a Media Foundation source reader. Open builds the chain of
// COM, Media Foundation, media source and reader, Grab copies one sample into a TScanImage, and
// Close takes the chain down in reverse. Since COM is initialized per thread, Open, Grab and Close
// belong on the same thread.
class TMediaFoundationSource : public TFrameSource {
public:
    ~TMediaFoundationSource() override { Close(); }

    bool Open(int32_t index) override
    {
        // Drops any camera opened earlier, so Open may be called again without leaking its
        // interfaces or start counts.
        Close();
        com_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        started_ = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE));
        // A plain return leaves com_ and started_ as they are. The next Open or the destructor
        // balances them through Close.
        if (!started_)
            return false;
        // The camera of that place in the DirectShow list, found by its name.
        const std::vector<std::string> names = DirectShowCameras();
        // An index outside the list gives an empty name, which skips the search by name below.
        const std::string wanted = index >= 0 && size_t(index) < names.size() ? names[size_t(index)] : std::string();
        IMFAttributes* query = nullptr;
        IMFActivate** devices = nullptr;
        UINT32 count = 0;
        if (FAILED(MFCreateAttributes(&query, 1)) ||
            FAILED(query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)) ||
            FAILED(MFEnumDeviceSources(query, &devices, &count))) {
            Release(query);
            return false;
        }
        Release(query);
        // The two enumerations may order cameras differently, so a match by name wins over the
        // position. With A, B in the DirectShow list and B, A here, index 0 looks for A and
        // chooses 1. Without a match the position itself is used, and the value count means no
        // camera.
        UINT32 chosen = index >= 0 && UINT32(index) < count ? UINT32(index) : count;
        for (UINT32 i = 0; i < count && !wanted.empty(); ++i) {
            wchar_t* name = nullptr;
            UINT32 length = 0;
            if (SUCCEEDED(devices[i]->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &name, &length))) {
                const bool same = WideToUtf8(name) == wanted;
                // GetAllocatedString hands over memory that the caller must free.
                CoTaskMemFree(name);
                if (same) {
                    chosen = i;
                    break;
                }
            }
        }
        if (chosen < count)
            devices[chosen]->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&source_));
        // The array and the activation objects in it are owned separately: each object is
        // released, then the array is freed. The activated source_ holds its own reference and
        // stays valid.
        for (UINT32 i = 0; i < count; ++i)
            devices[i]->Release();
        CoTaskMemFree(devices);
        if (!source_)
            return false;
        IMFAttributes* options = nullptr;
        MFCreateAttributes(&options, 1);
        // Video processing lets the reader convert a camera's native format, often YUV, to the
        // RGB32 requested below. Without it, SetCurrentMediaType fails for such cameras and Open
        // ends in Fail.
        if (options)
            options->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE);
        const HRESULT made = MFCreateSourceReaderFromMediaSource(source_, options, &reader_);
        Release(options);
        if (FAILED(made))
            return Fail();
        IMFMediaType* rgb = nullptr;
        if (FAILED(MFCreateMediaType(&rgb)))
            return Fail();
        rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
        const HRESULT set = reader_->SetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM),
                                                         nullptr, rgb);
        Release(rgb);
        IMFMediaType* current = nullptr;
        if (FAILED(set) ||
            FAILED(reader_->GetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), &current)))
            return Fail();
        // The attribute packs both sizes into 64 bits, width in the high half: 640 by 480 is
        // 0x00000280000001E0. If it is missing, size stays 0 and the final check fails the Open.
        UINT64 size = 0;
        current->GetUINT64(MF_MT_FRAME_SIZE, &size);
        width_ = static_cast<int32_t>(size >> 32);
        height_ = static_cast<int32_t>(size & 0xFFFFFFFF);
        UINT32 stride = 0;
        // The attribute is stored unsigned but holds a signed number: 0xFFFFF600 is -2560, a
        // bottom-up image 640 pixels wide. Without it the rows are taken as top-down and unpadded,
        // four bytes per pixel.
        stride_ = SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) ? static_cast<INT32>(stride)
                                                                              : width_ * 4;
        Release(current);
        return width_ > 0 && height_ > 0 ? true : Fail();
    }

    int32_t FrameWidth() const override { return width_; }
    int32_t FrameHeight() const override { return height_; }

    // Reads synchronously, so the calling thread waits for the camera. The first real sample
    // decides the result, and only empty ones lead to another attempt, ten at most.
    bool Grab(TScanImage& frame) override
    {
        if (!reader_)
            return false;
        // A camera may answer a few empty samples (stream ticks) first.
        for (int attempt = 0; attempt < 10; ++attempt) {
            DWORD stream = 0, flags = 0;
            LONGLONG time = 0;
            IMFSample* sample = nullptr;
            if (FAILED(reader_->ReadSample(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), 0, &stream,
                                           &flags, &time, &sample)) ||
                (flags & MF_SOURCE_READERF_ERROR))
                return false;
            if (!sample)
                continue;
            IMFMediaBuffer* buffer = nullptr;
            bool ok = false;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
                BYTE* data = nullptr;
                DWORD length = 0;
                const int64_t rowBytes = std::llabs(static_cast<int64_t>(stride_));
                if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
                    // Guards the copy loop against reading past the locked buffer. For 640 by 480
                    // with a stride of 2560, at least 1,228,800 bytes must be there. If not, frame
                    // is left untouched and the result is false.
                    if (rowBytes >= int64_t(width_) * 4 && int64_t(length) >= rowBytes * height_) {
                        frame.Width = width_;
                        frame.Height = height_;
                        frame.Channels = 3;
                        frame.Resolution = 96;
                        frame.Pixels.resize(size_t(width_) * size_t(height_) * 3);
                        for (int32_t y = 0; y < height_; ++y) {
                            // A negative stride keeps the rows bottom-up.
                            const BYTE* row = data + rowBytes * (stride_ < 0 ? height_ - 1 - y : y);
                            uint8_t* out = frame.Pixels.data() + size_t(y) * size_t(width_) * 3;
                            for (int32_t x = 0; x < width_; ++x) {
                                // RGB32 lies in memory as blue, green, red and an unused byte,
                                // while TScanImage wants red first. So the order is reversed and
                                // the fourth byte dropped.
                                out[x * 3] = row[x * 4 + 2];
                                out[x * 3 + 1] = row[x * 4 + 1];
                                out[x * 3 + 2] = row[x * 4];
                            }
                        }
                        ok = true;
                    }
                    buffer->Unlock();
                }
                Release(buffer);
            }
            Release(sample);
            return ok;
        }
        return false;
    }

    // Works from any stage of Open and may be repeated, as each step checks or resets its own
    // state. The order matters: the reader goes before the source it reads, and both go before
    // Media Foundation and COM are shut down.
    void Close() override
    {
        Release(reader_);
        if (source_) {
            // A media source must be told to shut down; releasing the last reference alone does
            // not free what it holds.
            source_->Shutdown();
            Release(source_);
        }
        if (started_)
            MFShutdown();
        started_ = false;
        if (SUCCEEDED(com_))
            CoUninitialize();
        // A failure code marks that no CoUninitialize is owed, so a repeated Close does not
        // unbalance COM.
        com_ = E_FAIL;
        width_ = height_ = 0;
    }

private:
    // Returns false so that Open can undo its work and report the failure in one statement.
    bool Fail()
    {
        Close();
        return false;
    }

    HRESULT com_ = E_FAIL;
    bool started_ = false;
    IMFMediaSource* source_ = nullptr;
    IMFSourceReader* reader_ = nullptr;
    int32_t width_ = 0, height_ = 0;
    INT32 stride_ = 0;
};

// The camera dialog: the preview above, the button below; closing it any
// other way than by the button cancels.
struct TCameraWindow {
    // Not owned; the presenter must outlive the window, since timer and button messages call it.
    TCameraPresenter* Presenter = nullptr;
    TCameraPresenter::TLayout Layout;
    // Paint needs only the size from this copy; the pixels it draws come from Bgr.
    TScanImage Frame;
    std::vector<uint8_t> Bgr; // the frame as a top-down 24-bit DIB
    bool Ok = false;
    // Set when the window is destroyed; this is what ends the loop in ShowCameraDialog.
    bool Done = false;

    static constexpr UINT_PTR kPreviewTimer = 1;
    static constexpr int kButton = 100;

    void Show(const TScanImage& frame)
    {
        Frame = frame;
        // DIB rows must start on a multiple of four bytes. A width of 641 needs 1923 bytes, which
        // rounds up to 1924.
        const size_t stride = (size_t(frame.Width) * 3 + 3) & ~size_t(3);
        Bgr.assign(stride * size_t(frame.Height), 0);
        for (int32_t y = 0; y < frame.Height; ++y)
            for (int32_t x = 0; x < frame.Width; ++x) {
                const uint8_t* p = frame.Pixels.data() + (size_t(y) * frame.Width + x) * 3;
                uint8_t* q = Bgr.data() + size_t(y) * stride + size_t(x) * 3;
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
            }
    }

    // BeginPaint and EndPaint run even before the first frame, because they mark the area as
    // painted. Otherwise WM_PAINT would keep coming.
    void Paint(HWND hwnd)
    {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (!Bgr.empty()) {
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = Frame.Width;
            // A negative height declares the rows top-down, matching the order in which Show fills
            // Bgr.
            info.bmiHeader.biHeight = -Frame.Height;
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 24;
            info.bmiHeader.biCompression = BI_RGB;
            SetStretchBltMode(dc, HALFTONE);
            StretchDIBits(dc, 0, 0, Layout.ImageWidth, Layout.ImageHeight, 0, 0, Frame.Width, Frame.Height, Bgr.data(),
                          &info, DIB_RGB_COLORS, SRCCOPY);
        }
        EndPaint(hwnd, &ps);
    }

    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // Null until WM_NCCREATE has stored the pointer, and some messages arrive before that.
        // Hence the tests of self below.
        auto* self = reinterpret_cast<TCameraWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (message) {
        case WM_NCCREATE:
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            // Goes on to DefWindowProcW, whose nonzero result lets the creation of the window
            // continue.
            break;
        case WM_TIMER:
            if (self && wParam == kPreviewTimer) {
                TScanImage frame;
                if (self->Presenter->RefreshPreview(frame)) {
                    self->Show(frame);
                    // FALSE leaves the background unerased, which avoids flicker because the new
                    // frame covers the old one.
                    InvalidateRect(hwnd, nullptr, FALSE);
                }
            }
            return 0;
        case WM_PAINT:
            if (self) {
                self->Paint(hwnd);
                return 0;
            }
            break;
        case WM_COMMAND:
            if (self && LOWORD(wParam) == kButton) {
                // Grabs a new frame instead of using the one on display. It runs before
                // DestroyWindow so that Ok is set by the time the loop sees Done.
                self->Ok = self->Presenter->TakePicture();
                DestroyWindow(hwnd);
            }
            return 0;
        case WM_CLOSE: DestroyWindow(hwnd); return 0;
        case WM_DESTROY:
            KillTimer(hwnd, kPreviewTimer);
            // Only the flag is set. PostQuitMessage would look to the loop like the end of the
            // whole program.
            if (self)
                self->Done = true;
            return 0;
        default: break;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
};

// Runs the window and its message loop until the button or a close ends it. The window points to
// the local state, so it must be gone before this function returns. StartCapture should come
// first, as both the layout and the preview depend on an open camera.
bool ShowCameraDialog(TCameraPresenter& presenter)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = &TCameraWindow::Proc;
    cls.hInstance = instance;
    cls.hIcon = LoadIconW(instance, L"ORVN_ICO");
    cls.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    static HBRUSH background = CreateSolidBrush(RGB(0x33, 0x33, 0x33));
    cls.hbrBackground = background;
    cls.lpszClassName = L"OrvnCameraForm";
    // On a later call the class already exists and registration fails harmlessly, so the result is
    // not checked. The brush is static because the registered class keeps using it.
    RegisterClassExW(&cls);

    HDC screen = GetDC(nullptr);
    const int ppi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen)
        ReleaseDC(nullptr, screen);
    TCameraWindow state;
    state.Presenter = &presenter;
    // The designed client size and button width.
    state.Layout = presenter.Layout(649, 358, ppi, 64);
    const DWORD style = WS_CAPTION | WS_SYSMENU;
    const DWORD exStyle = WS_EX_TOPMOST | WS_EX_APPWINDOW;
    RECT frame{0, 0, state.Layout.FormWidth, state.Layout.FormHeight};
    // The layout gives the client area, so the rectangle is enlarged by the caption and borders
    // before the window is centred.
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    HWND hwnd = CreateWindowExW(exStyle, cls.lpszClassName, Utf8ToWide(ORVNPRODUCTNAME).c_str(), style, left, top,
                                width, height, nullptr, nullptr, instance, &state);
    if (!hwnd)
        return false;
    // The 64 by 64 size must agree with the button width passed to Layout and with the 64 that
    // Layout adds to the form height. For a child window the menu argument carries the control's
    // id, which WM_COMMAND reports.
    CreateWindowExW(0, L"BUTTON", L"\u25CF", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | BS_FLAT, state.Layout.ButtonLeft,
                    state.Layout.ButtonTop, 64, 64, hwnd, reinterpret_cast<HMENU>(INT_PTR(TCameraWindow::kButton)),
                    instance, nullptr);
    SetTimer(hwnd, TCameraWindow::kPreviewTimer, 100, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    // The dialog's own loop also runs the main thread's queued calls.
    MSG msg;
    while (!state.Done) {
        // The null window handle takes messages for the whole thread, not just this dialog.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // The program is ending: hand the quit on to the main loop.
            if (got == 0)
                PostQuitMessage(static_cast<int>(msg.wParam));
            // After WM_QUIT or a failed GetMessageW the window may still exist and hold the
            // pointer to state, so it is destroyed first.
            if (IsWindow(hwnd))
                DestroyWindow(hwnd);
            return false;
        }
        // Handles keyboard use of the button; a message it has processed must not be dispatched
        // again.
        if (!IsDialogMessageW(hwnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return state.Ok;
}

} // namespace

// Returns one shared, changeable table, so a replaced entry affects later callers too.
// NewFrameSource gives an unopened source that the caller owns.
TCameraPlatform& CameraPlatform()
{
    static TCameraPlatform platform{true, &DirectShowCameras,
                                    [] { return std::unique_ptr<TFrameSource>(new TMediaFoundationSource()); },
                                    &ShowCameraDialog};
    return platform;
}

} // namespace orvn
