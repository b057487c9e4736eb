/*
 * Implements the desktop on Qt: message boxes, modal dialogs, and a tray icon whose menu reports
 * clicks to one handler. Public calls that touch widgets go through OnGui, which runs them on the
 * GUI thread, so callers may be on another thread. Tray clicks travel the other way: a menu action
 * calls ItemClicked, which passes the item to the handler set by OnTrayItemClicked. Pictures come
 * from files or are drawn here. The menu, tray icon and pictures are made once in the constructor,
 * while the About window is made on first use and then reused.
 */
#include "ui/qt/QtDesktop.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "core/UIUtils.h"
#include "ui/qt/AskSiteDialog.h"
#include "ui/qt/LogViewer.h"
#include "ui/qt/SettingsDialog.h"
#include "ui/qt/QtMainThread.h"

namespace orvn {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Changes only A to Z, whatever the locale, so a resource name gives the same file name on every
// system: "ABOUT_BACK" becomes "about_back".
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Stand-ins drawn when a picture file is missing.
QPixmap DrawnPixmap(const std::string& name)
{
    if (name == "ABOUT_BACK") {
        QPixmap p(500, 300);
        p.fill(Qt::white);
        return p;
    }
    // The application icon is a 64-pixel rounded square and every other name a 32-pixel disc. A
    // name not matched below keeps the grey of the offline picture.
    const bool appIcon = name == "ORVN_ICO";
    const int size = appIcon ? 64 : 32;
    QColor colour(120, 124, 130); // offline
    if (appIcon || name == "TRAYICON_DOWNLOAD")
        colour = QColor(31, 111, 235);
    else if (name == "TRAYICON_ONLINE")
        colour = QColor(46, 160, 67);
    QPixmap p(size, size);
    // A new pixmap's contents are undefined, so it is cleared before painting; the corners around
    // the shape stay transparent.
    p.fill(Qt::transparent);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    if (appIcon)
        painter.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), 12, 12);
    else
        painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    return p;
}

// Custom boxes, and values outside the enumeration, get no icon.
QMessageBox::Icon BoxIcon(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::mtWarning:
        return QMessageBox::Warning;
    case TMsgDlgType::mtError:
        return QMessageBox::Critical;
    case TMsgDlgType::mtInformation:
        return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation:
        return QMessageBox::Question;
    case TMsgDlgType::mtCustom:
        break;
    }
    return QMessageBox::NoIcon;
}

struct ButtonMap {
    TMsgDlgBtn Button;
    QMessageBox::StandardButton Standard;
    TModalResult Result;
};

// Read in both directions by MessageBox: from the requested button mask to Qt's buttons, and from
// the pressed Qt button back to the modal result. A button without a row here can be neither shown
// nor reported.
constexpr ButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},          {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},             {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
};

// Menu captions are plain text: a "&" (in a computer name, say) is no shortcut marker.
QString MenuText(const std::string& caption) { return Q(caption).replace(u'&', QStringLiteral("&&")); }

// Centres by the outer frame within the screen area left free by panels. On an area of 1920 x 1040
// at 0,0 a 500 x 330 frame moves to 710,355; adding the area's origin keeps this right on a second
// screen. Without a screen the window stays where it is.
void Centre(QWidget* w)
{
    QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!s)
        return;
    const QRect area = s->availableGeometry();
    const QSize outer = w->frameGeometry().size();
    w->move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
}

} // namespace

// The directory is joined without a separator, so it has to end in one. The file is read on each
// call; callers that switch pictures often should keep the result, as the tray does.
QPixmap ResourcePixmap(const std::string& name)
{
    const QString path = Q(ResourcesDirectory() + "icons/" + Lower(name) + ".png");
    QPixmap p;
    if (QFile::exists(path) && p.load(path))
        return p;
    return DrawnPixmap(name);
}

QIcon ResourceIcon(const std::string& name) { return QIcon(ResourcePixmap(name)); }

// The About box: the About picture over the whole client area with the About
// text on it. A click anywhere or closing the window hides it.
class AboutWindow : public QWidget {
public:
    // CustomizeWindowHint turns off the default title bar buttons, so only the hints listed here
    // apply: a title, the system menu and a close button, with no minimise or maximise.
    AboutWindow()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint |
                               Qt::WindowStaysOnTopHint),
          image_(new QLabel(this)),
          text_(new QLabel(this))
    {
        setFixedSize(500, 300);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::white);
        pal.setColor(QPalette::WindowText, QColor(32, 33, 36));
        setPalette(pal);
        setWindowIcon(ResourceIcon("ORVN_ICO"));

        image_->setObjectName("Image1");
        image_->setGeometry(0, 0, 500, 300);
        image_->setPixmap(ResourcePixmap("ABOUT_BACK").scaled(500, 300));
        // Both labels let mouse events through; otherwise they would take the click and
        // mousePressEvent, which hides the window, would not see it.
        image_->setAttribute(Qt::WA_TransparentForMouseEvents);

        text_->setObjectName("lblAbout");
        // The text label was created after the picture label, so it is stacked above it. The box
        // leaves 24 pixels free on the left and right (24 + 452 = 476 of 500).
        text_->setGeometry(24, 108, 452, 176);
        text_->setTextFormat(Qt::PlainText);
        text_->setWordWrap(true);
        text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        text_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void Show(const std::string& title, const std::string& text)
    {
        // Set on every call, so a window that is reused follows the current caption direction.
        setLayoutDirection(LangIsRTL ? Qt::RightToLeft : Qt::LeftToRight);
        setWindowTitle(Q(title));
        text_->setText(Q(text));
        // Only a hidden window is centred; one already open stays where the user moved it and just
        // comes to the front.
        if (!isVisible()) {
            winId(); // the frame is known once the window exists
            Centre(this);
        }
        show();
        raise();
        activateWindow();
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        event->accept();
        hide();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            hide();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // Only hidden: the window is shown again the next time.
        event->ignore();
        hide();
    }

private:
    QLabel* image_;
    QLabel* text_;
};

// Every item exists from here on, so SetTrayItem only alters actions and never adds them. The
// order of the table is the order of the menu.
QtDesktop::QtDesktop() : menu_(new QMenu()), tray_(new QSystemTrayIcon())
{
    struct Design {
        TTrayItem Item;
        const char* Caption;
        bool Enabled;
        bool Checkable;
        bool SeparatorAfter;
    };
    // Menu order and design-time captions; the main form sets the shown ones.
    static const Design kDesign[] = {
        {TTrayItem::VersionMenu, "Version:", false, false, false},
        {TTrayItem::srvStatusMenu, "Waiting port to be ready...", false, false, true},
        {TTrayItem::About, "About", true, false, false},
        {TTrayItem::sitesMgrMenuItm, "Settings...", true, false, false},
        {TTrayItem::viewLogsMenu, "Logs...", true, false, false},
        {TTrayItem::ReconfigCertsItem, "Reconfigure SSL Certificates...", true, false, true},
        {TTrayItem::AutoRestartItem, "Autostart", true, true, false},
        {TTrayItem::ExitItem, "Quit", true, false, false},
    };
    for (const Design& d : kDesign) {
        QAction* action = menu_->addAction(QString::fromUtf8(d.Caption));
        action->setEnabled(d.Enabled);
        action->setCheckable(d.Checkable);
        // Only the checkable item, Autostart, starts with a mark; the others start without one.
        action->setChecked(d.Checkable);
        const TTrayItem item = d.Item;
        // The item is captured by value because the lambda outlives the loop. With the menu as
        // context object, the connection ends when the menu is deleted.
        QObject::connect(action, &QAction::triggered, menu_, [this, item] { ItemClicked(item); });
        actions_[item] = action;
        if (d.SeparatorAfter)
            menu_->addSeparator();
    }

    // The order is the index SetTrayImage takes: 0 online, 1 download, 2 offline. The initial
    // trayImage_ of 2 matches the icon set below.
    trayIcons_ = {ResourceIcon("TRAYICON_ONLINE"), ResourceIcon("TRAYICON_DOWNLOAD"),
                  ResourceIcon("TRAYICON_OFFLINE")};
    tray_->setIcon(trayIcons_[2]);
    tray_->setContextMenu(menu_);
    // Most tray hosts open the menu on the right button only; open it on a plain click too.
    QObject::connect(tray_, &QSystemTrayIcon::activated, menu_, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            menu_->popup(QCursor::pos());
    });
}

// Defined here, where AboutWindow is a complete type, as its unique_ptr needs. The tray icon goes
// before the menu because it refers to the menu without owning it; the actions belong to the menu
// and go with it.
QtDesktop::~QtDesktop()
{
    about_.reset();
    delete tray_;
    delete menu_;
}

// The callers' lambdas hold references to their locals and parameters, so fn must have finished
// when this returns. On the GUI thread it is called directly, since handing it over would mean
// waiting for the very thread that has to run it.
void QtDesktop::OnGui(const std::function<void()>& fn)
{
    if (QThread::currentThread() == qApp->thread())
        fn();
    else
        GetMainThread().Invoke(fn);
}

void QtDesktop::ItemClicked(TTrayItem item)
{
    // Clicks before a handler is set are ignored.
    if (!clicked_)
        return;
    // Qt does not support exceptions passing through its event loop, so a failing handler is
    // reported here and goes no further.
    try {
        clicked_(item);
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
    }
}

TModalResult QtDesktop::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                   TMsgDlgButtons buttons)
{
    TModalResult result = mrNone;
    OnGui([&] {
        QMessageBox box;
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.setWindowTitle(Q(caption));
        // Texts carry outside data (failure messages, names): never read as markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(Q(text));
        box.setIcon(BoxIcon(type));
        box.setWindowIcon(ResourceIcon("ORVN_ICO"));
        QMessageBox::StandardButtons standard;
        for (const ButtonMap& b : kButtons)
            if (buttons & b.Button)
                standard |= b.Standard;
        // An empty mask still gives the user a button: OK, answered as mrOk.
        if (!standard)
            standard = QMessageBox::Ok;
        box.setStandardButtons(standard);
        box.exec();
        // Closed without a button (no escape button among them): as Cancel.
        result = mrCancel;
        // Qt names its escape button as clicked when the box is closed, so closing a box that has
        // only OK gives mrOk, not mrCancel.
        if (QAbstractButton* clicked = box.clickedButton()) {
            const QMessageBox::StandardButton pressed = box.standardButton(clicked);
            for (const ButtonMap& b : kButtons)
                if (b.Standard == pressed)
                    result = b.Result;
        }
    });
    return result;
}

TAskSiteAnswer QtDesktop::AskSite(const std::string& site, bool siteKnown)
{
    TAskSiteAnswer answer;
    OnGui([&] {
        // A new dialog for each question, so no remember mark carries over from the previous site.
        AskSiteDialog dialog;
        dialog.SetSite(site, siteKnown);
        answer = dialog.Ask();
    });
    return answer;
}

bool QtDesktop::ShowTray(const std::string& hint)
{
    bool shown = false;
    OnGui([&] {
        tray_->setToolTip(Q(hint));
        // Shown even without a tray host: the icon then goes into the tray as
        // soon as one appears, and again when a host restarts.
        tray_->show();
        // Tells whether a tray host exists at this moment; false does not mean that the icon was
        // withdrawn.
        shown = QSystemTrayIcon::isSystemTrayAvailable();
    });
    return shown;
}

void QtDesktop::SetTrayImage(int imageIndex)
{
    // An index outside 0 to 2 is ignored and the current picture stays.
    if (imageIndex < 0 || imageIndex >= static_cast<int>(trayIcons_.size()))
        return;
    OnGui([&] {
        trayImage_ = imageIndex;
        tray_->setIcon(trayIcons_[static_cast<size_t>(imageIndex)]);
    });
}

void QtDesktop::SetTrayItem(TTrayItem item, const TTrayItemState& state)
{
    OnGui([&] {
        QAction* action = TrayAction(item);
        if (!action)
            return;
        action->setText(MenuText(state.Caption));
        action->setVisible(state.Visible);
        action->setEnabled(state.Enabled);
        // Items that are not check items by design become one when they get a mark.
        if (state.Checked)
            action->setCheckable(true);
        else if (item != TTrayItem::AutoRestartItem)
            action->setCheckable(false);
        // Comes after setCheckable because Qt ignores a mark on an action that is not checkable.
        // It also overrides the toggle Qt itself makes when a checkable item is clicked.
        action->setChecked(state.Checked);
    });
}

void QtDesktop::OnTrayItemClicked(std::function<void(TTrayItem)> handler)
{
    // Replaced on the GUI thread, where ItemClicked reads it, so the two cannot overlap.
    OnGui([&] { clicked_ = std::move(handler); });
}

void QtDesktop::ShowAbout(const std::string& title, const std::string& text)
{
    OnGui([&] {
        if (!about_)
            about_ = std::make_unique<AboutWindow>();
        about_->Show(title, text);
    });
}

void QtDesktop::ShowSettingsDialog(TSettingsForm& form)
{
    OnGui([&] { RunSettingsDialog(form); });
}

bool QtDesktop::OpenDocument(const std::string& path)
{
    bool opened = false;
    // True means that the system took the request, not that a program has shown the document.
    OnGui([&] { opened = QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path))); });
    return opened;
}

void QtDesktop::ShowLogViewer(const TViewLogsForm& form)
{
    // Returns only after the window is closed, so the form need only live as long as the call.
    OnGui([&] { RunLogViewer(form); });
}

QAction* QtDesktop::TrayAction(TTrayItem item) const
{
    auto it = actions_.find(item);
    return it == actions_.end() ? nullptr : it->second;
}

// Null until ShowAbout has run once; the window stays owned by this object.
QWidget* QtDesktop::About() const { return about_.get(); }

} // namespace orvn
