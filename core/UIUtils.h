// The captions of the agent's own windows (tray menu, server status, ask
// dialog, settings dialog, log viewer): built-in English texts that a caption
// file "langs/orvn_ui.<language>.json" may replace at start-up.
#pragma once

#include <string>
#include <vector>

namespace orvn {

// (group, key, English default), in the order captions are looked up. The
// group is the JSON path of the key in a caption file.
#define ORVN_UI_CAPTIONS(X)                                                                                           \
    X("main.", sysMenuAbout, "About")                                                                                  \
    X("main.", sysMenuSettings, "Settings...")                                                                         \
    X("main.", sysMenuLogs, "Logs...")                                                                                 \
    X("main.", sysMenuQuit, "Quit")                                                                                    \
    X("main.", sysMenuVersion, "Version")                                                                              \
    X("main.", sysMenuWSSPort, "WSS Port: [PORT]")                                                                     \
    X("main.", sysMenuWSSWaiting, "WSS is waiting for port [PORT] to be ready...")                                     \
    X("main.", sysMenuWSSDownloadingData, "WSS is downloading data...")                                                \
    X("main.", sysMenuWSSClosing, "WSS is closing...")                                                                 \
    X("main.", msgWSSInstalledCertsOK,                                                                                 \
        "The certificates have been installed. Please restart any open browser window to apply the changes.")         \
    X("main.", msgWSSInstalledCertsError, "Error while trying to install certificates:")                               \
    X("main.", lblWebsiteConnect, "This website is trying to connect to")                                              \
    X("main.", chkDoNotAskAgain, "Don't ask again for this site")                                                      \
    X("main.", btnWebsiteAllow, "Allow")                                                                               \
    X("main.", btnWebsiteBlock, "Block")                                                                               \
    X("main.", lblWebsiteUnkown, "Unknown Website")                                                                    \
    X("main.", msgAllowBlockListError, "Cannot write to Allow/Block Lists:")                                           \
    X("settings.tabSitesManager.", lblSitesManagerCaption, "Sites Manager")                                            \
    X("settings.tabSitesManager.", lblSitesManagerAllowedTitle, "Authorized Sites with permanent access")              \
    X("settings.tabSitesManager.", lblSitesManagerBlockedTitle, "Banned Sites")                                        \
    X("settings.tabSitesManager.", tabSitesManagerAllowed, "Allowed")                                                  \
    X("settings.tabSitesManager.", tabSitesManagerBlocked, "Blocked")                                                  \
    X("settings.tabSitesManager.", btnSitesManagerDelete, "Delete")                                                    \
    X("settings.tabSitesManager.", btnSitesManagerClearAll, "Clear all")                                               \
    X("settings.tabSitesManager.", btnSitesManagerAdd, "Add")                                                          \
    X("settings.tabProxy.", lblProxyCaption, "Proxy")                                                                  \
    X("settings.tabProxy.", lblProxyHost, "Host")                                                                      \
    X("settings.tabProxy.", lblProxyPort, "Port")                                                                      \
    X("settings.tabProxy.", lblProxyAuth, "Authentication")                                                            \
    X("settings.tabProxy.", lblProxyUser, "Username")                                                                  \
    X("settings.tabProxy.", lblProxyPwd, "Password")                                                                   \
    X("settings.tabProxy.", chkProxyAutoDetect, "Auto-detect Proxy System Settings")                                   \
    X("settings.tabProxy.", btnProxyClearAll, "Clear all")                                                             \
    X("settings.tabProxy.", btnProxyApply, "Apply")                                                                    \
    X("settings.tabSecCert.", lblSecCertCaption, "Security Certificate")                                               \
    X("settings.tabSecCert.", grpSecCertCACaption, "Certificate Authority (CA)")                                       \
    X("settings.tabSecCert.", lblSecCertCAPFXFilePath, "PFX File Path:")                                               \
    X("settings.tabSecCert.", lblSecCertCAPFXPwd, "PFX Password:")                                                     \
    X("settings.tabSecCert.", btnSecCertCAOpen, "Open")                                                                \
    X("settings.tabSecCert.", btnSecCertCAClearAll, "Clear all")                                                       \
    X("settings.tabSecCert.", btnSecCertCAApply, "Apply")                                                              \
    X("settings.tabSecCert.", grpSecCertSANCaption, "Additional Subject Alternative Names (SAN)")                      \
    X("settings.tabSecCert.", btnSecCertSANDelete, "Delete")                                                           \
    X("settings.tabSecCert.", btnSecCertSANClearAll, "Clear all")                                                      \
    X("settings.tabSecCert.", btnSecCertSANAdd, "Add")                                                                 \
    X("settings.tabSecCert.", btnSecCertOpenCert, "Open Current Server Certificate...")                                \
    X("settings.tabSecCert.", btnSecCertGenCert, "Generate Server Certificate...")                                     \
    X("settings.tabAdvOptions.", lblAdvOptionsCaption, "Advanced Options")                                             \
    X("settings.tabAdvOptions.", grpAdvOptionsPJWCaption, "Print Jobs Watcher")                                        \
    X("settings.tabAdvOptions.", lblAdvOptionsPJWNumProc, "Number of concurrent processes:")                           \
    X("settings.tabAdvOptions.", btnAdvOptionsPJWApply, "Apply")                                                       \
    X("settings.tabAdvOptions.", hntAdvOptionsPJWNumProcUnused,                                                        \
        "Print jobs are followed through the print system's own notifications on this computer: the number of "      \
        "processes is not used here.")                                                                                 \
    X("settings.tabAdvOptions.", grpAdvOptionsServerCaption, "Server")                                                 \
    X("settings.tabAdvOptions.", chkUseSSLCaption, "Use Secure Sockets Layer (SSL)")                                   \
    X("settings.tabAdvOptions.", btnAdvOptionsServerApply, "Apply")                                                    \
    X("settings.", msgInvalidURL, "Invalid URL address:")                                                              \
    X("settings.", msgCASettingsSaved, "Certificate Authority (CA) settings were saved!")                              \
    X("settings.", msgPJWSettingsSaved, "Print Jobs Watcher settings were saved!")                                     \
    X("settings.", msgProxySettingsSaved, "Proxy settings were saved!")                                                \
    X("settings.", msgServerSettingsSaved, "Server settings were saved!")                                             \
    X("logs.", msgLogsEmpty, "No log entries yet.")                                                                     \
    X("logs.", msgLogsWhere, "While the agent runs with the --debug (-d) option, its log is written to [PATH].")

// One text per caption, written only by LoadUICaptions (and the resets below),
// read by the forms on the main thread.
#define ORVN_DECLARE_CAPTION(group, key, english) extern std::string key;
ORVN_UI_CAPTIONS(ORVN_DECLARE_CAPTION)
#undef ORVN_DECLARE_CAPTION

// True when the loaded caption file is for a right-to-left language.
extern bool LangIsRTL;

struct TUICaption {
    const char* Group;   // "main.", "settings.tabProxy.", ...
    const char* Key;     // member name in the caption file
    const char* English; // built-in text
    std::string* Value;  // the caption variable
};
// Every caption, in lookup order.
const std::vector<TUICaption>& UICaptionTable();

// Two-letter code of the user's interface language ("en" when none is set).
std::string GetOSLanguage();

// Loads "orvn_ui.<lang>.json" from the captions folder. A missing file keeps
// the English texts. Always turns "[PORT]" into "%s" in the two status
// captions (fill them with FillPort). Raises orvn::Exception on an unreadable
// or broken file; captions read before the failure keep their new texts.
void LoadUICaptions(const std::string& lang);

// Fills the port into a status caption: every "%s" is replaced as text (a
// translation is never used as a format string).
std::string FillPort(const std::string& caption, const std::string& port);

// The built-in English captions ready for use (as after loading with no
// caption file) and left-to-right layout: what the main form falls back to
// when a caption file is broken. With keepPortPlaceholders the status
// captions keep "[PORT]", as at program start before any load.
void ResetUICaptions(bool keepPortPlaceholders = false);

// The folder caption files are read from; "" (the default) means
// ResourcesDirectory() + "langs/".
void SetCaptionsFolder(const std::string& folder);
std::string CaptionsFolder();

} // namespace orvn
