// The desktop of the windowed agent: Qt message boxes, the ask dialog, the
// tray icon with its menu, and the About window.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QIcon>
#include <QPixmap>

#include "core/Desktop.h"
#include "ui/qt/QtPrintDialog.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace orvn {

// Picture resources by name ("ORVN_ICO", "ABOUT_BACK", "TRAYICON_ONLINE",
// "TRAYICON_DOWNLOAD", "TRAYICON_OFFLINE"): the file icons/<lower-case name>.png
// in ResourcesDirectory(). A missing or broken file gives a drawn stand-in, so a
// window or the tray never goes without a picture.
QPixmap ResourcePixmap(const std::string& name);
QIcon ResourceIcon(const std::string& name);

class AboutWindow;

class QtDesktop : public Desktop {
public:
    // Create on the GUI thread, after the QApplication. Builds the tray icon
    // (hidden, offline picture) with its menu in its designed state.
    QtDesktop();
    ~QtDesktop() override;
    QtDesktop(const QtDesktop&) = delete;
    QtDesktop& operator=(const QtDesktop&) = delete;

    // Every call runs on the GUI thread: from another thread it is handed over
    // through GetMainThread().Invoke and waited for.
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    TAskSiteAnswer AskSite(const std::string& site, bool siteKnown) override;
    bool PrintDialog(TPrintDialogRequest& request) override { return RunQtPrintDialog(request); }
    bool ShowTray(const std::string& hint) override;
    void SetTrayImage(int imageIndex) override;
    void SetTrayItem(TTrayItem item, const TTrayItemState& state) override;
    void OnTrayItemClicked(std::function<void(TTrayItem)> handler) override;
    // Not modal: the window stays until clicked or closed, and then only hides.
    void ShowAbout(const std::string& title, const std::string& text) override;
    void ShowSettingsDialog(TSettingsForm& form) override;
    bool OpenDocument(const std::string& path) override;
    void ShowLogViewer(const TViewLogsForm& form) override;

    QSystemTrayIcon* TrayIcon() const { return tray_; }
    QMenu* TrayMenu() const { return menu_; }
    QAction* TrayAction(TTrayItem item) const;
    int TrayImage() const { return trayImage_; }
    QWidget* About() const;

private:
    void OnGui(const std::function<void()>& fn);
    void ItemClicked(TTrayItem item);

    QMenu* menu_;
    QSystemTrayIcon* tray_;
    std::map<TTrayItem, QAction*> actions_;
    std::array<QIcon, 3> trayIcons_;
    int trayImage_ = 2;
    std::function<void(TTrayItem)> clicked_;
    std::unique_ptr<AboutWindow> about_;
};

} // namespace orvn
