#include "ui/siteManager.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/Desktop.h"
#include "core/UIUtils.h"
#include "printing/PrintJobsWatcher.h"
#include "server/SSLUtils.h"

namespace orvn {

namespace {

// An unreadable file gives an empty list. Empty lines are dropped only at the end: {"a", "", "b",
// "", ""} becomes {"a", "", "b"}.
std::vector<std::string> ReadList(const std::string& path)
{
    std::vector<std::string> lines;
    try {
        lines = ReadLines(path);
    } catch (const std::exception&) {
        return {};
    }
    // A last line break is not an entry.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// A failed read looks like a missing setting, so one unreadable key does not keep the form from
// opening.
std::string Setting(const char* key)
{
    try {
        return TConfigManager::Get(key, "");
    } catch (const std::exception&) {
        return {};
    }
}

// Writes the key, or removes it when the value is empty.
void WriteOrRemove(const char* key, const std::string& value)
{
    if (value.empty())
        TConfigManager::Delete(key);
    else
        TConfigManager::InsertOrUpdate(key, value);
}

} // namespace

TSettingsForm::TSettingsForm()
{
    const std::string folder = AgentDirectory();
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    AllowListPath = folder + "allow_list";
    BlockListPath = folder + "block_list";
    SanPath = folder + "san";
    // Reading creates each file empty when it is missing.
    Reload();

    txtProxyHost = Setting("ProxyHost");
    txtProxyPort = Setting("ProxyPort");
    txtProxyUsername = Setting("ProxyUser");
    // The password is read only when a proxy is set: reading a secret may prompt.
    txtProxyPassword = txtProxyHost.empty() ? std::string() : Setting("ProxyPass");
    const std::string auth = Setting("ProxyAuth");
    const auto& items = ProxyAuthItems();
    cboProxyAuthIndex = -1;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == auth)
            cboProxyAuthIndex = static_cast<int>(i);
    chkProxyAutoDetection = TConfigManager::GetBoolean("ProxyAutoDetect", false);

    try {
        txtPFXFilePath = Storage_Full_Path();
        txtPFXPassword = CAGroupEnabled() ? Storage_Pass() : std::string();
    } catch (const std::exception&) {
        // The fields stay empty; the vault is not needed to edit the rest.
    }
    chkUseSSL = TConfigManager::GetBoolean("UseSSL", true);
    // The Windows watcher's process count; without a setting, the size of the
    // general thread pool (one thread per processor).
    const int32_t processors = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    sePrintJobsWatcherThreads =
        kPrintJobsWatcherTakesPrintersAtStart
            ? std::clamp(TConfigManager::GetInteger("PrintJobsWatcherMaxThreads", processors), 0, 100)
            : 0;
}

void TSettingsForm::Reload()
{
    AllowList = ReadList(AllowListPath);
    BlockList = ReadList(BlockListPath);
    SanList = ReadList(SanPath);
}

void TSettingsForm::WriteList(const std::string& path, const std::vector<std::string>& lines)
{
    WriteFileAtomically(path, JoinLines(lines));
}

void TSettingsForm::Info(const std::string& text)
{
    GetDesktop().MessageBox(ORVNPRODUCTNAME, text, TMsgDlgType::mtInformation, mbOK);
}

std::string TSettingsForm::Title() const
{
    std::string caption = sysMenuSettings;
    // Removes each "..." from the menu caption, as a window title needs none: "Settings..."
    // becomes "Settings".
    for (size_t at; (at = caption.find("...")) != std::string::npos;)
        caption.erase(at, 3);
    return ORVNPRODUCTNAME + " - " + caption;
}

void TSettingsForm::pageControl1Change(bool allowedActive) { AllowedTabActive = allowedActive; }

std::string TSettingsForm::Label1Caption() const
{
    return AllowedTabActive ? lblSitesManagerAllowedTitle : lblSitesManagerBlockedTitle;
}

bool TSettingsForm::btnAddClick()
{
    std::string entry;
    // Tested before the split into host and port, because a Bluetooth address is stored just as
    // typed.
    if (ValidateBluetoothAddressFormat(txtURL)) {
        entry = txtURL;
    } else {
        try {
            const TSiteParts parts = SplitSite(txtURL);
            // A host with colons is an IPv6 address and needs brackets to set the port apart: host
            // "::1" with port 8443 gives "[::1]:8443". Port 0 means none was given, and the host
            // stands alone.
            const std::string host = parts.Host.find(':') != std::string::npos ? "[" + parts.Host + "]" : parts.Host;
            entry = parts.Port != 0 ? host + ":" + std::to_string(parts.Port) : host;
        } catch (const std::exception& e) {
            GetDesktop().MessageBox(ORVNPRODUCTNAME, msgInvalidURL + " " + e.what(), TMsgDlgType::mtWarning, mbOK);
            return false;
        }
    }
    // One entry per line: a line break would smuggle in a second one.
    if (entry.empty() || entry.find_first_of("\r\n") != std::string::npos) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME, msgInvalidURL + " " + txtURL, TMsgDlgType::mtWarning, mbOK);
        return false;
    }
    // Takes in entries written to the file since it was last read; the write below replaces the
    // whole file and would lose them.
    Reload();
    std::vector<std::string>& list = AllowedTabActive ? AllowList : BlockList;
    list.push_back(entry);
    WriteList(AllowedTabActive ? AllowListPath : BlockListPath, list);
    // Cleared only on success, so a refused entry stays in the field.
    txtURL.clear();
    return true;
}

void TSettingsForm::deleteBtnClick(int index)
{
    // The entry the user saw at index: found again by its text in the file as it is now.
    const std::vector<std::string> shown = ActiveList();
    Reload();
    std::vector<std::string>& list = AllowedTabActive ? AllowList : BlockList;
    if (index >= 0 && static_cast<size_t>(index) < shown.size()) {
        // The row number may no longer fit: if {"a", "b"} was shown and the file now holds {"x",
        // "a", "b"}, row 1 would hit "a", while the search finds "b". Of equal entries the first
        // goes; an entry already gone is no error.
        auto it = std::find(list.begin(), list.end(), shown[static_cast<size_t>(index)]);
        if (it != list.end())
            list.erase(it);
    }
    WriteList(AllowedTabActive ? AllowListPath : BlockListPath, list);
}

void TSettingsForm::clearBtnClick()
{
    Reload();
    (AllowedTabActive ? AllowList : BlockList).clear();
    WriteList(AllowedTabActive ? AllowListPath : BlockListPath, {});
}

bool TSettingsForm::btnAddSANClick()
{
    // Works on a copy, so the warning can quote the text as it was typed.
    std::string name = txtSAN;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.erase(name.begin());
    // The certificate would leave an invalid name out anyway; say so now.
    if (!IsValidServerName(name)) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME,
                                "`" + txtSAN + "` is neither an IPv4 address nor a DNS name.", TMsgDlgType::mtWarning,
                                mbOK);
        return false;
    }
    Reload();
    SanList.push_back(name);
    WriteList(SanPath, SanList);
    txtSAN.clear();
    return true;
}

void TSettingsForm::btnDeleteSANClick(int index)
{
    // Copied before Reload replaces the list, since the index refers to the entries that were on
    // screen.
    const std::vector<std::string> shown = SanList;
    Reload();
    if (index >= 0 && static_cast<size_t>(index) < shown.size()) {
        auto it = std::find(SanList.begin(), SanList.end(), shown[static_cast<size_t>(index)]);
        if (it != SanList.end())
            SanList.erase(it);
    }
    WriteList(SanPath, SanList);
}

void TSettingsForm::btnClearAllSANClick()
{
    SanList.clear();
    WriteList(SanPath, {});
}

void TSettingsForm::btnGenServerCertClick()
{
    try {
        if (!RenewServerCertificate)
            throw Exception("The server is not running.");
        const std::string fingerprint = RenewServerCertificate();
        // The authority stays: browsers that trust it trust the new certificate.
        Info("A new server certificate is in use, with the current extra names (SHA-256 fingerprint " + fingerprint +
             ").\n\nThe certificate authority is unchanged, so nothing needs to be installed again in the browsers.");
    } catch (const std::exception& e) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME + "- Error",
                                std::string("No new server certificate was made; the server goes on with the one "
                                            "it had. ") + e.what(),
                                TMsgDlgType::mtError, mbOK);
    }
}

std::string TSettingsForm::ServerCertificatePath() const { return Server_Public_Cert_Full_Path(); }

void TSettingsForm::btnOpenCurServerCertClick()
{
    const std::string path = ServerCertificatePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME,
                                "The server certificate has not been written yet; it will be the file:\n\n" + path,
                                TMsgDlgType::mtWarning, mbOK);
        return;
    }
    if (!GetDesktop().OpenDocument(path))
        GetDesktop().MessageBox(ORVNPRODUCTNAME,
                                "No program on this desktop opens the server certificate. It is the file:\n\n" + path,
                                TMsgDlgType::mtInformation, mbOK);
}

// Also decides in the constructor whether the vault password is read at all.
bool TSettingsForm::CAGroupEnabled() const { return !IsORVN() && !IsTessaline(); }

// An empty field removes its key, which is how a cleared path or password gets out of the
// configuration.
void TSettingsForm::btnPFXApplyClick()
{
    WriteOrRemove("VaultFilePath", txtPFXFilePath);
    WriteOrRemove("VaultPassword", txtPFXPassword);
    Info(msgCASettingsSaved);
}

// Empties only the fields; the stored values remain until they are applied. The proxy's clear
// button, by contrast, saves at once.
void TSettingsForm::btnPFXClearAllClick()
{
    txtPFXFilePath.clear();
    txtPFXPassword.clear();
}

// The position is the combo box index and the text is the stored value, so both uses depend on
// this order. Item 0 stands for no setting.
const std::vector<std::string>& TSettingsForm::ProxyAuthItems()
{
    static const std::vector<std::string> items = {"", "NTLM", "DIGEST", "BASIC"};
    return items;
}

void TSettingsForm::btnProxyApply2Click()
{
    WriteOrRemove("ProxyHost", txtProxyHost);
    WriteOrRemove("ProxyPort", txtProxyPort);
    WriteOrRemove("ProxyUser", txtProxyUsername);
    WriteOrRemove("ProxyPass", txtProxyPassword);
    const auto& items = ProxyAuthItems();
    // Indexes 0 and -1 both remove the key; 2 stores "DIGEST".
    WriteOrRemove("ProxyAuth", cboProxyAuthIndex > 0 && static_cast<size_t>(cboProxyAuthIndex) < items.size()
                                   ? items[static_cast<size_t>(cboProxyAuthIndex)]
                                   : std::string());
    // Off is stored by removing the key, because the constructor reads a missing one as false.
    WriteOrRemove("ProxyAutoDetect", chkProxyAutoDetection ? "true" : "");
    Info(msgProxySettingsSaved);
}

void TSettingsForm::btnProxyClearAll2Click()
{
    txtProxyHost.clear();
    txtProxyPort.clear();
    txtProxyUsername.clear();
    txtProxyPassword.clear();
    cboProxyAuthIndex = 0;
    chkProxyAutoDetection = false;
    // Saving the emptied fields removes all six proxy keys.
    btnProxyApply2Click();
}

void TSettingsForm::btnServerApplyClick()
{
    // Off has to be written out as "false": a missing key is read as true.
    TConfigManager::InsertOrUpdate("UseSSL", chkUseSSL ? "true" : "false");
    Info(msgServerSettingsSaved);
    ServerSettingsChanged = true;
    // Only a request: the window closes after the handler has returned and the fields have been
    // shown again.
    CloseRequested = true;
}

void TSettingsForm::btnPrintJobsThreadsApplyClick()
{
    // Clamped here as well, so the stored number keeps to 0 to 100 whatever the field was set to.
    TConfigManager::InsertOrUpdate("PrintJobsWatcherMaxThreads",
                                   std::to_string(std::clamp(sePrintJobsWatcherThreads, 0, 100)));
    Info(msgPJWSettingsSaved);
    PrintJobsWatcherChanged = true;
    CloseRequested = true;
}

} // namespace orvn
