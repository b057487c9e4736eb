/*
 * Checks the certificate module on Linux by reading what it produced back through OpenSSL and
 * certutil instead of trusting its own view. Each test works in its own home folder, which holds
 * the vault, the copy of the authority, the `san` file and the browser databases. Helpers re-sign
 * certificates with other dates, build PFX files and replace the secret store, so a test can set
 * up a state, call an entry point and compare files, modes, logs and error texts. An authority
 * permits only the names known when it was made, so `san` has to be written before
 * GenerateCACertificate is called.
 */
#include "server/SSLUtils.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/SecretStore.h"
#include "tests/support/CertFixtures.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::ReadFile;
using orvn::test::TempDir;
using orvn::test::TempHome;
using orvn::test::WriteFile;

namespace {

// Tests use it to write vaults that the module must open without a stored password, and to see
// that a newly stored password is a different one. It has to equal the password the module falls
// back on.
constexpr const char* kBuiltIn = "Qm7#vR2!pL9^zX4&nB8*wK3%hJ6@dF1$";

// ---- OpenSSL views of what the module produced ----

struct X509Deleter {
    // A failed ASSERT returns from the middle of a test. Objects held by these owners are released
    // on that path as well.
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads the caller's text in place, so pem must stay alive until the parse is over. Text
// without a readable certificate gives a null pointer, which callers have to check where that can
// happen.
X509Ptr ParsePEM(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Ptr(x);
}

// Reads a private key in PEM without a password; an empty or unreadable text gives a null pointer.
KeyPtr ParseKey(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return KeyPtr(k);
}

// Goes through the exported PEM on purpose: the checks then see the bytes a client would get, not
// the object the module holds in memory.
X509Ptr X509Of(const TCertificate& c) { return ParsePEM(c.CertificatePEM()); }

struct TExt {
    bool Present = false;
    bool Critical = false;
};

// The search starts after index -1, that is, at the first extension. A missing extension gives
// false for both members, so a test that expects a non-critical one must check Present as well.
TExt Ext(X509* x, int nid)
{
    int idx = X509_get_ext_by_NID(x, nid, -1);
    if (idx < 0)
        return {};
    return {true, X509_EXTENSION_get_critical(X509_get_ext(x, idx)) != 0};
}

// "C=..", "O=..", "CN=.." in order, with the string type of each value.
struct TEntry {
    std::string Field, Value;
    // The ASN.1 tag of the value, such as V_ASN1_PRINTABLESTRING. Two names can show the same text
    // and still differ in it.
    int Type;
};
std::vector<TEntry> NameEntries(const X509_NAME* name)
{
    std::vector<TEntry> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
        // The length is passed along because an ASN.1 string may contain zero bytes and is
        // measured by its length. Entries keep the order they have in the certificate, on which
        // ExpectSubject relies.
        out.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)),
            ASN1_STRING_type(s)});
    }
    return out;
}

// Names are compared as encoded bytes, so a changed string type or order counts as a difference
// even when the text reads the same. An issued certificate has to carry its authority's subject in
// exactly this form.
std::string NameDER(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(name, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    return out;
}

std::vector<std::string> AltNames(X509* x)
{
    std::vector<std::string> out;
    // The decoded list is a new object that belongs to the caller, so it is freed at the end; the
    // free function accepts null.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                       ASN1_STRING_length(gn->d.dNSName)));
        } else if (gn->type == GEN_IPADD && ASN1_STRING_length(gn->d.iPAddress) == 4) {
            const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
            out.push_back("IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                          "." + std::to_string(b[3]));
        } else {
            out.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::time_t ToTime(const ASN1_TIME* t)
{
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    // Certificate times are in UTC, so timegm is used. mktime would read the fields as local time
    // and be off by the zone's offset.
    return timegm(&tm);
}

// Checks the rules shared by the three profiles.
void ExpectCommonProfile(X509* x)
{
    // The ASSERTs below end this helper, not the test that called it; the caller goes on with its
    // own checks.
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EVP_PKEY* pub = X509_get0_pubkey(x);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    // notBefore: 00:00 of yesterday, local time.
    std::time_t nb = ToTime(X509_get0_notBefore(x));
    std::tm local{};
    localtime_r(&nb, &local);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_min, 0);
    EXPECT_EQ(local.tm_sec, 0);
    std::time_t now = std::time(nullptr);
    // Yesterday's midnight lies between 24 and 48 hours back, depending on the time of day. A
    // daylight-saving change can move either end by an hour, hence 23 and 49.
    EXPECT_GT(now - nb, 23 * 3600);
    EXPECT_LE(now - nb, 49 * 3600);
    // Valid DER: what was written reads back to the same bytes.
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    ASSERT_GT(n, 0);
    // d2i_X509 moves the pointer it is given. p takes that movement, and der keeps the start of
    // the buffer for OPENSSL_free.
    const unsigned char* p = der;
    X509Ptr again(d2i_X509(nullptr, &p, n));
    EXPECT_TRUE(again != nullptr);
    OPENSSL_free(der);
}

// Tells whether a text fits the PrintableString alphabet: letters, digits and the signs listed.
// `&`, `_`, `@` and `*` are outside it. The lambda takes unsigned char because isalnum is
// undefined for negative values, which bytes above 127 would be in a signed char.
bool IsPrintable(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string(" '()+,-./:=?").find(static_cast<char>(c)) != std::string::npos;
    });
}

void ExpectSubject(X509* x, const std::string& cn)
{
    auto entries = NameEntries(X509_get_subject_name(x));
    // Must be an ASSERT, as the lines below index the three entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Field, "C");
    EXPECT_EQ(entries[0].Value, ORVNCOMPANYCOUNTRYCODE);
    EXPECT_EQ(entries[1].Field, "O");
    EXPECT_EQ(entries[1].Value, ORVNCOMPANYNAME);
    EXPECT_EQ(entries[2].Field, "CN");
    EXPECT_EQ(entries[2].Value, cn);
    // The type is decided for each value by itself: a company name outside the alphabet becomes
    // UTF8String while the country code beside it stays a PrintableString.
    for (const auto& e : entries)
        EXPECT_EQ(e.Type, IsPrintable(e.Value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING) << e.Value;
}

// The serial rule: 8 bytes that, read least significant first, are a value
// in [1557, INT64_MAX).
void ExpectRandomSerial(X509* x)
{
    // OpenSSL marks a negative INTEGER with a type of its own and stores its magnitude, so the
    // sign shows in the type and not in the bytes.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    ASSERT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "serial must not be negative";
    std::vector<unsigned char> bytes(ASN1_STRING_get0_data(serial),
                                     ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
    // Stops here for a longer serial, because the padding below computes 8 minus the size in an
    // unsigned type and would wrap around.
    ASSERT_LE(bytes.size(), 8u);
    // A value whose lowest byte is 0 loses that leading byte in the INTEGER.
    bytes.insert(bytes.begin(), 8 - bytes.size(), 0);
    uint64_t v = 0;
    // Starts at the last byte, the most significant one under this rule. The bytes 15 06 00 00 00
    // 00 00 00 (hex) read as 0x0615, which is 1557, the lowest value allowed.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | bytes[i];
    EXPECT_GE(v, 1557u);
    EXPECT_LT(v, static_cast<uint64_t>(INT64_MAX));
}

// Checks the signature alone, not names, dates or extensions. X509_verify can also return a
// negative value for an error, so the result is compared with 1.
bool SignedBy(X509* x, X509* issuer) { return X509_verify(x, X509_get0_pubkey(issuer)) == 1; }

// ---- vault fixtures ----

std::string PFX(const TCertificate& cert, const std::string& password)
{
    KeyPtr key = ParseKey(cert.PrivateKeyPEM());
    X509Ptr x = X509Of(cert);
    // The zeros select OpenSSL's default algorithms and iteration counts. PKCS12_create does not
    // take over the key or the certificate, so both stay with their owners here.
    PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, key.get(), x.get(), nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// A copy of ca whose validity ends at notAfter (re-signed with its own key).
TCertificatePtr WithEnd(const TCertificate& ca, std::time_t notAfter)
{
    X509Ptr x = X509Of(ca);
    KeyPtr key = ParseKey(ca.PrivateKeyPEM());
    ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter);
    // A new end date invalidates the old signature. Signing with the same key keeps subject,
    // extensions and public key as they were, so certificates issued by the result also verify
    // against the original authority's key. This works because the authority is its own issuer.
    X509_sign(x.get(), key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string pem(data, n);
    BIO_free(bio);
    return TCertificate::FromPEM(pem, ca.PrivateKeyPEM());
}

// Runs a command line through the shell with its error output joined to the normal one, so a
// failing tool's message can be shown by the test. The result is the exit code, or -1 when the
// command could not be started or did not exit normally. Callers put paths in unquoted, so those
// must hold no spaces or shell signs.
int Shell(const std::string& command, std::string* output = nullptr)
{
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    std::string out;
    size_t n;
    // The output is read to its end before pclose. Waiting first could hang, since a child that
    // fills the pipe blocks until somebody reads.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = ::pclose(p);
    if (output)
        *output = out;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

mode_t Mode(const fs::path& p)
{
    // Zeroed first, so a missing file gives mode 0, which matches none of the expected modes and
    // makes the check fail.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the set-id and sticky bits as well as the nine permission bits, so an unwanted one of
    // those shows up too.
    return st.st_mode & 07777;
}

// Finds files named vault.db.<something>.bak directly in folder. The folder must exist, as the
// iterator throws otherwise.
std::vector<fs::path> Backups(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name.rfind("vault.db.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".bak")
            out.push_back(e.path());
    }
    return out;
}

// A secret store that answers one state for every read and refuses writes.
class FixedStateStore : public SecretStore {
public:
    // The state picks the path the module takes. Locked must stop it, NotFound lets it make a new
    // password that Set then refuses, and NoService sends it to the built-in password.
    explicit FixedStateStore(TSecretResult::Status s) : state_(s) {}
    TSecretResult Get(const std::string&) override
    {
        TSecretResult r;
        r.State = state_;
        r.Error = "fixed state";
        return r;
    }
    // Throws instead of ignoring the call, so a test sees a failure at the point where the
    // password was to be stored.
    void Set(const std::string&, const std::string&) override { throw Exception("the store refuses writes"); }
    void Delete(const std::string&) override { throw Exception("the store refuses writes"); }

private:
    TSecretResult::Status state_;
};

struct StoreOverride {
    // Puts a test's store in place until the end of the scope, also when an ASSERT leaves early.
    // The store has to be declared before this object, so that it is destroyed after it.
    explicit StoreOverride(SecretStore* s) { SetSecretStore(s); }
    ~StoreOverride() { SetSecretStore(nullptr); }
};

// Every test gets its own home and a settings store opened there.
class CertTest : public ::testing::Test {
protected:
    // home_ is a member and so exists already. Dropping the settings store here makes the next
    // access open it in this test's home rather than keep the one opened for an earlier test.
    void SetUp() override { TConfigManager::Reset(); }
    void TearDown() override
    {
        // The keyring is outside the temporary home, so a stored password would outlive the test
        // and change what the next one finds. An entry that was not made is no reason to fail,
        // hence the empty catch.
        if (usesKeyring_) {
            try {
                GetSecretStore().Delete("VaultPassword");
            } catch (...) {
            }
        }
        // Runs while home_ is still there, because members are destroyed after TearDown; the
        // settings are let go before their folder.
        TConfigManager::Reset();
    }
    // Vault passwords live in the Secret Service.
    void NeedKeyring()
    {
        // This ASSERT returns only from NeedKeyring. Tests therefore wrap the call in
        // ASSERT_NO_FATAL_FAILURE, which ends the test itself.
        ASSERT_TRUE(orvn::test::SecretServiceAvailable())
            << "No Secret Service on the session bus: run the tests through scripts/test.sh";
        usesKeyring_ = true;
    }
    fs::path VaultFile() const { return home_.AgentDir() / "vault.db"; }
    std::string CaCopy() const { return (home_.AgentDir() / "ca" / "orvn_ca.cer").string(); }

    TempHome home_;
    // Stays false for tests that do not use the keyring, so that TearDown leaves the entry alone.
    bool usesKeyring_ = false;
};

using Profiles = CertTest;
using Vault = CertTest;
using TrustStores = CertTest;

} // namespace

// ---------------------------------------------------------------------------
// Certificate profiles

TEST_F(Profiles, AuthorityIsSelfSignedV3RootWithItsExtensions)
{
    auto ca = GenerateCACertificate();
    ASSERT_TRUE(ca->HasPrivateKey());
    X509Ptr x = X509Of(*ca);
    ExpectCommonProfile(x.get());

    const std::string cn = ca->SubjectCommonName();
    // The random part has eight characters from digits, capitals and a to y; a `z` does not match.
    // The elevated-run test below relies on the same shape when it builds an accepted name.
    EXPECT_TRUE(std::regex_match(cn, std::regex("Orvane CA Root - [0-9A-Za-y]{8}"))) << cn;
    ExpectSubject(x.get(), cn);
    // Equal names make the certificate look self-issued; the signature check after it shows that
    // the certificate's own key really signed it.
    EXPECT_EQ(NameDER(X509_get_subject_name(x.get())), NameDER(X509_get_issuer_name(x.get())));
    EXPECT_TRUE(SignedBy(x.get(), x.get()));

    // The authority has the fixed serial 1, while the certificates it issues get random ones that
    // start at 1557 and so cannot collide with it.
    EXPECT_EQ(ca->SerialNumber(), ByteArray{1});

    // Key usage and basic constraints are checked here. The third extension, the name constraints,
    // has a test of its own below.
    EXPECT_EQ(X509_get_ext_count(x.get()), 3);
    TExt ku = Ext(x.get(), NID_key_usage), bc = Ext(x.get(), NID_basic_constraints);
    EXPECT_TRUE(ku.Present);
    EXPECT_FALSE(ku.Critical);
    EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_TRUE(bc.Present);
    EXPECT_TRUE(bc.Critical);
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_TRUE(constraints->ca);
    EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);
    BASIC_CONSTRAINTS_free(constraints);

    std::time_t expectedEnd = std::time(nullptr) + 3650L * 86400;
    // Two minutes of tolerance cover the time between making the certificate and reading the
    // clock, key generation included.
    EXPECT_NEAR(static_cast<double>(ca->NotAfter()), static_cast<double>(expectedEnd), 120.0);
    // The random suffix keeps the names of two authorities apart, so that a renewed one is not
    // mistaken for the earlier one by its subject.
    EXPECT_NE(GenerateCACertificate()->SubjectCommonName(), cn);
}

TEST_F(Profiles, NamesThatArePrintableStringUnsafeAreWrittenAsUTF8)
{
    // The company name is a global that other tests read. It is put back right after the
    // certificates are made, before the checks, because a failed ASSERT would return from the test
    // first.
    const std::string saved = ORVNCOMPANYNAME;
    ORVNCOMPANYNAME = "Brillane & Sons_Ltd@Caf\xC3\xA9";
    auto ca = GenerateCACertificate();
    auto session = GenerateSessionCertificate(*ca);
    ORVNCOMPANYNAME = saved;
    for (const auto* c : {ca.get(), session.get()}) {
        X509Ptr x = X509Of(*c);
        auto entries = NameEntries(X509_get_subject_name(x.get()));
        ASSERT_EQ(entries.size(), 3u);
        // The country code stays a PrintableString even though the name beside it needs UTF-8: one
        // value does not change the type of the others.
        EXPECT_EQ(entries[0].Type, V_ASN1_PRINTABLESTRING);
        EXPECT_EQ(entries[1].Type, V_ASN1_UTF8STRING);
        EXPECT_EQ(entries[1].Value, "Brillane & Sons_Ltd@Caf\xC3\xA9");
        ExpectCommonProfile(x.get());
    }
}

TEST_F(Profiles, ServerCertificateNamesLocalhostAddressesAndTheSanFile)
{
    WriteFile(home_.AgentDir() / "san",
              "printer.example.com\n10.1.2.3\n\n  bad_host!  \n  spaced.example.org  \r\n 192.168.001.020 \n"
              "300.1.1.1\n*.shop.example.net\n");
    auto ca = GenerateCACertificate();
    std::vector<std::string> logged;
    auto server = GenerateServerCertificate(*ca, [&](const std::string& m) { logged.push_back(m); });
    ASSERT_TRUE(server->HasPrivateKey());
    X509Ptr x = X509Of(*server), cax = X509Of(*ca);
    ExpectCommonProfile(x.get());
    ExpectSubject(x.get(), "localhost");
    EXPECT_EQ(NameDER(X509_get_issuer_name(x.get())), NameDER(X509_get_subject_name(cax.get())));
    EXPECT_TRUE(SignedBy(x.get(), cax.get()));
    ExpectRandomSerial(x.get());

    // The order matters for the comparison: the two fixed names, then the machine's own addresses,
    // then the file's lines in their order.
    std::vector<std::string> expected = {"DNS:localhost", "IP:127.0.0.1"};
    for (const auto& ip : GetLocalIPs())
        expected.push_back("IP:" + TrimSP(ip));
    for (const char* e : {"DNS:printer.example.com", "IP:10.1.2.3", "DNS:spaced.example.org", "IP:192.168.1.20",
                          "DNS:*.shop.example.net"})
        expected.push_back(e);
    EXPECT_EQ(AltNames(x.get()), expected);
    // A line that is left out must be named in the log, since the certificate is still made and
    // gives no other sign.
    EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("`bad_host!`")));
    EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("`300.1.1.1`")));

    EXPECT_EQ(X509_get_ext_count(x.get()), 2);
    TExt eku = Ext(x.get(), NID_ext_key_usage), san = Ext(x.get(), NID_subject_alt_name);
    EXPECT_TRUE(eku.Present && eku.Critical);
    EXPECT_TRUE(san.Present);
    EXPECT_FALSE(san.Critical);
    // Compared for equality, so a further purpose in the extension would fail the test.
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

    EXPECT_NEAR(static_cast<double>(server->NotAfter()), static_cast<double>(std::time(nullptr) + 195L * 86400), 120.0);

    // The copy on disk is this certificate, without its key.
    const fs::path copy = home_.AgentDir() / "tmp" / "orvn_server.cer";
    EXPECT_EQ(ReadFile(copy), server->CertificatePEM());
    EXPECT_EQ(Mode(copy.parent_path()), 0700u);
}

namespace {

// The permitted subtrees of x's name constraints ("DNS:name", "IP:addr/mask"),
// with whether the extension is critical.
std::vector<std::string> PermittedNames(X509* x, int& critical)
{
    std::vector<std::string> out;
    // Stays -1 for a certificate without the extension, so the caller can tell that from a
    // non-critical one, which gives 0.
    critical = -1;
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &critical, nullptr));
    if (!nc)
        return out;
    EXPECT_TRUE(nc->excludedSubtrees == nullptr);
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        if (gn->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                               ASN1_STRING_length(gn->d.dNSName)));
            continue;
        }
        if (gn->type != GEN_IPADD) {
            out.push_back("other");
            continue;
        }
        // Address and mask: dotted for IPv4, hex pairs for IPv6.
        const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
        // A constraint holds address and mask one after the other: 8 bytes for IPv4 and 32 for
        // IPv6.
        const int n = ASN1_STRING_length(gn->d.iPAddress);
        std::string text = "IP:";
        for (int j = 0; j < n; ++j) {
            char part[4];
            std::snprintf(part, sizeof part, n == 8 ? "%u" : "%02x", b[j]);
            text += (j == n / 2 ? "/" : j == 0 || n != 8 ? "" : ".") + std::string(part);
        }
        out.push_back(text);
    }
    NAME_CONSTRAINTS_free(nc);
    return out;
}

// A server certificate for altNames (a configuration text such as
// "DNS:a,IP:1.2.3.4") signed with the authority's key.
X509Ptr IssuedFor(const TCertificate& ca, const char* altNames)
{
    // Issues a certificate by hand because GenerateServerCertificate leaves out names the
    // authority does not permit, and the tests need certificates that do carry them.
    X509Ptr cax = X509Of(ca);
    KeyPtr caKey = ParseKey(ca.PrivateKeyPEM());
    KeyPtr key(EVP_RSA_gen(2048));
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 77);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_issuer_name(x.get(), X509_get_subject_name(cax.get()));
    X509_set_pubkey(x.get(), key.get());
    // The extension is built from configuration text, so it needs a context. No configuration
    // database is set, which is enough as long as the text refers to no section.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cax.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames);
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
    // The signature covers the fields set above, so it has to come last; a later change to one of
    // them would make it invalid.
    X509_sign(x.get(), caKey.get(), EVP_sha256());
    return x;
}

// X509_verify_cert's verdict on leaf with ca as the only trusted authority.
int VerifyAgainst(X509* leaf, const TCertificate& ca)
{
    X509Ptr root = X509Of(ca);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // Asks for a server certificate, so the extended key usage is judged as a browser's TLS check
    // would judge it.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    // The error code belongs to the context and has to be read before that is freed.
    const int verdict = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return verdict;
}

} // namespace

TEST_F(Profiles, AuthorityPermitsOnlyTheNamesItsServerCertificatesCarry)
{
    WriteFile(home_.AgentDir() / "san", "printer.example.com\n10.1.2.3\n*.shop.example.net\n");
    auto ca = GenerateCACertificate();
    X509Ptr cax = X509Of(*ca);
    int critical = 0;
    // Each address is permitted with a full mask, so exactly that one host and not its network.
    std::vector<std::string> expected = {"DNS:localhost", "IP:127.0.0.1/255.255.255.255"};
    for (const auto& ip : GetLocalIPs())
        expected.push_back("IP:" + TrimSP(ip) + "/255.255.255.255");
    // The wildcard entry is written as its parent domain, because a DNS constraint already covers
    // the names below it. The IPv6 loopback is permitted although the file does not list it, and
    // it comes last.
    for (const char* e : {"DNS:printer.example.com", "IP:10.1.2.3/255.255.255.255", "DNS:shop.example.net",
                          "IP:00000000000000000000000000000001/ffffffffffffffffffffffffffffffff"})
        expected.push_back(e);
    EXPECT_EQ(PermittedNames(cax.get(), critical), expected);
    // A critical extension has to be refused by software that does not understand it, so the limit
    // cannot be silently passed over.
    EXPECT_EQ(critical, 1);

    // The agent's own server certificate verifies; one for any other name,
    // even beside permitted ones, does not.
    auto server = GenerateServerCertificate(*ca);
    X509Ptr own = X509Of(*server);
    EXPECT_EQ(VerifyAgainst(own.get(), *ca), X509_V_OK);
    // a.shop.example.net is not listed itself but lies below shop.example.net. The second
    // certificate uses the permitted IPv6 loopback alone.
    for (const char* names : {"DNS:localhost,DNS:a.shop.example.net,IP:127.0.0.1,IP:10.1.2.3", "IP:::1"}) {
        SCOPED_TRACE(names);
        X509Ptr x = IssuedFor(*ca, names);
        EXPECT_EQ(VerifyAgainst(x.get(), *ca), X509_V_OK);
    }
    // The refused names sit close to permitted ones: the parent example.com, a host that merely
    // starts with a permitted name, and the neighbouring addresses. The second entry shows that
    // one foreign name fails the whole certificate even beside a permitted one.
    for (const char* names : {"DNS:bank.example", "DNS:localhost,DNS:bank.example", "DNS:printer.example.com.evil.test",
                              "DNS:example.com", "IP:10.1.2.4", "IP:127.0.0.2", "IP:::2"}) {
        SCOPED_TRACE(names);
        X509Ptr x = IssuedFor(*ca, names);
        // The exact error matters: a wrong date or signature would also refuse the certificate but
        // would say nothing about the name limits.
        EXPECT_EQ(VerifyAgainst(x.get(), *ca), X509_V_ERR_PERMITTED_VIOLATION);
    }

    // A name added to the file afterwards is outside this authority: the
    // server certificate goes without it rather than be refused whole.
    WriteFile(home_.AgentDir() / "san", "printer.example.com\nlater.example.org\n");
    std::vector<std::string> logged;
    auto later = GenerateServerCertificate(*ca, [&](const std::string& m) { logged.push_back(m); });
    X509Ptr lx = X509Of(*later);
    EXPECT_THAT(AltNames(lx.get()), ::testing::Not(::testing::Contains("DNS:later.example.org")));
    EXPECT_THAT(AltNames(lx.get()), ::testing::Contains("DNS:printer.example.com"));
    EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("`later.example.org`")));
    // The certificate still verifies because the new name was left out. With later.example.org in
    // it, verification would end in the violation seen above.
    EXPECT_EQ(VerifyAgainst(lx.get(), *ca), X509_V_OK);
}

TEST_F(Profiles, ServerCertificateWithoutSanFileCreatesItEmpty)
{
    auto ca = GenerateCACertificate();
    auto server = GenerateServerCertificate(*ca);
    X509Ptr x = X509Of(*server);
    auto names = AltNames(x.get());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.size(), 2 + GetLocalIPs().size());
    EXPECT_TRUE(fs::exists(home_.AgentDir() / "san"));
}

TEST_F(Profiles, SessionCertificateHasNoExtensionsAndLastsOneDay)
{
    auto ca = GenerateCACertificate();
    auto session = GenerateSessionCertificate(*ca);
    X509Ptr x = X509Of(*session), cax = X509Of(*ca);
    ExpectCommonProfile(x.get());
    ExpectSubject(x.get(), ORVNPRODUCTNAME);
    // The certificate is still version 3, as ExpectCommonProfile checks, although it has nothing
    // that needs that version.
    EXPECT_EQ(X509_get_ext_count(x.get()), 0);
    EXPECT_EQ(NameDER(X509_get_issuer_name(x.get())), NameDER(X509_get_subject_name(cax.get())));
    EXPECT_TRUE(SignedBy(x.get(), cax.get()));
    ExpectRandomSerial(x.get());
    EXPECT_NEAR(static_cast<double>(session->NotAfter()), static_cast<double>(std::time(nullptr) + 86400), 120.0);
}

TEST_F(Profiles, SerialsFollowTheRuleAndDiffer)
{
    auto ca = GenerateCACertificate();
    std::set<ByteArray> seen;
    for (int i = 0; i < 6; ++i) {
        // Even rounds make a server certificate and odd rounds a session certificate, three of
        // each, all under one authority. Both kinds draw from the same rule and must not repeat a
        // serial, since issuer and serial together identify a certificate.
        auto c = (i % 2) ? GenerateSessionCertificate(*ca) : GenerateServerCertificate(*ca);
        ExpectRandomSerial(X509Of(*c).get());
        // insert reports false when the serial is in the set already.
        EXPECT_TRUE(seen.insert(c->SerialNumber()).second);
    }
}

TEST_F(Profiles, IssuedCertificatesNeverOutliveTheAuthority)
{
    auto ca = GenerateCACertificate();
    // The authority has 30 days left and a server certificate would normally last 195, so its end
    // must be cut to exactly the authority's.
    auto shortCa = WithEnd(*ca, std::time(nullptr) + 30L * 86400);
    auto server = GenerateServerCertificate(*shortCa);
    EXPECT_EQ(server->NotAfter(), shortCa->NotAfter());
    EXPECT_TRUE(SignedBy(X509Of(*server).get(), X509Of(*shortCa).get()));

    // The same limit for the shorter kind: one hour left against the usual one day.
    auto nearlyOver = WithEnd(*ca, std::time(nullptr) + 3600);
    EXPECT_EQ(GenerateSessionCertificate(*nearlyOver)->NotAfter(), nearlyOver->NotAfter());

    // An authority that is over leaves no period to issue for, so this is an error rather than a
    // certificate that has already ended.
    auto expired = WithEnd(*ca, std::time(nullptr) - 60);
    EXPECT_THROW(GenerateServerCertificate(*expired), Exception);
    // Read without its key, the authority has a valid certificate but nothing to sign with.
    auto noKey = TCertificate::FromPEM(ca->CertificatePEM());
    EXPECT_THROW(GenerateSessionCertificate(*noKey), Exception);
}

TEST_F(Profiles, AccessorsAndPEMRoundTrip)
{
    auto ca = GenerateCACertificate();
    auto again = TCertificate::FromPEM(ca->CertificatePEM(), ca->PrivateKeyPEM());
    EXPECT_EQ(again->CertificateDER(), ca->CertificateDER());
    EXPECT_TRUE(again->HasPrivateKey());
    EXPECT_EQ(again->IssuerCommonName(), ca->SubjectCommonName());
    EXPECT_LT(ca->NotBefore(), std::time(nullptr));

    // PKCS#1 RSAPublicKey of the certificate's key.
    ByteArray pkcs1 = ca->PublicKeyPKCS1();
    const unsigned char* p = pkcs1.data();
    KeyPtr pub(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size())));
    ASSERT_TRUE(pub != nullptr);
    // d2i_PublicKey leaves p after the last byte it read. Reaching the end of the array shows that
    // nothing follows the key.
    EXPECT_EQ(p, pkcs1.data() + pkcs1.size());
    // The key is borrowed from a temporary certificate, which lives until the end of this
    // expression and therefore outlasts the comparison.
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), X509_get0_pubkey(X509Of(*ca).get())), 1);

    auto other = GenerateSessionCertificate(*ca);
    // A readable key that belongs to another certificate is refused when loading, not later when
    // something is signed with it.
    EXPECT_THROW(TCertificate::FromPEM(ca->CertificatePEM(), other->PrivateKeyPEM()), Exception);
    EXPECT_THROW(TCertificate::FromPEM("not a certificate"), Exception);
    EXPECT_EQ(TCertificate::FromPEM(ca->CertificatePEM())->PrivateKeyPEM(), "");
}

TEST_F(Profiles, FileNamesAndPaths)
{
    // The directory comes with its trailing slash, so file names are appended without one.
    const std::string agent = AgentDirectory();
    EXPECT_EQ(GetCACertFileName(), "orvn_ca.cer");
    EXPECT_EQ(GetServerCertFileName(), "orvn_server.cer");
    EXPECT_EQ(Storage_Dir(), agent);
    EXPECT_EQ(Storage_Full_Path(), agent + "vault.db");
    EXPECT_EQ(CA_Public_Cert_Full_Path(), agent + "ca/orvn_ca.cer");
    EXPECT_EQ(Server_Public_Cert_Full_Path(), agent + "tmp/orvn_server.cer");
    EXPECT_TRUE(IsDefaultVault(agent + "vault.db"));
    // Only the full path names the agent's own vault.
    EXPECT_FALSE(IsDefaultVault("/elsewhere/vault.db"));
    EXPECT_FALSE(IsDefaultVault(agent + "old/vault.db"));
}

// ---------------------------------------------------------------------------
// The vault

TEST_F(Vault, FirstLoadCreatesAPrivateVaultWithAStoredRandomPassword)
{
    ASSERT_NO_FATAL_FAILURE(NeedKeyring());
    auto storage = GetCertificateStorage();
    ASSERT_EQ(storage->Certificates.size(), 1u);
    const auto& ca = *storage->Certificates.front();
    EXPECT_TRUE(ca.HasPrivateKey());
    EXPECT_EQ(ca.SerialNumber(), ByteArray{1});

    EXPECT_EQ(Mode(VaultFile()), 0600u);
    EXPECT_EQ(Mode(home_.AgentDir()), 0700u);
    EXPECT_EQ(ReadFile(CaCopy()), ca.CertificatePEM());

    TSecretResult stored = GetSecretStore().Get("VaultPassword");
    ASSERT_EQ(stored.State, TSecretResult::Found);
    // 32 characters, each visible ASCII without the space. The comparison with Storage_Pass below
    // shows that the module hands out the stored one.
    EXPECT_EQ(stored.Value.size(), 32u);
    EXPECT_NE(stored.Value, kBuiltIn);
    EXPECT_TRUE(std::all_of(stored.Value.begin(), stored.Value.end(), [](char c) { return c > ' ' && c < 127; }));
    EXPECT_EQ(Storage_Pass(), stored.Value);
    // The password never reaches the settings file.
    EXPECT_EQ(ReadFile(TConfigManager::Config_FullPath()).find(stored.Value), std::string::npos);

    // Reopening gives the same authority and rewrites a lost copy.
    fs::remove(CaCopy());
    // This load has to use the password from the keyring, as the vault was written with it. The
    // copy was removed just before and must come back from the vault's contents.
    auto again = GetCertificateStorage();
    EXPECT_EQ(again->Certificates.front()->CertificateDER(), ca.CertificateDER());
    EXPECT_EQ(ReadFile(CaCopy()), ca.CertificatePEM());
}

TEST_F(Vault, OlderVaultsWithTheBuiltInPasswordStillOpen)
{
    ASSERT_NO_FATAL_FAILURE(NeedKeyring());
    auto ca = GenerateCACertificate();
    TempDir work;
    WriteFile(work.Path() / "ca.pem", ca->CertificatePEM());
    WriteFile(work.Path() / "key.pem", ca->PrivateKeyPEM());
    // The password goes to openssl in a file because it contains signs such as `$` and `&` that
    // the shell would interpret on the command line.
    WriteFile(work.Path() / "pass", kBuiltIn);
    // A current PFX and one written with the legacy RC2/3DES algorithms.
    std::string legacyOut;
    const std::string legacyFile = (work.Path() / "legacy.pfx").string();
    ASSERT_EQ(Shell("/usr/bin/openssl pkcs12 -export -legacy -in " + (work.Path() / "ca.pem").string() + " -inkey " +
                      (work.Path() / "key.pem").string() + " -passout file:" + (work.Path() / "pass").string() +
                      " -out " + legacyFile,
                  &legacyOut),
              0)
        << legacyOut;
    const std::vector<std::pair<std::string, std::string>> fixtures = {
        {"current", PFX(*ca, kBuiltIn)}, {"legacy", ReadFile(legacyFile)}};
    // Both rounds run in the same home and overwrite the same vault file. The second can start
    // clean because the first must store no password and leave no backup.
    for (const auto& [kind, bytes] : fixtures) {
        SCOPED_TRACE(kind);
        WriteFile(VaultFile(), bytes);
        auto storage = GetCertificateStorage();
        EXPECT_EQ(storage->Certificates.front()->CertificateDER(), ca->CertificateDER());
        EXPECT_TRUE(storage->Certificates.front()->HasPrivateKey());
        // Opening must not rewrite the file or store a password. If a new password were stored
        // while the file kept the built-in one, the two would no longer match.
        EXPECT_EQ(ReadFile(VaultFile()), bytes);
        EXPECT_EQ(GetSecretStore().Get("VaultPassword").State, TSecretResult::NotFound);
        EXPECT_TRUE(Backups(home_.AgentDir()).empty());
    }
}

TEST_F(Vault, UnreadableDefaultVaultIsKeptAsBackupAndRebuilt)
{
    ASSERT_NO_FATAL_FAILURE(NeedKeyring());
    auto old = GenerateCACertificate();
    // Valid PFX data under a password the module does not know; seen from the module it cannot be
    // opened, just like a damaged file.
    const std::string oldBytes = PFX(*old, "some other password");
    WriteFile(VaultFile(), oldBytes);
    std::vector<std::string> logged;
    auto storage = GetCertificateStorage([&](const std::string& m) { logged.push_back(m); });

    const auto& ca = *storage->Certificates.front();
    EXPECT_NE(ca.CertificateDER(), old->CertificateDER());
    auto backups = Backups(home_.AgentDir());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(), std::regex(R"(vault\.db\.\d{14}\.bak)")));
    // The backup must hold the old bytes unchanged, so that somebody who knows the password can
    // still recover the authority.
    EXPECT_EQ(ReadFile(backups[0]), oldBytes);
    EXPECT_EQ(Mode(backups[0]), 0600u);
    EXPECT_EQ(ReadFile(CaCopy()), ca.CertificatePEM());
    EXPECT_FALSE(logged.empty());
    // Tells the caller that the authority was just made and has to be installed in the trust
    // stores again. It is false on the next load, which finds the same one.
    EXPECT_TRUE(storage->NewAuthority);
    // The new vault opens with the password now kept in the keyring.
    auto again = GetCertificateStorage();
    EXPECT_EQ(again->Certificates.front()->CertificateDER(), ca.CertificateDER());
    EXPECT_FALSE(again->NewAuthority);
}

TEST_F(Vault, UserChosenVaultIsNeverCreatedOrReplaced)
{
    ASSERT_NO_FATAL_FAILURE(NeedKeyring());
    TempDir elsewhere;
    const std::string missing = (elsewhere.Path() / "mine.pfx").string();
    // Uses try and catch instead of EXPECT_THROW because the full message is compared. ADD_FAILURE
    // does not throw, so a missing exception is not hidden by the catch.
    try {
        LoadCertificateStorage(missing);
        ADD_FAILURE() << "a missing user-chosen vault must fail";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "The specified Certificate Storage file path `" + missing + "` does not exist!");
    }
    EXPECT_FALSE(fs::exists(missing));

    // Named vault.db, but not the agent's own.
    const std::string chosen = (elsewhere.Path() / "vault.db").string();
    // The name vault.db alone must not bring on the backup and rebuild that the default vault
    // gets; what counts is the full path.
    const std::string bytes = PFX(*GenerateCACertificate(), "the user's password");
    WriteFile(chosen, bytes);
    try {
        LoadCertificateStorage(chosen);
        ADD_FAILURE() << "a user-chosen vault with the wrong password must fail";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "The specified Certificate Storage file path `" + chosen +
                                             "` is not valid. Verify the file is PFX format and the specified "
                                             "password is correct.");
    }
    EXPECT_EQ(ReadFile(chosen), bytes);
    EXPECT_TRUE(Backups(elsewhere.Path()).empty());
    // The failed loads must not create the agent's own vault as a side effect either.
    EXPECT_FALSE(fs::exists(VaultFile()));
}

TEST_F(Vault, LockedKeyringNeverCausesARebuild)
{
    auto old = GenerateCACertificate();
    // The vault is intact and could be opened once the keyring is unlocked. Rebuilding would
    // replace an authority the browsers already trust, so the load has to stop with an error of
    // its own kind.
    const std::string bytes = PFX(*old, "the password in the locked keyring");
    WriteFile(VaultFile(), bytes);
    FixedStateStore locked(TSecretResult::Locked);
    StoreOverride use(&locked);
    try {
        GetCertificateStorage();
        ADD_FAILURE() << "a vault whose password is locked away must not open";
    } catch (const Exception& e) {
        EXPECT_EQ(e.KindName(), "EVaultLocked");
        EXPECT_THAT(e.what(), ::testing::HasSubstr("locked"));
    }
    EXPECT_EQ(ReadFile(VaultFile()), bytes);
    EXPECT_TRUE(Backups(home_.AgentDir()).empty());

    // Nor is a missing vault made while the password cannot be stored.
    fs::remove(VaultFile());
    // With the file gone there is nothing to lose, but a new vault would get a password that
    // cannot be stored.
    EXPECT_THROW(GetCertificateStorage(), Exception);
    EXPECT_FALSE(fs::exists(VaultFile()));
}

// The new password cannot be stored once the new vault is already written
// beside its place: neither it nor the copy of its authority may stay.
TEST_F(Vault, CreationThatFailsAfterWritingLeavesNoFileBehind)
{
    // NotFound makes the module choose a new password, and the store then throws when it is to be
    // saved.
    FixedStateStore refusing(TSecretResult::NotFound);
    StoreOverride use(&refusing);
    try {
        GetCertificateStorage();
        ADD_FAILURE() << "a vault whose password cannot be stored must not be made";
    } catch (const Exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Could not create the certificates vault."));
    }
    // Searches the whole agent folder, so a half-made vault under a temporary name is found as
    // well as the copy in `ca`. The settings file is left out, since opening the settings may
    // create it.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home_.AgentDir()))
        if (!e.is_directory() && e.path().filename() != "orvn.config")
            left.push_back(e.path().string());
    EXPECT_THAT(left, ::testing::IsEmpty());
}

TEST_F(Vault, RenewalThatFailsKeepsTheAuthorityInUseAndItsCopy)
{
    // Five days left is inside the renewal period, so the load tries to make a new authority. The
    // vault opens with the built-in password, and the failure comes only when the new password is
    // to be stored.
    auto ca = WithEnd(*GenerateCACertificate(), std::time(nullptr) + 5L * 86400);
    const std::string bytes = PFX(*ca, kBuiltIn);
    WriteFile(VaultFile(), bytes);
    FixedStateStore refusing(TSecretResult::NotFound);
    StoreOverride use(&refusing);
    std::vector<std::string> logged;
    auto storage = GetCertificateStorage([&](const std::string& m) { logged.push_back(m); });
    // The old authority is still valid for some days, so a failed renewal is logged and the load
    // succeeds with it. File and copy must both still show the old one.
    EXPECT_EQ(storage->Certificates.front()->CertificateDER(), ca->CertificateDER());
    EXPECT_FALSE(storage->NewAuthority);
    EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("could not be renewed")));
    EXPECT_EQ(ReadFile(VaultFile()), bytes);
    EXPECT_EQ(ReadFile(CaCopy()), ca->CertificatePEM());
}

TEST_F(Vault, WithoutASecretServiceTheVaultUsesTheBuiltInPassword)
{
    FixedStateStore none(TSecretResult::NoService);
    StoreOverride use(&none);
    std::vector<std::string> logged;
    auto storage = GetCertificateStorage([&](const std::string& m) { logged.push_back(m); });
    EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("built-in password")));
    // The file opens with the built-in password as a user-chosen copy would.
    TempDir elsewhere;
    const std::string copy = (elsewhere.Path() / "copy.pfx").string();
    // A vault outside its usual place is not rebuilt when it cannot be opened. If the password did
    // not fit, this load would throw, whereas the default path could hide that behind a new vault.
    fs::copy_file(VaultFile(), copy);
    EXPECT_EQ(LoadCertificateStorage(copy)->Certificates.front()->CertificateDER(),
              storage->Certificates.front()->CertificateDER());
}

TEST_F(Vault, AuthorityCloseToItsEndIsRenewed)
{
    ASSERT_NO_FATAL_FAILURE(NeedKeyring());
    const std::vector<std::pair<long, bool>> cases = {
        {10L * 86400, true},  // within 15 days
        {-86400L, true},      // already over
        {40L * 86400, false}, // still well in time
    };
    for (const auto& [offset, renewed] : cases) {
        SCOPED_TRACE(offset);
        auto base = GenerateCACertificate();
        auto ca = WithEnd(*base, std::time(nullptr) + offset);
        WriteFile(VaultFile(), PFX(*ca, kBuiltIn));
        // A renewed round leaves its new password in the keyring, while the next vault is written
        // with the built-in one. Removing the entry gives each round the same start, and a missing
        // entry is fine.
        try {
            GetSecretStore().Delete("VaultPassword");
        } catch (...) {
        }
        auto storage = GetCertificateStorage();
        const auto& now = *storage->Certificates.front();
        // Both directions are checked: a renewed authority must differ, and one with 40 days left
        // must be the very same certificate.
        EXPECT_EQ(now.CertificateDER() != ca->CertificateDER(), renewed);
        EXPECT_EQ(storage->NewAuthority, renewed);
        if (renewed) {
            // A new authority lasts 3650 days, so 3000 tells it clearly from the old one without
            // depending on the exact time.
            EXPECT_GT(now.NotAfter(), std::time(nullptr) + 3000L * 86400);
        }
        EXPECT_EQ(ReadFile(CaCopy()), now.CertificatePEM());
    }
}

// ---------------------------------------------------------------------------
// Trust stores

namespace {

// Returns certutil's listing, or its error text when the database cannot be read, since Shell
// joins both outputs. A failed check can then print the cause.
std::string ListNSS(const std::string& folder)
{
    std::string out;
    Shell("/usr/bin/certutil -L -d sql:" + folder, &out);
    return out;
}

std::string NSSCertPEM(const std::string& folder)
{
    std::string out;
    Shell("/usr/bin/certutil -L -a -n '" + NSSNickname() + "' -d sql:" + folder, &out);
    return out;
}

// Removes CRs and outer blanks, so that PEM text from certutil and from the module can be compared
// whatever line ends they use.
std::string Normalized(std::string pem)
{
    pem.erase(std::remove(pem.begin(), pem.end(), '\r'), pem.end());
    return TrimSP(pem);
}

// The nickname must start a line and the trust flags must end it, so a longer entry that merely
// contains the nickname does not match. "C,," trusts the authority for TLS servers and leaves the
// mail and code-signing fields empty.
bool ListsNicknameWithTrust(const std::string& listing, const std::string& trust)
{
    std::regex line("(^|\n)" + NSSNickname() + "\\s+" + trust + "\\s*(\n|$)");
    return std::regex_search(listing, line);
}

} // namespace

TEST_F(TrustStores, AuthorityGoesIntoChromiumAndFirefoxProfileDatabases)
{
    const std::string home = home_.Path().string();
    const std::string ff = home + "/.mozilla/firefox";
    // One profile with a database, one listed but never started, one outside
    // the folder listed by an absolute path.
    fs::create_directories(ff + "/abc.default-esr");
    fs::create_directories(ff + "/new.profile");
    TempDir outside;
    // certutil -N makes the database with an empty password, so later calls do not stop to ask for
    // one. new.profile gets none on purpose.
    ASSERT_EQ(Shell("/usr/bin/certutil -N --empty-password -d sql:" + ff + "/abc.default-esr"), 0);
    ASSERT_EQ(Shell("/usr/bin/certutil -N --empty-password -d sql:" + outside.Str()), 0);
    // IsRelative decides how Path is read: with 1 it is below the Firefox folder, with 0 it is
    // taken as it stands.
    WriteFile(ff + "/profiles.ini", "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default-esr\nIsRelative=1\n"
                                    "Path=abc.default-esr\n\n[Profile1]\nName=new\nIsRelative=1\nPath=new.profile\n\n"
                                    "[Profile2]\nName=moved\nIsRelative=0\nPath=" +
                                        outside.Str() + "\n");

    auto first = GenerateCACertificate();
    WriteFile(home_.Path() / "first.pem", first->CertificatePEM());
    auto done = InstallCACertificateNSS(home, (home_.Path() / "first.pem").string());
    const std::string chromium = home + "/.pki/nssdb";
    // The Chromium database did not exist before and must be created, whereas the Firefox profile
    // without one is passed over and left without cert9.db.
    EXPECT_THAT(done, ::testing::UnorderedElementsAre(chromium, ff + "/abc.default-esr", outside.Str()));
    for (const auto& db : done)
        EXPECT_TRUE(ListsNicknameWithTrust(ListNSS(db), "C,,")) << db << "\n" << ListNSS(db);
    EXPECT_FALSE(fs::exists(ff + "/new.profile/cert9.db"));
    EXPECT_EQ(Mode(home + "/.pki/nssdb"), 0700u);

    // A renewed authority replaces the earlier one of the same nickname.
    auto second = GenerateCACertificate();
    WriteFile(home_.Path() / "second.pem", second->CertificatePEM());
    InstallCACertificateNSS(home, (home_.Path() / "second.pem").string());
    for (const auto& db : done) {
        EXPECT_EQ(Normalized(NSSCertPEM(db)), Normalized(second->CertificatePEM())) << db;
        std::string listing = ListNSS(db);
        size_t entries = 0;
        // Counts how often the nickname occurs in the listing. Adding the second authority without
        // removing the first would show here even when the lookup by nickname returns the new one.
        for (size_t at = listing.find(NSSNickname()); at != std::string::npos; at = listing.find(NSSNickname(), at + 1))
            ++entries;
        EXPECT_EQ(entries, 1u) << listing;
    }
}

// The whole reconfiguration as an ordinary user: no system store, no policy
// file, but the vault, its copy and the user's browser database. Run as root,
// the work happens in a child that has become "nobody".
TEST_F(TrustStores, ReconfigureAsUserMakesTheVaultAndInstallsIntoNSS)
{
    // Without a secret service the vault gets the built-in password, so the run does not depend on
    // a session bus, which a child under another user may not reach.
    FixedStateStore none(TSecretResult::NoService);
    StoreOverride use(&none);
    const fs::path home = home_.Path();
    std::string error;
    if (::geteuid() != 0) {
        try {
            ReconfigureCertificates();
        } catch (const std::exception& e) {
            error = e.what();
        }
    } else {
        const uid_t uid = 65534;
        const gid_t gid = 65534;
        // The home was made by root; the child needs to own it to create the vault and the browser
        // database there.
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        int fds[2];
        // A string set in the child stays in the child's memory, so the error text travels back
        // through a pipe.
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            std::string failure;
            // Groups first, the user last: after setuid the process no longer has the right to
            // change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                failure = "cannot become nobody";
            } else {
                // Drops settings that the parent may have opened as root, so the child opens them
                // under its new user.
                TConfigManager::Reset();
                try {
                    ReconfigureCertificates();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
            // The child leaves through _exit, so it runs neither the fixture's destructors nor the
            // remaining tests. Its exit code is 0 for success, 1 for a reported failure and 2 when
            // even the report could not be written.
            if (!failure.empty() && ::write(fds[1], failure.data(), failure.size()) < 0)
                ::_exit(2);
            ::_exit(failure.empty() ? 0 : 1);
        }
        ::close(fds[1]);
        char buf[4096];
        ssize_t n;
        // Reads until the child's end closes. The parent had to close its own writing end first,
        // or this loop would wait for ever; an empty text means success.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            error.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "the child did not end normally";
        struct stat st {};
        ASSERT_EQ(::stat(VaultFile().c_str(), &st), 0);
        // The owner shows that the work was really done as the other user and not by root.
        EXPECT_EQ(st.st_uid, uid);
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(Mode(VaultFile()), 0600u);
    const std::string copy = ReadFile(CaCopy());
    ASSERT_FALSE(copy.empty());
    const std::string db = (home / ".pki" / "nssdb").string();
    EXPECT_TRUE(ListsNicknameWithTrust(ListNSS(db), "C,,")) << ListNSS(db);
    EXPECT_EQ(Normalized(NSSCertPEM(db)), Normalized(copy));
    // The vault that was made is the one the copy shows.
    EXPECT_EQ(LoadCertificateStorage(VaultFile().string())->Certificates.front()->CertificatePEM(), copy);
}

namespace {

// A certificate with the agent's subject layout (C, O, CN), the given basic
// constraints, signed by signer (itself when null).
std::string MadeCertificate(const std::string& cn, const char* constraints, EVP_PKEY* signer = nullptr)
{
    KeyPtr key(EVP_RSA_gen(2048));
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
    // This is the certificate's own name object, so entries added to it go straight into the
    // certificate. They are appended, which makes the order of the pairs the order of the subject.
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const auto& [field, value] : {std::pair<const char*, std::string>{"C", ORVNCOMPANYCOUNTRYCODE},
                                       {"O", ORVNCOMPANYNAME}, {"CN", cn}})
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    // The issuer is the subject even when another key signs. Such a certificate looks self-signed
    // by its names, and only checking the signature tells the difference.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    // Null leaves the extension out altogether, which is a different case from one that says
    // CA:FALSE.
    if (constraints) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, constraints);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x.get(), signer ? signer : key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

} // namespace

// The elevated run cannot open the user's vault and falls back on the copy in
// the user's folder, which any program of the user can replace.
TEST_F(TrustStores, ElevatedRunInstallsOnlyTheAgentsOwnAuthorityFromTheCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the fallback belongs to the run as root";
    FixedStateStore none(TSecretResult::NoService);
    StoreOverride use(&none);
    // A product name, the fixed text and eight characters from the permitted set: the subject an
    // authority of the agent would have. The cases below start from it and spoil another property.
    const std::string ownName = ORVNPRODUCTNAME + " CA Root - abcdXY12";
    KeyPtr stranger(EVP_RSA_gen(2048));
    const auto genuine = GenerateCACertificate();
    // The certificates from MadeCertificate have no name constraints either, yet their expected
    // refusal names another reason. Those reasons must therefore be reported even when the
    // constraints are missing too.
    struct Case {
        const char* What;
        std::string Pem;
        const char* Refusal; // nullptr: installed
    } cases[] = {
        {"the agent's own", genuine->CertificatePEM(), nullptr},
        {"another subject", MadeCertificate("Some Other Root", "critical,CA:TRUE,pathlen:0"), "its subject"},
        {"a longer name", MadeCertificate(ownName + "z", "critical,CA:TRUE,pathlen:0"), "its subject"},
        {"no path length", MadeCertificate(ownName, "critical,CA:TRUE"), "path length 0"},
        {"deeper path", MadeCertificate(ownName, "critical,CA:TRUE,pathlen:1"), "path length 0"},
        {"no authority", MadeCertificate(ownName, "critical,CA:FALSE"), "path length 0"},
        {"no constraints", MadeCertificate(ownName, nullptr), "path length 0"},
        {"signed by another key", MadeCertificate(ownName, "critical,CA:TRUE,pathlen:0", stranger.get()),
         "not self-signed"},
        {"no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "not a PEM"},
        // Made before name constraints: its key signs for any site.
        {"no name constraints", orvn::test::WithoutNameConstraints(*genuine)->CertificatePEM(), "no name constraints"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Removes the database of the case before, so that its absence after a refusal means
        // something.
        fs::remove_all(home_.Path() / ".pki");
        // The vault's password is in no store this run can read, which forces it to use the copy.
        WriteFile(VaultFile(), PFX(*GenerateCACertificate(), "a password in the user's keyring"));
        WriteFile(CaCopy(), c.Pem);
        std::vector<std::string> logged;
        std::string error;
        try {
            ReconfigureCertificates([&](const std::string& m) { logged.push_back(m); });
        } catch (const Exception& e) {
            error = e.what();
        }
        const std::string db = (home_.Path() / ".pki" / "nssdb").string();
        if (c.Refusal == nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(Normalized(NSSCertPEM(db)), Normalized(c.Pem));
            // The copy comes from a folder the user can write to, so the log has to state which
            // certificate was installed, by its fingerprint.
            EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr("SHA-256 fingerprint " +
                                                                         genuine->SHA256Fingerprint())));
        } else {
            EXPECT_EQ(error.rfind("The CA certificate copy `" + CaCopy() + "` was not installed: ", 0), 0u) << error;
            EXPECT_THAT(error, ::testing::HasSubstr(c.Refusal));
            // A refusal must come before the browser database is created, not just before the
            // certificate is added.
            EXPECT_FALSE(fs::exists(db)) << ListNSS(db);
        }
        // Neither outcome may rewrite the copy; a rewritten one would mean that a new authority
        // was made along the way.
        EXPECT_EQ(ReadFile(CaCopy()), c.Pem);
    }
    // The fingerprint is the SHA-256 of the DER certificate.
    const ByteArray der = genuine->CertificateDER();
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
    char first[4];
    std::snprintf(first, sizeof first, "%02X:", md[0]);
    // 32 bytes give two hex digits each and 31 colons between them, 95 characters together.
    EXPECT_EQ(genuine->SHA256Fingerprint().size(), 32u * 3 - 1);
    EXPECT_EQ(genuine->SHA256Fingerprint().substr(0, 3), first);
}

TEST_F(TrustStores, FailedInstallIsReportedWithTheToolsOutput)
{
    try {
        // The database can be made, but the certificate file is missing, so certutil itself fails.
        // The error must name the database and carry the tool's exit code.
        InstallCACertificateNSS(home_.Path().string(), (home_.Path() / "missing.pem").string());
        ADD_FAILURE() << "installing a missing file must fail";
    } catch (const Exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(".pki/nssdb"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("exit code"));
    }
}

TEST_F(TrustStores, FirefoxPolicyFile)
{
    struct Case {
        const char* Name;
        const char* Before; // nullptr: no file
        const char* CaPath;
        const char* After;
        bool Backup;
    };
    // Existing members keep their place and new ones are appended, so After also fixes the order.
    // An ImportEnterpriseRoots that is already false is respected, and a path already listed under
    // Install is not added twice. A file that is no JSON object is replaced after a backup.
    const Case cases[] = {
        {"no file", nullptr, "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", false},
        {"no file, with the authority", nullptr, "/usr/local/share/ca-certificates/orvn_ca.crt",
         R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/usr/local/share/ca-certificates/orvn_ca.crt"]}}})",
         false},
        {"other policy kept", R"({ "policies": { "DisableTelemetry": true } })", "",
         R"({"policies":{"DisableTelemetry":true,"Certificates":{"ImportEnterpriseRoots":true}}})", false},
        {"other top-level member", R"({"x":1})", "", R"({"x":1,"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})",
         false},
        {"false stays false", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":["/a.crt"]}}})",
         "/b.crt", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":["/a.crt","/b.crt"]}}})",
         false},
        {"certificates without the key", R"({"policies":{"Certificates":{"Install":["/b.crt"]}}})", "/b.crt",
         R"({"policies":{"Certificates":{"Install":["/b.crt"],"ImportEnterpriseRoots":true}}})", false},
        {"unparsable", "{ policies: broken", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", true},
        {"not an object", "[1,2]", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const fs::path folder = dir.Path() / "policies";
        const fs::path file = folder / "policies.json";
        // With no earlier text the `policies` folder does not exist either, and the install has to
        // create it.
        if (c.Before)
            WriteFile(file, c.Before);
        InstallBrowserPolicy(folder.string(), c.CaPath);
        EXPECT_EQ(ReadFile(file), c.After);
        std::vector<fs::path> backups;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".bak")
                backups.push_back(e.path());
        ASSERT_EQ(backups.size(), c.Backup ? 1u : 0u);
        if (c.Backup) {
            // The stamp has eight digits here, while the vault's backups have fourteen.
            EXPECT_TRUE(std::regex_match(backups[0].filename().string(), std::regex(R"(policies\.json\.\d{8}\.bak)")));
            EXPECT_EQ(ReadFile(backups[0]), c.Before);
        }
        // A second run changes nothing.
        InstallBrowserPolicy(folder.string(), c.CaPath);
        EXPECT_EQ(ReadFile(file), c.After);
    }
}

TEST_F(TrustStores, PolicyThatCannotTakeTheSettingFailsAndStaysUntouched)
{
    TempDir dir;
    const fs::path file = dir.Path() / "policies.json";
    // The file is valid JSON with an object at the top, so it counts as somebody's real settings.
    // Unlike an unparsable file it is not backed up and replaced; the call fails instead.
    WriteFile(file, R"({"policies":"managed elsewhere"})");
    try {
        InstallBrowserPolicy(dir.Str(), "");
        ADD_FAILURE() << "a policies member that is not an object must fail";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error trying to set the Firefox policies.json file:\r\n", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(ReadFile(file), R"({"policies":"managed elsewhere"})");
    // An empty folder name means there is nowhere to write a policy, and the call returns without
    // an error.
    EXPECT_NO_THROW(InstallBrowserPolicy("", "/x.crt"));
}

// ---------------------------------------------------------------------------
// CMS

namespace {

ByteArray Encrypt(const TCertificate& to, const std::string& text, const EVP_CIPHER* cipher)
{
    X509Ptr x = X509Of(to);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    // The stack holds a borrowed pointer. sk_X509_free below releases just the stack, while x is
    // freed by its owner.
    sk_X509_push(recipients, x.get());
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // CMS_BINARY keeps the text byte for byte; without it OpenSSL would convert line ends to the
    // MIME form.
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in, cipher, CMS_BINARY);
    unsigned char* der = nullptr;
    // When encryption fails the result is an empty array, which the decrypting test checks for
    // before it goes on.
    int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    ByteArray out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    sk_X509_free(recipients);
    return out;
}

} // namespace

TEST(CMS, DecryptsEnvelopedDataForTheSessionCertificate)
{
    // Issuing certificates works in the agent's folder, so these tests need a home of their own
    // even without the fixture.
    TempHome home;
    auto ca = GenerateCACertificate();
    auto session = GenerateSessionCertificate(*ca);
    // Contains UTF-8 letters, spaces and an `&`, so a conversion of the decrypted bytes on the way
    // would be noticed.
    const std::string secret = "p\xC3\xA4ssw\xC3\xB6rd with spaces & symbols";
    for (const EVP_CIPHER* cipher : {EVP_aes_256_cbc(), EVP_aes_128_cbc(), EVP_des_ede3_cbc()}) {
        ByteArray der = Encrypt(*session, secret, cipher);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(CMSDecrypt(*session, der), secret);
    }
}

TEST(CMS, FailuresRaiseECMSError)
{
    TempHome home;
    auto ca = GenerateCACertificate();
    auto session = GenerateSessionCertificate(*ca);
    // Same authority and same subject as session, but another serial and key. A message for it is
    // well formed and still must not open with session's key.
    auto other = GenerateSessionCertificate(*ca);
    ByteArray forOther = Encrypt(*other, "secret", EVP_aes_256_cbc());
    // Cutting a real message in half gives data that starts correctly and then ends early, unlike
    // the garbage case.
    ByteArray truncated(forOther.begin(), forOther.begin() + static_cast<long>(forOther.size() / 2));
    const std::vector<std::pair<std::string, ByteArray>> cases = {
        {"empty", {}},
        {"garbage", {0x30, 0x03, 0x02, 0x01, 0x05}},
        {"truncated", truncated},
        {"another recipient", forOther},
    };
    for (const auto& [name, der] : cases) {
        SCOPED_TRACE(name);
        try {
            CMSDecrypt(*session, der);
            ADD_FAILURE() << "must fail";
        } catch (const Exception& e) {
            // The four inputs fail at different stages, yet callers should see one kind of error
            // with a text that is not empty.
            EXPECT_EQ(e.KindName(), "ECMSError");
            EXPECT_STRNE(e.what(), "");
        }
    }
    // This message is meant for this very certificate, so the missing private key is the one thing
    // that can make the call fail.
    auto publicOnly = TCertificate::FromPEM(other->CertificatePEM());
    EXPECT_THROW(CMSDecrypt(*publicOnly, forOther), Exception);
}
