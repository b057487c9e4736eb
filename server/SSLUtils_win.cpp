// The Windows side of the certificate module: the machine-wide vault folder
// and its protected password, the local machine's trusted root store, and
// where Firefox is installed.
#include "server/SSLUtils.h"

#include <aclapi.h>
#include <wincrypt.h>

#include <openssl/crypto.h>

#include <memory>
#include <vector>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/KnownFolders_win.h"
#include "core/WinText.h"
#include "server/CertFiles.h"
#include "server/SSLUtilsInternal.h"

namespace orvn {

using namespace certfiles;
using namespace sslinternal;

namespace {

// OpenSSL's configuration file lies under the folder compiled into it, which
// names the build machine; on a Windows machine any user may create that
// folder and a file there could load code into the agent. The agent needs no
// configuration file: it is never read. Runs before any other OpenSSL call.
const bool kNoOpenSSLConfig = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

std::string WithoutTrailingSeparator(std::string path)
{
    while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        path.pop_back();
    return path;
}

// The machine-protected secret beside the vault.
std::string VaultSecretPath() { return Storage_Dir() + "vault.key"; }

struct TLocalFree {
    void operator()(void* p) const { ::LocalFree(p); }
};

} // namespace

std::string Storage_Dir()
{
    return WithoutTrailingSeparator(ProgramDataDirectory()) + GetBaseDir() + GetMajorVersion() + "\\";
}

namespace sslinternal {

TSecretResult VaultSecretState()
{
    TSecretResult r;
    std::string blob;
    if (!PathExists(VaultSecretPath()))
        return r; // NotFound
    if (!ReadWholeFile(VaultSecretPath(), blob)) {
        r.State = TSecretResult::Failed;
        r.Error = "the file " + VaultSecretPath() + " cannot be read";
        return r;
    }
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        r.State = TSecretResult::Failed;
        r.Error = Win32ErrorText(::GetLastError());
        return r;
    }
    std::unique_ptr<void, TLocalFree> keep(out.pbData);
    r.State = TSecretResult::Found;
    r.Value.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    return r;
}

std::string StoredVaultPassword()
{
    std::string pass = TConfigManager::Get("VaultPassword", "");
    if (!pass.empty())
        return pass;
    TSecretResult secret = VaultSecretState();
    return secret.State == TSecretResult::Found ? secret.Value : std::string();
}

void StoreVaultSecret(const std::string& password)
{
    DATA_BLOB in{static_cast<DWORD>(password.size()), reinterpret_cast<BYTE*>(const_cast<char*>(password.data()))};
    DATA_BLOB out{};
    // Any account of this machine may unprotect it, as any signed-in user may
    // read the vault; only the administrators may change either.
    if (!::CryptProtectData(&in, L"vault", nullptr, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw Exception("The vault password could not be protected: " + Win32ErrorText(::GetLastError()));
    std::unique_ptr<void, TLocalFree> keep(out.pbData);
    const std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    TStagedFile staged(VaultSecretPath(), blob, 0600);
    ProtectVaultFile(staged.TempPath());
    try {
        staged.Commit();
    } catch (const std::exception& e) {
        throw Exception(std::string("The vault password could not be stored: ") + e.what());
    }
}

void ProtectVaultFile(const std::string& path)
{
    // SYSTEM and the Administrators group, full control; every signed-in user
    // may read it, since each user's agent serves with this one authority;
    // nothing inherited.
    std::vector<EXPLICIT_ACCESSW> entries;
    std::vector<std::unique_ptr<BYTE[]>> sids;
    const std::pair<WELL_KNOWN_SID_TYPE, DWORD> grants[] = {{WinLocalSystemSid, GENERIC_ALL},
                                                            {WinBuiltinAdministratorsSid, GENERIC_ALL},
                                                            {WinAuthenticatedUserSid, GENERIC_READ}};
    for (const auto& [type, access] : grants) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        auto sid = std::make_unique<BYTE[]>(size);
        if (!::CreateWellKnownSid(type, nullptr, sid.get(), &size))
            throw Exception("The rights of " + path + " could not be set: " + Win32ErrorText(::GetLastError()));
        EXPLICIT_ACCESSW e{};
        e.grfAccessPermissions = access;
        e.grfAccessMode = SET_ACCESS;
        e.grfInheritance = NO_INHERITANCE;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.get());
        entries.push_back(e);
        sids.push_back(std::move(sid));
    }
    PACL acl = nullptr;
    DWORD rc = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
    if (rc != ERROR_SUCCESS)
        throw Exception("The rights of " + path + " could not be set: " + Win32ErrorText(rc));
    std::unique_ptr<void, TLocalFree> keep(acl);
    std::wstring wide = Utf8ToWide(path);
    rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl, nullptr);
    if (rc != ERROR_SUCCESS)
        throw Exception("The rights of " + path + " could not be set: " + Win32ErrorText(rc));
}

bool MachineWideTrustOnly() { return true; }

std::string FirefoxPolicyDir()
{
    const std::string dir = FirefoxDir();
    return dir.empty() ? std::string() : WithoutTrailingSeparator(dir) + "\\distribution";
}

} // namespace sslinternal

// ---------------------------------------------------------------------------
// The local machine's trusted root store

namespace {

struct TStoreCloser {
    void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

// The registry-backed store: changes to it persist and reach new processes.
std::unique_ptr<void, TStoreCloser> OpenMachineRoot()
{
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                       L"ROOT");
    if (store == nullptr)
        throw Exception("The machine's trusted root store could not be opened: " + Win32ErrorText(::GetLastError()));
    return std::unique_ptr<void, TStoreCloser>(store);
}

} // namespace

void InstallSystemCACertificate(const TCertificate& ca)
{
    auto store = OpenMachineRoot();
    const ByteArray der = ca.CertificateDER();
    const std::string fingerprint = ca.SHA256Fingerprint();

    // Earlier authorities of this agent: recognised by the shape and names
    // the agent gives its own, never by anything a page could choose.
    std::vector<PCCERT_CONTEXT> earlier;
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = ::CertEnumCertificatesInStore(store.get(), ctx)) != nullptr) {
        ByteArray bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
        TCertificatePtr cert = CertificateFromDER(bytes);
        if (cert && NotOwnAuthority(*cert).empty() && cert->SHA256Fingerprint() != fingerprint)
            earlier.push_back(::CertDuplicateCertificateContext(ctx));
    }
    for (PCCERT_CONTEXT old : earlier)
        ::CertDeleteCertificateFromStore(old); // frees old

    // Only the certificate's encoding goes in: the private key stays in the vault.
    if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        throw Exception("The CA certificate could not be added to the machine's trusted root store: " +
                        Win32ErrorText(::GetLastError()));
}

std::string SystemCACertificatePath() { return {}; }

// The browsers read the machine's store (Firefox through the policy).
std::vector<std::string> InstallCACertificateNSS(const std::string&, const std::string&) { return {}; }

std::string InstallNewAuthority(const TCertificate& ca)
{
    std::string text = "A new certificate authority was made for " + ORVNPRODUCTNAME + " (SHA-256 fingerprint ";
    try {
        text += ca.SHA256Fingerprint() + "). ";
        if (!IsRoot())
            return text + "Browsers will refuse the agent until it is installed: run the certificates "
                          "reconfiguration as administrator.";
        InstallSystemCACertificate(ca);
        text += "It was installed into the machine's trusted root store; restart the browsers to use it.";
    } catch (const std::exception& e) {
        text += std::string("Browsers will refuse the agent until it is installed (Reconfigure SSL Certificates...): ") +
                e.what();
    }
    return text;
}

// Windows keeps no owner to hand over: nothing to do.
void HandAgentFolderToUser() {}

// ---------------------------------------------------------------------------
// Firefox

namespace {

struct TKey {
    HKEY Handle = nullptr;
    ~TKey()
    {
        if (Handle != nullptr)
            ::RegCloseKey(Handle);
    }
    bool Open(const std::wstring& path)
    {
        HKEY h = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return false;
        if (Handle != nullptr)
            ::RegCloseKey(Handle);
        Handle = h;
        return true;
    }
    std::wstring Text(const wchar_t* name) const
    {
        DWORD type = 0;
        DWORD size = 0;
        if (::RegQueryValueExW(Handle, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
            return {};
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (::RegQueryValueExW(Handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
            ERROR_SUCCESS)
            return {};
        value.resize(size / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
        return value;
    }
};

} // namespace

std::string FirefoxDir()
{
    const std::wstring native = L"Software\\Mozilla\\Mozilla Firefox";
    const std::wstring wow = L"Software\\WOW6432Node\\Mozilla\\Mozilla Firefox";
    TKey key;
    if (!key.Open(native) && !key.Open(wow))
        return {};
    const std::wstring version = key.Text(L"CurrentVersion");
    // Without a "Main" key the one opened above stays, which normally has no
    // such value.
    if (!version.empty() && !key.Open(native + L"\\" + version + L"\\Main"))
        key.Open(wow + L"\\" + version + L"\\Main");
    return WideToUtf8(key.Text(L"Install Directory"));
}

} // namespace orvn
