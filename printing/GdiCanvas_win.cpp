/*
 * Draws text, shapes and bitmaps of a print job through GDI, on the device context given to
 * SetHandle. While dc_ is null the drawing methods do nothing, but text can still be measured, on
 * a screen context made on demand. GDI pens, brushes and fonts are built from the current Pen,
 * Brush and Font inside each call and released at its end, so a changed property takes effect at
 * the next call. The text and stretch modes live in the context itself, which is why BeginPage and
 * Refresh pass dc_ through SetHandle again.
 */
#include "printing/GdiCanvas.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "core/WinText.h"

namespace orvn {

namespace {

// Swaps the ends: rgb has red in bits 16 to 23, while a COLORREF has it in the lowest byte. For
// example 0xFF8000 becomes RGB(255, 128, 0), stored as 0x000080FF.
COLORREF ToColorRef(uint32_t rgb)
{
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

HDC AsDC(void* dc)
{
    return static_cast<HDC>(dc);
}

// Selects obj into dc for one drawing call and deletes it afterwards.
class TSelected {
public:
    TSelected(HDC dc, HGDIOBJ obj, bool owned = true) : dc_(dc), obj_(obj), owned_(owned)
    {
        old_ = obj_ ? ::SelectObject(dc_, obj_) : nullptr;
    }
    ~TSelected()
    {
        // The previous object must go back before the delete, because GDI does not properly delete
        // a pen, brush or font that is still selected. Several of these in one scope unwind in
        // reverse order, so each puts back what it found.
        if (old_)
            ::SelectObject(dc_, old_);
        if (obj_ && owned_)
            ::DeleteObject(obj_);
    }
    TSelected(const TSelected&) = delete;
    TSelected& operator=(const TSelected&) = delete;

private:
    HDC dc_;
    HGDIOBJ obj_;
    HGDIOBJ old_ = nullptr;
    // False for stock objects such as NULL_PEN, which are deselected but not deleted.
    bool owned_;
};

constexpr int kTransparentBackground = 1; // TRANSPARENT, which the compatibility header removes

} // namespace

TGdiCanvas::TGdiCanvas(TPrinter* printer) : TPrinterCanvas(printer) {}

TGdiCanvas::~TGdiCanvas()
{
    // Only the measuring context belongs to the canvas; dc_ is not deleted here.
    if (screen_)
        ::DeleteDC(AsDC(screen_));
}

void TGdiCanvas::SetHandle(void* dc)
{
    dc_ = dc;
    // A null dc just detaches the canvas. The brush origin is set after HALFTONE because GDI asks
    // for that order, or brush patterns may be misaligned.
    if (dc_) {
        // Text cells are placed by their top-left corner, over what is there.
        ::SetTextAlign(AsDC(dc_), TA_LEFT | TA_TOP | TA_NOUPDATECP);
        ::SetBkMode(AsDC(dc_), kTransparentBackground);
        ::SetStretchBltMode(AsDC(dc_), HALFTONE);
        ::SetBrushOrgEx(AsDC(dc_), 0, 0, nullptr);
    }
}

void TGdiCanvas::Refresh()
{
    TPrinterCanvas::Refresh();
    SetHandle(dc_);
}

void TGdiCanvas::BeginPage()
{
    TPrinterCanvas::BeginPage();
    // Runs after the base class, so the modes hold for the new page whatever was done to the
    // context before.
    SetHandle(dc_);
}

void* TGdiCanvas::MeasureContext()
{
    if (dc_)
        return dc_;
    // Created once and kept for later measurements until the destructor.
    if (!screen_)
        screen_ = ::CreateCompatibleDC(nullptr);
    return screen_;
}

namespace {

// The font of the canvas at the context's resolution (points to dots).
HFONT MakeFont(const TPrinterFont& font, int pixelsPerInch)
{
    LOGFONTW lf{};
    const int size = font.Size > 0 ? font.Size : 10;
    // A negative height asks for the character height without internal leading, which is what a
    // point size means. 10 points at 600 dots per inch give MulDiv(10, 600, 72) = 83, so -83.
    lf.lfHeight = -::MulDiv(size, pixelsPerInch > 0 ? pixelsPerInch : 72, 72);
    lf.lfWeight = font.Bold ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = font.Italic ? TRUE : FALSE;
    lf.lfUnderline = font.Underline ? TRUE : FALSE;
    lf.lfStrikeOut = font.Strikethrough ? TRUE : FALSE;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = DEFAULT_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    // lf starts zeroed and at most LF_FACESIZE - 1 characters are copied, so a long face name is
    // cut but stays terminated.
    const std::wstring face = Utf8ToWide(font.Name);
    ::wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    return ::CreateFontIndirectW(&lf);
}

int FontResolution(HDC dc, bool printer, const TPrinterFont& font)
{
    // Without a printer context the font's own PixelsPerInch decides, so the measured sizes are in
    // those units, not in printer dots.
    return printer ? ::GetDeviceCaps(dc, LOGPIXELSY) : font.PixelsPerInch;
}

SIZE Extent(HDC dc, const std::wstring& text)
{
    SIZE size{0, 0};
    if (!text.empty())
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

HPEN MakePen(const TPrinterPen& pen)
{
    // The stock pen must not be deleted: callers pass Pen.Visible as the owned flag of TSelected,
    // and Brush.Solid likewise for MakeBrush.
    if (!pen.Visible)
        return static_cast<HPEN>(::GetStockObject(NULL_PEN));
    return ::CreatePen(PS_SOLID, std::max(pen.Width, 1), ToColorRef(pen.Color));
}

HBRUSH MakeBrush(const TPrinterBrush& brush)
{
    if (!brush.Solid)
        return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
    return ::CreateSolidBrush(ToColorRef(brush.Color));
}

} // namespace

int32_t TGdiCanvas::TextWidth(const std::string& text)
{
    const HDC dc = AsDC(MeasureContext());
    TSelected font(dc, MakeFont(Font, FontResolution(dc, dc_ != nullptr, Font)));
    return Extent(dc, Utf8ToWide(text)).cx;
}

// The text plays no part: the result is the font's ascent plus descent, the same for an empty
// string.
int32_t TGdiCanvas::TextHeight(const std::string&)
{
    const HDC dc = AsDC(MeasureContext());
    TSelected font(dc, MakeFont(Font, FontResolution(dc, dc_ != nullptr, Font)));
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    return metrics.tmHeight;
}

double TGdiCanvas::TextWidthExact(const std::string& text)
{
    return TextWidth(text);
}

void TGdiCanvas::DoMoveTo(int32_t x, int32_t y)
{
    if (dc_)
        ::MoveToEx(AsDC(dc_), x, y, nullptr);
}

void TGdiCanvas::DoLineTo(int32_t x, int32_t y)
{
    if (!dc_)
        return;
    const HDC dc = AsDC(dc_);
    // The line starts at penX_, penY_ whatever GDI's current position is, and LineTo leaves out
    // the end point itself.
    TSelected pen(dc, MakePen(Pen), Pen.Visible);
    ::MoveToEx(dc, penX_, penY_, nullptr);
    ::LineTo(dc, x, y);
}

void TGdiCanvas::DoRectangle(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    if (!dc_)
        return;
    const HDC dc = AsDC(dc_);
    // GDI leaves out the right and bottom edges, so a rectangle from 0 to 10 covers dots 0 to 9.
    TSelected pen(dc, MakePen(Pen), Pen.Visible);
    TSelected brush(dc, MakeBrush(Brush), Brush.Solid);
    ::Rectangle(dc, left, top, right, bottom);
}

void TGdiCanvas::DoFillRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    if (!dc_ || !Brush.Solid)
        return;
    // FillRect takes the brush as an argument and draws no outline, so nothing is selected and the
    // brush can be deleted directly.
    const HBRUSH brush = ::CreateSolidBrush(ToColorRef(Brush.Color));
    const RECT rect{left, top, right, bottom};
    ::FillRect(AsDC(dc_), &rect, brush);
    ::DeleteObject(brush);
}

void TGdiCanvas::DoEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    if (!dc_)
        return;
    const HDC dc = AsDC(dc_);
    TSelected pen(dc, MakePen(Pen), Pen.Visible);
    TSelected brush(dc, MakeBrush(Brush), Brush.Solid);
    ::Ellipse(dc, left, top, right, bottom);
}

void TGdiCanvas::DoTextOut(int32_t x, int32_t y, const std::string& text)
{
    if (!dc_)
        return;
    const HDC dc = AsDC(dc_);
    TSelected font(dc, MakeFont(Font, FontResolution(dc, true, Font)));
    ::SetTextColor(dc, ToColorRef(Font.Color));
    // Converted first because TextOutW counts UTF-16 units, not the UTF-8 bytes of text.
    const std::wstring wide = Utf8ToWide(text);
    ::TextOutW(dc, x, y, wide.c_str(), static_cast<int>(wide.size()));
}

void TGdiCanvas::DoStretchDraw(const TRect& rect, const TBitmap& bitmap)
{
    if (!dc_)
        return;
    // BITMAPINFO declares room for one colour only; this layout has the same start with space for
    // a full 256-entry palette.
    struct {
        BITMAPINFOHEADER Header;
        RGBQUAD Colors[256];
    } info{};
    info.Header.biSize = sizeof(BITMAPINFOHEADER);
    info.Header.biWidth = bitmap.Width();
    // Negative: the rows run top-down, as the bitmap holds them.
    info.Header.biHeight = -bitmap.Height();
    info.Header.biPlanes = 1;
    info.Header.biCompression = BI_RGB;
    const void* pixels = bitmap.ScanLine(0);
    // Declared at this level because pixels may point into it until StretchDIBits has run.
    std::vector<uint8_t> flattened;
    if (bitmap.PixelFormat() == pf8bit) {
        info.Header.biBitCount = 8;
        info.Header.biClrUsed = 256;
        // An 8-bit pixel is a grey level, so entry i is the grey i.
        for (int i = 0; i < 256; ++i)
            info.Colors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    } else {
        info.Header.biBitCount = 32;
        if (bitmap.HasAlpha) {
            // A printer context does not blend: the coverage is laid over white here.
            const size_t size = static_cast<size_t>(bitmap.BytesPerLine()) * static_cast<size_t>(bitmap.Height());
            // A copy, since the bitmap is const; it takes the rows as one contiguous block.
            flattened.assign(bitmap.ScanLine(0), bitmap.ScanLine(0) + size);
            for (size_t i = 0; i + 3 < size; i += 4) {
                const unsigned alpha = flattened[i + 3];
                // Colours are taken as not premultiplied. A channel of 100 with alpha 128 gives
                // (12800 + 32385) / 255 = 177; alpha 0 gives white and alpha 255 leaves the colour
                // as it is.
                for (size_t c = 0; c < 3; ++c)
                    flattened[i + c] = static_cast<uint8_t>((flattened[i + c] * alpha + 255 * (255 - alpha)) / 255);
                flattened[i + 3] = 0;
            }
            pixels = flattened.data();
        }
    }
    ::StretchDIBits(AsDC(dc_), rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top, 0, 0,
                    bitmap.Width(), bitmap.Height(), pixels, reinterpret_cast<const BITMAPINFO*>(&info),
                    DIB_RGB_COLORS, SRCCOPY);
}

} // namespace orvn
