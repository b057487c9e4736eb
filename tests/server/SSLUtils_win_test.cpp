// The certificate module on Windows: the machine-wide vault and its
// protected password, the local machine's ROOT store as a new process sees
// it, and Firefox's folder from the registry.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/SecretStore.h"
#include "core/WinText.h"
#include "server/BrillHTTP.h"
#include "server/SSLUtils.h"
#include "tests/support/CertFixtures.h"
#include "server/SSLUtilsInternal.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/MemorySecretStore.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Opens a vault that has no vault.key beside it. A vault made anew gets a random password instead,
// and must not open with this one.
constexpr const char* kBuiltInPassword = "Qm7#vR2!pL9^zX4&nB8*wK3%hJ6@dF1$";

// Goes through the wide form because the narrow string() of a path on Windows uses the active code
// page, which can lose characters.
std::string U8(const fs::path& p) { return WideToUtf8(p.wstring()); }

// An empty value removes the variable, so restoring an empty saved value in TearDown leaves it
// unset, as it was before.
void SetEnv(const wchar_t* name, const std::wstring& value) { ::_wputenv_s(name, value.c_str()); }

// A private home and PROGRAMDATA folder for each test.
class MachineVault : public ::testing::Test {
protected:
    // The folder and the secret store are swapped before the configuration is reset and
    // initialised, so that Init already runs against the test's own places and not the machine's.
    void SetUp() override
    {
        // The pointer refers to the live environment, which the later SetEnv changes, so the text
        // is copied at once.
        const wchar_t* old = ::_wgetenv(L"PROGRAMDATA");
        oldProgramData_ = old != nullptr ? old : L"";
        dir_ = home_.Path();
        fs::create_directories(dir_ / "ProgramData");
        SetEnv(L"PROGRAMDATA", (dir_ / "ProgramData").wstring());
        SetSecretStore(&secrets_);
        TConfigManager::Reset();
        TConfigManager::Init();
    }
    // SetSecretStore(nullptr) drops the pointer to secrets_, which dies with the fixture; left in
    // place, it would dangle in the next test.
    void TearDown() override
    {
        TConfigManager::Reset();
        SetSecretStore(nullptr);
        SetEnv(L"PROGRAMDATA", oldProgramData_);
    }
    // Worked out on each call from Storage_Dir(), so it is only meaningful after SetUp has
    // redirected PROGRAMDATA.
    fs::path Vault() const { return fs::u8path(Storage_Dir() + "vault.db"); }
    fs::path Secret() const { return fs::u8path(Storage_Dir() + "vault.key"); }

    test::TempHome home_;
    fs::path dir_;
    std::wstring oldProgramData_;
    test::MemorySecretStore secrets_;
};

// The rights on path: whether they are protected from inheritance, and the
// SIDs that are allowed anything.
struct TRights {
    // The defaults matter: when RightsOf cannot read the file it returns them unchanged, and a
    // check for a protected list with given entries then fails instead of passing.
    bool Protected = false;
    std::vector<std::string> Allowed;
    // Counts each entry read whose type is not the plain ACCESS_ALLOWED_ACE_TYPE, not only real
    // denials.
    int Denied = 0;
};

// The text is allocated by Windows and released with LocalFree once copied. The "?" for a failed
// conversion matches no real SID, so a comparison with expected SIDs fails visibly.
std::string SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return "?";
    std::string out = WideToUtf8(text);
    ::LocalFree(text);
    return out;
}

TRights RightsOf(const fs::path& path)
{
    TRights r;
    // Points into the block returned in sd, so it is never freed by itself and must not be used
    // after sd is released.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide = path.wstring();
    if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return r;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    // This bit means that entries from the parent folder are not inherited; without it, a change
    // to the folder's rights could reach the file.
    r.Protected = (control & SE_DACL_PROTECTED) != 0;
    // A call that succeeds can still give a null list, which in Windows means no restriction at
    // all. The loop then adds nothing, and the empty Allowed differs from the expected entries.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            // WRITE_DAC and WRITE_OWNER count as changing because their holder can grant itself
            // the rest. An entry with only FILE_GENERIC_READ has none of these bits and is
            // reported as ":read".
            const bool writes = (allowed->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                                  GENERIC_WRITE | GENERIC_ALL)) != 0;
            // SidStart is merely the first DWORD of a SID of variable length stored inside the
            // entry, so its address serves as the SID.
            r.Allowed.push_back(SidText(&allowed->SidStart) + (writes ? ":change" : ":read"));
        }
        else
            ++r.Denied;
    }
    // Sorted as text, so the order of entries in the list does not matter: "S-1-5-11:read" comes
    // before "S-1-5-18:change", and "S-1-5-32-544:change" is last.
    std::sort(r.Allowed.begin(), r.Allowed.end());
    ::LocalFree(sd);
    return r;
}

TEST_F(MachineVault, VaultFolderIsPerMachineAndMajorVersion)
{
    std::string base = GetBaseDir();
    // The expected path is joined without separators around the base, so GetBaseDir() has to bring
    // its own at both ends; only their direction is adapted here.
    std::replace(base.begin(), base.end(), '/', '\\');
    EXPECT_EQ(Storage_Dir(), U8(dir_ / "ProgramData") + base + GetMajorVersion() + "\\");
    EXPECT_EQ(Storage_Full_Path(), Storage_Dir() + "vault.db");
    EXPECT_TRUE(IsDefaultVault(Storage_Dir() + "vault.db"));
}

TEST_F(MachineVault, NewVaultHasAMachineProtectedRandomPasswordAndAdminOnlyRights)
{
    // The test's folder is still empty, so this first call has to make the authority, write the
    // vault and create its secret.
    auto storage = GetCertificateStorage();
    ASSERT_EQ(storage->Certificates.size(), 1u);
    EXPECT_TRUE(storage->NewAuthority);
    ASSERT_TRUE(fs::exists(Vault()));
    ASSERT_TRUE(fs::exists(Secret()));

    const TSecretResult secret = sslinternal::VaultSecretState();
    // Stops here on any other state, since the checks below rely on secret.Value holding the real
    // password.
    ASSERT_EQ(secret.State, TSecretResult::Found) << secret.Error;
    EXPECT_EQ(secret.Value.size(), 32u);
    EXPECT_NE(secret.Value, kBuiltInPassword);
    EXPECT_EQ(Storage_Pass(), secret.Value);
    // Neither the settings nor the file beside the vault hold it in the clear.
    EXPECT_TRUE(secrets_.values.empty());
    // A search of the raw bytes: the password may be in the file only in protected form, never as
    // a readable run of characters.
    EXPECT_EQ(ReadFile(Secret()).find(secret.Value), std::string::npos);

    const std::string pfx = ReadFile(Vault());
    std::string error;
    // Both directions are needed: the first shows that the random password is the one really used,
    // the second that the built-in one was not kept as a way in.
    EXPECT_NE(sslinternal::ParsePFX(pfx, secret.Value, error), nullptr) << error;
    EXPECT_EQ(sslinternal::ParsePFX(pfx, kBuiltInPassword, error), nullptr);

    // Opened again: the same authority, nothing made anew.
    auto again = GetCertificateStorage();
    EXPECT_FALSE(again->NewAuthority);
    // NewAuthority alone would only show what the call reports; equal fingerprints show that the
    // very same certificate came back from the file.
    EXPECT_EQ(again->Certificates.front()->SHA256Fingerprint(), storage->Certificates.front()->SHA256Fingerprint());
    EXPECT_EQ(ReadFile(fs::u8path(CA_Public_Cert_Full_Path())), storage->Certificates.front()->CertificatePEM());
}

// Wine's ntdll exports this function and the Windows one does not. The module is loaded in every
// process, so the handle can be used without loading it first.
bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(MachineVault, OnlySystemAndAdministratorsMayChangeTheVaultAndItsSecret)
{
    if (UnderWine())
        GTEST_SKIP() << "Wine keeps no file rights: GetNamedSecurityInfoW answers the same made-up list for every file";
    GetCertificateStorage();
    // SYSTEM (S-1-5-18) and the Administrators (S-1-5-32-544) change them;
    // signed-in users (S-1-5-11) read them; nothing inherited.
    for (const fs::path& file : {Vault(), Secret()}) {
        // Both files are checked alike: whoever could replace the secret or the vault could affect
        // which authority the agent uses.
        const TRights rights = RightsOf(file);
        EXPECT_TRUE(rights.Protected) << file;
        EXPECT_EQ(rights.Allowed,
                  (std::vector<std::string>{"S-1-5-11:read", "S-1-5-18:change", "S-1-5-32-544:change"})) << file;
        EXPECT_EQ(rights.Denied, 0) << file;
    }
}

TEST_F(MachineVault, AVaultWithTheBuiltInPasswordStillOpens)
{
    TCertificatePtr ca = GenerateCACertificate();
    // Nothing has called GetCertificateStorage() yet, so the vault's folder must be made by hand
    // before the file is written.
    fs::create_directories(fs::u8path(Storage_Dir()));
    WriteFile(Vault(), sslinternal::SavePFX(*ca, kBuiltInPassword));
    auto storage = GetCertificateStorage();
    EXPECT_FALSE(storage->NewAuthority);
    EXPECT_EQ(storage->Certificates.front()->SHA256Fingerprint(), ca->SHA256Fingerprint());
    // Opening such a vault does not convert it: no secret file appears, and Storage_Pass() goes on
    // answering the built-in password.
    EXPECT_FALSE(fs::exists(Secret()));
    EXPECT_EQ(Storage_Pass(), kBuiltInPassword);
}

// An authority made before name constraints would sign for any site in the
// machine's ROOT store: the administrator's start replaces it, as it renews
// one close to its end, and keeps the new one.
TEST_F(MachineVault, AnAuthorityWithoutNameConstraintsIsReplaced)
{
    const TCertificatePtr old = test::WithoutNameConstraints(*GenerateCACertificate());
    ASSERT_NE(old, nullptr);
    fs::create_directories(fs::u8path(Storage_Dir()));
    WriteFile(Vault(), sslinternal::SavePFX(*old, kBuiltInPassword));
    auto storage = GetCertificateStorage();
    EXPECT_TRUE(storage->NewAuthority);
    const TCertificate& made = *storage->Certificates.front();
    EXPECT_NE(made.SHA256Fingerprint(), old->SHA256Fingerprint());
    EXPECT_TRUE(sslinternal::HasNameConstraints(made));
    auto again = GetCertificateStorage();
    EXPECT_FALSE(again->NewAuthority);
    EXPECT_EQ(again->Certificates.front()->SHA256Fingerprint(), made.SHA256Fingerprint());
}

TEST_F(MachineVault, AVaultWrittenWithTheLegacyAlgorithmsOpens)
{
    TCertificatePtr ca = GenerateCACertificate();
    const std::string certPem = ca->CertificatePEM();
    const std::string keyPem = ca->PrivateKeyPEM();
    // The BIO reads from the string's own memory without copying it, so certPem and keyPem must
    // outlive the two BIOs.
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    ASSERT_TRUE(cert && key);
    // RC2 for the certificate and 3DES for the key, as older vaults were
    // written; the agent loads the legacy algorithms itself when it reads.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself, so
    // the ordinary algorithms have to be asked for too.
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr) << "the legacy algorithms are built in";
    // The key algorithm comes before the certificate algorithm in the arguments. The 2048 is the
    // iteration count for encryption and the 1 after it that for the integrity check.
    PKCS12* p12 = PKCS12_create(kBuiltInPassword, "ca", key, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                NID_pbe_WithSHA1And40BitRC2_CBC, 2048, 1, 0);
    // Both are unloaded before the vault is read, so that the opening below depends on the agent's
    // own loading and not on what this test left behind.
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(standard);
    ASSERT_NE(p12, nullptr);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    const int size = i2d_PKCS12(p12, &der);
    ASSERT_GT(size, 0);
    fs::create_directories(fs::u8path(Storage_Dir()));
    // The size is passed explicitly because DER is binary and may contain zero bytes, which would
    // cut a plain C string short.
    WriteFile(Vault(), std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
    OPENSSL_free(der);
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);

    auto storage = GetCertificateStorage();
    EXPECT_FALSE(storage->NewAuthority);
    EXPECT_EQ(storage->Certificates.front()->SHA256Fingerprint(), ca->SHA256Fingerprint());
    // The certificate and the key are encrypted with different algorithms, so a matching
    // fingerprint alone would not prove that the key could be read.
    EXPECT_TRUE(storage->Certificates.front()->HasPrivateKey());
}

// The configuration folder compiled into OpenSSL names the build machine; a
// file planted there must not change the agent's TLS.
TEST(OpenSSLConfiguration, AFileAtTheCompiledInFolderIsNotRead)
{
    std::string dir = OpenSSL_version(OPENSSL_DIR); // OPENSSLDIR: "..."
    const size_t open = dir.find('"');
    ASSERT_NE(open, std::string::npos) << dir;
    // Takes what lies between the first and the last quote. For OPENSSLDIR: "C:\ssl" the quotes
    // are at 12 and 19, so 19 - 12 - 1 = 6 characters remain: C:\ssl.
    dir = dir.substr(open + 1, dir.rfind('"') - open - 1);
    const fs::path folder = fs::u8path(dir);
    fs::create_directories(folder);
    // The system_default section applies to each new SSL_CTX if the file is loaded, so the minimum
    // version shows whether OpenSSL read it.
    WriteFile(folder / "openssl.cnf", "openssl_conf = init\n[init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                                      "system_default = sys\n[sys]\nMinProtocol = TLSv1.3\n");
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    // Compared only with the planted value, so any other minimum, including 0 for none set, is
    // accepted.
    EXPECT_NE(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    SSL_CTX_free(ctx);
    std::error_code ec;
    fs::remove(folder / "openssl.cnf", ec);
}

// ---------------------------------------------------------------------------
// The machine's ROOT store, as a new process sees it

// Run as a new process by RunChild: a GET of ORVN_CHILD_URL, its outcome
// written to ORVN_CHILD_OUT.
TEST(Child, DISABLED_GetFromEnvironment)
{
    const char* url = std::getenv("ORVN_CHILD_URL");
    const char* out = std::getenv("ORVN_CHILD_OUT");
    ASSERT_TRUE(url != nullptr && out != nullptr);
    std::string result;
    try {
        THttpGetOptions options;
        // The request goes to a server on this machine, so a configured proxy must not come
        // between.
        options.UseProxy = false;
        options.TimeoutMs = 5000;
        TMemoryStream body;
        const int32_t code = HTTPClient().HttpGet(url, "", body, "", options);
        result = std::to_string(code) + " " + std::string(body.Bytes().begin(), body.Bytes().end());
    } catch (const std::exception& e) {
        // The failure is written out as text rather than failing the child, because the parent
        // looks for the error code inside it.
        result = std::string("error ") + e.what();
    }
    WriteFile(fs::u8path(out), result);
}

std::string RunChild(const std::string& url, const fs::path& outFile)
{
    // The child gets its input through the environment: CreateProcessW is given no block of its
    // own, so the child inherits this process's variables.
    SetEnv(L"ORVN_CHILD_URL", Utf8ToWide(url));
    SetEnv(L"ORVN_CHILD_OUT", outFile.wstring());
    std::error_code ec;
    // The same file serves several runs; removing it first keeps an earlier answer from being
    // taken for this one's.
    fs::remove(outFile, ec);
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The program's path is quoted because it may contain spaces, and the filter limits the child
    // to the one disabled test.
    std::wstring command = L"\"" + std::wstring(exe) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=Child.DISABLED_GetFromEnvironment";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own changeable
    // buffer and not a constant.
    if (!::CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return "cannot start the child";
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return ReadFile(outFile);
}

// A self-signed authority of path length 0 with the agent's country and
// organisation but a common name of its own.
ByteArray ForeignRootDER()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Validity starts an hour ago and ends a day from now, so the certificate is already valid
    // when it is stored.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // This is the certificate's own name object, so the entries go straight into it and it is not
    // freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string cn = "Other CA Root - ABCDEFGH";
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(ORVNCOMPANYCOUNTRYCODE.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ORVNCOMPANYNAME.c_str()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Copies the subject as the issuer, which makes the certificate self-issued; it must follow
    // the last name entry or the two would differ.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    // Signing comes last because the signature covers the names, dates, key and extension set
    // above.
    X509_sign(cert, key, EVP_sha256());
    const int n = i2d_X509(cert, nullptr);
    ByteArray der(static_cast<size_t>(n));
    // The first i2d_X509 call only measures. The second moves the pointer it is given past the
    // written bytes, so a copy is passed and der keeps its start.
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

struct TStoreCloser {
    void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};

std::unique_ptr<void, TStoreCloser> MachineRoot()
{
    // Opens the registry part of the machine's store rather than the combined view, so roots
    // supplied from elsewhere are not among those searched.
    return std::unique_ptr<void, TStoreCloser>(::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                                               CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"));
}

// Compares the whole encoding, so a certificate with the same names but another key does not
// match. The caller owns the context returned and must free it or hand it to a call that does.
PCCERT_CONTEXT FindInRoot(HCERTSTORE store, const TCertificate& cert)
{
    const ByteArray der = cert.CertificateDER();
    PCCERT_CONTEXT ctx = nullptr;
    // Each step frees the context passed in, so leaving the loop early is the only case in which
    // one remains to be released.
    while ((ctx = ::CertEnumCertificatesInStore(store, ctx)) != nullptr)
        if (ctx->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), ctx->pbCertEncoded))
            return ctx;
    return nullptr;
}

bool InRoot(const TCertificate& cert)
{
    auto store = MachineRoot();
    PCCERT_CONTEXT ctx = FindInRoot(store.get(), cert);
    if (ctx == nullptr)
        return false;
    ::CertFreeCertificateContext(ctx);
    return true;
}

void RemoveFromRoot(const TCertificate& cert)
{
    auto store = MachineRoot();
    // The delete call frees the context even when it fails, so freeing it again here would be an
    // error. A certificate that is not found is simply passed over.
    if (PCCERT_CONTEXT ctx = FindInRoot(store.get(), cert))
        ::CertDeleteCertificateFromStore(ctx);
}

// Firefox's registration under HKLM, as its installer writes it.
class FakeFirefox {
public:
    FakeFirefox(const std::wstring& root, const std::string& version, const std::string& installDir) : root_(root)
    {
        Set(root_, L"CurrentVersion", Utf8ToWide(version));
        // An empty folder leaves out the "Main" key, giving a registration that names a version
        // but no place.
        if (!installDir.empty())
            Set(root_ + L"\\" + Utf8ToWide(version) + L"\\Main", L"Install Directory", Utf8ToWide(installDir));
    }
    // Removes the whole tree under root_, not only the values written here, so no real
    // registration may exist at that key.
    ~FakeFirefox() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, root_.c_str()); }

private:
    // The length is in bytes and includes the closing null: "115" is stored as (3 + 1) * 2 = 8
    // bytes. A failed assertion leaves only this function, not the calling test.
    static void Set(const std::wstring& key, const wchar_t* name, const std::wstring& value)
    {
        HKEY h = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(h);
    }
    std::wstring root_;
};

const std::wstring kNativeKey = L"Software\\Mozilla\\Mozilla Firefox";
// The part of the registry where 32-bit programs' Software keys land on 64-bit Windows, spelled
// out so that the test can write there directly.
const std::wstring kWowKey = L"Software\\WOW6432Node\\Mozilla\\Mozilla Firefox";

// One test for everything machine-wide (the ROOT store and the Firefox
// keys), so that parallel test processes do not meet there.
TEST_F(MachineVault, ReconfigurationTrustsTheAuthorityForNewProcessesAndReplacesTheOldOne)
{
    // Must hold before any FakeFirefox is made, since its destructor would delete a real
    // registration along with the test's.
    ASSERT_EQ(FirefoxDir(), "") << "a Firefox registration is already present";
    {
        FakeFirefox wowOnly(kWowKey, "115.0 (x86 en-US)", "C:\\Program Files (x86)\\Mozilla Firefox");
        EXPECT_EQ(FirefoxDir(), "C:\\Program Files (x86)\\Mozilla Firefox");
    }
    {
        // No "Main" key for the version: the folder stays unknown.
        FakeFirefox noMain(kNativeKey, "116.0 (x64 en-US)", "");
        EXPECT_EQ(FirefoxDir(), "");
    }
    // Shows that both fakes above took their keys with them, so the next one starts from nothing.
    EXPECT_EQ(FirefoxDir(), "");

    const fs::path firefox = dir_ / "Firefox";
    fs::create_directories(firefox);
    // Lives to the end of the test, because ReconfigureCertificates() has to find this folder to
    // write policies.json into it.
    FakeFirefox installed(kNativeKey, "128.0 (x64 en-US)", U8(firefox));
    ASSERT_EQ(FirefoxDir(), U8(firefox));

    auto storage = GetCertificateStorage();
    const TCertificatePtr ca = storage->Certificates.front();
    const TCertificatePtr server = GenerateServerCertificate(*ca);
    test::HttpTestServer https(
        [](const test::THttpRequest&, int) { return test::THttpReply{test::HttpResponse(200, "trusted")}; },
        server->CertificatePEM(), server->PrivateKeyPEM());
    // The address uses the name localhost, which the server's certificate has to cover for the
    // later request to succeed.
    const std::string url = "https://localhost:" + std::to_string(https.Port()) + "/";
    const fs::path out = dir_ / "child.txt";

    // Not yet trusted.
    const std::string before = RunChild(url, out);
    // Either code is accepted as a refusal. The child's text is searched for the number in
    // brackets, so the wording around it does not matter.
    EXPECT_TRUE(before.find("(12175)") != std::string::npos || before.find("(12157)") != std::string::npos) << before;

    // Another publisher's root, of the same shape and organisation, stays.
    const ByteArray foreign = ForeignRootDER();
    {
        auto store = MachineRoot();
        // Added before the reconfiguration, so that both the first installation and the later
        // replacement run with it present.
        ASSERT_TRUE(::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, foreign.data(),
                                                       static_cast<DWORD>(foreign.size()),
                                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    }

    ReconfigureCertificates();
    EXPECT_TRUE(InRoot(*ca));
    // The same server and address as before, so the only change is the trust set up in between,
    // seen by a process that started afterwards.
    EXPECT_EQ(RunChild(url, out), "200 trusted");
    EXPECT_EQ(ReadFile(firefox / "distribution" / "policies.json"),
              "{\"policies\":{\"Certificates\":{\"ImportEnterpriseRoots\":true}}}");
    {
        // The store holds the certificate alone, never a key.
        auto store = MachineRoot();
        PCCERT_CONTEXT ctx = FindInRoot(store.get(), *ca);
        ASSERT_NE(ctx, nullptr);
        DWORD size = 0;
        // With no buffer the call only asks for the property's size; failing means that the
        // certificate has no link to a private key.
        EXPECT_FALSE(::CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        ::CertFreeCertificateContext(ctx);
    }

    // A new authority replaces this agent's earlier one.
    const TCertificatePtr renewed = GenerateCACertificate();
    InstallSystemCACertificate(*renewed);
    EXPECT_TRUE(InRoot(*renewed));
    EXPECT_FALSE(InRoot(*ca));
    // The store belongs to the whole machine and outlives the test, so what was installed is taken
    // out again and its absence checked.
    RemoveFromRoot(*renewed);
    EXPECT_FALSE(InRoot(*renewed));
    const TCertificatePtr foreignCert = sslinternal::CertificateFromDER(foreign);
    ASSERT_NE(foreignCert, nullptr);
    // Checked after both rounds: replacing the agent's own root must not be decided by country,
    // organisation or path length alone, as this one shares them.
    EXPECT_TRUE(InRoot(*foreignCert));
    RemoveFromRoot(*foreignCert);
}

} // namespace
} // namespace orvn
