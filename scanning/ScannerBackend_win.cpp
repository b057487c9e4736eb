// Scanners through TWAIN: the data source manager is loaded at run time from
// the system folder ("TWAINDSM.DLL", else "twain_32.dll", which is the name
// of the 64-bit manager that Wine ships), and every call into it, with the
// message loop that carries the sources' events, runs on the scanners
// watcher's worker thread: a native transfer blocks until the page is
// scanned, which must not stop the agent's main thread.
#include "scanning/ScannerBackend.h"

#include <wincodec.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/Bitmap.h"
#include "core/BrillUtils.h"
#include "core/WinText.h"
#include "scanning/TwainTypes.h"

namespace orvn {

using namespace twain;

namespace {

using namespace std::chrono_literals;

// How long an acquisition may run before the agent gives up on the source.
constexpr auto kAcquireLimit = 10min;

std::string UnknownTwainSource(const std::string& name)
{
    return "The specified scanner name `" + name + "` is not valid.";
}

// The text of a TWAIN condition code; empty for success.
std::string ConditionText(TW_UINT16 code)
{
    // Codes without a text here fall to the default with their number: 7 gives "TWAIN condition
    // code 7". The empty text for success is what Details shows as the status of a source with
    // nothing to report.
    switch (code) {
    case TWCC_SUCCESS: return "";
    case 1: return "Failure due to unknown causes";
    case 2: return "Not enough memory to perform the operation";
    case 3: return "No data source";
    case 4: return "The source is connected to the maximum number of applications";
    case 5: return "The source or the source manager reported an error";
    case 6: return "Unknown capability";
    case 9: return "Unrecognized operation";
    case 10: return "Parameter out of range";
    case 11: return "Operation out of the expected sequence";
    case 12: return "Unknown destination";
    case 13: return "Capability not supported by the source";
    case 14: return "Operation not supported by the capability";
    case 15: return "Capability depends on another capability";
    case 16: return "Access denied";
    case 17: return "The file already exists";
    case 18: return "File not found";
    case 19: return "The folder is not empty";
    case 20: return "The feeder is jammed";
    case 21: return "The feeder took several pages at once";
    case 22: return "Error writing the file";
    case 23: return "The device went offline";
    default: return "TWAIN condition code " + std::to_string(code);
    }
}

// The length is bounded by the field's size, so a name that fills the field without a closing zero
// is still read only up to its end.
std::string Str32(const TW_STR32& text)
{
    return std::string(text, strnlen(text, sizeof(TW_STR32)));
}

// The field is cleared first, so no bytes of an older text remain behind a shorter one. At most
// the size less two is copied, which cuts a long text and leaves at least two zero bytes at the
// end.
void SetStr32(TW_STR32& target, const std::string& text)
{
    std::memset(target, 0, sizeof(TW_STR32));
    std::memcpy(target, text.data(), std::min(text.size(), sizeof(TW_STR32) - 2));
}

// A container the source allocated for a capability's value; freed once.
struct TContainer {
    // Null when there is no container or its allocation failed; nothing is freed then. Hold it as
    // one local and do not copy it, since each copy would free the same handle.
    TW_HANDLE Handle = nullptr;
    ~TContainer()
    {
        if (Handle)
            GlobalFree(Handle);
    }
};

// Turns a packed device-independent bitmap into a page. Empty when the
// bitmap is not one of the kinds sources hand over (1, 8, 24 or 32 bits,
// uncompressed) or does not fit in its memory block.
TScanImage DibToImage(HGLOBAL handle, int32_t resolution)
{
    TScanImage image;
    // The size of the memory block is the bound for everything read below; the header's own
    // figures are checked against it.
    const SIZE_T size = GlobalSize(handle);
    const auto* base = static_cast<const uint8_t*>(GlobalLock(handle));
    if (!base)
        return image;
    // Unlocks at each return from here on. The block itself is not freed here: that stays with the
    // caller, Transfer.
    struct TUnlock {
        HGLOBAL h;
        ~TUnlock() { GlobalUnlock(h); }
    } unlock{handle};
    if (size < sizeof(BITMAPINFOHEADER))
        return image;
    BITMAPINFOHEADER header;
    std::memcpy(&header, base, sizeof(header));
    const int64_t width = header.biWidth;
    // A negative height marks a bitmap stored top row first. It is widened before the sign is
    // dropped, because the lowest 32-bit value has no positive counterpart in 32 bits.
    const int64_t height = std::llabs(static_cast<int64_t>(header.biHeight));
    const int bits = header.biBitCount;
    // Width and height are each at most 2^31 here, so their product fits in 64 bits before it is
    // compared with the limit.
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biSize > size || width <= 0 || height <= 0 ||
        width * height > kMaxBitmapPixels || (bits != 1 && bits != 8 && bits != 24 && bits != 32) ||
        (header.biCompression != BI_RGB && header.biCompression != BI_BITFIELDS))
        return image;
    // The header may leave the number of colours at zero, which stands for a full palette: 2
    // entries at 1 bit, 256 at 8 bits. A larger number than the depth allows is cut to that same
    // maximum.
    const uint64_t colours = bits <= 8 ? (header.biClrUsed ? std::min<uint64_t>(header.biClrUsed, 1u << bits)
                                                            : (1u << bits))
                                       : 0;
    // With the plain 40-byte header, three colour masks of 4 bytes each lie between the header and
    // what follows, so 12 bytes are skipped. Longer headers hold the masks within their own size.
    const uint64_t masks = header.biCompression == BI_BITFIELDS && header.biSize == sizeof(BITMAPINFOHEADER) ? 12 : 0;
    const uint64_t offset = header.biSize + masks + colours * 4;
    // Rows are padded to a multiple of 4 bytes. For example 10 pixels at 24 bits are 240 bits:
    // (240 + 31) / 32 is 8, times 4 makes 32 bytes for 30 bytes of pixels.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    // The palette lies before the offset, so this one check covers both the palette loop and the
    // rows read below.
    if (offset + stride * static_cast<uint64_t>(height) > size)
        return image;
    const uint8_t* palette = base + header.biSize + masks;
    // A palette bitmap becomes a one-channel page only if red, green and blue are equal in each
    // palette entry; a single coloured entry makes it a three-channel page. Bitmaps of 24 and 32
    // bits get three channels without a look at their pixels.
    bool grey = bits == 1 || bits == 8;
    for (uint64_t i = 0; grey && i < colours; ++i)
        grey = palette[4 * i] == palette[4 * i + 1] && palette[4 * i + 1] == palette[4 * i + 2];

    image.Width = static_cast<int32_t>(width);
    image.Height = static_cast<int32_t>(height);
    image.Channels = grey ? 1 : 3;
    // The resolution the source reported goes first. Otherwise the header's pixels per metre are
    // converted to pixels per inch: 11811 * 0.0254 is 299.9994, which rounds to 300.
    image.Resolution = resolution > 0
                           ? resolution
                           : static_cast<int32_t>(std::lround(header.biXPelsPerMeter * 0.0254));
    image.Pixels.resize(static_cast<size_t>(width * height * image.Channels));
    const bool bottomUp = header.biHeight > 0;
    for (int64_t y = 0; y < height; ++y) {
        // Pages are stored top row first, so a bottom-up bitmap is read from its end: with 100
        // rows, output row 0 comes from stored row 99.
        const uint8_t* row = base + offset + stride * static_cast<uint64_t>(bottomUp ? height - 1 - y : y);
        uint8_t* out = image.Pixels.data() + static_cast<size_t>(y * width * image.Channels);
        for (int64_t x = 0; x < width; ++x) {
            uint8_t b, g, r;
            if (bits <= 8) {
                // At 1 bit the leftmost pixel is the highest bit of its byte. Pixel 10 is in byte
                // 1, shifted right by 7 - 2 = 5.
                const unsigned index = bits == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1u;
                // An index past the palette takes its last entry, so the read stays inside the
                // palette: with 16 colours, index 200 reads entry 15.
                const uint8_t* c = palette + 4 * std::min<uint64_t>(index, colours ? colours - 1 : 0);
                if (!colours) {
                    // No palette: the index is the grey level.
                    b = g = r = static_cast<uint8_t>(bits == 8 ? index : index * 255);
                } else {
                    b = c[0];
                    g = c[1];
                    r = c[2];
                }
            } else {
                // Pixels are stored as blue, green, red; at 32 bits the fourth byte is stepped
                // over.
                const uint8_t* p = row + x * (bits / 8);
                b = p[0];
                g = p[1];
                r = p[2];
            }
            // On a grey page the three values are equal, so one of them will do. Colour pages are
            // written as red, green, blue, the order EncodeScanJPEG expects.
            if (grey) {
                out[x] = r;
            } else {
                out[x * 3] = r;
                out[x * 3 + 1] = g;
                out[x * 3 + 2] = b;
            }
        }
    }
    return image;
}

// One session with the source manager. The constructor brings up the library, the window and the
// manager in that order, and the destructor takes them down in reverse. A source is open only
// within one call of Details or ScanPages, and every request goes through entry_ with the same
// app_ identity.
class TTwainBackend : public TScannerBackend {
public:
    TTwainBackend()
    {
        // The system folder only: a manager of the same name elsewhere on
        // the search path is never loaded.
        for (const wchar_t* name : {L"TWAINDSM.DLL", L"twain_32.dll"}) {
            library_ = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (library_) {
                entry_ = reinterpret_cast<DSMENTRYPROC>(
                    reinterpret_cast<void*>(GetProcAddress(library_, "DSM_Entry")));
                if (entry_)
                    break;
                // A library that lacks the entry point is let go again, and the next name gets its
                // turn.
                FreeLibrary(library_);
                library_ = nullptr;
            }
        }
        if (!entry_)
            throw Exception("Twain is not installed.");
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        cls.lpfnWndProc = &TTwainBackend::WindowProc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"OrvnTwainParent";
        // The result is not checked: if an earlier backend in this process has registered the
        // class, this call fails and the window is created from the existing class.
        RegisterClassExW(&cls);
        // Never shown: the parent of the sources' own dialogs and the
        // receiver of their events on this thread. Without a desktop (a
        // service, a headless test) a message-only window receives the events.
        window_ = CreateWindowExW(0, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  cls.hInstance, nullptr);
        if (!window_)
            window_ = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      cls.hInstance, nullptr);
        if (!window_) {
            FreeLibrary(library_);
            throw Exception("Could not create the scanner window: " + Win32ErrorText(GetLastError()));
        }
        // This identity goes with every call. The manager fills in its Id when it is opened, so
        // later calls must pass this same structure and not a fresh copy of the fields set here.
        app_.Version.MajorNum = 1;
        app_.Version.Language = 2; // English (TWLG_ENGLISH)
        app_.Version.Country = 1;  // USA (TWCY_USA)
        SetStr32(app_.Version.Info, GetVersionInfo());
        app_.ProtocolMajor = 2;
        app_.ProtocolMinor = 3;
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE;
        SetStr32(app_.Manufacturer, "Brillane");
        SetStr32(app_.ProductFamily, "Orvane");
        SetStr32(app_.ProductName, "Orvane");
        OpenManager();
    }

    ~TTwainBackend() override
    {
        // The manager is closed while its parent window still exists, and the library goes last
        // because closing the manager calls into it.
        CloseManager();
        if (window_)
            DestroyWindow(window_);
        if (library_)
            FreeLibrary(library_);
    }

    TTwainBackend(const TTwainBackend&) = delete;
    TTwainBackend& operator=(const TTwainBackend&) = delete;

    std::vector<TScannerInfo> ListScanners() override
    {
        // Reopened so that the manager reads its list of sources afresh.
        CloseManager();
        OpenManager();
        std::vector<TScannerInfo> found;
        for (const TW_IDENTITY& source : Sources()) {
            TScannerInfo info;
            info.Name = Str32(source.ProductName);
            // The product name doubles as the device name, and it is the key by which Find looks
            // the source up again for Details and ScanPages.
            info.DeviceName = info.Name;
            info.Vendor = Str32(source.Manufacturer);
            info.Model = Str32(source.ProductFamily);
            found.push_back(std::move(info));
        }
        return found;
    }

    TScanImage Scan(const TScanSettings& settings, const std::function<bool()>& cancelled) override
    {
        TScanImage first;
        // The whole job runs even though one page is wanted: later pages are still fetched and
        // then dropped. The result is an empty image if the job was cancelled before a page
        // arrived or no page could be converted.
        ScanPages(settings, cancelled, [&](TScanImage page) {
            if (first.Pixels.empty())
                first = std::move(page);
        });
        return first;
    }

    bool HasDetails() const override { return true; }

    TJSONObject Details(const TScannerInfo& scanner) override
    {
        TJSONObject object = TJSONObject::object();
        TW_IDENTITY source{};
        // A source that is gone or cannot be opened gives an empty object, not an exception.
        if (!Find(scanner.DeviceName, source) || !OpenSource(source))
            return object;
        object["name"] = scanner.Name;
        object["XDPI"] = Numbers(source, ICAP_XRESOLUTION);
        object["YDPI"] = Numbers(source, ICAP_YRESOLUTION);
        // For these three flags, a capability the source does not answer for counts as false.
        object["duplex"] = ReadInteger(source, CAP_DUPLEX).value_or(0) != 0;
        object["feeder"] = ReadInteger(source, CAP_FEEDERENABLED).value_or(0) != 0;
        object["controlledByUI"] = ReadInteger(source, CAP_UICONTROLLABLE).value_or(0) != 0;
        object["status"] = ConditionText(Condition(&source));
        object["manufacturer"] = Str32(source.Manufacturer);
        CloseSource(source);
        return object;
    }

    void ScanPages(const TScanSettings& settings, const std::function<bool()>& cancelled,
                   const std::function<void(TScanImage)>& page) override
    {
        TW_IDENTITY source{};
        if (!Find(settings.DeviceName, source))
            throw Exception(UnknownTwainSource(settings.DeviceName));
        // The source is not open after this failure, so the manager is asked for the reason.
        if (!OpenSource(source))
            throw Exception(ConditionText(Condition(nullptr)));
        // Undoes the session on every way out, exceptions from the page callback included. A
        // source must be disabled before it is closed, hence the order in the destructor. The ui
        // structure lives here because disabling passes the same one that enabling did.
        struct TClose {
            TTwainBackend& self;
            TW_IDENTITY& source;
            bool enabled = false;
            TW_USERINTERFACE ui{};
            ~TClose()
            {
                if (enabled)
                    self.entry_(&self.app_, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
                self.CloseSource(source);
            }
        } close{*this, source};

        // The settings, in this order; a source that refuses one scans with its own.
        SetOne(source, CAP_INDICATORS, TWTY_BOOL, settings.ShowProgressUI ? 1 : 0);
        SetOne(source, CAP_DUPLEXENABLED, TWTY_BOOL, settings.Duplex ? 1 : 0);
        // A source that answers about its feeder has one.
        if (settings.UseFeeder && ReadInteger(source, CAP_FEEDERENABLED).has_value()) {
            SetOne(source, ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, 0);
            SetOne(source, ICAP_AUTOMATICROTATE, TWTY_BOOL, 0);
            SetOne(source, ICAP_AUTOMATICDESKEW, TWTY_BOOL, 0);
            SetOne(source, CAP_FEEDERENABLED, TWTY_BOOL, 1);
            SetOne(source, CAP_AUTOFEED, TWTY_BOOL, 1);
            // The count is a signed 16-bit number, so 50000 becomes 32767. Zero or less becomes
            // -1, which in TWAIN means as many pages as the feeder holds.
            const auto count = settings.FeederCount > 0 ? static_cast<TW_INT16>(std::min(settings.FeederCount, 32767))
                                                        : TW_INT16{-1};
            // The cast through the unsigned type puts -1 into the low half of the item as 65535,
            // with the upper half left at zero.
            SetOne(source, CAP_XFERCOUNT, TWTY_INT16, static_cast<TW_UINT16>(count));
        }
        SetOne(source, ICAP_PIXELTYPE, TWTY_UINT16, settings.Grey ? TWPT_GRAY : TWPT_RGB);
        // A fixed-point number is a whole part and a fraction of 16 bits each. Its four bytes are
        // copied as they are into the 32-bit item: 300 travels as whole 300 and fraction 0, not as
        // the integer value of the setting.
        TW_FIX32 resolution = ToFix32(settings.Resolution);
        TW_UINT32 bits = 0;
        std::memcpy(&bits, &resolution, sizeof(bits));
        SetOne(source, ICAP_XRESOLUTION, TWTY_FIX32, bits);
        SetOne(source, ICAP_YRESOLUTION, TWTY_FIX32, bits);

        close.ui.ShowUI = settings.ShowUI ? 1 : 0;
        close.ui.ModalUI = 0;
        close.ui.hParent = window_;
        const TW_UINT16 enabled = entry_(&app_, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &close.ui);
        // The second code means that the source is enabled but could not follow the request about
        // its user interface, so the scan goes on.
        if (enabled != TWRC_SUCCESS && enabled != TWRC_CHECKSTATUS)
            throw Exception("Scanner source is disabled.");
        // Set only now, so that the guard does not disable a source that was never enabled.
        close.enabled = true;

        // The limit is checked between waits, so it covers the time until the first page is ready.
        // Once Transfer has begun, it no longer applies.
        const auto deadline = std::chrono::steady_clock::now() + kAcquireLimit;
        for (;;) {
            // A cancelled job returns quietly, without an exception; the guard then disables and
            // closes the source.
            if (cancelled())
                return;
            if (std::chrono::steady_clock::now() > deadline)
                throw Exception("The scanner did not finish in time.");
            // Wakes for a message or after 100 milliseconds, so cancellation and the deadline are
            // looked at even when no messages arrive.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                // Starts without a TWAIN message, so an ordinary window message that the source
                // leaves alone ends in the default case below.
                TW_EVENT event{&msg, MSG_NULL};
                // Each message is offered to the source first. One it claims as its own must not
                // be dispatched again, while the others take the normal route to their windows.
                const TW_UINT16 rc = entry_(&app_, &source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
                if (rc != TWRC_DSEVENT) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                switch (event.TWMessage) {
                case MSG_XFERREADY:
                    // Fetches all pages in one go, so the session ends here and the messages still
                    // queued are not looked at.
                    Transfer(source, cancelled, page);
                    return;
                case MSG_CLOSEDSREQ:
                case MSG_CLOSEDSOK:
                    // Closed from the source's own dialog before any page.
                    throw Exception("Scan job cancelled.");
                default: break;
                }
            }
        }
    }

private:
    // The window has no behaviour of its own: the sources' events are picked out in the loop of
    // ScanPages before a message is dispatched.
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    // Does nothing when the manager is already open. The manager takes the address of a window
    // handle, hence the local copy.
    void OpenManager()
    {
        if (open_)
            return;
        HWND parent = window_;
        open_ = entry_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent) == TWRC_SUCCESS;
        if (!open_)
            throw Exception("Twain is not installed.");
    }

    void CloseManager()
    {
        if (!open_)
            return;
        HWND parent = window_;
        entry_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
        // Marked as closed whatever the manager answered, so that OpenManager makes a real attempt
        // next time.
        open_ = false;
    }

    std::vector<TW_IDENTITY> Sources()
    {
        std::vector<TW_IDENTITY> sources;
        TW_IDENTITY source{};
        TW_UINT16 rc = entry_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &source);
        // Bounded: a manager that never ends its list is not followed for ever.
        while (rc == TWRC_SUCCESS && sources.size() < 256) {
            sources.push_back(source);
            // Cleared so that nothing of the previous source shows through in fields the manager
            // leaves unset.
            source = TW_IDENTITY{};
            rc = entry_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &source);
        }
        return sources;
    }

    // The source of exactly that product name, the first one listed.
    bool Find(const std::string& name, TW_IDENTITY& found)
    {
        for (const TW_IDENTITY& source : Sources()) {
            if (Str32(source.ProductName) == name) {
                // The whole identity is taken over as the manager gave it, since OpenSource hands
                // it back to the manager.
                found = source;
                return true;
            }
        }
        return false;
    }

    // The manager completes the structure on opening, so the calls that follow, up to CloseSource,
    // must use this same object.
    bool OpenSource(TW_IDENTITY& source)
    {
        return entry_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source) == TWRC_SUCCESS;
    }

    void CloseSource(TW_IDENTITY& source) { entry_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source); }

    // The condition code of the source (or of the manager when null).
    TW_UINT16 Condition(TW_IDENTITY* source)
    {
        // Ask right after the call that failed: the status belongs to the most recent operation,
        // and another call in between would replace it.
        TW_STATUS status{};
        if (entry_(&app_, source, DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS)
            return TWCC_BUMMER;
        return status.ConditionCode;
    }

    bool SetOne(TW_IDENTITY& source, TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value)
    {
        // The application owns the container of a set request, so it is freed on return, whether
        // the source accepted the value or not. A failed allocation shows up as a failed lock
        // below.
        TContainer container{GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
        auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(container.Handle));
        if (!one)
            return false;
        one->ItemType = type;
        one->Item = value;
        // Unlocked before the handle is passed on, as the source locks it for itself.
        GlobalUnlock(container.Handle);
        TW_CAPABILITY capability{cap, TWON_ONEVALUE, container.Handle};
        return entry_(&app_, &source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability) == TWRC_SUCCESS;
    }

    // The current value of a one-value capability.
    std::optional<int64_t> ReadInteger(TW_IDENTITY& source, TW_UINT16 cap)
    {
        TW_CAPABILITY capability{cap, TWON_ONEVALUE, nullptr};
        if (entry_(&app_, &source, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &capability) != TWRC_SUCCESS)
            return std::nullopt;
        // Taken over as soon as the call succeeds, so the early returns below free it as well.
        TContainer container{capability.hContainer};
        // The container type asked for is only a wish; the source writes the type it used. Both
        // that and the block's size are checked before the value is read.
        if (capability.ConType != TWON_ONEVALUE || !container.Handle ||
            GlobalSize(container.Handle) < sizeof(TW_ONEVALUE))
            return std::nullopt;
        const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(container.Handle));
        if (!one)
            return std::nullopt;
        const int64_t value = one->ItemType == TWTY_INT16 ? static_cast<TW_INT16>(one->Item & 0xFFFF)
                              : one->ItemType == TWTY_BOOL || one->ItemType == TWTY_UINT16 ? one->Item & 0xFFFF
                                                                                           : one->Item;
        GlobalUnlock(container.Handle);
        return value;
    }

    // The values of a resolution capability offered as an enumeration or an
    // array of fixed-point numbers; none for a range or a failure.
    TJSONObject Numbers(TW_IDENTITY& source, TW_UINT16 cap)
    {
        TJSONObject values = TJSONObject::array();
        TW_CAPABILITY capability{cap, TWON_ENUMERATION, nullptr};
        if (entry_(&app_, &source, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability) != TWRC_SUCCESS)
            return values;
        TContainer container{capability.hContainer};
        if (!container.Handle)
            return values;
        const SIZE_T size = GlobalSize(container.Handle);
        const auto* base = static_cast<const uint8_t*>(GlobalLock(container.Handle));
        if (!base)
            return values;
        // These stay zero for other kinds of container or a block too small for the fixed part,
        // and the check below then leaves the list empty.
        size_t listOffset = 0;
        uint64_t count = 0;
        TW_UINT16 type = 0;
        if (capability.ConType == TWON_ENUMERATION && size >= offsetof(TW_ENUMERATION, ItemList)) {
            const auto* e = reinterpret_cast<const TW_ENUMERATION*>(base);
            type = e->ItemType;
            count = e->NumItems;
            listOffset = offsetof(TW_ENUMERATION, ItemList);
        } else if (capability.ConType == TWON_ARRAY && size >= offsetof(TW_ARRAY, ItemList)) {
            const auto* a = reinterpret_cast<const TW_ARRAY*>(base);
            type = a->ItemType;
            count = a->NumItems;
            listOffset = offsetof(TW_ARRAY, ItemList);
        }
        // The number of items comes from the source and is held against the block's size. It is a
        // 64-bit number here, so a huge count times 4 does not wrap round to a small one.
        if (type == TWTY_FIX32 && listOffset && listOffset + count * sizeof(TW_FIX32) <= size) {
            for (uint64_t i = 0; i < count; ++i) {
                TW_FIX32 fix;
                std::memcpy(&fix, base + listOffset + i * sizeof(TW_FIX32), sizeof(fix));
                const double value = FromFix32(fix);
                // Whole numbers go out as integers: 300.0 is listed as 300, while 300.5 keeps its
                // fraction.
                if (value == std::floor(value))
                    values.push_back(static_cast<int64_t>(value));
                else
                    values.push_back(value);
            }
        }
        GlobalUnlock(container.Handle);
        return values;
    }

    // The pages the source has ready, one native transfer after another.
    void Transfer(TW_IDENTITY& source, const std::function<bool()>& cancelled,
                  const std::function<void(TScanImage)>& page)
    {
        TW_PENDINGXFERS pending{};
        bool userCancelled = false;
        do {
            TW_IMAGEINFO info{};
            int32_t resolution = 0;
            // Asked before the transfer, while the page is still waiting. If the source does not
            // answer, the resolution stays 0 and DibToImage takes it from the bitmap's header.
            if (entry_(&app_, &source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS)
                resolution = static_cast<int32_t>(std::lround(FromFix32(info.XResolution)));
            TW_HANDLE handle = nullptr;
            const TW_UINT16 rc = entry_(&app_, &source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
            if (rc == TWRC_FAILURE) {
                // The condition is read before the reset, which would replace it. The reset drops
                // the remaining pages, so that the source can be disabled afterwards.
                const TW_UINT16 code = Condition(&source);
                entry_(&app_, &source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
                throw Exception("Error code " + std::to_string(code));
            }
            TScanImage image;
            if (rc == TWRC_XFERDONE && handle) {
                image = DibToImage(handle, resolution);
                // After a finished transfer the bitmap belongs to the application. DibToImage has
                // copied the pixels, so the block can go at once, before the next page is fetched.
                GlobalFree(handle);
            } else if (rc == TWRC_CANCEL) {
                userCancelled = true;
            }
            pending = TW_PENDINGXFERS{};
            // Each transfer must be ended, a cancelled one too, before the next may start. The
            // answer tells how many pages remain; a feeder that does not know gives a nonzero
            // count, so the loop goes on. If the call fails, the count is set to 0 to end the
            // loop.
            if (entry_(&app_, &source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) != TWRC_SUCCESS)
                pending.Count = 0;
            // The page just fetched is dropped on cancellation, and the reset discards those still
            // pending. If the caller cancelled, the method returns normally; a cancellation at the
            // scanner becomes an exception after the loop.
            if (userCancelled || cancelled()) {
                if (pending.Count != 0)
                    entry_(&app_, &source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
                break;
            }
            // A page that could not be converted has width 0; it is skipped and the job continues
            // with the next one.
            if (image.Width > 0)
                page(std::move(image));
        } while (pending.Count != 0);
        if (userCancelled)
            throw Exception("Scan job cancelled.");
    }

    HMODULE library_ = nullptr;
    // Points into library_, so it may be called only while that is loaded.
    DSMENTRYPROC entry_ = nullptr;
    HWND window_ = nullptr;
    TW_IDENTITY app_{};
    // True between a successful opening of the manager and its closing; OpenManager and
    // CloseManager rely on it to be harmless when repeated.
    bool open_ = false;
};

// Releases COM on this thread when this call initialised it.
struct TComScope {
    // If the thread already uses COM in the other threading mode, this fails and no release is
    // due; COM still works there. If it was already initialised in the same mode, the call counts
    // as a success and must be balanced too.
    HRESULT Result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~TComScope()
    {
        if (SUCCEEDED(Result))
            CoUninitialize();
    }
};

// Holds one COM reference and releases it at the end of the scope. Do not copy it: a copy adds no
// reference, and both would release.
template <typename T>
struct TComPtr {
    T* Ptr = nullptr;
    ~TComPtr()
    {
        if (Ptr)
            Ptr->Release();
    }
    // Gives the slot to calls that return an interface through a pointer. Use it only while the
    // pointer is null, since a reference already held would be overwritten without a release.
    T** operator&() { return &Ptr; }
    T* operator->() const { return Ptr; }
};

} // namespace

// The constructor's exception, for example when TWAIN is not installed, passes through to the
// caller.
std::unique_ptr<TScannerBackend> CreateScannerBackend()
{
    return std::make_unique<TTwainBackend>();
}

const TScannerTexts& ScannerTexts()
{
    static const TScannerTexts texts{&UnknownTwainSource, "Twain is not installed. Cannot retrieve scanner devices.",
                                     "Twain is not installed.", "Twain is not installed. Could not start scan job."};
    return texts;
}

// The system's JPEG writer (Windows Imaging Component).
ByteArray EncodeScanJPEG(const TScanImage& image, bool grey, int32_t quality)
{
    // Failure is reported by an empty result, here and at the later checks; nothing is thrown for
    // a WIC call that fails.
    if (image.Width <= 0 || image.Height <= 0 || (image.Channels != 1 && image.Channels != 3))
        return {};
    // Declared before the interface pointers so that it is destroyed after them: they must be
    // released while COM is still initialised.
    const TComScope com;
    TComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory))))
        return {};
    TComPtr<IStream> stream;
    // The stream owns its memory and frees it with its last reference, so the handle fetched from
    // it further down must not be freed.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)))
        return {};
    TComPtr<IWICBitmapEncoder> encoder;
    if (FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder)) ||
        FAILED(encoder->Initialize(stream.Ptr, WICBitmapEncoderNoCache)))
        return {};
    TComPtr<IWICBitmapFrameEncode> frame;
    TComPtr<IPropertyBag2> options;
    if (FAILED(encoder->CreateNewFrame(&frame, &options)))
        return {};
    PROPBAG2 option{};
    option.pstrName = const_cast<wchar_t*>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    // The encoder takes the quality as a fraction from 0 to 1: 85 becomes 0.85, while 0 is raised
    // to 0.01 and 150 lowered to 1.
    value.fltVal = static_cast<float>(std::clamp(quality, 1, 100)) / 100.0f;
    // Must come before the frame is initialised, which is when the options are read. A failed
    // write is ignored, and the encoder then uses its own quality.
    if (options.Ptr)
        options->Write(1, &option, &value);
    if (FAILED(frame->Initialize(options.Ptr)) ||
        FAILED(frame->SetSize(static_cast<UINT>(image.Width), static_cast<UINT>(image.Height))))
        return {};
    if (image.Resolution > 0)
        frame->SetResolution(image.Resolution, image.Resolution);
    const bool toGrey = grey || image.Channels == 1;
    WICPixelFormatGUID format = toGrey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    // The encoder may replace the requested format with the nearest one it supports. The rows
    // below are built for exactly these two layouts, so another format ends the attempt.
    if (FAILED(frame->SetPixelFormat(&format)) ||
        !IsEqualGUID(format, toGrey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR))
        return {};
    const size_t width = static_cast<size_t>(image.Width);
    // The rows are packed without padding: 10 pixels take 10 bytes in grey and 30 in colour.
    const size_t stride = toGrey ? width : width * 3;
    std::vector<uint8_t> rows(stride * static_cast<size_t>(image.Height));
    // Relies on Pixels holding width times height times channels bytes, the layout DibToImage
    // produces.
    for (size_t i = 0, n = width * static_cast<size_t>(image.Height); i < n; ++i) {
        const uint8_t* p = image.Pixels.data() + i * static_cast<size_t>(image.Channels);
        if (image.Channels == 1) {
            rows[toGrey ? i : i * 3] = p[0];
            if (!toGrey)
                rows[i * 3 + 1] = rows[i * 3 + 2] = p[0];
        } else if (toGrey) {
            // The weights add up to 1000 and the 500 rounds to nearest: pure red gives (299 * 255
            // + 500) / 1000 = 76, and white stays 255.
            rows[i] = static_cast<uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
        } else {
            // Pages hold red first and the encoder's format wants blue first, so the outer two
            // change places.
            rows[i * 3] = p[2];
            rows[i * 3 + 1] = p[1];
            rows[i * 3 + 2] = p[0];
        }
    }
    // The frame is committed before the encoder; the stream holds a complete file only after both.
    if (FAILED(frame->WritePixels(static_cast<UINT>(image.Height), static_cast<UINT>(stride),
                                  static_cast<UINT>(rows.size()), rows.data())) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit()))
        return {};
    HGLOBAL memory = nullptr;
    if (FAILED(GetHGlobalFromStream(stream.Ptr, &memory)))
        return {};
    STATSTG stat{};
    // The memory block can be larger than the file written into it, so the length is taken from
    // the stream.
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return {};
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(memory));
    if (!bytes)
        return {};
    // The bytes are copied out because the memory goes away with the stream when this function
    // returns.
    ByteArray out(bytes, bytes + static_cast<size_t>(stat.cbSize.QuadPart));
    GlobalUnlock(memory);
    return out;
}

} // namespace orvn
