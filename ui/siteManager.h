// The settings dialog's logic: the allow and block lists, the extra names of
// the server certificate, the vault, the proxy, TLS and the watcher count.
// Every action writes at once. The window (Qt here) is a thin view that calls
// these handlers and shows the fields; tests drive this class directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvn {

class TSettingsForm {
public:
    // FormCreate: creates the three files when missing, reads them and the settings.
    TSettingsForm();

    // Sites manager. The active inner tab: true for the allowed list.
    bool AllowedTabActive = true;
    void pageControl1Change(bool allowedActive);
    std::string Label1Caption() const;
    // Adds txtURL to the active list; false (after a warning box) when the text
    // is not a site.
    bool btnAddClick();
    // Deletes the entry at index of the active list (nothing for -1).
    void deleteBtnClick(int index);
    void clearBtnClick();
    const std::vector<std::string>& ActiveList() const { return AllowedTabActive ? AllowList : BlockList; }

    // Extra names of the server certificate.
    bool btnAddSANClick();
    void btnDeleteSANClick(int index);
    void btnClearAllSANClick();
    // Has a new server certificate served at once (RenewServerCertificate);
    // the box says what changed or why nothing did.
    void btnGenServerCertClick();
    // Serves a new server certificate, signed by the authority in use, to
    // the connections made from now on; answers its SHA-256 fingerprint and
    // raises with the reason where it could not. Set by the main form.
    std::function<std::string()> RenewServerCertificate;
    std::string ServerCertificatePath() const;
    // Opens the copy of the served certificate in the desktop's viewer; where
    // nothing opens it, a box names the file.
    void btnOpenCurServerCertClick();

    // Vault (only in branded builds).
    bool CAGroupEnabled() const;
    void btnPFXApplyClick();
    void btnPFXClearAllClick();

    // Proxy.
    void btnProxyApply2Click();
    void btnProxyClearAll2Click();
    static const std::vector<std::string>& ProxyAuthItems(); // "", "NTLM", "DIGEST", "BASIC"

    // Advanced options. Both close the dialog.
    void btnServerApplyClick();
    void btnPrintJobsThreadsApplyClick();

    std::string Title() const;

    // Fields the view edits.
    std::string txtURL;
    std::string txtSAN;
    std::string txtProxyHost, txtProxyPort, txtProxyUsername, txtProxyPassword;
    int cboProxyAuthIndex = -1; // -1: nothing selected
    bool chkProxyAutoDetection = false;
    std::string txtPFXFilePath, txtPFXPassword;
    bool chkUseSSL = true;
    int sePrintJobsWatcherThreads = 0;

    std::string AllowListPath, BlockListPath, SanPath;
    std::vector<std::string> AllowList, BlockList, SanList;

    bool PrintJobsWatcherChanged = false;
    bool ServerSettingsChanged = false;
    // Set by the two Apply buttons that end the dialog.
    bool CloseRequested = false;

private:
    // The lists may change while the dialog is open (the ask dialog, a page's
    // sites manager request): each edit starts from the file as it is now.
    void Reload();
    void WriteList(const std::string& path, const std::vector<std::string>& lines);
    void Info(const std::string& text);
};

} // namespace orvn
