#include "ui/win/WinUi.h"

#include <commctrl.h>
#include <uxtheme.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <iterator>
#include <vector>

#include "core/BrillUtils.h"
#include "core/UIUtils.h"
#include "core/WinText.h"
#include "ui/UnhandledFailure.h"

namespace orvn {

namespace {

// Top of the chain of open dialogs, set in WM_INITDIALOG and put back in WM_DESTROY. It has no
// lock, so dialogs must all run on one thread.
TCodeDialog* g_current = nullptr;

// Holds one COM reference and releases it at scope end. It has no copy handling: a copy would
// release the same reference a second time.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com()
    {
        if (p)
            p->Release();
    }
    // Hands the address to a call that returns an interface. The pointer must still be null here,
    // because an old reference would be overwritten without a Release.
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

// Changes ASCII letters only, so the file name does not depend on the locale; UTF-8 bytes above
// 127 pass unchanged.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Top-down BGRA pixels of the file, straight or premultiplied alpha; false
// when it cannot be read.
bool LoadPngPixels(const std::string& path, int width, int height, bool premultiplied, std::vector<uint32_t>& out)
{
    // A failure here does not stop the load: the thread may already have COM in another mode,
    // which still serves. Only a successful call, including one that finds COM already
    // initialised, is balanced by CoUninitialize below.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = false;
    {
        // The inner scope makes these pointers release before CoUninitialize runs; releasing them
        // afterwards would call into COM after it was shut down.
        Com<IWICImagingFactory> factory;
        Com<IWICBitmapDecoder> decoder;
        Com<IWICBitmapFrameDecode> frame;
        Com<IWICFormatConverter> converter;
        Com<IWICBitmapScaler> scaler;
        const std::wstring wide = Utf8ToWide(path);
        // Each step needs the one before it, and && stops at the first failure. Conversion comes
        // before scaling, so the scaler reads 32-bit pixels and CopyPixels can use a stride of
        // width * 4.
        if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
            SUCCEEDED(factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                                         WICDecodeMetadataCacheOnDemand, &decoder)) &&
            SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
            SUCCEEDED(converter->Initialize(frame.p,
                                            premultiplied ? GUID_WICPixelFormat32bppPBGRA
                                                          : GUID_WICPixelFormat32bppBGRA,
                                            WICBitmapDitherTypeNone, nullptr, 0, WICBitmapPaletteTypeCustom)) &&
            SUCCEEDED(factory->CreateBitmapScaler(&scaler)) &&
            SUCCEEDED(scaler->Initialize(converter.p, static_cast<UINT>(width), static_cast<UINT>(height),
                                         WICBitmapInterpolationModeFant))) {
            out.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
            ok = SUCCEEDED(scaler->CopyPixels(nullptr, static_cast<UINT>(width) * 4,
                                              static_cast<UINT>(out.size() * 4),
                                              reinterpret_cast<BYTE*>(out.data())));
        }
    }
    if (SUCCEEDED(init))
        CoUninitialize();
    return ok;
}

uint32_t Bgra(int r, int g, int b, int a)
{
    return static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 |
           static_cast<uint32_t>(a) << 24;
}

// Stand-ins drawn when a picture file is missing (straight alpha): a disc in
// the state's colour, the program's rounded square, or white.
std::vector<uint32_t> DrawnPixels(const std::string& name, int width, int height)
{
    // Starts fully transparent. Names are compared exactly, in upper case, and an unknown name
    // gets the grey disc.
    std::vector<uint32_t> px(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    if (name == "ABOUT_BACK") {
        std::fill(px.begin(), px.end(), Bgra(255, 255, 255, 255));
        return px;
    }
    const bool appIcon = name == "ORVN_ICO";
    int r = 120, g = 124, b = 130; // offline
    if (appIcon || name == "TRAYICON_DOWNLOAD")
        r = 31, g = 111, b = 235;
    else if (name == "TRAYICON_ONLINE")
        r = 46, g = 160, b = 67;
    const double w = width, h = height;
    // Corner radius and margin are fractions of a 64-unit square, so they scale with the size
    // asked.
    const double radius = appIcon ? std::min(w, h) * 12.0 / 64.0 : 0;
    auto inside = [&](double x, double y) {
        if (!appIcon) {
            // The disc stops one pixel short of the edge: at 16 by 16 the centre is 8,8 and the
            // radius 7.
            const double cx = w / 2, cy = h / 2, rr = std::min(w, h) / 2 - 1;
            return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rr * rr;
        }
        const double m = std::min(w, h) * 2.0 / 64.0;
        const double left = m + radius, right = w - m - radius, top = m + radius, bottom = h - m - radius;
        // Distance past the straight part of each side, zero between the corners. At 64 by 64 the
        // margin is 2, the radius 12 and left and top are 14, so point 3,3 gives 11 and 11; 242
        // exceeds 144 and the point falls outside the rounded corner.
        const double dx = x < left ? left - x : (x > right ? x - right : 0);
        const double dy = y < top ? top - y : (y > bottom ? y - bottom : 0);
        if (x < m || x > w - m || y < m || y > h - m)
            return false;
        return dx * dx + dy * dy <= radius * radius;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Sixteen samples a pixel smooth the edge: 8 hits give alpha 8 * 255 / 16 = 127, and
            // 16 give 255.
            int covered = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    covered += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4) ? 1 : 0;
            px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                Bgra(r, g, b, covered * 255 / 16);
        }
    return px;
}

std::vector<uint32_t> Pixels(const std::string& name, int width, int height, bool premultiplied)
{
    std::vector<uint32_t> px;
    if (!LoadPngPixels(ResourcesDirectory() + "icons/" + Lower(name) + ".png", width, height, premultiplied, px)) {
        // Replaces the whole buffer, since a load that fails in its last step has already filled
        // it with zeros.
        px = DrawnPixels(name, width, height);
        if (premultiplied)
            for (uint32_t& p : px) {
                const uint32_t a = p >> 24;
                // Drawn pixels have straight alpha, so they are scaled to match what the decoder
                // would give: green 160 at alpha 127 becomes 79. The lambda reads p by reference,
                // but all channels are computed before p is assigned.
                auto ch = [&](int shift) { return ((p >> shift) & 0xFF) * a / 255; };
                p = ch(0) | ch(8) << 8 | ch(16) << 16 | a << 24;
            }
    }
    return px;
}

// px must hold exactly width * height pixels, because all of it is copied. Rows of 32-bit pixels
// have no padding, so one flat copy is enough. The caller owns the bitmap.
HBITMAP DibOf(const std::vector<uint32_t>& px, int width, int height)
{
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bmp && bits)
        std::copy(px.begin(), px.end(), static_cast<uint32_t*>(bits));
    return bmp;
}

// An icon of straight-alpha pixels.
HICON IconOf(const std::vector<uint32_t>& px, int width, int height)
{
    HBITMAP colour = DibOf(px, width, height);
    // The mask is all zeros: the alpha channel of the colour bitmap decides.
    std::vector<uint8_t> zeros(static_cast<size_t>((width + 15) / 16 * 2) * static_cast<size_t>(height), 0);
    // CreateBitmap wants mask rows padded to 16 bits: a width of 20 takes (20 + 15) / 16 * 2 = 4
    // bytes.
    HBITMAP mask = CreateBitmap(width, height, 1, 1, zeros.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
    // succeeded.
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

// A function of user32 that older Windows lacks, or null.
template <class F>
F User32Function(const char* name)
{
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

int ScreenDpi()
{
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
    if (dc)
        ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : kDesignDpi;
}

// The dialog manager of newer Windows lays out a dialog's template controls
// and sends its children a new font on a DPI change; these dialogs do both
// themselves.
void LeaveDpiChangesToTheDialog(HWND dialog)
{
    using Fn = BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
    static const Fn set = User32Function<Fn>("SetDialogDpiChangeBehavior");
    if (set)
        set(dialog, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
}

// The dialog font (8 points of MS Shell Dlg, as the template names it) at dpi.
HFONT DialogFontForDpi(int dpi)
{
    LOGFONTW font{};
    font.lfHeight = FontHeightForDpi(8, dpi);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = DEFAULT_QUALITY;
    wcscpy(font.lfFaceName, L"MS Shell Dlg");
    return CreateFontIndirectW(&font);
}

} // namespace

int DpiOf(HWND hwnd)
{
    using Fn = UINT(WINAPI*)(HWND);
    static const Fn get = User32Function<Fn>("GetDpiForWindow");
    const int dpi = get && hwnd ? static_cast<int>(get(hwnd)) : 0;
    return dpi > 0 ? dpi : ScreenDpi();
}

int SystemMetricForDpi(int index, int dpi)
{
    using Fn = int(WINAPI*)(int, UINT);
    static const Fn get = User32Function<Fn>("GetSystemMetricsForDpi");
    if (get)
        return get(index, static_cast<UINT>(dpi));
    return MulDivRounded(GetSystemMetrics(index), dpi, ScreenDpi());
}

SIZE FrameSizeForDpi(int clientWidth, int clientHeight, DWORD style, DWORD exStyle, int dpi)
{
    using Fn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const Fn adjust = User32Function<Fn>("AdjustWindowRectExForDpi");
    RECT frame{0, 0, clientWidth, clientHeight};
    if (!adjust || !adjust(&frame, style, FALSE, exStyle, static_cast<UINT>(dpi)))
        AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

HFONT MessageFontForDpi(int dpi)
{
    using Fn = BOOL(WINAPI*)(UINT, UINT, void*, UINT, UINT);
    static const Fn get = User32Function<Fn>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (!get || !get(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, static_cast<UINT>(dpi))) {
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
        metrics.lfMessageFont.lfHeight = MulDivRounded(metrics.lfMessageFont.lfHeight, dpi, ScreenDpi());
    }
    return CreateFontIndirectW(&metrics.lfMessageFont);
}

HICON ResourceIconHandle(const std::string& name, int width, int height)
{
    return IconOf(Pixels(name, width, height, false), width, height);
}

HICON MarkIconHandle(bool tick, int size)
{
    // Thick strokes by distance to their segments, four samples a side.
    struct Segment {
        double x0, y0, x1, y1;
    };
    const double s = size;
    std::vector<Segment> strokes;
    // Strokes are fractions of the size: the tick is a short and a long stroke sharing their lower
    // point, the cross two diagonals.
    if (tick)
        strokes = {{0.18 * s, 0.55 * s, 0.42 * s, 0.78 * s}, {0.42 * s, 0.78 * s, 0.84 * s, 0.24 * s}};
    else
        strokes = {{0.24 * s, 0.24 * s, 0.76 * s, 0.76 * s}, {0.76 * s, 0.24 * s, 0.24 * s, 0.76 * s}};
    const double half = s * 0.09;
    auto onStroke = [&](double x, double y) {
        for (const Segment& g : strokes) {
            const double dx = g.x1 - g.x0, dy = g.y1 - g.y0;
            // Projects the point onto the stroke, 0 at its start and 1 at its end. Clamping
            // measures points beyond an end from that end, which rounds the caps. At size 16 a
            // sample counts within 1.44 pixels.
            double t = ((x - g.x0) * dx + (y - g.y0) * dy) / (dx * dx + dy * dy);
            t = std::clamp(t, 0.0, 1.0);
            const double ex = g.x0 + t * dx - x, ey = g.y0 + t * dy - y;
            if (ex * ex + ey * ey <= half * half)
                return true;
        }
        return false;
    };
    std::vector<uint32_t> px(static_cast<size_t>(size) * static_cast<size_t>(size), 0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int covered = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    covered += onStroke(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4) ? 1 : 0;
            px[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] =
                tick ? Bgra(46, 160, 67, covered * 255 / 16) : Bgra(207, 34, 46, covered * 255 / 16);
        }
    return IconOf(px, size, size);
}

HBITMAP ResourceBitmapHandle(const std::string& name, int width, int height)
{
    std::vector<uint32_t> px = Pixels(name, width, height, true);
    // On white: premultiplied colour plus white times what the picture leaves.
    for (uint32_t& p : px) {
        // For green stored as 79 at alpha 127, left is 128 and the result 207. The cap at 255
        // keeps a rounding excess from carrying into the next channel.
        const uint32_t left = 255 - (p >> 24);
        auto ch = [&](int shift) { return std::min<uint32_t>(255, ((p >> shift) & 0xFF) + left); };
        p = ch(0) | ch(8) << 8 | ch(16) << 16 | 0xFF000000u;
    }
    return DibOf(px, width, height);
}

TCodeDialog::~TCodeDialog()
{
    if (font_)
        DeleteObject(font_);
    if (icon_)
        DestroyIcon(icon_);
    if (smallIcon_)
        DestroyIcon(smallIcon_);
}

TCodeDialog* TCodeDialog::Current() { return g_current; }

INT_PTR TCodeDialog::RunModal(const std::string& title, int clientWidth, int clientHeight, bool resizable)
{
    // Stored before the dialog is created, because WM_INITDIALOG sizes the window from them.
    clientWidth_ = clientWidth;
    clientHeight_ = clientHeight;
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    if (resizable)
        style |= WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    DWORD exStyle = WS_EX_APPWINDOW | WS_EX_TOPMOST | (resizable ? 0 : WS_EX_DLGMODALFRAME);
    if (LangIsRTL)
        exStyle |= WS_EX_LAYOUTRTL;
    // DLGTEMPLATE: style, extended style, no items, position and size, no
    // menu, the standard class, the title, then the font.
    std::vector<WORD> t;
    auto dword = [&](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    dword(style);
    dword(exStyle);
    // The 10 by 10 size is in dialog units and only a placeholder; WM_INITDIALOG sets the real
    // size in pixels.
    t.insert(t.end(), {0, 0, 0, 10, 10, 0, 0});
    for (wchar_t c : Utf8ToWide(title))
        t.push_back(static_cast<WORD>(c));
    t.push_back(0);
    // DS_SETFONT makes the point size and face name a required part of the template, straight
    // after the title.
    t.push_back(8);
    for (wchar_t c : std::wstring(L"MS Shell Dlg"))
        t.push_back(static_cast<WORD>(c));
    t.push_back(0);
    // Blocks until End, so both the template and this object outlive the window. The last argument
    // reaches Proc as the lParam of WM_INITDIALOG.
    return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), nullptr,
                                   &TCodeDialog::Proc, reinterpret_cast<LPARAM>(this));
}

void TCodeDialog::End(INT_PTR result) { EndDialog(hwnd_, result); }

bool TCodeDialog::OnMessage(UINT, WPARAM, LPARAM, INT_PTR&) { return false; }

HWND TCodeDialog::Add(const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x, int y,
                      int width, int height, DWORD exStyle)
{
    return AddTo(hwnd_, windowClass, id, text, style, x, y, width, height, exStyle);
}

HWND TCodeDialog::AddTo(HWND page, const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x,
                        int y, int width, int height, DWORD exStyle)
{
    HWND control = CreateWindowExW(exStyle, windowClass, Utf8ToWide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0,
                                   0, 0, 0, page, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    if (!control)
        return nullptr;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    placed_.push_back({control, x, y, width, height, nullptr});
    Place(placed_.back());
    return control;
}

HWND TCodeDialog::AddPage(HWND tab)
{
    // DLGTEMPLATE of an empty control-parent child: keyboard navigation goes
    // into its controls, and the dialog manager paints and colours them.
    std::vector<WORD> t;
    auto dword = [&](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    dword(WS_CHILD | WS_CLIPSIBLINGS | DS_CONTROL);
    dword(WS_EX_CONTROLPARENT);
    t.insert(t.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    HWND page = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()),
                                           hwnd_, &TCodeDialog::PageProc, 0);
    if (!page)
        return nullptr;
    LeaveDpiChangesToTheDialog(page);
    EnableThemeDialogTexture(page, ETDT_ENABLETAB);
    placed_.push_back({page, 0, 0, 0, 0, tab});
    Place(placed_.back());
    return page;
}

void TCodeDialog::Place(const Placed& p) const
{
    if (p.PageOf) {
        // The tab's display area as the tab control reports it for its
        // present size and font, above the tab control, which was made first.
        RECT area{};
        GetWindowRect(p.PageOf, &area);
        // Two points are a rectangle that stays left to right in a mirrored layout.
        MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&area), 2);
        SendMessageW(p.PageOf, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        SetWindowPos(p.Control, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                     SWP_NOACTIVATE);
        return;
    }
    int width = Scale(p.Width), height = Scale(p.Height);
    if (p.Width == kFitText || p.Height == kFitText) {
        wchar_t windowClass[16] = L"";
        GetClassNameW(p.Control, windowClass, static_cast<int>(std::size(windowClass)));
        const bool check = _wcsicmp(windowClass, L"BUTTON") == 0;
        const SIZE text = TextSize(font_, WindowTextOf(p.Control));
        if (p.Width == kFitText)
            width = text.cx + Scale(check ? 24 : 2);
        if (p.Height == kFitText)
            height = std::max<int>(text.cy, Scale(check ? 17 : 13));
    }
    SetWindowPos(p.Control, nullptr, Scale(p.X), Scale(p.Y), width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TCodeDialog::MakeDpiResources()
{
    // The controls' font, the dialog's own: the dialog manager keeps the
    // template's font to itself. The caller deletes the one before once no
    // control uses it.
    font_ = DialogFontForDpi(dpi_);
    HICON big =
        ResourceIconHandle("ORVN_ICO", SystemMetricForDpi(SM_CXICON, dpi_), SystemMetricForDpi(SM_CYICON, dpi_));
    HICON smallIcon =
        ResourceIconHandle("ORVN_ICO", SystemMetricForDpi(SM_CXSMICON, dpi_), SystemMetricForDpi(SM_CYSMICON, dpi_));
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
    if (icon_)
        DestroyIcon(icon_);
    if (smallIcon_)
        DestroyIcon(smallIcon_);
    icon_ = big;
    smallIcon_ = smallIcon;
}

void TCodeDialog::ChangeDpi(int dpi, const RECT* suggested)
{
    if (dpi <= 0)
        return;
    dpi_ = dpi;
    HFONT old = font_;
    MakeDpiResources();
    SendMessageW(hwnd_, WM_SETREDRAW, FALSE, 0);
    for (const Placed& p : placed_)
        if (!p.PageOf)
            SendMessageW(p.Control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    // In the order they were made: a tab control has its new size and font
    // before its pages are laid over its display area.
    for (const Placed& p : placed_)
        Place(p);
    if (old)
        DeleteObject(old);
    OnDpiChanged();
    SendMessageW(hwnd_, WM_SETREDRAW, TRUE, 0);
    if (suggested)
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

INT_PTR CALLBACK TCodeDialog::PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        return FALSE;
    if (message == WM_COMMAND || message == WM_NOTIFY) {
        const LRESULT result = SendMessageW(GetParent(hwnd), message, wParam, lParam);
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    return FALSE;
}

HWND TCodeDialog::Control(int id) const
{
    if (HWND direct = GetDlgItem(hwnd_, id))
        return direct;
    struct Search {
        int Id;
        HWND Found;
    } search{id, nullptr};
    // Every descendant: the controls on the pages.
    EnumChildWindows(
        hwnd_,
        [](HWND child, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            if (GetDlgCtrlID(child) != s->Id)
                return TRUE;
            s->Found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

INT_PTR CALLBACK TCodeDialog::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<TCodeDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    try {
        if (message == WM_INITDIALOG) {
            self = reinterpret_cast<TCodeDialog*>(lParam);
            SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
            self->hwnd_ = hwnd;
            self->previous_ = g_current;
            g_current = self;
            LeaveDpiChangesToTheDialog(hwnd);
            self->dpi_ = DpiOf(hwnd);
            self->MakeDpiResources();
            const SIZE frame =
                FrameSizeForDpi(self->Scale(self->clientWidth_), self->Scale(self->clientHeight_),
                                static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                                static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), self->dpi_);
            RECT area{};
            SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
            SetWindowPos(hwnd, HWND_TOPMOST, area.left + (area.right - area.left - frame.cx) / 2,
                         area.top + (area.bottom - area.top - frame.cy) / 2, frame.cx, frame.cy, 0);
            self->OnInit();
            // TRUE lets the dialog manager focus (and select) the first control;
            // a dialog that chose its focus keeps it.
            HWND focus = GetFocus();
            return focus && IsChild(hwnd, focus) ? FALSE : TRUE;
        }
        if (!self)
            return FALSE;
        switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (!self->OnCommand(id, HIWORD(wParam)) && id == IDCANCEL)
                self->OnClose();
            return TRUE;
        }
        case WM_CLOSE:
            self->OnClose();
            return TRUE;
        case WM_DPICHANGED:
            self->ChangeDpi(HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
            return TRUE;
        case WM_DESTROY:
            if (g_current == self)
                g_current = self->previous_;
            return FALSE;
        default: {
            INT_PTR result = 0;
            if (self->OnMessage(message, wParam, lParam, result)) {
                // The colour messages answer their brush directly.
                if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC)
                    return result;
                SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
                return TRUE;
            }
            return FALSE;
        }
        }
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
        return TRUE;
    }
}

std::string WindowTextOf(HWND hwnd)
{
    const int n = GetWindowTextLengthW(hwnd);
    // One extra place for the terminating null. The reported length can exceed the real text, so
    // the string is cut to the count copied.
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, text.data(), n + 1);
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return WideToUtf8(text);
}

void SetWindowTextOf(HWND hwnd, const std::string& text) { SetWindowTextW(hwnd, Utf8ToWide(text).c_str()); }

SIZE TextSize(HFONT font, const std::string& text)
{
    SIZE size{0, 0};
    HDC dc = GetDC(nullptr);
    // The font must be selected to be measured, and the old one goes back before the DC is
    // released.
    HGDIOBJ old = SelectObject(dc, font);
    const std::wstring wide = Utf8ToWide(text);
    GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return size;
}

// The indeterminate state of a three-state box counts as unchecked.
bool IsChecked(HWND hwnd) { return SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void SetChecked(HWND hwnd, bool checked)
{
    // Sends no click notification, so setting a box from code does not trigger OnCommand.
    SendMessageW(hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void ClickButton(HWND button)
{
    // Sent, not posted, so the handler has finished when this returns. Only the notification goes
    // out: an automatic check box keeps its state.
    SendMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

} // namespace orvn
