// Installing the agent's authority into the trust stores of a Linux desktop:
// the user's NSS databases (certutil), the system store
// (update-ca-certificates), Firefox's policy file, and handing what an
// elevated run made back to the user.
#include "server/SSLUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/SecretStore.h"
#include "server/CertFiles.h"
#include "server/SSLUtilsInternal.h"

namespace orvn {

using namespace certfiles;

namespace {

namespace fs = std::filesystem;

// Runs a trust-store tool with its output captured; raises when it cannot start.
TProcessResult RunTool(const std::vector<std::string>& args, int timeoutSeconds)
{
    TProcessOptions options;
    options.Timeout = std::chrono::seconds(timeoutSeconds);
    options.CaptureOutput = true;
    TProcessResult r = RunProcess(args, options);
    if (r.State == TProcessResult::NotStarted)
        throw Exception("Cannot start " + args.front() + ": " + ErrnoMessage(r.StartError));
    return r;
}

constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr int kToolTimeout = 60;

// Puts the authority into the NSS database in folder (sql: form), replacing
// whatever earlier certificate carries the nickname.
void InstallIntoNSS(const std::string& folder, const std::string& caPemPath)
{
    const std::string db = "sql:" + folder;
    const std::string nick = NSSNickname();
    // Several earlier authorities may share the nickname; -D removes one each
    // time and fails once none is left.
    for (int i = 0; i < 20; ++i) {
        auto r = RunTool({kCertutil, "-D", "-n", nick, "-d", db}, kToolTimeout);
        if (r.ExitCode != 0)
            break;
    }
    std::vector<std::string> add = {kCertutil, "-A", "-n", nick, "-t", "C,,", "-i", caPemPath, "-d", db};
    auto r = RunTool(add, kToolTimeout);
    if (r.ExitCode != 0)
        throw Exception(ProcessFailureText(add, r));
}

// Profile folders from profiles.ini (Path=, relative unless IsRelative=0).
std::vector<std::string> ProfilesFromIni(const std::string& firefoxDir)
{
    std::vector<std::string> out;
    std::string text;
    if (!ReadWholeFile(firefoxDir + "/profiles.ini", text))
        return out;
    std::string path;
    bool relative = true;
    bool inProfile = false;
    auto flush = [&] {
        if (inProfile && !path.empty())
            out.push_back(relative ? firefoxDir + "/" + path : path);
        path.clear();
        relative = true;
    };
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = TrimSP(line);
        if (!line.empty() && line.front() == '[') {
            flush();
            inProfile = line.rfind("[Profile", 0) == 0;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = TrimSP(line.substr(0, eq));
        std::string value = TrimSP(line.substr(eq + 1));
        if (key == "Path")
            path = value;
        else if (key == "IsRelative")
            relative = value != "0";
    }
    flush();
    return out;
}

// Firefox profiles that already have their NSS database: one is never made
// here, as Firefox builds (or migrates into) it itself on its first start.
std::vector<std::string> FirefoxProfiles(const std::string& home)
{
    const std::string root = StripSlash(home) + "/.mozilla/firefox";
    std::vector<std::string> candidates;
    std::error_code ec;
    if (IsFolder(root)) {
        for (const auto& entry : fs::directory_iterator(root, ec))
            if (entry.is_directory(ec))
                candidates.push_back(entry.path().string());
        for (auto& p : ProfilesFromIni(root))
            candidates.push_back(p);
    }
    std::vector<std::string> profiles;
    for (auto& c : candidates) {
        std::string canonical = fs::weakly_canonical(c, ec).string();
        if (ec || canonical.empty())
            canonical = StripSlash(c);
        if (!PathExists(canonical + "/cert9.db"))
            continue;
        if (std::find(profiles.begin(), profiles.end(), canonical) == profiles.end())
            profiles.push_back(canonical);
    }
    std::sort(profiles.begin(), profiles.end());
    return profiles;
}

} // namespace

std::string Storage_Dir() { return AgentDirectory(); }

namespace sslinternal {

TSecretResult VaultSecretState()
{
    try {
        return GetSecretStore().Get("VaultPassword");
    } catch (const std::exception& e) {
        TSecretResult failed;
        failed.State = TSecretResult::Failed;
        failed.Error = e.what();
        return failed;
    }
}

std::string StoredVaultPassword() { return TConfigManager::Get("VaultPassword", ""); }

void StoreVaultSecret(const std::string& password) { TConfigManager::InsertOrUpdate("VaultPassword", password); }

void ProtectVaultFile(const std::string& path) { ::chmod(path.c_str(), 0600); }

bool MachineWideTrustOnly() { return false; }

} // namespace sslinternal

// Installs the authority for OpenSSL, curl and friends (update-ca-certificates
// reads only *.crt files there).
void InstallSystemCACertificate(const TCertificate& ca)
{
    MakeFolders("/usr/local/share/ca-certificates", 0755);
    WriteFileAtomically(SystemCACertificatePath(), ca.CertificatePEM(), 0644);
    std::vector<std::string> args = {"/usr/sbin/update-ca-certificates"};
    auto r = RunTool(args, 300);
    if (r.ExitCode != 0)
        throw Exception(ProcessFailureText(args, r));
}

std::string NSSNickname() { return ORVNPRODUCTNAME + " CA Root"; }

std::vector<std::string> InstallCACertificateNSS(const std::string& home, const std::string& caPemPath)
{
    if (home.empty())
        throw Exception("No home folder is known to install the CA certificate into.");
    if (::access(kCertutil, X_OK) != 0)
        throw Exception(std::string("The CA certificate cannot be installed for the browsers: ") + kCertutil +
                        " is missing (package libnss3-tools).");
    std::vector<std::string> done;
    std::vector<std::string> failures;

    // Chromium (and Chrome) read the user's shared database.
    const std::string pki = StripSlash(home) + "/.pki";
    const std::string nssdb = pki + "/nssdb";
    try {
        std::string created = MakeFolders(nssdb, 0700);
        if (!PathExists(nssdb + "/cert9.db")) {
            std::vector<std::string> init = {kCertutil, "-N", "--empty-password", "-d", "sql:" + nssdb};
            auto r = RunTool(init, kToolTimeout);
            if (r.ExitCode != 0)
                throw Exception(ProcessFailureText(init, r));
        }
        InstallIntoNSS(nssdb, caPemPath);
        HandOver(created.empty() ? nssdb : created, true);
        done.push_back(nssdb);
    } catch (const std::exception& e) {
        HandOver(PathExists(pki) ? pki : std::string(), true);
        failures.push_back(nssdb + ": " + e.what());
    }

    for (const auto& profile : FirefoxProfiles(home)) {
        try {
            InstallIntoNSS(profile, caPemPath);
            done.push_back(profile);
        } catch (const std::exception& e) {
            failures.push_back(profile + ": " + e.what());
        }
        for (const char* f : {"/cert9.db", "/key4.db", "/pkcs11.txt"})
            HandOver(PathExists(profile + f) ? profile + f : std::string(), false);
    }

    if (!failures.empty()) {
        std::string text = "The CA certificate could not be installed into every browser database:";
        for (const auto& f : failures)
            text += "\r\n" + f;
        throw Exception(text);
    }
    return done;
}

std::string InstallNewAuthority(const TCertificate& ca)
{
    std::string text = "A new certificate authority was made for " + ORVNPRODUCTNAME + " (SHA-256 fingerprint ";
    try {
        text += ca.SHA256Fingerprint() + "). ";
        InstallCACertificateNSS(HomeDirectory(), CA_Public_Cert_Full_Path());
        text += "It was installed for this user's browsers; restart them to use it. To trust it for every user, run "
                "\"pkexec " + AsciiLower(ORVNINTERNALNAME) + " -c\".";
    } catch (const std::exception& e) {
        text += std::string("Browsers will refuse the agent until it is installed (Reconfigure SSL Certificates...): ") +
                e.what();
    }
    return text;
}

// ---------------------------------------------------------------------------
// Firefox policy

std::string FirefoxDir()
{
    // Firefox on Linux reads /etc/firefox/policies/policies.json; Debian's
    // firefox-esr reads it as well.
    for (const char* p : {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/etc/firefox", "/usr/bin/firefox",
                          "/usr/bin/firefox-esr"})
        if (PathExists(p))
            return "/etc/firefox/policies";
    return {};
}

std::string sslinternal::FirefoxPolicyDir() { return FirefoxDir(); }

std::string SystemCACertificatePath()
{
    return "/usr/local/share/ca-certificates/" + AsciiLower(ORVNINTERNALNAME) + "_ca.crt";
}

void HandAgentFolderToUser()
{
    if (!IsRoot())
        return;
    const std::string user = GetUserName();
    if (user.empty() || user == "root") {
        MakeFolders(AgentDirectory(), 0700);
        return;
    }
    struct passwd owner {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &owner, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw Exception("Cannot find the user " + user);
    // The folders are the user's to change meanwhile: each is made and opened
    // inside the one before it, never through a link, from the home down.
    const std::string home = StripSlash(HomeDirectory());
    int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw Exception("Cannot open the folder " + home + ": " + ErrnoMessage(errno));
    std::string path = home;
    std::istringstream parts(GetBaseDir());
    std::string part;
    std::vector<std::string> names;
    while (std::getline(parts, part, '/'))
        if (!part.empty())
            names.push_back(part);
    for (size_t i = 0; i < names.size(); ++i) {
        path += "/" + names[i];
        if (::mkdirat(folder, names[i].c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(folder);
            throw Exception("Cannot create the folder " + path + ": " + ErrnoMessage(err));
        }
        const int next = ::openat(folder, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        if (next < 0)
            throw Exception("Cannot open the folder " + path + ": " + ErrnoMessage(errno));
        folder = next;
        // The company folder may hold other programs' folders: only its own
        // entry is handed over, and only when a root run made it.
        struct stat st {};
        if (i + 1 < names.size() && ::fstat(folder, &st) == 0 && st.st_uid == 0)
            (void)::fchown(folder, owner.pw_uid, owner.pw_gid);
    }
    ChangeOwnershipOf(folder, user);
    ::close(folder);
}

} // namespace orvn
