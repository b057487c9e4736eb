/*
 * Tests the Qt windows, the tray menu and the hand-off of calls to the GUI thread. Modal calls
 * block, so a case first queues its action with WhenModal, then makes the call, whose own event
 * loop runs the action, and checks the recorded values once it returns. Where a worker needs the
 * GUI thread, the case sits in WaitFor, which keeps serving calls, and joins the worker only
 * afterwards. The main thread pointer and the failure handler outlive a case, so a case that sets
 * one puts it back to null before the locals it refers to are gone.
 */
#include "ui/qt/QtDesktop.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/QtTestApplication.h"

#include "core/BrillResources.h"
#include "core/UIUtils.h"
#include "ui/qt/AskSiteDialog.h"
#include "ui/qt/QtMainThread.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;

// Runs act on the modal window once it is up; a watchdog closes it should the
// test's own action fail, so a broken case fails instead of hanging.
template <typename Window>
void WhenModal(std::function<void(Window*)> act)
{
    // Has to be queued before the blocking call: the timer fires on the next turn of the event
    // loop, which is then the modal window's own. act is copied into the lambda because the
    // parameter is gone by that time.
    QTimer::singleShot(0, [act] {
        // The cast gives null both when no modal window is up and when it is of another kind, so
        // one check covers the two.
        auto* w = dynamic_cast<Window*>(QApplication::activeModalWidget());
        EXPECT_NE(w, nullptr) << "no modal window of the expected kind";
        if (w)
            act(w);
    });
    // The watchdog is not called off when the case ends; if no modal window is up when it fires,
    // it does nothing.
    QTimer::singleShot(10000, [] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            ADD_FAILURE() << "modal window still open";
            w->close();
        }
    });
}

// U+200B is the zero-width space, an invisible place where a line may break. Taking it out lets a
// shown name be compared with the one passed to SetSite.
QString Plain(QString shown) { return shown.remove(QChar(0x200B)); }

// ---- the ask dialog ----

TEST(AskSiteDialogTest, DesignedLayoutAndCaptions)
{
    AskSiteDialog d;
    d.SetSite("shop.example.com:8443", true);

    EXPECT_EQ(d.size(), QSize(442, 228));
    // Qt has no separate flag for a fixed size; equal minimum and maximum sizes are what keep the
    // user from resizing the window.
    EXPECT_EQ(d.minimumSize(), d.maximumSize()) << "fixed size";
    EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(d.windowTitle().toStdString(), ORVNPRODUCTNAME);
    EXPECT_FALSE(d.windowIcon().isNull());
    EXPECT_EQ(d.layoutDirection(), Qt::LeftToRight);

    EXPECT_EQ(d.Label1()->pos(), QPoint(16, 16));
    // Captions are compared with the resource strings the program itself uses, so rewording one
    // there does not break the test.
    EXPECT_EQ(d.Label1()->text().toStdString(), lblWebsiteConnect + " " + ORVNPRODUCTNAME);

    QLabel* site = d.lblSite();
    EXPECT_EQ(site->geometry(), QRect(16, 40, 408, 104));
    EXPECT_TRUE(site->wordWrap());
    EXPECT_TRUE(site->autoFillBackground());
    EXPECT_EQ(site->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(site->font().family(), QString("Arial"));
    EXPECT_EQ(site->font().pixelSize(), 16);
    EXPECT_EQ(site->textFormat(), Qt::PlainText);
    EXPECT_EQ(Plain(site->text()), QString("shop.example.com:8443"));

    EXPECT_EQ(d.chkRemember()->pos(), QPoint(16, 152));
    EXPECT_EQ(d.chkRemember()->text().toStdString(), chkDoNotAskAgain);
    EXPECT_FALSE(d.chkRemember()->isChecked());
    EXPECT_TRUE(d.chkRemember()->isEnabled());

    EXPECT_EQ(d.btnAllow()->geometry(), QRect(16, 184, 103, 32));
    EXPECT_EQ(d.btnAllow()->text().toStdString(), btnWebsiteAllow);
    EXPECT_TRUE(d.btnAllow()->isDefault());
    // 320 + 104 = 424 is also the right edge of the site box (16 + 408), so the Block button ends
    // flush with it, 18 pixels short of the window's 442.
    EXPECT_EQ(d.btnBlock()->geometry(), QRect(320, 184, 104, 32));
    EXPECT_EQ(d.btnBlock()->text().toStdString(), btnWebsiteBlock);
    EXPECT_FALSE(d.btnBlock()->isDefault());
}

TEST(AskSiteDialogTest, UnrememberableSitesDisableTheBox)
{
    AskSiteDialog d;
    // An empty name has to show the unknown-site text, and false as the second argument has to
    // disable the box and leave it unticked.
    d.SetSite("", false);
    EXPECT_EQ(d.lblSite()->text().toStdString(), lblWebsiteUnkown);
    EXPECT_FALSE(d.chkRemember()->isEnabled());
    EXPECT_FALSE(d.chkRemember()->isChecked());

    AskSiteDialog opaque;
    // Browsers send "null" as the origin of pages without one of their own, such as sandboxed
    // frames. It is shown as received, not as the unknown-site text, but the choice for it cannot
    // be remembered.
    opaque.SetSite("null", false);
    EXPECT_EQ(Plain(opaque.lblSite()->text()), QString("null"));
    EXPECT_FALSE(opaque.chkRemember()->isEnabled());
}

TEST(AskSiteDialogTest, SiteIsShownAsPlainTextAndLongHostsCanWrap)
{
    AskSiteDialog d;
    const std::string longHost = "login.bank.example.com.account-verification.very-long-subdomain-name.attacker.example";
    d.SetSite(longHost, true);
    EXPECT_EQ(Plain(d.lblSite()->text()).toStdString(), longHost);
    // 408 is the width of the site box; a height greater than one line of its font means that the
    // name takes several lines at that width.
    EXPECT_GT(d.lblSite()->heightForWidth(408), QFontMetrics(d.lblSite()->font()).height())
        << "the name wraps onto more lines instead of being clipped";

    // With Qt's automatic format a name containing tags could be rendered as rich text; plain text
    // shows the characters themselves.
    d.SetSite("<b>x</b>.example", true);
    EXPECT_EQ(d.lblSite()->textFormat(), Qt::PlainText);
}

TEST(AskSiteDialogTest, RightToLeftMirrorsTheLayout)
{
    // The dialog reads the flag while it is constructed. It is put back at once, so the checks
    // below show that the dialog keeps its direction, and later cases start left to right again.
    LangIsRTL = true;
    AskSiteDialog d;
    LangIsRTL = false;
    EXPECT_EQ(d.layoutDirection(), Qt::RightToLeft);
    // Mirroring turns x into 442 - x - width: Allow moves from 16 to 323 and Block from 320 to 18.
    // The site box goes from 16 to 18, since 442 - 16 - 408 = 18.
    EXPECT_EQ(d.btnAllow()->geometry(), QRect(442 - 16 - 103, 184, 103, 32));
    EXPECT_EQ(d.btnBlock()->geometry(), QRect(442 - 320 - 104, 184, 104, 32));
    EXPECT_EQ(d.lblSite()->geometry(), QRect(18, 40, 408, 104));
    // QRect::right() is the last column inside the rectangle, one less than left plus width, hence
    // the - 1.
    EXPECT_EQ(d.Label1()->geometry().right(), 442 - 16 - 1);
}

TEST(AskSiteDialogTest, KeysButtonsAndCloseGiveTheirAnswers)
{
    // Known decides both the name and the second argument given to SetSite; Result and Remember
    // are what Ask has to answer after Act.
    struct Case {
        const char* Name;
        bool Known;
        std::function<void(AskSiteDialog*)> Act;
        TModalResult Result;
        bool Remember;
    };
    // A real click, not setChecked: a disabled box ignores it, and the last case relies on that to
    // get Remember false.
    auto tick = [](AskSiteDialog* d) { QTest::mouseClick(d->chkRemember(), Qt::LeftButton); };
    // Key_Return is the main Enter key and Key_Enter the one on the keypad; both have to press the
    // default button. Escape answers mrNo but closing the window mrClose, and a ticked box is
    // reported in either case.
    const Case cases[] = {
        {"Enter", true, [](AskSiteDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, mrYes, false},
        {"Enter, box ticked", true,
         [tick](AskSiteDialog* d) {
             tick(d);
             QTest::keyClick(d, Qt::Key_Enter);
         },
         mrYes, true},
        {"Escape, box ticked", true,
         [tick](AskSiteDialog* d) {
             tick(d);
             QTest::keyClick(d, Qt::Key_Escape);
         },
         mrNo, true},
        {"Block clicked", true, [](AskSiteDialog* d) { QTest::mouseClick(d->btnBlock(), Qt::LeftButton); }, mrNo,
         false},
        {"Allow clicked", true, [](AskSiteDialog* d) { QTest::mouseClick(d->btnAllow(), Qt::LeftButton); }, mrYes,
         false},
        {"window closed, box ticked", true,
         [tick](AskSiteDialog* d) {
             tick(d);
             d->close();
         },
         mrClose, true},
        {"unknown site, box clicked", false,
         [tick](AskSiteDialog* d) {
             tick(d);
             QTest::keyClick(d, Qt::Key_Return);
         },
         mrYes, false},
    };
    for (const Case& c : cases) {
        // A new dialog for each case keeps a tick or an answer from carrying over into the next.
        AskSiteDialog d;
        d.SetSite(c.Known ? "shop.example.com" : "", c.Known);
        bool centred = false;
        WhenModal<AskSiteDialog>([&](AskSiteDialog* w) {
            // The position is measured before Act, which ends the dialog. The available area
            // leaves out panels and task bars, so it can be smaller than the screen.
            const QRect area = w->screen()->availableGeometry();
            const QPoint centre = w->frameGeometry().center();
            // QRect::center() rounds to whole pixels, so a centred window may still be one pixel
            // off in each direction.
            centred = std::abs(centre.x() - area.center().x()) <= 1 && std::abs(centre.y() - area.center().y()) <= 1;
            c.Act(w);
        });
        const TAskSiteAnswer answer = d.Ask();
        EXPECT_EQ(answer.Result, c.Result) << c.Name;
        EXPECT_EQ(answer.Remember, c.Remember) << c.Name;
        EXPECT_TRUE(centred) << c.Name;
    }
}

// ---- the desktop ----

TEST(QtDesktopTest, AskSiteShowsTheDialogForTheSite)
{
    QtDesktop desktop;
    QString shown;
    // Starts as true so that the check for false fails if the action never ran.
    bool boxEnabled = true;
    WhenModal<AskSiteDialog>([&](AskSiteDialog* d) {
        // The dialog belongs to AskSite and cannot be reached after it returns, so its contents
        // are copied out before Escape ends it.
        shown = Plain(d->lblSite()->text());
        boxEnabled = d->chkRemember()->isEnabled();
        QTest::keyClick(d, Qt::Key_Escape);
    });
    const TAskSiteAnswer answer = desktop.AskSite("null", false);
    EXPECT_EQ(answer.Result, mrNo);
    EXPECT_FALSE(answer.Remember);
    EXPECT_EQ(shown, QString("null"));
    EXPECT_FALSE(boxEnabled);
}

TEST(QtDesktopTest, MessageBoxIconsButtonsAndAnswers)
{
    struct Case {
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        QMessageBox::Icon Icon;
        QMessageBox::StandardButtons Shown;
        QMessageBox::StandardButton Press; // NoButton: Escape
        TModalResult Result;
    };
    // The cases cover the icon of each message type, the translation of button sets and the answer
    // of each button. Escape has to count as Cancel where that is offered, and an empty set (0)
    // still has to show OK, so that the box can be answered.
    const Case cases[] = {
        {TMsgDlgType::mtError, mbOK, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, mrOk},
        {TMsgDlgType::mtConfirmation, mbYes | mbNo, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
         QMessageBox::No, mrNo},
        {TMsgDlgType::mtWarning, mbYes | mbNo | mbCancel, QMessageBox::Warning,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes, mrYes},
        {TMsgDlgType::mtWarning, mbYes | mbNo | mbCancel, QMessageBox::Warning,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::NoButton, mrCancel},
        {TMsgDlgType::mtInformation, mbAbort | mbRetry | mbIgnore, QMessageBox::Information,
         QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Retry, mrRetry},
        {TMsgDlgType::mtInformation, mbAbort | mbRetry | mbIgnore, QMessageBox::Information,
         QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Ignore, mrIgnore},
        {TMsgDlgType::mtInformation, mbAbort | mbRetry | mbIgnore, QMessageBox::Information,
         QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Abort, mrAbort},
        {TMsgDlgType::mtInformation, mbOK | mbCancel, QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Cancel, mrCancel},
        {TMsgDlgType::mtCustom, 0, QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok, mrOk},
    };
    QtDesktop desktop;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        QMessageBox::Icon icon{};
        QMessageBox::StandardButtons shown;
        QString title, text;
        // Starts as a format other than the expected one, so the check passes only if the action
        // has read the box.
        Qt::TextFormat format = Qt::AutoText;
        WhenModal<QMessageBox>([&](QMessageBox* box) {
            icon = box->icon();
            shown = box->standardButtons();
            title = box->windowTitle();
            text = box->text();
            format = box->textFormat();
            // NoButton marks the case that presses Escape, so no button is looked up for it.
            if (c.Press == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(c.Press)->click();
        });
        // The text holds tags and an ampersand on purpose: both have to reach the box unchanged
        // and be shown literally.
        EXPECT_EQ(desktop.MessageBox("Caption", "<b>Failure</b> & more", c.Type, c.Buttons), c.Result) << i;
        EXPECT_EQ(icon, c.Icon) << i;
        EXPECT_EQ(shown, c.Shown) << i;
        EXPECT_EQ(title, QString("Caption")) << i;
        EXPECT_EQ(text, QString("<b>Failure</b> & more")) << i;
        EXPECT_EQ(format, Qt::PlainText) << i;
    }
}

TEST(QtDesktopTest, MessageBoxFromAnotherThreadRunsOnTheGuiThread)
{
    QtMainThread mainThread;
    // Set before the worker starts and taken back only after it is joined, because the pointer
    // refers to a local object.
    SetMainThread(&mainThread);
    QtDesktop desktop;
    std::atomic<bool> shownOnGui{false};
    // The worker opens the box at a moment this thread cannot know, so a single shot could come
    // too early. The timer looks every 5 ms until a message box is up.
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (auto* box = dynamic_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Two independent checks: the box lives on the thread that runs this timer, and
            // QtMainThread also takes that thread for the main one.
            shownOnGui = box->thread() == QThread::currentThread() && mainThread.IsMainThread();
            box->button(QMessageBox::Yes)->click();
        }
    });
    presser.start(5);

    // mrNone stands for "no answer yet". The worker writes the value while this thread polls it,
    // so it is atomic.
    std::atomic<int> result{mrNone};
    std::thread worker([&] { result = desktop.MessageBox("c", "t", TMsgDlgType::mtConfirmation, mbYes | mbNo); });
    // Joining here at once would deadlock: the worker waits for a box that only this thread can
    // show. WaitFor keeps events and handed-over calls running until the answer is in.
    EXPECT_TRUE(mainThread.WaitFor([&] { return result.load() != mrNone; }, 10s));
    worker.join();
    presser.stop();
    SetMainThread(nullptr);
    EXPECT_EQ(result.load(), mrYes);
    EXPECT_TRUE(shownOnGui.load());
}

TEST(QtDesktopTest, TrayMenuHasTheDesignedOrder)
{
    QtDesktop desktop;
    std::vector<std::string> entries;
    // Separators have no text of their own and are listed as "-", so their places in the order are
    // checked too.
    for (QAction* a : desktop.TrayMenu()->actions())
        entries.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    const std::vector<std::string> expected = {"Version:",
                                               "Waiting port to be ready...",
                                               "-",
                                               "About",
                                               "Settings...",
                                               "Logs...",
                                               "Reconfigure SSL Certificates...",
                                               "-",
                                               "Autostart",
                                               "Quit"};
    EXPECT_EQ(entries, expected);

    // The same order without separators, used to check that each enum value leads to the action at
    // its place in the menu.
    const TTrayItem order[] = {TTrayItem::VersionMenu,     TTrayItem::srvStatusMenu,   TTrayItem::About,
                               TTrayItem::sitesMgrMenuItm, TTrayItem::viewLogsMenu,    TTrayItem::ReconfigCertsItem,
                               TTrayItem::AutoRestartItem, TTrayItem::ExitItem};
    std::vector<QAction*> items;
    for (QAction* a : desktop.TrayMenu()->actions())
        if (!a->isSeparator())
            items.push_back(a);
    // An ASSERT, because the loop below indexes order by the position in items and must not run
    // past its end.
    ASSERT_EQ(items.size(), std::size(order));
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(desktop.TrayAction(order[i]), items[i]) << i;
    // The version and status lines only inform, so they start disabled; Autostart starts ticked.
    EXPECT_FALSE(desktop.TrayAction(TTrayItem::VersionMenu)->isEnabled());
    EXPECT_FALSE(desktop.TrayAction(TTrayItem::srvStatusMenu)->isEnabled());
    EXPECT_TRUE(desktop.TrayAction(TTrayItem::AutoRestartItem)->isChecked());
    EXPECT_EQ(desktop.TrayImage(), 2) << "starts offline";
    EXPECT_EQ(desktop.TrayIcon()->contextMenu(), desktop.TrayMenu());
}

TEST(QtDesktopTest, TrayItemsStateImagesAndClicks)
{
    QtDesktop desktop;
    // The values after the text are visible, enabled and checked, in that order, as the checks
    // here and for the next two items show.
    desktop.SetTrayItem(TTrayItem::srvStatusMenu, {"WSS Port: 28443 - R&D box", true, false, true});
    QAction* status = desktop.TrayAction(TTrayItem::srvStatusMenu);
    // Qt menus take a single & as the marker of a shortcut key, so "R&D" has to be stored as
    // "R&&D" to be displayed as written.
    EXPECT_EQ(status->text(), QString("WSS Port: 28443 - R&&D box")) << "an & is no shortcut marker";
    EXPECT_TRUE(status->isChecked());
    EXPECT_FALSE(status->isEnabled());
    desktop.SetTrayItem(TTrayItem::ReconfigCertsItem, {"Reconfigure", false, true, false});
    EXPECT_FALSE(desktop.TrayAction(TTrayItem::ReconfigCertsItem)->isVisible());
    desktop.SetTrayItem(TTrayItem::AutoRestartItem, {"Autostart", true, true, false});
    // Clearing the tick must not take away the ability to carry one.
    EXPECT_TRUE(desktop.TrayAction(TTrayItem::AutoRestartItem)->isCheckable());
    EXPECT_FALSE(desktop.TrayAction(TTrayItem::AutoRestartItem)->isChecked());

    for (int i : {0, 1, 2}) {
        desktop.SetTrayImage(i);
        EXPECT_EQ(desktop.TrayImage(), i);
    }
    // The loop above ended on image 2, so that is what has to remain after an index outside 0 to
    // 2.
    desktop.SetTrayImage(7);
    EXPECT_EQ(desktop.TrayImage(), 2) << "an unknown index changes nothing";

    std::vector<TTrayItem> clicked;
    // The Quit entry's handler throws on purpose. Qt does not support exceptions passing through
    // its signal delivery, so the failure has to be caught on the way and reported to the failure
    // handler.
    desktop.OnTrayItemClicked([&](TTrayItem item) {
        clicked.push_back(item);
        if (item == TTrayItem::ExitItem)
            throw std::runtime_error("handler failed");
    });
    std::vector<std::string> failures;
    // The failure comes as an exception_ptr, which can be read only by throwing it again. The
    // handler refers to failures, so it is removed before that vector goes away.
    SetUnhandledFailureHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failures.push_back(x.what());
        }
    });
    // trigger() calls its handlers directly, so clicked and failures are complete when the second
    // call returns, with no event loop in between.
    desktop.TrayAction(TTrayItem::About)->trigger();
    desktop.TrayAction(TTrayItem::ExitItem)->trigger();
    SetUnhandledFailureHandler(nullptr);
    EXPECT_EQ(clicked, (std::vector<TTrayItem>{TTrayItem::About, TTrayItem::ExitItem}));
    EXPECT_EQ(failures, std::vector<std::string>{"handler failed"});

    // A test machine may have no system tray; ShowTray has to report whether there is one, and the
    // tooltip is set either way.
    EXPECT_EQ(desktop.ShowTray("Orvane 1.0"), QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(desktop.TrayIcon()->toolTip(), QString("Orvane 1.0"));
}

TEST(QtDesktopTest, AboutWindowHidesOnClickAndOnClose)
{
    QtDesktop desktop;
    // The text carries a line break and tags, to show further down that the label keeps both as
    // they are.
    desktop.ShowAbout("About Orvane", "Version 1.0\n<i>notice</i>");
    QWidget* about = desktop.About();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->size(), QSize(500, 300));
    EXPECT_EQ(about->minimumSize(), about->maximumSize());
    EXPECT_TRUE(about->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(about->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(about->windowTitle(), QString("About Orvane"));
    const QRect area = about->screen()->availableGeometry();
    // manhattanLength adds the horizontal and vertical distances, so 2 allows one pixel of
    // rounding in each direction.
    EXPECT_LE((about->frameGeometry().center() - area.center()).manhattanLength(), 2) << "centred";
    // The labels are found by their object names; renaming one in the window makes the lookup
    // return null, and the ASSERT stops the case before it is used.
    auto* text = about->findChild<QLabel*>("lblAbout");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QString("Version 1.0\n<i>notice</i>"));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    auto* image = about->findChild<QLabel*>("Image1");
    ASSERT_NE(image, nullptr);
    // The picture fills the whole 500 by 300 window, so the text lies on top of it.
    EXPECT_EQ(image->geometry(), QRect(0, 0, 500, 300));

    QTest::mouseClick(about, Qt::LeftButton, {}, QPoint(250, 200));
    EXPECT_FALSE(about->isVisible());

    // about is the pointer from the first call: showing again has to bring back this same window.
    desktop.ShowAbout("About Orvane", "again");
    EXPECT_TRUE(about->isVisible());
    about->close();
    EXPECT_FALSE(about->isVisible());
    // The window must not be deleted on closing; about would otherwise dangle and the calls below
    // would use freed memory.
    EXPECT_EQ(desktop.About(), about) << "closing only hides the window";

    desktop.ShowAbout("About Orvane", "and again");
    EXPECT_TRUE(about->windowFlags() & Qt::WindowCloseButtonHint);
    QTest::keyClick(about, Qt::Key_Escape);
    EXPECT_FALSE(about->isVisible()) << "Escape closes it";
}

TEST(QtDesktopTest, PictureFilesAreRealImagesAndMissingOnesAreDrawn)
{
    struct Picture {
        const char* File;
        QSize Size;
    };
    const Picture pictures[] = {{"trayicon_online.png", {32, 32}},
                                {"trayicon_download.png", {32, 32}},
                                {"trayicon_offline.png", {32, 32}},
                                {"orvn_ico.png", {64, 64}},
                                {"about_back.png", {500, 300}}};
    for (const Picture& p : pictures) {
        QPixmap pixmap;
        // Read straight from the source tree, so the files themselves are tested and not a
        // built-in copy. load fails on a missing file and on one that is no readable image.
        EXPECT_TRUE(pixmap.load(QString(ORVN_SOURCE_DIR "/resources/icons/") + p.File)) << p.File;
        EXPECT_EQ(pixmap.size(), p.Size) << p.File;
    }
    // Callers ask for pictures by these names, and none of them may come back as a null pixmap.
    for (const char* name : {"ORVN_ICO", "ABOUT_BACK", "TRAYICON_ONLINE", "TRAYICON_DOWNLOAD", "TRAYICON_OFFLINE"})
        EXPECT_FALSE(ResourcePixmap(name).isNull()) << name;
}

// ---- the main thread over the Qt event loop ----

TEST(QtMainThreadTest, InvokeFromAWorkerRunsOnTheGuiThreadAndRethrows)
{
    QtMainThread mainThread;
    EXPECT_TRUE(mainThread.IsMainThread());
    const std::thread::id gui = std::this_thread::get_id();

    std::thread::id ranOn;
    // Starts as true, so the check for false also proves that the worker got as far as asking.
    bool workerIsMain = true;
    std::string failure;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        workerIsMain = mainThread.IsMainThread();
        // Invoke returns only after the call has run, so ranOn is set before the worker goes on.
        // This thread reads it after the join, so it needs no atomic.
        mainThread.Invoke([&] { ranOn = std::this_thread::get_id(); });
        try {
            // Thrown on the GUI thread, the exception has to come out of Invoke on the worker with
            // its type and text intact.
            mainThread.Invoke([] { throw std::runtime_error("no printer"); });
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        done = true;
    });
    // The worker's calls run inside this wait; joining first would leave both threads waiting for
    // each other.
    EXPECT_TRUE(mainThread.WaitFor([&] { return done.load(); }, 10s));
    worker.join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_EQ(ranOn, gui);
    EXPECT_EQ(failure, "no printer");
}

TEST(QtMainThreadTest, PostedCallsRunInOrderAndDelayedOnesByTheirTime)
{
    QtMainThread mainThread;
    std::vector<std::string> order;
    // The longer delay is asked for first, so a queue that ignored the times would give the wrong
    // order.
    mainThread.PostDelayed(60, [&] { order.push_back("delayed 60"); });
    mainThread.PostDelayed(10, [&] { order.push_back("delayed 10"); });
    mainThread.Post([&] { order.push_back("posted 1"); });
    std::thread worker([&] {
        mainThread.PostDelayed(30, [&] { order.push_back("worker delayed 30"); });
        mainThread.Post([&] { order.push_back("worker posted"); });
    });
    // A join runs no event loop, so Post and PostDelayed must return without waiting for this
    // thread. Joining before "posted 2" also fixes the place of "worker posted" between the two
    // posts made here.
    worker.join();
    mainThread.Post([&] { order.push_back("posted 2"); });
    EXPECT_TRUE(mainThread.WaitFor([&] { return order.size() == 6; }, 10s));
    // Posted calls come first, in the order they were posted, then the delayed ones by their time:
    // 10, 30, 60.
    EXPECT_EQ(order, (std::vector<std::string>{"posted 1", "worker posted", "posted 2", "delayed 10",
                                               "worker delayed 30", "delayed 60"}));
}

TEST(QtMainThreadTest, WaitInsideAPostedCallKeepsOtherHandOffsMoving)
{
    QtMainThread mainThread;
    bool innerRan = false;
    bool outerSawInner = false;
    bool outerDone = false;
    std::thread worker;
    mainThread.Post([&] {
        // The main thread is busy in this call (as in a modal dialog) while a
        // connection thread hands it work and waits.
        worker = std::thread([&] { mainThread.Invoke([&] { innerRan = true; }); });
        // A wait nested in a running call still has to take in the worker's Invoke. innerRan is a
        // plain bool because both the write and the reads happen on this thread.
        outerSawInner = mainThread.WaitFor([&] { return innerRan; }, 10s);
        outerDone = true;
    });
    // The outer limit is longer than the inner one, so if the hand-off gets stuck, the inner wait
    // gives up first and outerSawInner shows the failure.
    EXPECT_TRUE(mainThread.WaitFor([&] { return outerDone; }, 20s));
    worker.join();
    EXPECT_TRUE(outerSawInner);
}

TEST(QtMainThreadTest, FailureOfAPostedCallIsReportedAndTheLoopGoesOn)
{
    QtMainThread mainThread;
    std::vector<std::string> failures;
    SetUnhandledFailureHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failures.push_back(x.what());
        }
    });
    bool after = false;
    // No caller waits for a posted call, so its exception can only go to the failure handler. The
    // second call then shows that the queue carries on after it.
    mainThread.Post([] { throw std::runtime_error("posted failure"); });
    mainThread.Post([&] { after = true; });
    EXPECT_TRUE(mainThread.WaitFor([&] { return after; }, 10s));
    SetUnhandledFailureHandler(nullptr);
    EXPECT_EQ(failures, std::vector<std::string>{"posted failure"});

    // ProcessPending off the main thread does nothing (and does not run the GUI thread's calls).
    bool ran = false;
    mainThread.Post([&] { ran = true; });
    std::thread([&] { mainThread.ProcessPending(); }).join();
    EXPECT_FALSE(ran);
    // The same call on the GUI thread now runs the function, which shows that the worker's attempt
    // left it in the queue instead of dropping it.
    mainThread.ProcessPending();
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace orvn
