// The settings dialog: its form's actions on the real files and settings, and
// the Qt window driven by clicks and key presses on its widgets.
#include "ui/siteManager.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/QtTestApplication.h"

#include "core/BrillResources.h"
#include "core/ConfigManager.h"
#include "core/Desktop.h"
#include "core/UIUtils.h"
#include "server/SSLUtils.h"
#include "tests/support/StubDesktop.h"
#include "tests/support/TestEnv.h"
#include "ui/qt/SettingsDialog.h"

namespace orvn {
namespace {

// One message box as the code under test asked for it, kept so that a test can check its wording
// and kind afterwards.
struct Box {
    std::string Caption, Text;
    TMsgDlgType Type;
};

class BoxDesktop : public test::StubDesktop {
public:
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons) override
    {
        Boxes.push_back({caption, text, type});
        return mrOk;
    }
    bool OpenDocument(const std::string& path) override
    {
        Opened.push_back(path);
        return Opens;
    }

    std::vector<Box> Boxes;
    std::vector<std::string> Opened;
    bool Opens = true;
};

// Gives each test its own home folder and a fresh configuration. The configuration and the desktop
// are reached through static calls and outlive a single test, so both are reset before and after.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        TConfigManager::Reset();
        SetDesktop(&desktop_);
    }
    void TearDown() override
    {
        // The desktop is a member of the fixture, so the global pointer to it is cleared before
        // the member is destroyed.
        SetDesktop(nullptr);
        TConfigManager::Reset();
    }

    // Reads from disk on each call, so a test sees what was really written and not what the form
    // holds in memory.
    std::string File(const char* name) { return test::ReadFile(home_.AgentDir() / name); }
    // Creates the agent folder first, since tests put files there before a form exists that could
    // have made it.
    void Write(const char* name, const std::string& text)
    {
        std::filesystem::create_directories(home_.AgentDir());
        test::WriteFile(home_.AgentDir() / name, text);
    }

    test::TempHome home_;
    BoxDesktop desktop_;
};

TEST_F(Settings, CreationMakesTheFilesAndReadsThem)
{
    Write("allow_list", "a.test\nb.test:8443\n");
    TSettingsForm form;
    EXPECT_EQ(form.AllowList, (std::vector<std::string>{"a.test", "b.test:8443"}));
    EXPECT_TRUE(form.BlockList.empty());
    // Only allow_list was written above. The other two files come from the form's constructor,
    // which creates what is missing and leaves the existing entries alone.
    EXPECT_TRUE(std::filesystem::exists(home_.AgentDir() / "block_list"));
    EXPECT_TRUE(std::filesystem::exists(home_.AgentDir() / "san"));
    EXPECT_EQ(form.Title(), ORVNPRODUCTNAME + " - Settings");
    EXPECT_FALSE(form.ServerSettingsChanged);
    EXPECT_FALSE(form.PrintJobsWatcherChanged);
    // This product's build keeps its own authority: the vault group is off.
    EXPECT_FALSE(form.CAGroupEnabled());
}

TEST_F(Settings, AddStoresTheSiteOfWhatWasTyped)
{
    struct Case {
        const char* typed;
        const char* stored;
    };
    // The first row loses its scheme and path but keeps port and letter case. The second is a
    // different entry, as it has no port. The third is kept whole: its colons must not be read as
    // the start of a port.
    const Case cases[] = {
        {"https://Shop.Example:8443/path", "Shop.Example:8443"},
        {"shop.example", "shop.example"},
        {"00:11:22:AA:BB:CC", "00:11:22:AA:BB:CC"},
    };
    TSettingsForm form;
    std::string expected;
    for (const Case& c : cases) {
        form.txtURL = c.typed;
        EXPECT_TRUE(form.btnAddClick()) << c.typed;
        // A successful add empties the input, so the next address can be typed straight away.
        EXPECT_TRUE(form.txtURL.empty());
        expected += std::string(c.stored) + "\n";
    }
    EXPECT_EQ(File("allow_list"), expected);
    EXPECT_EQ(File("block_list"), "");

    // The part after the colon is not a number, so the address is refused: one warning is shown
    // and the file keeps the three earlier entries.
    form.txtURL = "https://shop.example:http";
    EXPECT_FALSE(form.btnAddClick());
    ASSERT_EQ(desktop_.Boxes.size(), 1u);
    // rfind with start position 0 matches only at the beginning, so this asks whether the text
    // starts with the message; what follows it is left open.
    EXPECT_EQ(desktop_.Boxes[0].Text.rfind(msgInvalidURL + " ", 0), 0u) << desktop_.Boxes[0].Text;
    EXPECT_EQ(desktop_.Boxes[0].Type, TMsgDlgType::mtWarning);
    EXPECT_EQ(File("allow_list"), expected);
}

TEST_F(Settings, ListEditsStartFromTheFileAsItIsNow)
{
    Write("allow_list", "a.test\n");
    Write("block_list", "x.test\ny.test\n");
    TSettingsForm form;
    // The ask dialog remembered a site while the dialog was open.
    Write("allow_list", "a.test\nasked.test\n");
    form.txtURL = "typed.test";
    form.btnAddClick();
    // The form was built when the file held one entry. Had it written back its own copy plus the
    // new site, "asked.test" would be lost.
    EXPECT_EQ(File("allow_list"), "a.test\nasked.test\ntyped.test\n");

    // False switches the form to the blocked list. From here on delete and clear act on
    // block_list, and the last check shows that allow_list was not touched.
    form.pageControl1Change(false);
    EXPECT_EQ(form.Label1Caption(), lblSitesManagerBlockedTitle);
    form.deleteBtnClick(-1); // nothing selected: the file stays as it is
    EXPECT_EQ(File("block_list"), "x.test\ny.test\n");
    Write("block_list", "new.test\nx.test\ny.test\n");
    // The index refers to the list as shown, x.test and y.test, while the file now starts with
    // new.test. Deleting by position in the file would remove new.test, so the entry has to be
    // looked up by its text.
    form.deleteBtnClick(0); // the entry shown first, "x.test", wherever it is now
    EXPECT_EQ(File("block_list"), "new.test\ny.test\n");
    form.clearBtnClick();
    EXPECT_EQ(File("block_list"), "");
    EXPECT_EQ(File("allow_list"), "a.test\nasked.test\ntyped.test\n");
}

TEST_F(Settings, ExtraNamesAreCheckedBeforeTheyAreWritten)
{
    TSettingsForm form;
    for (const char* name : {"printer.local", "192.168.1.20"}) {
        form.txtSAN = name;
        EXPECT_TRUE(form.btnAddSANClick()) << name;
    }
    form.txtSAN = "not a name";
    EXPECT_FALSE(form.btnAddSANClick());
    // One box for three attempts: the two accepted names are added without a message, and only the
    // refused one warns.
    EXPECT_EQ(desktop_.Boxes.size(), 1u);
    EXPECT_EQ(File("san"), "printer.local\n192.168.1.20\n");
    form.btnDeleteSANClick(0);
    EXPECT_EQ(File("san"), "192.168.1.20\n");
    form.btnClearAllSANClick();
    EXPECT_EQ(File("san"), "");
}

TEST_F(Settings, ProxyApplyWritesAndRemovesKeys)
{
    // Stored before the form is built, because the form takes its starting values from the
    // configuration in its constructor.
    TConfigManager::InsertOrUpdate("ProxyAuth", "KERBEROS");
    TConfigManager::InsertOrUpdate("ProxyAutoDetect", "true");
    TSettingsForm form;
    EXPECT_EQ(form.cboProxyAuthIndex, -1) << "a stored value no item matches selects nothing";
    EXPECT_TRUE(form.chkProxyAutoDetection);
    form.txtProxyHost = "proxy.test";
    form.txtProxyPort = "3128";
    // The form keeps the position in the choice list, not the text; position 3 is stored as
    // "BASIC".
    form.cboProxyAuthIndex = 3;
    form.chkProxyAutoDetection = false;
    form.btnProxyApply2Click();
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "proxy.test");
    EXPECT_EQ(TConfigManager::Get("ProxyPort", ""), "3128");
    EXPECT_EQ(TConfigManager::Get("ProxyAuth", ""), "BASIC");
    // An option switched off removes its key instead of storing "false". The second argument of
    // Get is returned when a key is missing, so reading back "absent" proves that it is gone.
    EXPECT_EQ(TConfigManager::Get("ProxyAutoDetect", "absent"), "absent");
    ASSERT_EQ(desktop_.Boxes.size(), 1u);
    EXPECT_EQ(desktop_.Boxes[0].Text, msgProxySettingsSaved);

    form.btnProxyClearAll2Click();
    for (const char* key : {"ProxyHost", "ProxyPort", "ProxyUser", "ProxyAuth", "ProxyAutoDetect"})
        EXPECT_EQ(TConfigManager::Get(key, "absent"), "absent") << key;
    EXPECT_EQ(desktop_.Boxes.size(), 2u);
    // Proxy changes neither ask for a server restart nor close the dialog, unlike the server page
    // tested next.
    EXPECT_FALSE(form.ServerSettingsChanged);
    EXPECT_FALSE(form.CloseRequested);
}

TEST_F(Settings, ServerAndWatcherApplySetTheirFlagAndClose)
{
    TSettingsForm form;
    form.chkUseSSL = false;
    form.btnServerApplyClick();
    EXPECT_EQ(TConfigManager::Get("UseSSL", ""), "false");
    EXPECT_TRUE(form.ServerSettingsChanged);
    EXPECT_TRUE(form.CloseRequested);

    // A new form is needed for the second half: it shows that the stored value is read back, and
    // it starts with its flags cleared, so the server flag cannot be left over from the first
    // form.
    TSettingsForm second;
    EXPECT_FALSE(second.chkUseSSL);
    second.sePrintJobsWatcherThreads = 7;
    second.btnPrintJobsThreadsApplyClick();
    EXPECT_EQ(TConfigManager::Get("PrintJobsWatcherMaxThreads", ""), "7");
    EXPECT_TRUE(second.PrintJobsWatcherChanged);
    EXPECT_FALSE(second.ServerSettingsChanged);
    EXPECT_EQ(desktop_.Boxes.back().Text, msgPJWSettingsSaved);
}

TEST_F(Settings, GeneratingTheServerCertificateSaysWhatWasDone)
{
    TSettingsForm form;
    int renewed = 0;
    form.RenewServerCertificate = [&] {
        ++renewed;
        return std::string("AB:CD:EF");
    };
    form.btnGenServerCertClick();
    EXPECT_EQ(renewed, 1);
    ASSERT_EQ(desktop_.Boxes.size(), 1u);
    EXPECT_EQ(desktop_.Boxes[0].Type, TMsgDlgType::mtInformation);
    EXPECT_NE(desktop_.Boxes[0].Text.find("AB:CD:EF"), std::string::npos) << desktop_.Boxes[0].Text;
    EXPECT_NE(desktop_.Boxes[0].Text.find("nothing needs to be installed again"), std::string::npos);
    // Served already: nothing waits for a restart after the dialog.
    EXPECT_FALSE(form.ServerSettingsChanged);
    EXPECT_FALSE(form.CloseRequested);

    // A failure says why and claims nothing.
    form.RenewServerCertificate = []() -> std::string { throw Exception("the authority has expired"); };
    form.btnGenServerCertClick();
    form.RenewServerCertificate = nullptr;
    form.btnGenServerCertClick();
    ASSERT_EQ(desktop_.Boxes.size(), 3u);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(desktop_.Boxes[i].Type, TMsgDlgType::mtError);
        EXPECT_EQ(desktop_.Boxes[i].Text.find("in use"), std::string::npos) << desktop_.Boxes[i].Text;
    }
    EXPECT_NE(desktop_.Boxes[1].Text.find("the authority has expired"), std::string::npos);
    EXPECT_NE(desktop_.Boxes[2].Text.find("not running"), std::string::npos);
}

TEST_F(Settings, OpeningTheServerCertificateNamesTheFileWhereNothingOpensIt)
{
    TSettingsForm form;
    const std::string path = form.ServerCertificatePath();
    struct Case {
        const char* name;
        bool written, opens;
        bool box;
    };
    for (const Case& c : {Case{"opened", true, true, false}, Case{"nothing opens it", true, false, true},
                          Case{"not written yet", false, true, true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.written) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            test::WriteFile(path, "certificate");
        }
        desktop_.Boxes.clear();
        desktop_.Opened.clear();
        desktop_.Opens = c.opens;
        form.btnOpenCurServerCertClick();
        EXPECT_EQ(desktop_.Opened, c.written ? std::vector<std::string>{path} : std::vector<std::string>{});
        ASSERT_EQ(desktop_.Boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_NE(desktop_.Boxes[0].Text.find(path), std::string::npos) << desktop_.Boxes[0].Text;
        }
    }
}

// ---- the window ----

template <class W>
W* Find(QWidget& dialog, const char* name)
{
    // Looks the widget up by object name and type through the whole tree below the dialog.
    // Renaming a widget, or changing its class to an unrelated one, therefore breaks these tests;
    // the name is printed when nothing is found.
    W* widget = dialog.findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST_F(Settings, TheWindowActsOnClicksAndKeys)
{
    Write("allow_list", "a.test\n");
    TSettingsForm form;
    SettingsDialog dialog(form);
    dialog.show();
    EXPECT_EQ(dialog.size(), QSize(615, 447));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_EQ(dialog.windowTitle().toStdString(), form.Title());
    // The job watcher's process count is not used on this system: it cannot be
    // changed, and says why.
    EXPECT_FALSE(Find<QSpinBox>(dialog, "sePrintJobsWatcherThreads")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(dialog, "btnPrintJobsThreadsApply")->isEnabled());
    EXPECT_EQ(Find<QSpinBox>(dialog, "sePrintJobsWatcherThreads")->toolTip().toStdString(),
              hntAdvOptionsPJWNumProcUnused);

    auto* url = Find<QLineEdit>(dialog, "txtURL");
    QTest::keyClicks(url, "https://typed.test:9000");
    QTest::mouseClick(Find<QPushButton>(dialog, "btnAdd"), Qt::LeftButton);
    EXPECT_EQ(File("allow_list"), "a.test\ntyped.test:9000\n");
    EXPECT_TRUE(url->text().isEmpty());
    EXPECT_EQ(Find<QListWidget>(dialog, "allowedLst")->count(), 2);

    // The blocked tab: Enter adds there, Delete removes the selected entry.
    Find<QTabWidget>(dialog, "pageControl1")->setCurrentIndex(1);
    QTest::keyClicks(url, "bad.test");
    QTest::keyClick(url, Qt::Key_Return);
    EXPECT_EQ(File("block_list"), "bad.test\n");
    auto* blocked = Find<QListWidget>(dialog, "blockedLst");
    blocked->setCurrentRow(0);
    QTest::mouseClick(Find<QPushButton>(dialog, "deleteBtn"), Qt::LeftButton);
    EXPECT_EQ(File("block_list"), "");
    EXPECT_EQ(File("allow_list"), "a.test\ntyped.test:9000\n");

    // The certificate button opens the copy through the desktop.
    test::WriteFile(form.ServerCertificatePath(), "certificate");
    QTest::mouseClick(Find<QPushButton>(dialog, "btnOpenCurServerCert"), Qt::LeftButton);
    EXPECT_EQ(desktop_.Opened, std::vector<std::string>{form.ServerCertificatePath()});

    // This build's authority group is off, its password hidden.
    EXPECT_FALSE(Find<QGroupBox>(dialog, "gbCA")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>(dialog, "txtPFXPassword")->isVisibleTo(&dialog));

    // Server Apply writes, confirms, sets the flag and closes.
    Find<QTabWidget>(dialog, "tabSettings")->setCurrentIndex(3);
    auto* ssl = Find<QCheckBox>(dialog, "chkUseSSL");
    EXPECT_TRUE(ssl->isChecked());
    QTest::mouseClick(ssl, Qt::LeftButton);
    QTest::mouseClick(Find<QPushButton>(dialog, "btnServerApply"), Qt::LeftButton);
    EXPECT_EQ(TConfigManager::Get("UseSSL", ""), "false");
    EXPECT_TRUE(form.ServerSettingsChanged);
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_FALSE(desktop_.Boxes.empty());
    EXPECT_EQ(desktop_.Boxes.back().Text, msgServerSettingsSaved);

    // One picture per tab for a person to look at, when asked for.
    if (const char* dir = std::getenv("ORVN_SCREENSHOT_DIR")) {
        dialog.show();
        auto* tabs = Find<QTabWidget>(dialog, "tabSettings");
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            dialog.grab().save(QString::fromStdString(std::string(dir) + "/settings-tab" + std::to_string(i) + ".png"));
        }
    }
}

} // namespace
} // namespace orvn
