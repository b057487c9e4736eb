// A TWAIN data source for the tests: a flatbed with a feeder that hands over
// synthetic pages with known pixels by native transfer. Page n (from 1) is
// resolution x 2 by resolution x 3 pixels: its top half red, green or blue
// (in grey 60 x n), its bottom half white, with a black block in the top-left
// corner (a quarter of the width, a sixth of the height) that shows the
// page's orientation.
//
// Set by the test through the environment, read when the source is enabled:
//   ORVN_TEST_TWAIN_PAGES  sheets in the feeder (default 3)
//   ORVN_TEST_TWAIN_MODE   "" scans; "closereq" closes as the user would from
//                          the source's dialog; "cancel" cancels the first
//                          transfer; "fail" fails it with a paper jam; "nopage"
//                          ends the transfer with no image
//   ORVN_TEST_TWAIN_LOG    a file that gets one line per capability set and
//                          per step, and "SEQERROR ..." for every call out of
//                          the standard's order
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scanning/TwainTypes.h"

using namespace orvn::twain;

namespace {

// Answers the source manager's calls through DS_Entry, which passes control messages to Control
// and image messages to Image. The globals hold the one session: opening moves g_state from 3 to
// 4, where capabilities can be set; enabling goes to 5 and, with pages ready, 6; a native transfer
// goes to 7; ending it returns to 6 or, after the last page, 5; disabling and closing lead back to
// 4 and 3. Calls tied to a state are refused and logged in any other. A failure leaves its reason
// in g_condition, which DAT_STATUS hands out.
TW_IDENTITY g_self{};
TW_IDENTITY g_app{};
// The standard's states: 4 open, 5 enabled, 6 transfer ready, 7 transferring.
int g_state = 3;
// The reason for the last failure. Reading it through DAT_STATUS sets it back to success, so it is
// given out once.
TW_UINT16 g_condition = TWCC_SUCCESS;
int g_sheets = 3;
std::string g_mode;
int g_left = 0; // pages still to transfer
int g_page = 0; // pages transferred
bool g_feeder = false;
int g_xferCount = -1;
TW_UINT16 g_pixelType = TWPT_RGB;
double g_resolution = 100;

std::string Env(const char* name)
{
    char value[1024];
    // The call returns the length without the end mark when the value fits, the size it would need
    // when it does not, and 0 when the variable is unset; the last two give an empty string. The
    // process environment is read directly, since SetEnvironmentVariable does not change the copy
    // that getenv reads.
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof(value));
    return n > 0 && n < sizeof(value) ? std::string(value, n) : std::string();
}

void Log(const std::string& line)
{
    const std::string path = Env("ORVN_TEST_TWAIN_LOG");
    if (path.empty())
        return;
    // Opened and closed for every line, so the test can read the log while the source is still
    // loaded. Binary append keeps each line end a single byte, which the test's search strings
    // rely on.
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

TW_UINT16 Fail(TW_UINT16 condition)
{
    g_condition = condition;
    return TWRC_FAILURE;
}

TW_UINT16 OutOfOrder(const char* what)
{
    Log(std::string("SEQERROR ") + what + " in state " + std::to_string(g_state));
    return Fail(TWCC_SEQERROR);
}

void Copy(TW_STR32& target, const char* text)
{
    std::memset(target, 0, sizeof(TW_STR32));
    std::strncpy(target, text, sizeof(TW_STR32) - 2);
}

void Identity(TW_IDENTITY& id)
{
    // The Id is given by the source manager and must survive; the rest of the structure is written
    // anew.
    const TW_UINT32 keep = id.Id;
    id = TW_IDENTITY{};
    id.Id = keep;
    id.Version.MajorNum = 1;
    id.Version.Language = 2;
    id.Version.Country = 1;
    Copy(id.Version.Info, "1.0");
    id.ProtocolMajor = 2;
    id.ProtocolMinor = 3;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    Copy(id.Manufacturer, "Orvane Test Works");
    Copy(id.ProductFamily, "Test Scanners");
    Copy(id.ProductName, "Orvane Test Flatbed");
}

TW_HANDLE OneValue(TW_UINT16 type, TW_UINT32 value)
{
    // GHND asks for movable, zeroed memory, which must be locked to be written and is unlocked
    // before it is handed out. By TWAIN's rules the application that asked frees the container.
    HGLOBAL h = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(h));
    one->ItemType = type;
    one->Item = value;
    GlobalUnlock(h);
    return h;
}

TW_HANDLE Resolutions()
{
    const double values[] = {75, 100, 150, 300};
    const size_t n = sizeof(values) / sizeof(values[0]);
    // The list follows the fixed fields, so the size is counted from where ItemList begins, plus 4
    // x 4 = 16 bytes for the four values. Index 1 is 100, the same resolution the source starts
    // with on opening.
    HGLOBAL h = GlobalAlloc(GHND, offsetof(TW_ENUMERATION, ItemList) + n * sizeof(TW_FIX32));
    auto* e = static_cast<TW_ENUMERATION*>(GlobalLock(h));
    e->ItemType = TWTY_FIX32;
    e->NumItems = n;
    e->CurrentIndex = 1;
    e->DefaultIndex = 1;
    for (size_t i = 0; i < n; ++i) {
        const TW_FIX32 fix = ToFix32(values[i]);
        std::memcpy(e->ItemList + i * sizeof(TW_FIX32), &fix, sizeof(fix));
    }
    GlobalUnlock(h);
    return h;
}

TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* cap)
{
    if (!cap)
        return Fail(TWCC_BADVALUE);
    if (msg == MSG_SET) {
        if (g_state != 4)
            return OutOfOrder("MSG_SET");
        if (cap->ConType != TWON_ONEVALUE || !cap->hContainer)
            return Fail(TWCC_BADVALUE);
        const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(cap->hContainer));
        // The values are copied out before the unlock, after which the pointer must not be used.
        // The container stays the application's and is not freed here.
        TW_UINT32 item = one->Item;
        const TW_UINT16 type = one->ItemType;
        GlobalUnlock(cap->hContainer);
        std::string value;
        // The 32-bit item holds different things by type. A TW_FIX32 lies in it bit for bit and is
        // taken out with memcpy; an INT16 uses the low half, so 0xFFFF is logged as -1 and not as
        // 65535.
        if (type == TWTY_FIX32) {
            TW_FIX32 fix;
            std::memcpy(&fix, &item, sizeof(fix));
            value = std::to_string(static_cast<int>(FromFix32(fix)));
        } else if (type == TWTY_INT16) {
            value = std::to_string(static_cast<TW_INT16>(item & 0xFFFF));
        } else {
            value = std::to_string(item);
        }
        char name[16];
        std::snprintf(name, sizeof(name), "%04X", cap->Cap);
        Log(std::string("SET ") + name + "=" + value);
        switch (cap->Cap) {
        case CAP_FEEDERENABLED: g_feeder = item != 0; break;
        case CAP_XFERCOUNT: g_xferCount = static_cast<TW_INT16>(item & 0xFFFF); break;
        case ICAP_PIXELTYPE: g_pixelType = static_cast<TW_UINT16>(item); break;
        case ICAP_XRESOLUTION: {
            TW_FIX32 fix;
            std::memcpy(&fix, &item, sizeof(fix));
            g_resolution = FromFix32(fix);
            break;
        }
        default: break;
        }
        return TWRC_SUCCESS;
    }
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT)
        return Fail(TWCC_BADPROTOCOL);
    switch (cap->Cap) {
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
        if (msg != MSG_GET)
            break;
        cap->ConType = TWON_ENUMERATION;
        cap->hContainer = Resolutions();
        return TWRC_SUCCESS;
    case CAP_DUPLEX: cap->ConType = TWON_ONEVALUE; cap->hContainer = OneValue(TWTY_UINT16, 1); return TWRC_SUCCESS;
    case CAP_FEEDERENABLED:
        cap->ConType = TWON_ONEVALUE;
        cap->hContainer = OneValue(TWTY_BOOL, msg == MSG_GETDEFAULT ? 0 : g_feeder);
        return TWRC_SUCCESS;
    case CAP_UICONTROLLABLE: cap->ConType = TWON_ONEVALUE; cap->hContainer = OneValue(TWTY_BOOL, 1); return TWRC_SUCCESS;
    default: break;
    }
    return Fail(TWCC_CAPUNSUPPORTED);
}

int Width() { return static_cast<int>(g_resolution * 2); }
int Height() { return static_cast<int>(g_resolution * 3); }

// Page n as a packed bottom-up DIB: 24-bit colour or 8-bit grey with its palette.
HGLOBAL Page(int n)
{
    const bool grey = g_pixelType == TWPT_GRAY;
    const int w = Width(), h = Height();
    const int bits = grey ? 8 : 24;
    // DIB rows are padded to four bytes: at 75 dpi a colour row is 150 x 3 = 450 bytes and takes
    // 452.
    const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
    const size_t palette = grey ? 256 * 4 : 0;
    // The memory comes zeroed, so the row padding, the palette's fourth bytes and the header
    // fields not set below are 0.
    HGLOBAL handle = GlobalAlloc(GHND, sizeof(BITMAPINFOHEADER) + palette + stride * h);
    auto* base = static_cast<uint8_t*>(GlobalLock(handle));
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(base);
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = w;
    header->biHeight = h;
    header->biPlanes = 1;
    header->biBitCount = static_cast<WORD>(bits);
    header->biCompression = BI_RGB;
    header->biXPelsPerMeter = header->biYPelsPerMeter = static_cast<LONG>(g_resolution / 0.0254 + 0.5);
    if (grey) {
        header->biClrUsed = 256;
        for (int i = 0; i < 256; ++i)
            std::memset(base + sizeof(BITMAPINFOHEADER) + 4 * i, i, 3);
    }
    static const uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const uint8_t* colour = colours[(n - 1) % 3];
    uint8_t* bitsStart = base + sizeof(BITMAPINFOHEADER) + palette;
    for (int y = 0; y < h; ++y) {
        // A positive biHeight means the bottom row is stored first, so the row at y = 0 from the
        // top goes to the end of the pixel data.
        uint8_t* row = bitsStart + stride * static_cast<size_t>(h - 1 - y); // top-down y
        for (int x = 0; x < w; ++x) {
            uint8_t r = 255, g = 255, b = 255, level = 255;
            if (x < w / 4 && y < h / 6) {
                r = g = b = level = 0;
            } else if (y < h / 2) {
                r = colour[0];
                g = colour[1];
                b = colour[2];
                level = static_cast<uint8_t>(60 * n);
            }
            if (grey) {
                row[x] = level;
            } else {
                row[x * 3] = b;
                row[x * 3 + 1] = g;
                row[x * 3 + 2] = r;
            }
        }
    }
    GlobalUnlock(handle);
    return handle;
}

// Tells the application through the source manager that pages are ready, or
// that the user closed the source.
void Notify(TW_UINT16 msg)
{
    // GetModuleHandle finds only a library that is already loaded, so no second source manager is
    // brought in. The first of the two names that has the entry is used and the search stops.
    for (const wchar_t* name : {L"TWAINDSM.DLL", L"twain_32.dll"}) {
        if (HMODULE dsm = GetModuleHandleW(name)) {
            auto entry = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(dsm, "DSM_Entry")));
            if (entry) {
                entry(&g_self, &g_app, DG_CONTROL, DAT_NULL, msg, nullptr);
                return;
            }
        }
    }
    Log("no source manager to notify");
}

TW_UINT16 Control(TW_IDENTITY* origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    switch (dat) {
    case DAT_IDENTITY:
        if (msg == MSG_GET) {
            Identity(*static_cast<TW_IDENTITY*>(data));
            return TWRC_SUCCESS;
        }
        if (msg == MSG_OPENDS) {
            if (g_state != 3)
                return OutOfOrder("MSG_OPENDS");
            g_self = *static_cast<TW_IDENTITY*>(data);
            Identity(*static_cast<TW_IDENTITY*>(data));
            g_self.Id = static_cast<TW_IDENTITY*>(data)->Id;
            if (origin)
                g_app = *origin;
            g_state = 4;
            // A session starts from the defaults, so settings of an earlier one do not carry over.
            g_feeder = false;
            g_xferCount = -1;
            g_pixelType = TWPT_RGB;
            g_resolution = 100;
            Log("OPENDS");
            return TWRC_SUCCESS;
        }
        if (msg == MSG_CLOSEDS) {
            if (g_state != 4)
                return OutOfOrder("MSG_CLOSEDS");
            g_state = 3;
            Log("CLOSEDS");
            return TWRC_SUCCESS;
        }
        break;
    case DAT_CAPABILITY: return Capability(msg, static_cast<TW_CAPABILITY*>(data));
    case DAT_STATUS:
        if (msg == MSG_GET && data) {
            static_cast<TW_STATUS*>(data)->ConditionCode = g_condition;
            g_condition = TWCC_SUCCESS;
            return TWRC_SUCCESS;
        }
        break;
    case DAT_EVENT:
        if (msg == MSG_PROCESSEVENT && data) {
            // The source's news goes through Notify and not through window messages, so each event
            // is passed back as not its own.
            static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL;
            return TWRC_NOTDSEVENT;
        }
        break;
    case DAT_USERINTERFACE: {
        auto* ui = static_cast<TW_USERINTERFACE*>(data);
        if (msg == MSG_ENABLEDS) {
            if (g_state != 4)
                return OutOfOrder("MSG_ENABLEDS");
            const std::string pages = Env("ORVN_TEST_TWAIN_PAGES");
            g_sheets = pages.empty() ? 3 : std::stoi(pages);
            g_mode = Env("ORVN_TEST_TWAIN_MODE");
            g_page = 0;
            // Without the feeder there is one page. With it, the limit counts only when positive
            // and below the number of sheets: of 3 sheets a limit of 2 gives 2, while -1 or 5
            // gives 3.
            g_left = g_feeder ? (g_xferCount > 0 && g_xferCount < g_sheets ? g_xferCount : g_sheets) : 1;
            g_state = 5;
            Log("ENABLEDS ui=" + std::to_string(ui ? ui->ShowUI : -1) + " parent=" +
                std::to_string(ui && IsWindow(static_cast<HWND>(ui->hParent)) ? 1 : 0) + " pages=" +
                std::to_string(g_left));
            if (g_mode == "closereq") {
                Notify(MSG_CLOSEDSREQ);
            } else {
                // The state must change before Notify, because the application may ask for the
                // image within that call and Image refuses it in state 5. A close request leaves
                // the state at 5, ready for MSG_DISABLEDS.
                g_state = 6;
                Notify(MSG_XFERREADY);
            }
            return TWRC_SUCCESS;
        }
        if (msg == MSG_DISABLEDS) {
            if (g_state != 5)
                return OutOfOrder("MSG_DISABLEDS");
            g_state = 4;
            Log("DISABLEDS");
            return TWRC_SUCCESS;
        }
        break;
    }
    case DAT_PENDINGXFERS: {
        auto* pending = static_cast<TW_PENDINGXFERS*>(data);
        if (msg == MSG_ENDXFER) {
            if (g_state != 6 && g_state != 7)
                return OutOfOrder("MSG_ENDXFER");
            // Only ending a transfer that was begun uses up a page. With 3 pages the first end
            // leaves 2 and state 6, the third leaves 0 and state 5.
            if (g_state == 7)
                --g_left;
            pending->Count = static_cast<TW_UINT16>(g_left < 0 ? 0 : g_left);
            g_state = g_left > 0 ? 6 : 5;
            return TWRC_SUCCESS;
        }
        if (msg == MSG_RESET) {
            // Drops the pages still waiting. From state 7 the application must send MSG_ENDXFER
            // first: cancelling the first of 3 pages then goes to 6 with 2 left, and the reset to
            // 5.
            if (g_state != 6)
                return OutOfOrder("MSG_RESET");
            g_left = 0;
            pending->Count = 0;
            g_state = 5;
            Log("RESET");
            return TWRC_SUCCESS;
        }
        break;
    }
    default: break;
    }
    return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    if (dat == DAT_IMAGEINFO && msg == MSG_GET) {
        if (g_state != 6)
            return OutOfOrder("DAT_IMAGEINFO");
        auto* info = static_cast<TW_IMAGEINFO*>(data);
        *info = TW_IMAGEINFO{};
        info->XResolution = info->YResolution = ToFix32(g_resolution);
        info->ImageWidth = Width();
        info->ImageLength = Height();
        const bool grey = g_pixelType == TWPT_GRAY;
        info->SamplesPerPixel = grey ? 1 : 3;
        info->BitsPerSample[0] = info->BitsPerSample[1] = info->BitsPerSample[2] = 8;
        info->BitsPerPixel = grey ? 8 : 24;
        info->PixelType = static_cast<TW_INT16>(g_pixelType);
        return TWRC_SUCCESS;
    }
    if (dat == DAT_IMAGENATIVEXFER && msg == MSG_GET) {
        if (g_state != 6)
            return OutOfOrder("DAT_IMAGENATIVEXFER");
        auto* handle = static_cast<TW_HANDLE*>(data);
        *handle = nullptr;
        // A failed transfer stays in state 6 with no page taken; the paper jam is kept for
        // DAT_STATUS.
        if (g_mode == "fail")
            return Fail(TWCC_PAPERJAM);
        // Set for a cancelled transfer too, which therefore has to be closed by MSG_ENDXFER like a
        // finished one.
        g_state = 7;
        if (g_mode == "cancel")
            return TWRC_CANCEL;
        ++g_page;
        Log("PAGE " + std::to_string(g_page));
        // Reports a finished transfer while the handle is still null.
        if (g_mode == "nopage")
            return TWRC_XFERDONE;
        *handle = Page(g_page);
        return TWRC_XFERDONE;
    }
    return Fail(TWCC_BADPROTOCOL);
}

} // namespace

// Exported with C linkage, so that the source manager can look it up by its plain name.
extern "C" __declspec(dllexport) TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat,
                                                           TW_UINT16 msg, TW_MEMREF data)
{
    if (dg == DG_CONTROL)
        return Control(origin, dat, msg, data);
    if (dg == DG_IMAGE)
        return Image(dat, msg, data);
    return Fail(TWCC_BADPROTOCOL);
}
