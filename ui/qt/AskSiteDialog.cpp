/*
 * Asks the user whether a website may connect and turns the way the dialog was closed into an
 * answer. The constructor lays out fixed-position controls, SetSite fills in the site and decides
 * whether the answer may be remembered, and Ask then runs the dialog. Buttons, Escape and closing
 * the window all end in done() with a modal result, which Ask reads back from exec(). SetSite
 * belongs before Ask, because the constructor leaves the site label empty.
 */
#include "ui/qt/AskSiteDialog.h"

#include <QCheckBox>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include "core/BrillResources.h"
#include "core/UIUtils.h"
#include "ui/qt/QtDesktop.h"

namespace orvn {

namespace {

constexpr int kClientWidth = 442;
constexpr int kClientHeight = 228;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Host names carry no spaces, so word wrap alone would clip a long one and could
// hide its end (the part that names the real domain): allow a break after every
// dot, colon and hyphen.
QString Breakable(const QString& site)
{
    // The inserted character is a zero-width space, which is invisible but permits a line break.
    // "a.b-c" grows from 5 to 7 characters; the reserve covers the worst case, where every
    // character is a separator.
    QString out;
    out.reserve(site.size() * 2);
    for (QChar c : site) {
        out.append(c);
        if (c == u'.' || c == u':' || c == u'-')
            out.append(QChar(0x200B));
    }
    return out;
}

} // namespace

AskSiteDialog::AskSiteDialog(QWidget* parent)
    : QDialog(parent),
      label1_(new QLabel(this)),
      lblSite_(new QLabel(this)),
      chkRemember_(new QCheckBox(this)),
      btnAllow_(new QPushButton(this)),
      btnBlock_(new QPushButton(this))
{
    // A single fixed border with only the system menu, above every window.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
    setFixedSize(kClientWidth, kClientHeight);
    setModal(true);
    // Set before the first Place call, because Place reads the layout direction to decide whether
    // to mirror.
    if (LangIsRTL)
        setLayoutDirection(Qt::RightToLeft);

    setWindowTitle(Q(ORVNPRODUCTNAME));
    setWindowIcon(ResourceIcon("ORVN_ICO"));

    label1_->setObjectName("Label1");
    label1_->setTextFormat(Qt::PlainText);
    label1_->setText(Q(lblWebsiteConnect + " " + ORVNPRODUCTNAME));
    // The caption's length depends on the language, so the label is sized first; Place needs the
    // final width to mirror it correctly.
    label1_->adjustSize();
    Place(label1_, 16, 16, label1_->width(), label1_->height());

    lblSite_->setObjectName("lblSite");
    lblSite_->setTextFormat(Qt::PlainText);
    lblSite_->setWordWrap(true);
    lblSite_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Without the fill the label would not paint its own white background.
    lblSite_->setAutoFillBackground(true);
    QPalette sitePalette = lblSite_->palette();
    sitePalette.setColor(QPalette::Window, Qt::white);
    lblSite_->setPalette(sitePalette);
    QFont siteFont(QStringLiteral("Arial"));
    siteFont.setPixelSize(16);
    lblSite_->setFont(siteFont);
    Place(lblSite_, 16, 40, 408, 104);

    chkRemember_->setObjectName("chkRemember");
    chkRemember_->setText(Q(chkDoNotAskAgain));
    chkRemember_->setChecked(false);
    chkRemember_->adjustSize();
    Place(chkRemember_, 16, 152, chkRemember_->width(), chkRemember_->height());

    btnAllow_->setObjectName("btnAllow");
    btnAllow_->setText(Q(btnWebsiteAllow));
    btnAllow_->setDefault(true);
    Place(btnAllow_, 16, 184, 103, 32);

    btnBlock_->setObjectName("btnBlock");
    btnBlock_->setText(Q(btnWebsiteBlock));
    // Keyboard focus on this button does not take the default role away from Allow.
    btnBlock_->setAutoDefault(false);
    Place(btnBlock_, 320, 184, 104, 32);

    connect(btnAllow_, &QPushButton::clicked, this, [this] { done(mrYes); });
    connect(btnBlock_, &QPushButton::clicked, this, [this] { done(mrNo); });
    btnAllow_->setFocus();
}

void AskSiteDialog::Place(QWidget* w, int x, int y, int width, int height)
{
    // Mirrors around the client width while keeping the control's size: the Allow button at x 16,
    // width 103, moves to 442 - 16 - 103 = 323.
    if (layoutDirection() == Qt::RightToLeft)
        x = kClientWidth - x - width;
    w->setGeometry(x, y, width, height);
}

void AskSiteDialog::SetSite(const std::string& site, bool siteKnown)
{
    lblSite_->setText(site.empty() ? Q(lblWebsiteUnkown) : Breakable(Q(site)));
    // An empty site cannot be remembered even if the caller says it is known. Unchecking as well
    // as disabling keeps an earlier tick from showing.
    if (!siteKnown || site.empty()) {
        chkRemember_->setChecked(false);
        chkRemember_->setEnabled(false);
    } else {
        chkRemember_->setEnabled(true);
    }
}

TAskSiteAnswer AskSiteDialog::Ask()
{
    TAskSiteAnswer answer;
    const int result = exec();
    // Only the two button results pass through; every other way of ending the dialog becomes
    // mrClose, so callers see just three outcomes.
    switch (result) {
    case mrYes:
    case mrNo:
        answer.Result = static_cast<TModalResult>(result);
        break;
    default:
        answer.Result = mrClose;
        break;
    }
    answer.Remember = chkRemember_->isEnabled() && chkRemember_->isChecked();
    return answer;
}

// QDialog routes a window close through reject(), whose own result would be 0; this gives it the
// distinct mrClose.
void AskSiteDialog::reject() { done(mrClose); }

void AskSiteDialog::keyPressEvent(QKeyEvent* event)
{
    // Caught before the base class, which would turn Escape into reject() and so into mrClose.
    // Clicking the button takes the same path as the mouse and ends in mrNo.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        btnBlock_->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void AskSiteDialog::showEvent(QShowEvent* event)
{
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s) {
        // The frame is centred: it is known here, the window having been created.
        const QRect area = s->availableGeometry();
        const QSize outer = frameGeometry().size();
        // The area's own origin is added so the dialog lands on the right screen. A 444 x 260
        // frame in a 1920 x 1040 area at 0,0 goes to 738,390.
        move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
    }
    QDialog::showEvent(event);
}

} // namespace orvn
