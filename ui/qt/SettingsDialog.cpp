#include "ui/qt/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTabWidget>

#include "core/BrillResources.h"
#include "core/Desktop.h"
#include "core/UIUtils.h"
#include "ui/qt/QtDesktop.h"

namespace orvn {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Names and positions a new widget and returns it, so that creation and placement fit in one
// expression. A negative width, the default, means the widget's own preferred size; the height is
// then ignored.
template <class W>
W* Place(W* widget, const char* name, int x, int y, int w = -1, int h = -1)
{
    widget->setObjectName(name);
    if (w < 0) {
        widget->adjustSize();
        widget->move(x, y);
    } else {
        widget->setGeometry(x, y, w, h);
    }
    return widget;
}

QPushButton* Button(QWidget* parent, const char* name, const std::string& caption, int x, int y, int w, int h)
{
    return Place(new QPushButton(Q(caption), parent), name, x, y, w, h);
}

// The label gets the size of this caption once; a longer text set later would be cut off unless
// the caller widens it.
QLabel* Label(QWidget* parent, const char* name, const std::string& caption, int x, int y)
{
    return Place(new QLabel(Q(caption), parent), name, x, y);
}

// Refills the list and keeps the selection by position, not by text. With row 1 selected in three
// lines and that line deleted, row 1 now selects the line that followed it; with row 2 deleted,
// two lines are left, 2 is out of range and nothing is selected again.
void ShowList(QListWidget* list, const std::vector<std::string>& lines)
{
    // Read before clear(), which resets the current row to -1.
    const int row = list->currentRow();
    list->clear();
    for (const std::string& line : lines)
        list->addItem(Q(line));
    if (row >= 0 && row < list->count())
        list->setCurrentRow(row);
}

} // namespace

SettingsDialog::SettingsDialog(TSettingsForm& form, QWidget* parent) : QDialog(parent), form_(form)
{
    setObjectName("TSettingsForm");
    setFixedSize(615, 447);
    // Customised, so that no minimise or maximise button is added to the frame.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(ResourceIcon("ORVN_ICO"));
    setWindowTitle(Q(form_.Title()));
    if (LangIsRTL)
        setLayoutDirection(Qt::RightToLeft);

    tabSettings_ = Place(new QTabWidget(this), "tabSettings", 16, 16, 584, 416);

    // Sites manager.
    auto* tab1 = new QWidget;
    tab1->setObjectName("TabSheet1");
    tabSettings_->addTab(tab1, Q(lblSitesManagerCaption));
    label1_ = Label(tab1, "Label1", form_.Label1Caption(), 16, 10);
    label1_->setFixedWidth(448);
    pageControl1_ = Place(new QTabWidget(tab1), "pageControl1", 16, 32, 448, 304);
    auto* allowedTab = new QWidget;
    allowedTab->setObjectName("allowedTab");
    auto* blockedTab = new QWidget;
    blockedTab->setObjectName("blockedTab");
    pageControl1_->addTab(allowedTab, style()->standardIcon(QStyle::SP_DialogApplyButton), Q(tabSitesManagerAllowed));
    pageControl1_->addTab(blockedTab, style()->standardIcon(QStyle::SP_DialogCancelButton), Q(tabSitesManagerBlocked));
    allowedLst_ = Place(new QListWidget(allowedTab), "allowedLst", 0, 8, 439, 264);
    blockedLst_ = Place(new QListWidget(blockedTab), "blockedLst", 1, 8, 448, 264);
    for (QListWidget* list : {allowedLst_, blockedLst_}) {
        list->setFrameShape(QFrame::NoFrame);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    txtURL_ = Place(new QLineEdit(tab1), "txtURL", 18, 352, 446, 23);
    connect(pageControl1_, &QTabWidget::currentChanged, this, [this](int index) {
        form_.pageControl1Change(index == 0);
        label1_->setText(Q(form_.Label1Caption()));
    });
    connect(Button(tab1, "btnAdd", btnSitesManagerAdd, 480, 352, 85, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnAddClick(); }); });
    connect(txtURL_, &QLineEdit::returnPressed, this, [this] { Act([this] { form_.btnAddClick(); }); });
    connect(Button(tab1, "deleteBtn", btnSitesManagerDelete, 480, 56, 85, 25), &QPushButton::clicked, this, [this] {
        const int row = (form_.AllowedTabActive ? allowedLst_ : blockedLst_)->currentRow();
        Act([this, row] { form_.deleteBtnClick(row); });
    });
    connect(Button(tab1, "clearBtn", btnSitesManagerClearAll, 480, 112, 85, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.clearBtnClick(); }); });

    // Proxy.
    auto* tab2 = new QWidget;
    tab2->setObjectName("TabSheet2");
    tabSettings_->addTab(tab2, Q(lblProxyCaption));
    Label(tab2, "Label2", lblProxyHost, 24, 25);
    txtProxyHost_ = Place(new QLineEdit(tab2), "txtProxyHost", 24, 47, 336, 23);
    Label(tab2, "Label3", lblProxyPort, 392, 25);
    txtProxyPort_ = Place(new QLineEdit(tab2), "txtProxyPort", 392, 48, 160, 23);
    txtProxyPort_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), txtProxyPort_));
    Label(tab2, "Label4", lblProxyAuth, 24, 96);
    cboProxyAuth_ = Place(new QComboBox(tab2), "cboProxyAuth", 24, 120, 121, 23);
    for (const std::string& item : TSettingsForm::ProxyAuthItems())
        cboProxyAuth_->addItem(Q(item));
    Label(tab2, "Label5", lblProxyUser, 184, 96);
    txtProxyUsername_ = Place(new QLineEdit(tab2), "txtProxyUsername", 184, 120, 176, 23);
    Label(tab2, "Label6", lblProxyPwd, 392, 96);
    txtProxyPassword_ = Place(new QLineEdit(tab2), "txtProxyPassword", 392, 120, 160, 23);
    txtProxyPassword_->setEchoMode(QLineEdit::Password);
    chkProxyAutoDetection_ = Place(new QCheckBox(Q(chkProxyAutoDetect), tab2), "chkProxyAutoDetection", 24, 184);
    connect(Button(tab2, "btnProxyClearAll2", btnProxyClearAll, 24, 344, 88, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnProxyClearAll2Click(); }); });
    connect(Button(tab2, "btnProxyApply2", btnProxyApply, 471, 344, 81, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnProxyApply2Click(); }); });

    // Security certificate.
    auto* tab3 = new QWidget;
    tab3->setObjectName("TabSheet3");
    tabSettings_->addTab(tab3, Q(lblSecCertCaption));
    auto* gbCA = Place(new QGroupBox(Q(grpSecCertCACaption), tab3), "gbCA", 16, 16, 544, 120);
    Label(gbCA, "Label7", lblSecCertCAPFXFilePath, 16, 22);
    txtPFXFilePath_ = Place(new QLineEdit(gbCA), "txtPFXFilePath", 16, 43, 288, 23);
    txtPFXFilePath_->setReadOnly(true);
    connect(Button(gbCA, "btnPFXOpen", btnSecCertCAOpen, 312, 41, 58, 25), &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, QString(), QString(), "PFX (*.pfx)");
        if (!file.isEmpty() && QFileInfo::exists(file))
            txtPFXFilePath_->setText(QFileInfo(file).absoluteFilePath());
    });
    auto* lblPFXPassword = Label(gbCA, "lblPFXPassword", lblSecCertCAPFXPwd, 401, 22);
    txtPFXPassword_ = Place(new QLineEdit(gbCA), "txtPFXPassword", 401, 43, 121, 23);
    txtPFXPassword_->setEchoMode(QLineEdit::Password);
    connect(Button(gbCA, "btnPFXApply", btnSecCertCAApply, 437, 78, 85, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnPFXApplyClick(); }); });
    connect(Button(gbCA, "btnPFXClearAll", btnSecCertCAClearAll, 16, 78, 88, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnPFXClearAllClick(); }); });
    const bool branded = form_.CAGroupEnabled();
    gbCA->setEnabled(branded);
    lblPFXPassword->setVisible(branded);
    txtPFXPassword_->setVisible(branded);

    auto* groupBox2 = Place(new QGroupBox(Q(grpSecCertSANCaption), tab3), "GroupBox2", 15, 144, 545, 192);
    lstSAN_ = Place(new QListWidget(groupBox2), "lstSAN", 15, 25, 409, 117);
    connect(Button(groupBox2, "btnDeleteSAN", btnSecCertSANDelete, 438, 22, 85, 25), &QPushButton::clicked, this,
            [this] {
                const int row = lstSAN_->currentRow();
                Act([this, row] { form_.btnDeleteSANClick(row); });
            });
    connect(Button(groupBox2, "btnClearAllSAN", btnSecCertSANClearAll, 438, 70, 85, 25), &QPushButton::clicked,
            this, [this] { Act([this] { form_.btnClearAllSANClick(); }); });
    txtSAN_ = Place(new QLineEdit(groupBox2), "txtSAN", 16, 154, 408, 23);
    connect(Button(groupBox2, "btnAddSAN", btnSecCertSANAdd, 438, 152, 86, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnAddSANClick(); }); });
    connect(Button(tab3, "btnOpenCurServerCert", btnSecCertOpenCert, 16, 352, 272, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnOpenCurServerCertClick(); }); });
    connect(Button(tab3, "btnGenServerCert", btnSecCertGenCert, 312, 352, 248, 25), &QPushButton::clicked, this,
            [this] { Act([this] { form_.btnGenServerCertClick(); }); });

    // Advanced options.
    auto* tab4 = new QWidget;
    tab4->setObjectName("TabAdvancedOptions");
    tabSettings_->addTab(tab4, Q(lblAdvOptionsCaption));
    auto* gbServer = Place(new QGroupBox(Q(grpAdvOptionsServerCaption), tab4), "gbServer", 16, 16, 544, 62);
    chkUseSSL_ = Place(new QCheckBox(Q(chkUseSSLCaption), gbServer), "chkUseSSL", 16, 26);
    connect(Button(gbServer, "btnServerApply", btnAdvOptionsServerApply, 438, 24, 85, 25), &QPushButton::clicked,
            this, [this] { Act([this] { form_.btnServerApplyClick(); }); });
    auto* gbPJW = Place(new QGroupBox(Q(grpAdvOptionsPJWCaption), tab4), "gbPrintJobsWatcher", 16, 96, 545, 88);
    Label(gbPJW, "Label9", lblAdvOptionsPJWNumProc, 16, 22);
    sePrintJobsWatcherThreads_ = Place(new QSpinBox(gbPJW), "sePrintJobsWatcherThreads", 16, 46, 56, 23);
    sePrintJobsWatcherThreads_->setRange(0, 100);
    sePrintJobsWatcherThreads_->setAlignment(Qt::AlignCenter);
    auto* pjwApply = Button(gbPJW, "btnPrintJobsThreadsApply", btnAdvOptionsPJWApply, 438, 44, 85, 25);
    connect(pjwApply, &QPushButton::clicked, this, [this] { Act([this] { form_.btnPrintJobsThreadsApplyClick(); }); });
    // Jobs are followed through one subscription to the print system here: the
    // number of processes is not used, so it is shown but cannot be changed.
    sePrintJobsWatcherThreads_->setEnabled(false);
    pjwApply->setEnabled(false);
    gbPJW->setToolTip(Q(hntAdvOptionsPJWNumProcUnused));
    sePrintJobsWatcherThreads_->setToolTip(Q(hntAdvOptionsPJWNumProcUnused));

    tabSettings_->setCurrentIndex(0);
    pageControl1_->setCurrentIndex(0);
    Push();
}

// Takes over only what the user can edit. The three lists are left out because the form changes
// them itself, by its own handlers.
void SettingsDialog::Pull()
{
    form_.txtURL = S(txtURL_->text());
    form_.txtProxyHost = S(txtProxyHost_->text());
    form_.txtProxyPort = S(txtProxyPort_->text());
    form_.cboProxyAuthIndex = cboProxyAuth_->currentIndex();
    form_.txtProxyUsername = S(txtProxyUsername_->text());
    form_.txtProxyPassword = S(txtProxyPassword_->text());
    form_.chkProxyAutoDetection = chkProxyAutoDetection_->isChecked();
    form_.txtPFXFilePath = S(txtPFXFilePath_->text());
    form_.txtPFXPassword = S(txtPFXPassword_->text());
    form_.txtSAN = S(txtSAN_->text());
    form_.chkUseSSL = chkUseSSL_->isChecked();
    form_.sePrintJobsWatcherThreads = sePrintJobsWatcherThreads_->value();
}

// Overwrites the widgets with the form's state, so fields that a handler cleared become empty and
// edits survive only if Pull took them over before.
void SettingsDialog::Push()
{
    ShowList(allowedLst_, form_.AllowList);
    ShowList(blockedLst_, form_.BlockList);
    ShowList(lstSAN_, form_.SanList);
    txtURL_->setText(Q(form_.txtURL));
    txtProxyHost_->setText(Q(form_.txtProxyHost));
    txtProxyPort_->setText(Q(form_.txtProxyPort));
    // An index of -1, set for a stored value that is not among the items, leaves the box without a
    // choice.
    cboProxyAuth_->setCurrentIndex(form_.cboProxyAuthIndex);
    txtProxyUsername_->setText(Q(form_.txtProxyUsername));
    txtProxyPassword_->setText(Q(form_.txtProxyPassword));
    chkProxyAutoDetection_->setChecked(form_.chkProxyAutoDetection);
    txtPFXFilePath_->setText(Q(form_.txtPFXFilePath));
    txtPFXPassword_->setText(Q(form_.txtPFXPassword));
    txtSAN_->setText(Q(form_.txtSAN));
    chkUseSSL_->setChecked(form_.chkUseSSL);
    sePrintJobsWatcherThreads_->setValue(form_.sePrintJobsWatcherThreads);
    // Follows AllowedTabActive, like the handler for switching tabs.
    label1_->setText(Q(form_.Label1Caption()));
}

// The frame around each action. Pull must come first, because the handlers read the form's fields
// and not the widgets.
void SettingsDialog::Act(const std::function<void()>& action)
{
    Pull();
    try {
        action();
    } catch (const std::exception& e) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME, e.what(), TMsgDlgType::mtError, mbOK);
    }
    // Also runs after a failure, so that the window shows whatever the action had changed before
    // it threw.
    Push();
    // Comes last, when the message boxes of the action have been answered. The result code carries
    // no meaning: RunSettingsDialog drops it, and the form's flags tell what was applied.
    if (form_.CloseRequested)
        done(QDialog::Rejected);
}

// Returns when the window is closed. Text typed after the last action is then lost, since only Act
// copies edits into the form.
void RunSettingsDialog(TSettingsForm& form)
{
    SettingsDialog dialog(form);
    dialog.exec();
}

} // namespace orvn
