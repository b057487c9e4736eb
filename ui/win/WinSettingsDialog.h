// The settings dialog's window on Windows: four tabs of controls over
// TSettingsForm, which does the work. Controls carry the form's control names
// as their ids.
#pragma once

#include <commctrl.h>

#include <functional>
#include <vector>

#include "ui/siteManager.h"
#include "ui/win/WinUi.h"

namespace orvn {

class WinSettingsDialog : public TCodeDialog {
public:
    enum Id : int {
        tabSettings = 2001,
        Label1, pageControl1, allowedLst, blockedLst, txtURL, btnAdd, deleteBtn, clearBtn,
        Label2, txtProxyHost, Label3, txtProxyPort, Label4, cboProxyAuth, Label5, txtProxyUsername, Label6,
        txtProxyPassword, chkProxyAutoDetection, btnProxyClearAll2, btnProxyApply2,
        gbCA, Label7, txtPFXFilePath, btnPFXOpen, lblPFXPassword, txtPFXPassword, btnPFXApply, btnPFXClearAll,
        GroupBox2, lstSAN, btnDeleteSAN, btnClearAllSAN, txtSAN, btnAddSAN, btnOpenCurServerCert, btnGenServerCert,
        gbServer, chkUseSSL, btnServerApply, gbPrintJobsWatcher, Label9, sePrintJobsWatcherThreads,
        sePrintJobsWatcherThreadsSpin, btnPrintJobsThreadsApply,
    };

    explicit WinSettingsDialog(TSettingsForm& form);
    ~WinSettingsDialog() override;

    // Shows the dialog modally over the form (main thread).
    void Run();
    TSettingsForm& Form() { return form_; }
    // Shows tab index (0..3) as a click on its tab would.
    void SelectTab(int index);
    void SelectInnerTab(int index);

protected:
    void OnInit() override;
    bool OnCommand(int id, int code) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void OnDpiChanged() override;

private:
    // The tick and cross of the list tabs at the dialog's DPI.
    void MakeMarks();
    // Copies the edits into the form, runs an action, shows the form again;
    // a failure goes to an error box and the dialog stays.
    void Act(const std::function<void()>& action);
    void Pull();
    void Push();
    void ShowTab(int index);
    void ShowInnerTab(int index);
    void ShowLabel1();
    int SelectedRow(int list) const;
    HWND Place(int tab, const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x, int y,
               int width = kFitText, int height = kFitText, DWORD exStyle = 0);

    TSettingsForm& form_;
    HWND pages_[4] = {};
    HIMAGELIST marks_ = nullptr;
};

} // namespace orvn
