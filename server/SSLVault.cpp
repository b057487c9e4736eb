// The vault (the authority with its key in a PFX file), its password policy,
// and the reconfiguration that installs its authority.
#include "server/SSLUtils.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/SecretStore.h"
#include "server/CertFiles.h"
#include "server/SSLUtilsInternal.h"

namespace orvn {

using namespace certfiles;
using namespace sslinternal;

// ---------------------------------------------------------------------------
// Where the vault is and its password

namespace {

constexpr const char* kBuiltInVaultPassword = "Qm7#vR2!pL9^zX4&nB8*wK3%hJ6@dF1$";

} // namespace

std::string Storage_Full_Path()
{
    const std::string defaultPath = Storage_Dir() + "vault.db";
    if (IsORVN())
        return defaultPath;
    std::string chosen = TConfigManager::Get("VaultFilePath", "");
    return chosen.empty() ? defaultPath : chosen;
}

std::string Storage_Pass()
{
    std::string pass = StoredVaultPassword();
    return pass.empty() ? std::string(kBuiltInVaultPassword) : pass;
}

bool IsDefaultVault(const std::string& path) { return path == Storage_Dir() + "vault.db"; }

// ---------------------------------------------------------------------------
// The vault

namespace {

// Raised instead of rebuilding a vault whose password cannot be read now.
constexpr const char* kVaultUnreadableKind = "EVaultLocked";

// 32 random printable ASCII characters (no space).
std::string NewVaultPassword()
{
    std::string pass;
    for (int i = 0; i < 32; ++i)
        pass += static_cast<char>('!' + RandomBelow('~' - '!' + 1));
    return pass;
}

// Why the default vault must not be replaced now (empty when it may): its
// password may well be stored, just not readable at this moment. Without a
// Secret Service only the user's own request replaces it: a vault made with a
// random password is not lost to a session that cannot reach the keyring.
std::string RebuildBlocker(const std::string& path, bool userAsked)
{
    TSecretResult secret = VaultSecretState();
    switch (secret.State) {
    case TSecretResult::Locked:
        return "The Certificate Storage file `" + path +
               "` cannot be opened while the keyring that holds its password is locked. Unlock the keyring and "
               "start again; the file was left untouched.";
    case TSecretResult::Failed:
        return "The Certificate Storage file `" + path + "` cannot be opened: its password could not be read (" +
               secret.Error + "). The file was left untouched.";
    case TSecretResult::NoService:
        // The elevated run never reaches the user's keyring.
        if (IsRoot())
            return "The Certificate Storage file `" + path +
                   "` cannot be opened by this process: its password is kept in the user's keyring, which it cannot "
                   "reach. The file was left untouched.";
        if (userAsked)
            return {};
        return "The Certificate Storage file `" + path +
               "` cannot be opened: its password may be kept in the keyring, and no Secret Service is reachable "
               "now (" + secret.Error + "). The file was left untouched. Start the agent again where the keyring "
               "runs, or run \"" + AsciiLower(ORVNINTERNALNAME) + " -c\" to replace it with a new certificate authority.";
    default:
        return {};
    }
}

// Keeps an unreadable vault as vault.db.<yyyymmddhhnnss>.bak (0600).
std::string BackUpVault(const std::string& path)
{
    const std::string stamp = LocalStamp(true);
    std::string backup;
    for (int i = 0; i < 100; ++i) {
        backup = path + "." + stamp + (i ? "-" + std::to_string(i) : std::string()) + ".bak";
        if (!PathExists(backup))
            break;
    }
    if (!RenameOver(path, backup))
        throw Exception("Could not keep a copy of the Certificate Storage file `" + path + "`: " + LastFileError());
    ProtectVaultFile(backup);
    return backup;
}

void WriteCACopy(const TCertificate& ca)
{
    HandOver(MakeFolders(CA_Public_Cert_Dir(), 0700), true);
    WriteFileAtomically(CA_Public_Cert_Full_Path(), ca.CertificatePEM(), 0600);
    HandOver(CA_Public_Cert_Full_Path(), false);
}

// Makes a new authority in a new default vault at path, replacing any file
// there only once the new one is complete and its password is stored.
void CreateCertificateVault(const std::string& path, const TCertLogSink& log)
{
    TSecretResult secret = VaultSecretState();
    if (secret.State == TSecretResult::Locked)
        throw Exception("The certificates vault cannot be created while the keyring is locked. Unlock the keyring "
                        "and start again.",
                        kVaultUnreadableKind);
    if (secret.State == TSecretResult::Failed)
        throw Exception("The certificates vault cannot be created: " + secret.Error, kVaultUnreadableKind);

    // The machine-wide vault (Windows) is the administrator's to make.
    if (MachineWideTrustOnly() && !IsRoot())
        throw Exception("Certificate vault cannot be created by non-admin users. Please run the app as Admin once to "
                        "create it.");

    std::optional<TStagedFile> vault;
    bool copyWritten = false;
    try {
        HandOver(MakeFolders(Storage_Dir(), 0700), true);
        HandOver(MakeFolders(CA_Public_Cert_Dir(), 0700), true);

        // Without a Secret Service there is nowhere safe to keep a new
        // password: the vault's own 0600 file in the 0700 folder protects it.
        const bool storePassword = secret.State != TSecretResult::NoService;
        const std::string password = storePassword ? NewVaultPassword() : Storage_Pass();
        if (!storePassword)
            Report(log, password == kBuiltInVaultPassword
                            ? "No Secret Service runs for this user: the certificates vault is protected by the "
                              "built-in password."
                            : "No Secret Service runs for this user: the certificates vault is protected by the "
                              "password of the settings file.");

        TCertificatePtr ca = GenerateCACertificate();
        try {
            copyWritten = true;
            WriteCACopy(*ca);
        } catch (const std::exception&) {
            throw Exception("Could not create the CA certificate copy.");
        }
        try {
            vault.emplace(path, SavePFX(*ca, password), 0600);
        } catch (const std::exception&) {
            throw Exception("Could not create the certificates vault.");
        }
        ProtectVaultFile(vault->TempPath());
        if (storePassword)
            StoreVaultSecret(password);
        try {
            vault->Commit();
        } catch (const std::exception&) {
            throw Exception("Could not create the certificates vault.");
        }
        HandOver(path, false);
    } catch (const std::exception& e) {
        vault.reset();
        // A copy of an authority that no vault holds would be installed by
        // the next elevated run.
        if (copyWritten)
            RemoveFile(CA_Public_Cert_Full_Path());
        throw Exception(std::string("Could not create the certificates vault. Try to run the certificates "
                                    "reconfiguration in admin mode. Error:\r\n") +
                        e.what());
    }
}

std::unique_ptr<TMemoryCertStorage> LoadVault(const std::string& path, const TCertLogSink& log, bool mayRenew,
                                              bool userAsked)
{
    bool created = false;
    const bool isDefault = IsDefaultVault(path);
    if (!PathExists(path)) {
        if (!isDefault)
            throw Exception("The specified Certificate Storage file path `" + path + "` does not exist!");
        CreateCertificateVault(path, log);
        created = true;
    }
    std::string data;
    if (!ReadWholeFile(path, data))
        throw Exception("Could not open the Certificate Storage file path `" + path + "`");

    std::string error;
    auto storage = ParsePFX(data, Storage_Pass(), error);
    if (!storage) {
        if (!isDefault)
            throw Exception("The specified Certificate Storage file path `" + path +
                            "` is not valid. Verify the file is PFX format and the specified password is correct.");
        std::string blocker = RebuildBlocker(path, userAsked);
        if (!blocker.empty())
            throw Exception(blocker, kVaultUnreadableKind);
        const std::string backup = BackUpVault(path);
        RemoveFile(CA_Public_Cert_Full_Path());
        CreateCertificateVault(path, log);
        created = true;
        if (!ReadWholeFile(path, data) || !(storage = ParsePFX(data, Storage_Pass(), error)))
            throw Exception("Could not create the Certificate Storage file `" + path + "`");
        Report(log, "The Certificate Storage file `" + path + "` could not be opened (" + error +
                        "); it was kept as `" + backup + "` and a new certificate authority was made.");
    }
    storage->NewAuthority = storage->NewAuthority || created;

    const TCertificate& ca = *storage->Certificates.front();
    try {
        WriteCACopy(ca);
    } catch (const std::exception& e) {
        Report(log, std::string("The CA certificate copy could not be written: ") + e.what());
    }

    // The vault is the user's own: the user renews it, no elevation needed.
    // An authority that would sign for other sites, or not for the agent's
    // own names, is replaced the same way.
    const std::time_t now = std::time(nullptr);
    std::string remade, failed;
    if (isDefault && mayRenew) {
        if (ca.NotAfter() < now + 15 * 86400L) {
            remade = "The CA Root Certificate was about to expire and has been renewed; install it again.";
            failed = "The CA Root Certificate could not be renewed: ";
        } else if (const std::string fault = AuthorityLimitFault(ca); !fault.empty()) {
            remade = "The CA Root Certificate was replaced because " + fault +
                     ": the new one is limited to this agent's own names; install it again.";
            failed = "The CA Root Certificate, although " + fault + ", could not be replaced: ";
        }
    }
    if (!remade.empty()) {
        try {
            CreateCertificateVault(path, log);
            Report(log, remade);
            auto renewed = LoadVault(path, log, false, userAsked);
            renewed->NewAuthority = true;
            return renewed;
        } catch (const std::exception& e) {
            // The failed attempt took the copy with it; the authority in use keeps one.
            try {
                WriteCACopy(ca);
            } catch (const std::exception&) {
            }
            if (ca.NotAfter() <= now)
                throw;
            Report(log, failed + e.what());
        }
    }
    return storage;
}

} // namespace

std::unique_ptr<TMemoryCertStorage> LoadCertificateStorage(const std::string& path, const TCertLogSink& log)
{
    return LoadVault(path, log, true, false);
}

std::unique_ptr<TMemoryCertStorage> GetCertificateStorage(const TCertLogSink& log)
{
    return LoadVault(Storage_Full_Path(), log, true, false);
}

// ---------------------------------------------------------------------------
// Firefox policy

void InstallBrowserPolicy(const std::string& policyDir, const std::string& caPath)
{
    if (policyDir.empty())
        return;
    try {
        const std::string dir = StripSlash(policyDir);
        // Firefox runs as any user and must read the policy.
        MakeFolders(dir, 0755);
        const std::string file = dir + "/policies.json";
        std::string text = "{}";
        if (PathExists(file) && !ReadWholeFile(file, text))
            throw Exception("Cannot read " + file + ": " + ErrnoMessage(errno));

        TJSONObject policy = TJSONObject::parse(text, nullptr, false);
        if (policy.is_discarded() || !policy.is_object()) {
            WriteFileAtomically(file + "." + LocalStamp(false) + ".bak", text, 0600);
            policy = TJSONObject::object();
        }

        const TJSONObject enterprise = {{"ImportEnterpriseRoots", true}};
        auto policies = policy.find("policies");
        if (policies == policy.end()) {
            policy["policies"] = {{"Certificates", enterprise}};
        } else {
            if (!policies->is_object())
                throw Exception("The member \"policies\" of " + file + " is not an object.");
            auto certificates = policies->find("Certificates");
            if (certificates == policies->end())
                (*policies)["Certificates"] = enterprise;
            else if (!certificates->is_object())
                throw Exception("The member \"policies.Certificates\" of " + file + " is not an object.");
            else if (!certificates->contains("ImportEnterpriseRoots"))
                (*certificates)["ImportEnterpriseRoots"] = true;
        }

        // Debian's Firefox does not read the system store: name the file too.
        if (!caPath.empty()) {
            TJSONObject& certificates = policy["policies"]["Certificates"];
            auto install = certificates.find("Install");
            if (install == certificates.end())
                certificates["Install"] = TJSONObject::array({caPath});
            else if (install->is_array() && std::find(install->begin(), install->end(), caPath) == install->end())
                install->push_back(caPath);
        }

        WriteFileAtomically(file, policy.dump(-1, ' ', false, TJSONObject::error_handler_t::replace), 0644);
    } catch (const std::exception& e) {
        throw Exception(std::string("Error trying to set the Firefox policies.json file:\r\n") + e.what());
    }
}

// ---------------------------------------------------------------------------
// Reconfiguration

void ReconfigureCertificates(const TCertLogSink& log, bool systemWide)
{
    // The machine's trust store is the only one there (Windows), and only an
    // administrator may write it.
    if (MachineWideTrustOnly()) {
        if (!IsRoot())
            throw Exception("The security certificate cannot be created by non-admin users. Please run the app as "
                            "Admin once to create them.");
        systemWide = true;
    }
    TCertificatePtr ca;
    try {
        auto storage = LoadVault(Storage_Full_Path(), log, true, !IsRoot());
        ca = storage->Certificates.front();
    } catch (const Exception& e) {
        // The elevated run cannot read the user's keyring: it installs the
        // copy that the user's own runs keep in step with the vault. That file
        // is the user's to write, so only an authority of this agent's own
        // shape is taken from it.
        std::string pem;
        if (e.KindName() != kVaultUnreadableKind || !IsRoot() || !ReadWholeFile(CA_Public_Cert_Full_Path(), pem))
            throw;
        const std::string refused = "The CA certificate copy `" + CA_Public_Cert_Full_Path() +
                                    "` was not installed: ";
        try {
            ca = TCertificate::FromPEM(pem);
        } catch (const std::exception&) {
            throw Exception(refused + "it is not a PEM certificate.");
        }
        const std::string why = NotOwnAuthority(*ca);
        if (!why.empty())
            throw Exception(refused + why + ".");
        if (!HasNameConstraints(*ca))
            throw Exception(refused + "it carries no name constraints, so its key could sign for any site. Start " +
                            ORVNPRODUCTNAME + " once as the user, which replaces it, then run this again.");
        Report(log, "The vault could not be opened by this process; the CA certificate copy was installed.");
    }
    Report(log, "CA certificate \"" + ca->SubjectCommonName() + "\", SHA-256 fingerprint " + ca->SHA256Fingerprint());
    // Trusted by every user, an authority without constraints would let
    // whoever copies its key sign for any site.
    if (systemWide && IsRoot() && !HasNameConstraints(*ca))
        throw Exception("The CA certificate \"" + ca->SubjectCommonName() +
                        "\" was not installed for every user: it carries no name constraints, so its key could sign "
                        "for any site. Start " + ORVNPRODUCTNAME + " once as the user, which replaces it, then run "
                        "this again.");

    const std::string caCopy = CA_Public_Cert_Full_Path();
    if (!PathExists(caCopy)) {
        try {
            WriteCACopy(*ca);
        } catch (const std::exception&) {
            throw Exception("Could not create the CA certificate copy.");
        }
    }

    std::vector<std::string> failures;
    if (!MachineWideTrustOnly()) {
        try {
            for (const auto& db : InstallCACertificateNSS(HomeDirectory(), caCopy))
                Report(log, "The CA certificate was installed into " + db);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    if (systemWide && IsRoot()) {
        try {
            InstallSystemCACertificate(*ca);
        } catch (const std::exception& e) {
            failures.push_back(std::string("The CA certificate could not be added to the system store: ") + e.what());
        }
        try {
            InstallBrowserPolicy(FirefoxPolicyDir(), SystemCACertificatePath());
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    if (!failures.empty()) {
        std::string text;
        for (const auto& f : failures)
            text += (text.empty() ? "" : "\r\n") + f;
        throw Exception(text);
    }
}

} // namespace orvn
