// The Windows parts of the printer watchers: the spooler's notification data
// as the watcher reads it, and the default-printer watch over the real
// registry (Wine serves RegNotifyChangeKeyValue; it stubs the spooler's
// change notifications, whose logic the portable tests drive with a fake).
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "core/WinText.h"
#include "printing/DefaultPrinterWatcher.h"
#include "printing/PrinterChangeSource_win.h"
#include "printing/PrintersWatcher.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;

// Relative to HKEY_CURRENT_USER. Its "Device" value holds the default printer as
// "name,driver,port".
const wchar_t kWindowsKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// The item points into text and copies nothing, so the string must outlive the item. cbBuf counts
// bytes and includes the terminator: "PS Driver" gives (9 + 1) * 2 = 20 with Windows' two-byte
// wchar_t.
PRINTER_NOTIFY_INFO_DATA StringItem(WORD field, const std::wstring& text)
{
    PRINTER_NOTIFY_INFO_DATA data{};
    data.Type = PRINTER_NOTIFY_TYPE;
    data.Field = field;
    data.NotifyData.Data.cbBuf = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    data.NotifyData.Data.pBuf = const_cast<wchar_t*>(text.c_str());
    return data;
}

// adwData shares a union with the buffer form that the other two helpers fill, so an item carries
// either a number or a buffer. The type is a parameter here so that a job item can be built as
// well.
PRINTER_NOTIFY_INFO_DATA NumberItem(WORD type, WORD field, DWORD value)
{
    PRINTER_NOTIFY_INFO_DATA data{};
    data.Type = type;
    data.Field = field;
    data.NotifyData.adwData[0] = value;
    return data;
}

// The size is taken as given, so a case can claim less than the buffer holds, or pass null with 0.
PRINTER_NOTIFY_INFO_DATA BufferItem(WORD field, void* buffer, DWORD size)
{
    PRINTER_NOTIFY_INFO_DATA data{};
    data.Type = PRINTER_NOTIFY_TYPE;
    data.Field = field;
    data.NotifyData.Data.cbBuf = size;
    data.NotifyData.Data.pBuf = buffer;
    return data;
}

TEST(PrinterNotifyInfoTest, ItemsAreReadFromTheSpoolersLayout)
{
    const std::wstring name = L"Caf\u00e9 \u2116 5";
    const std::wstring driver = L"PS Driver";
    // A string without its terminator reads only as far as its buffer goes.
    const wchar_t parameters[] = {L'-', L'x', L'y', L'z'};
    DEVMODEW devMode{};
    devMode.dmSize = sizeof(devMode);
    devMode.dmPrintQuality = -1;
    devMode.dmYResolution = 600;
    const std::vector<PRINTER_NOTIFY_INFO_DATA> items = {
        StringItem(PRINTER_NOTIFY_FIELD_PRINTER_NAME, name),
        StringItem(PRINTER_NOTIFY_FIELD_DRIVER_NAME, driver),
        BufferItem(PRINTER_NOTIFY_FIELD_PARAMETERS, const_cast<wchar_t*>(parameters), 2 * sizeof(wchar_t)),
        BufferItem(PRINTER_NOTIFY_FIELD_DEVMODE, &devMode, sizeof(devMode)),
        BufferItem(PRINTER_NOTIFY_FIELD_DEVMODE, &devMode, 8), // too short to hold the resolutions
        BufferItem(PRINTER_NOTIFY_FIELD_DEVMODE, nullptr, 0),
        NumberItem(PRINTER_NOTIFY_TYPE, PRINTER_NOTIFY_FIELD_ATTRIBUTES, 0x240),
        NumberItem(PRINTER_NOTIFY_TYPE, PRINTER_NOTIFY_FIELD_CJOBS, 3),
        NumberItem(PRINTER_NOTIFY_TYPE, PRINTER_NOTIFY_FIELD_START_TIME, 90),
        NumberItem(JOB_NOTIFY_TYPE, JOB_NOTIFY_FIELD_STATUS, 1), // not a printer item
    };
    // PRINTER_NOTIFY_INFO ends in an array declared with one element, and the real items run on
    // past the struct. The sum leaves room for one item more than the ten used.
    std::vector<unsigned char> block(sizeof(PRINTER_NOTIFY_INFO) + items.size() * sizeof(PRINTER_NOTIFY_INFO_DATA));
    auto* info = reinterpret_cast<PRINTER_NOTIFY_INFO*>(block.data());
    info->Version = 2;
    info->Flags = PRINTER_NOTIFY_INFO_DISCARDED;
    info->Count = static_cast<DWORD>(items.size());
    // This copies the items but not the strings and buffers behind their pointers, which stay in
    // the locals above.
    std::memcpy(info->aData, items.data(), items.size() * sizeof(PRINTER_NOTIFY_INFO_DATA));

    const TPrinterNotification n = DecodePrinterNotifyInfo(*info, PRINTER_CHANGE_ADD_PRINTER);
    EXPECT_EQ(kPrinterChangeAdd, n.Changes);
    EXPECT_TRUE(n.Discarded);
    // Ten items go in and nine come out: the job item is dropped and the rest keep their order, so
    // the indexes below match the list above.
    ASSERT_EQ(9u, n.Items.size());
    EXPECT_EQ(pnfPrinterName, n.Items[0].Field);
    EXPECT_EQ(WideToUtf8(name), n.Items[0].Text);
    EXPECT_EQ("PS Driver", n.Items[1].Text);
    EXPECT_EQ("-x", n.Items[2].Text);
    EXPECT_TRUE(n.Items[3].HasDevMode);
    // A negative print quality stands for a level such as draft instead of dots per inch, so the
    // sign must survive decoding.
    EXPECT_EQ(-1, n.Items[3].PrintQuality);
    EXPECT_EQ(600, n.Items[3].YResolution);
    // An item whose DEVMODE is short or null is still kept in the list; it just carries no
    // resolutions.
    EXPECT_FALSE(n.Items[4].HasDevMode);
    EXPECT_FALSE(n.Items[5].HasDevMode);
    EXPECT_EQ(0x240u, n.Items[6].Number);
    EXPECT_EQ(3u, n.Items[7].Number);
    EXPECT_EQ(90u, n.Items[8].Number);

    info->Flags = 0;
    EXPECT_FALSE(DecodePrinterNotifyInfo(*info, 0).Discarded);
}

// The current user's "Device" value, restored at the end.
class DeviceValue {
public:
    // Saves the old value before a test can write its own. EXPECT is used because gtest's ASSERT
    // macros return from the function, which a constructor does not allow.
    DeviceValue()
    {
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kWindowsKey, 0, nullptr, 0,
                                                 KEY_READ | KEY_WRITE, nullptr, &key_, nullptr));
        DWORD size = sizeof(saved_);
        had_ = RegQueryValueExW(key_, L"Device", nullptr, nullptr, reinterpret_cast<BYTE*>(saved_), &size) ==
               ERROR_SUCCESS;
    }
    // Runs after the test body's locals, the watcher among them, are gone. A value that did not
    // exist before is deleted, not left behind empty.
    ~DeviceValue()
    {
        if (had_) {
            Set(saved_);
        } else {
            RegDeleteValueW(key_, L"Device");
        }
        RegCloseKey(key_);
    }
    void Set(const std::wstring& value)
    {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, L"Device", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
    }

private:
    HKEY key_ = nullptr;
    wchar_t saved_[1024] = {};
    bool had_ = false;
};

class DefaultPrinterWatcherWinTest : public ::testing::Test {
protected:
    // The queue is registered once the members exist and withdrawn in the destructor's body,
    // before they are destroyed, so the global setting does not outlast main_.
    DefaultPrinterWatcherWinTest() { SetMainThread(&main_); }
    ~DefaultPrinterWatcherWinTest() override { SetMainThread(nullptr); }

    // Lets the watcher's thread read the value and wait on the key.
    static void Settle() { std::this_thread::sleep_for(500ms); }

    QueueMainThread main_;
    DeviceValue device_;
};

// The registry is watched on another thread, but OnChange runs only while this thread pumps main_
// with RunUntil. That is why names needs no lock.
TEST_F(DefaultPrinterWatcherWinTest, ReportsEachNewDefaultPrinterOnTheMainThread)
{
    device_.Set(L"Office,winspool,Ne00:");
    std::vector<std::string> names;
    auto watcher = std::make_unique<TDefaultPrinterWatcher>();
    watcher->OnChange = [&](const std::string& name) {
        EXPECT_TRUE(main_.IsMainThread());
        names.push_back(name);
    };
    watcher->Start();
    Settle();
    // The condition never holds, so this pumps for the full 300 ms and gives an unwanted call time
    // to show up.
    main_.RunUntil([] { return false; }, 300ms);
    EXPECT_TRUE(names.empty()) << "the value found at the start is not a change";

    // The blank before the comma must be trimmed from the name, and the two non-ASCII letters must
    // arrive as UTF-8.
    device_.Set(L"Caf\u00e9 \u2116 5 ,winspool,Ne01:");
    ASSERT_TRUE(main_.RunUntil([&] { return !names.empty(); }, 10s));
    EXPECT_EQ(std::vector<std::string>{"Caf\xc3\xa9 \xe2\x84\x96 5"}, names);

    // The same printer on another port is no new default.
    device_.Set(L"Caf\u00e9 \u2116 5,winspool,Ne02:");
    // Without this pause the next write could overtake the port change, and the watcher might
    // never see that value.
    Settle();
    // With nothing before the first comma, the whole text is reported as the name.
    device_.Set(L",odd,value");
    ASSERT_TRUE(main_.RunUntil([&] { return names.size() >= 2; }, 10s));
    EXPECT_EQ((std::vector<std::string>{"Caf\xc3\xa9 \xe2\x84\x96 5", ",odd,value"}), names);

    // A change handed over but not yet run when the watcher goes is dropped.
    device_.Set(L"Late,winspool,Ne03:");
    // Sleeps without pumping main_, so the change is still queued when the watcher is destroyed.
    Settle();
    watcher.reset();
    main_.RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(2u, names.size());
}

TEST_F(DefaultPrinterWatcherWinTest, TheWatcherRefreshesThenDeliversTheNewDefaultOnTheMainThread)
{
    device_.Set(L"Office,winspool,Ne00:");
    std::vector<std::string> seen;
    {
        // The real spooler source: Wine answers the change-notification
        // request with a failure, after which only the default-printer
        // watch and the refreshes deliver.
        TPrintersWatcher watcher(nullptr);
        watcher.Subscribe(kPrinterChangeSet, [&](uint32_t changes, const TExtendedInfoPrinter& info, bool) {
            EXPECT_EQ(kPrinterChangeSet, changes);
            EXPECT_TRUE(main_.IsMainThread());
            // Reduces a delivery to one string: the refresh marker if Parameters has a value,
            // otherwise the printer's name and whether it is the default.
            seen.push_back(info.Parameters.HasValue ? info.Parameters.Value
                                                    : info.Name.Value + (info.IsDefault.Value ? " (default)" : ""));
        });
        watcher.Start();
        Settle();
        watcher.RefreshPrinters();
        // Checked without pumping main_: the refresh delivers before RefreshPrinters returns.
        EXPECT_EQ(std::vector<std::string>{kPrintersListRefreshed}, seen);

        device_.Set(L"Label,winspool,Ne04:");
        // One new default gives two deliveries, the refresh marker and then the printer, which
        // takes the count from 1 to 3.
        ASSERT_TRUE(main_.RunUntil([&] { return seen.size() >= 3; }, 10s));
        EXPECT_EQ((std::vector<std::string>{kPrintersListRefreshed, kPrintersListRefreshed, "Label (default)"}), seen);
    }
    // Gone with its watcher: later changes reach nobody.
    device_.Set(L"Other,winspool,Ne05:");
    main_.RunUntil([] { return false; }, 500ms);
    EXPECT_EQ(3u, seen.size());
}

} // namespace
} // namespace orvn
