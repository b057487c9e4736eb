// The settings dialog's window: four tabs of widgets over TSettingsForm, which
// does the work. Widgets carry the form's control names as object names.
#pragma once

#include <QDialog>

#include "ui/siteManager.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;
class QTabWidget;

namespace orvn {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(TSettingsForm& form, QWidget* parent = nullptr);

    TSettingsForm& Form() { return form_; }

private:
    // Copies the edits into the form, runs an action, shows the form again;
    // a failure goes to an error box and the dialog stays.
    void Act(const std::function<void()>& action);
    void Pull();
    void Push();

    TSettingsForm& form_;
    QTabWidget* tabSettings_;
    QTabWidget* pageControl1_;
    QLabel* label1_;
    QListWidget* allowedLst_;
    QListWidget* blockedLst_;
    QLineEdit* txtURL_;
    QLineEdit* txtProxyHost_;
    QLineEdit* txtProxyPort_;
    QComboBox* cboProxyAuth_;
    QLineEdit* txtProxyUsername_;
    QLineEdit* txtProxyPassword_;
    QCheckBox* chkProxyAutoDetection_;
    QLineEdit* txtPFXFilePath_;
    QLineEdit* txtPFXPassword_;
    QListWidget* lstSAN_;
    QLineEdit* txtSAN_;
    QCheckBox* chkUseSSL_;
    QSpinBox* sePrintJobsWatcherThreads_;
};

// Shows the dialog modally over form (GUI thread).
void RunSettingsDialog(TSettingsForm& form);

} // namespace orvn
