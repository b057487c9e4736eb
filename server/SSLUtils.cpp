// Certificates over OpenSSL 3: making them, PEM/DER/PFX, CMS decryption. The
// vault is in SSLVault.cpp, the trust stores in SSLUtils_linux.cpp.
#include "server/SSLUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/LocalTime.h"
#include "server/CertFiles.h"
#include "server/SSLUtilsInternal.h"

namespace orvn {

using namespace certfiles;
using namespace sslinternal;

// ---------------------------------------------------------------------------
// OpenSSL object ownership

namespace {

// Each of these deleters pairs an OpenSSL type with its own free function, so that the pointer
// types below release their object on every path, also when Fail throws halfway through a build.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BNFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct CMSFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct GenNamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using CMSPtr = std::unique_ptr<CMS_ContentInfo, CMSFree>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, GenNamesFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree>;

// The text of OpenSSL's error queue (emptied on the way).
std::string OpenSSLErrors()
{
    std::string text;
    unsigned long code;
    // Entries come oldest first and are joined with "; ". The queue belongs to the calling thread,
    // so this has to run on the thread whose OpenSSL call failed.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

// Does not return, so callers need no return after it and may rely on the tested value from there
// on.
[[noreturn]] void Fail(const std::string& what)
{
    std::string detail = OpenSSLErrors();
    throw Exception(detail.empty() ? what : what + " (" + detail + ")");
}

// Older PFX files (RC2, 3DES) need the legacy provider; loading any provider
// switches off the implicit default one, so both are loaded. A missing legacy
// module only means those files cannot be read.
void LoadProviders()
{
    static std::once_flag once;
    static OSSL_PROVIDER* legacy = nullptr;
    static OSSL_PROVIDER* standard = nullptr;
    std::call_once(once, [] {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        // A missing legacy module leaves entries in the error queue, which would otherwise turn up
        // in the message of some later, unrelated Fail.
        ERR_clear_error();
        // Unloaded before OpenSSL's own clean-up at exit, so nothing is left behind.
        std::atexit([] {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (standard)
                OSSL_PROVIDER_unload(standard);
        });
    });
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
    // lives.
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

BioPtr MemBio()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        Fail("Cannot allocate a memory buffer");
    return bio;
}

std::time_t ToTime(const ASN1_TIME* t)
{
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return 0;
    return UtcTimeOf(tm);
}

std::string NameEntryText(const X509_NAME* name, int nid)
{
    if (!name)
        return {};
    // Starting at -1 finds the first entry of that kind; further ones are not looked at. Absent or
    // unconvertible entries give an empty text.
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0)
        return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0)
        return {};
    // Copied by length, since the text could hold a zero byte, and before the buffer OpenSSL
    // allocated is freed.
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// TCertificate

struct TCertificate::Impl {
    X509Ptr Cert;
    PKeyPtr Key; // empty without a private key
};

TCertificate::TCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete; a unique_ptr cannot delete a type that is only declared.
TCertificate::~TCertificate() = default;

namespace {

// Takes ownership of both. A null key is allowed and makes HasPrivateKey answer false.
TCertificatePtr MakeCertificate(X509Ptr cert, PKeyPtr key)
{
    auto impl = std::make_unique<TCertificate::Impl>();
    impl->Cert = std::move(cert);
    impl->Key = std::move(key);
    return std::make_shared<TCertificate>(std::move(impl));
}

} // namespace

// An empty keyPem gives a certificate without a key. Any other text must parse as a private key
// and match the certificate, or the call raises.
TCertificatePtr TCertificate::FromPEM(const std::string& certPem, const std::string& keyPem)
{
    BioPtr cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        Fail("The text is not a PEM certificate");
    PKeyPtr key;
    if (!keyPem.empty()) {
        BioPtr kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
        key.reset(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!key)
            Fail("The text is not a PEM private key");
        // Compares the public parts, so a mismatched pair is refused here and not at the first
        // signature or decryption.
        if (X509_check_private_key(cert.get(), key.get()) != 1)
            Fail("The private key does not belong to the certificate");
    }
    return MakeCertificate(std::move(cert), std::move(key));
}

std::string TCertificate::CertificatePEM() const
{
    auto bio = MemBio();
    if (PEM_write_bio_X509(bio.get(), impl_->Cert.get()) != 1)
        Fail("Cannot write the certificate as PEM");
    return BioText(bio.get());
}

ByteArray TCertificate::CertificateDER() const
{
    // With a null pointer i2d_X509 allocates the buffer itself, and the caller has to free it with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(impl_->Cert.get(), &der);
    if (n <= 0)
        Fail("Cannot encode the certificate");
    ByteArray out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string TCertificate::PrivateKeyPEM() const
{
    if (!impl_->Key)
        return {};
    auto bio = MemBio();
    // No cipher is given, so the PEM text holds the key unencrypted; whoever stores it must
    // protect it.
    if (PEM_write_bio_PrivateKey(bio.get(), impl_->Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        Fail("Cannot write the private key as PEM");
    return BioText(bio.get());
}

bool TCertificate::HasPrivateKey() const { return impl_->Key != nullptr; }

std::string TCertificate::SubjectCommonName() const
{
    return NameEntryText(X509_get_subject_name(impl_->Cert.get()), NID_commonName);
}

std::string TCertificate::IssuerCommonName() const
{
    return NameEntryText(X509_get_issuer_name(impl_->Cert.get()), NID_commonName);
}

std::time_t TCertificate::NotBefore() const { return ToTime(X509_get0_notBefore(impl_->Cert.get())); }
std::time_t TCertificate::NotAfter() const { return ToTime(X509_get0_notAfter(impl_->Cert.get())); }

ByteArray TCertificate::SerialNumber() const
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(impl_->Cert.get());
    // The content is the number's magnitude, most significant byte first, without the leading zero
    // that DER puts before a set top bit.
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    int n = ASN1_STRING_length(serial);
    return n > 0 && data ? ByteArray(data, data + n) : ByteArray();
}

ByteArray TCertificate::PublicKeyPKCS1() const
{
    // Borrowed from the certificate, so it must not be freed here.
    EVP_PKEY* pub = X509_get0_pubkey(impl_->Cert.get());
    if (!pub)
        Fail("The certificate has no readable public key");
    // "type-specific" DER of an RSA public key is PKCS#1 RSAPublicKey.
    EncoderPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(pub, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr));
    // The context can be made even when no encoder fits the key and the format, so their number is
    // checked as well.
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
        Fail("Cannot encode the public key");
    unsigned char* data = nullptr;
    size_t len = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
        Fail("Cannot encode the public key");
    ByteArray out(data, data + len);
    OPENSSL_free(data);
    return out;
}

std::string TCertificate::SHA256Fingerprint() const
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(impl_->Cert.get(), EVP_sha256(), md, &n) != 1)
        Fail("Cannot compute the certificate's fingerprint");
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // High half first, with a colon between bytes: 0xAF and 0x03 give "AF:03". The 32 bytes of
    // SHA-256 make 95 characters.
    for (unsigned int i = 0; i < n; ++i) {
        if (i)
            out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------
// File names and folders

std::string GetCACertFileName() { return AsciiLower(ORVNINTERNALNAME) + "_ca.cer"; }
std::string GetServerCertFileName() { return AsciiLower(ORVNINTERNALNAME) + "_server.cer"; }

std::string CA_Public_Cert_Dir() { return AgentDirectory() + "ca" + kPathDelimiter; }
std::string CA_Public_Cert_Full_Path() { return CA_Public_Cert_Dir() + GetCACertFileName(); }
std::string Server_Public_Cert_Dir() { return AgentDirectory() + "tmp" + kPathDelimiter; }
std::string Server_Public_Cert_Full_Path() { return Server_Public_Cert_Dir() + GetServerCertFileName(); }


// ---------------------------------------------------------------------------
// Building certificates

namespace {

void RandomBytes(unsigned char* out, size_t n)
{
    // RAND_bytes answers 1 only on success. Anything else raises, so no caller goes on with an
    // unfilled buffer.
    if (RAND_bytes(out, static_cast<int>(n)) != 1)
        Fail("The random number generator failed");
}

} // namespace

namespace sslinternal {

// range must be from 1 to 256: 0 would divide by zero, and a larger one makes the limit 0, so the
// loop would not end.
unsigned RandomBelow(unsigned range)
{
    // Bytes from the limit upwards are drawn again to keep the results equally likely. For range
    // 74 the limit is 222; without it, the bytes 222 to 255 would make 0 to 33 come up more often.
    const unsigned limit = 256 - 256 % range;
    for (;;) {
        unsigned char b;
        RandomBytes(&b, 1);
        if (b < limit)
            return b % range;
    }
}

} // namespace sslinternal

namespace {

// Characters of PrintableString (X.680): a forced PrintableString holding any
// other character would be invalid DER, so such text goes as UTF8String.
bool IsPrintableStringText(const std::string& s)
{
    static const char* extra = " '()+,-./:=?";
    for (unsigned char c : s) {
        // strchr also finds the terminating zero of its text, so without the c != 0 test a zero
        // byte would count as printable.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  (c != 0 && std::strchr(extra, c) != nullptr);
        if (!ok)
            return false;
    }
    return true;
}

void AddNameEntry(X509_NAME* name, int nid, const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const int len = static_cast<int>(text.size());
    // The arguments -1 and 0 append the entry as a set of its own, so the order of the calls is
    // the order of the attributes in the subject.
    int ok = IsPrintableStringText(text)
                 ? X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING, bytes, len, -1, 0)
                 : X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, bytes, len, -1, 0);
    if (ok != 1)
        Fail("Cannot set the name attribute \"" + text + "\"");
}

// 00:00 of the previous day, local time.
std::time_t PreviousLocalMidnight()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    LocalTimeOf(now, tm);
    tm.tm_mday -= 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// 8 bytes of a random value in [1557, INT64_MAX), least significant byte
// first, taken as an unsigned big-endian number.
void SetRandomSerial(X509* cert)
{
    uint64_t value = 0;
    do {
        unsigned char raw[8];
        RandomBytes(raw, sizeof raw);
        value = 0;
        for (unsigned char b : raw)
            value = (value << 8) | b;
        // Clears the top bit, which keeps the value within the positive range of a signed 64-bit
        // number.
        value &= 0x7FFFFFFFFFFFFFFFull;
    } while (value < 1557 || value == static_cast<uint64_t>(INT64_MAX));
    unsigned char bytes[8];
    // The lowest byte goes first, and BN_bin2bn reads the first byte as the highest:
    // 0x0102030405060708 becomes the serial 0807060504030201. BN_bin2bn gives no negative numbers,
    // so a set top bit does no harm.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    BNPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
        Fail("Cannot set the serial number");
}

void AddConfExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // value follows OpenSSL's configuration syntax, in which a leading "critical," marks the
    // extension as critical. X509_add_ext stores a copy, so ext still frees its own object.
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
        Fail(std::string("Cannot add the certificate extension ") + OBJ_nid2sn(nid));
}

PKeyPtr NewRSAKey()
{
    PKeyPtr key(EVP_RSA_gen(2048));
    if (!key)
        Fail("Cannot generate an RSA key");
    return key;
}

struct TProfile {
    std::string CommonName;
    // Counted from the moment of creation, not from the start of the validity.
    long ValidDays = 0;
};

// A certificate with the agent's subject (C, O, CN), version 3, a new
// 2048-bit RSA key and the validity of the profile; not yet signed.
X509Ptr NewCertificate(const TProfile& profile, EVP_PKEY* key)
{
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        Fail("Cannot create a certificate");
    // Points into the certificate, so the entries added below change its subject directly.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    AddNameEntry(subject, NID_countryName, ORVNCOMPANYCOUNTRYCODE);
    AddNameEntry(subject, NID_organizationName, ORVNCOMPANYNAME);
    AddNameEntry(subject, NID_commonName, profile.CommonName);
    const std::time_t now = std::time(nullptr);
    // The start lies at yesterday's midnight, which also suits clients whose clocks run somewhat
    // behind. A one-day certificate made at 15:00 is valid from 00:00 yesterday to 15:00 tomorrow,
    // 63 hours when the clocks do not change.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), PreviousLocalMidnight()) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + profile.ValidDays * 86400L))
        Fail("Cannot set the validity");
    if (X509_set_pubkey(cert.get(), key) != 1)
        Fail("Cannot set the public key");
    return cert;
}

// The answer refers into ca, which must therefore outlive its use. It raises when the key is
// missing or the authority has expired, so nothing gets signed that clients would reject.
const TCertificate::Impl& CheckedAuthority(const TCertificate& ca)
{
    const auto& impl = ca.Internal();
    if (!impl.Cert || !impl.Key)
        throw Exception("The certificate authority has no private key.");
    if (ca.NotAfter() <= std::time(nullptr))
        throw Exception("The CA Root Certificate has expired! Please run the app as Admin once to renew it.");
    return impl;
}

// Issued by the authority: its subject as issuer, and never valid beyond it.
void SignByAuthority(X509* cert, const TCertificate::Impl& ca)
{
    // Has to be the last step of a build, because the signature covers the serial number, the
    // names and the extensions; a later change would make it invalid.
    if (X509_set_issuer_name(cert, X509_get_subject_name(ca.Cert.get())) != 1)
        Fail("Cannot set the issuer");
    const ASN1_TIME* caEnd = X509_get0_notAfter(ca.Cert.get());
    // An authority with 100 days left cuts a server certificate of 195 days down to 100.
    if (ASN1_TIME_compare(X509_get0_notAfter(cert), caEnd) > 0 && X509_set1_notAfter(cert, caEnd) != 1)
        Fail("Cannot set the validity");
    if (X509_sign(cert, ca.Key.get(), EVP_sha256()) <= 0)
        Fail("Cannot sign the certificate");
}

// A DNS name as a host name (letters, digits, hyphens; labels of 1 to 63
// characters not starting or ending with a hyphen; the last label not all
// digits), optionally behind one leading "*." wildcard label.
bool IsDNSName(const std::string& name)
{
    // For example "*.shop.example" passes, while "*" alone, "a..b", "-a.example" and
    // "shop.example." with its empty last label do not. The limit of 253 is applied after the
    // wildcard is taken off.
    std::string s = name;
    if (s.rfind("*.", 0) == 0)
        s = s.substr(2);
    if (s.empty() || s.size() > 253)
        return false;
    size_t start = 0;
    bool lastAllDigits = false;
    for (;;) {
        size_t dot = s.find('.', start);
        std::string label = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        lastAllDigits = true;
        for (unsigned char c : label) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-')
                return false;
            if (!(c >= '0' && c <= '9'))
                lastAllDigits = false;
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return !lastAllDigits;
}

// The four bytes of an address IsIP accepted (decimal fields, maybe padded).
bool IPv4Bytes(const std::string& text, unsigned char out[4])
{
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = text.find('.', start);
        // The first three fields must be followed by a dot and the fourth must not: "1.2.3" fails
        // at the third field, "1.2.3.4.5" at the fourth.
        if ((i < 3) != (dot != std::string::npos))
            return false;
        std::string field = TrimSP(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (field.empty() || field.size() > 3)
            return false;
        unsigned v = 0;
        for (char c : field) {
            if (c < '0' || c > '9')
                return false;
            // Read as decimal even with leading zeros, so "010" is 10. At most three digits are
            // let in, so the value cannot overflow.
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255)
            return false;
        out[i] = static_cast<unsigned char>(v);
        // After the fourth field dot is npos and the sum wraps to 0, which does not matter because
        // the loop ends there.
        start = dot + 1;
    }
    return true;
}

// A name of the server certificate: a DNS name, or an IPv4 address (Bytes).
struct TServerName {
    int Type = GEN_DNS;
    std::string Text;  // as written in the certificate (an address in dotted form)
    std::string Bytes; // the address's four bytes
    bool Local = false; // one of the machine's addresses now, which come and go
};

// localhost, 127.0.0.1, the machine's IPv4 addresses, then the lines of the
// "san" file (trimmed; empty ones skipped; invalid ones reported, left out).
// The server certificate creates the file when it is missing.
std::vector<TServerName> ServerNames(const TCertLogSink& log, bool makeSanFile)
{
    std::vector<TServerName> names;
    auto address = [&](const std::string& text, bool local) {
        unsigned char bytes[4];
        if (!IPv4Bytes(text, bytes))
            return false;
        TServerName n{GEN_IPADD, {}, std::string(reinterpret_cast<const char*>(bytes), 4), local};
        for (int i = 0; i < 4; ++i)
            n.Text += (i ? "." : "") + std::to_string(bytes[i]);
        names.push_back(std::move(n));
        return true;
    };
    names.push_back({GEN_DNS, "localhost", {}, false});
    address("127.0.0.1", false);
    for (const auto& raw : GetLocalIPs()) {
        std::string ip = TrimSP(raw);
        if (!IsIP(ip) || !address(ip, true))
            Report(log, "The local address `" + ip + "` is not an IPv4 address; it was left out of the server certificate.");
    }
    std::vector<std::string> lines;
    try {
        const std::string san = AgentDirectory() + "san";
        if (makeSanFile) {
            HandOver(MakeFolders(AgentDirectory(), 0700), true);
            const bool existed = PathExists(san);
            lines = ReadLines(san);
            if (!existed)
                HandOver(san, false);
        } else if (PathExists(san)) {
            lines = ReadLines(san);
        }
    } catch (const std::exception& e) {
        Report(log, std::string("The extra names file could not be read: ") + e.what());
    }
    for (const auto& raw : lines) {
        std::string line = TrimSP(raw);
        if (line.empty())
            continue;
        if (IsIP(line) && address(line, false))
            continue;
        if (IsDNSName(line)) {
            names.push_back({GEN_DNS, line, {}, false});
            continue;
        }
        Report(log, "The entry `" + line +
                        "` of the san file is neither an IPv4 address nor a DNS name; it was left out of the server "
                        "certificate.");
    }
    return names;
}

// type GEN_DNS with text, or GEN_IPADD with the address bytes (and mask).
GENERAL_NAME* NewGeneralName(int type, const std::string& value)
{
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* data = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    if (!gn || !data || ASN1_STRING_set(data, value.data(), static_cast<int>(value.size())) != 1) {
        GENERAL_NAME_free(gn);
        ASN1_STRING_free(data);
        Fail("Cannot build a certificate name");
    }
    GENERAL_NAME_set0_value(gn, type, data);
    return gn;
}

void PushName(GENERAL_NAMES* names, const TServerName& name)
{
    GENERAL_NAME* gn = NewGeneralName(name.Type, name.Type == GEN_DNS ? name.Text : name.Bytes);
    if (!sk_GENERAL_NAME_push(names, gn)) {
        GENERAL_NAME_free(gn);
        Fail("Cannot build a subject alternative name");
    }
}

struct NCFree {
    void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
};
using NCPtr = std::unique_ptr<NAME_CONSTRAINTS, NCFree>;

// The authority's name constraints; empty when it has none or they are not
// marked critical (a client may then ignore them).
NCPtr CriticalNameConstraints(const TCertificate& ca)
{
    int critical = -1;
    NCPtr nc(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(ca.Internal().Cert.get(), NID_name_constraints, &critical, nullptr)));
    ERR_clear_error();
    if (!nc || critical != 1 || sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) <= 0)
        return nullptr;
    return nc;
}

// Whether a certificate naming only name passes the constraints, as a
// verifier decides it.
bool Permits(NAME_CONSTRAINTS* nc, const TServerName& name)
{
    X509Ptr probe(X509_new());
    GenNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!probe || !names)
        Fail("Cannot check a name against the name constraints");
    PushName(names.get(), name);
    if (X509_add1_ext_i2d(probe.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        Fail("Cannot check a name against the name constraints");
    X509_get_extension_flags(probe.get()); // makes the library read the names
    const bool ok = NAME_CONSTRAINTS_check(probe.get(), nc) == X509_V_OK;
    ERR_clear_error();
    return ok;
}

// Permits exactly the names of names: a DNS name with its subdomains (which a
// DNS constraint always includes; a wildcard entry needs them), each address
// alone, and the IPv6 loopback, which browsers may use for localhost.
void AddNameConstraints(X509* cert, const std::vector<TServerName>& names)
{
    NCPtr nc(NAME_CONSTRAINTS_new());
    if (!nc || !(nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null()))
        Fail("Cannot build the name constraints");
    std::vector<std::pair<int, std::string>> seen;
    auto permit = [&](int type, const std::string& value) {
        const auto key = std::make_pair(type, type == GEN_DNS ? AsciiLower(value) : value);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return;
        seen.push_back(key);
        GENERAL_NAME* base = NewGeneralName(type, value);
        GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
        if (!subtree) {
            GENERAL_NAME_free(base);
            Fail("Cannot build the name constraints");
        }
        GENERAL_NAME_free(subtree->base);
        subtree->base = base;
        if (!sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree)) {
            GENERAL_SUBTREE_free(subtree);
            Fail("Cannot build the name constraints");
        }
    };
    for (const auto& name : names) {
        if (name.Type == GEN_DNS)
            permit(GEN_DNS, name.Text.rfind("*.", 0) == 0 ? name.Text.substr(2) : name.Text);
        else
            permit(GEN_IPADD, name.Bytes + std::string(4, '\xff'));
    }
    std::string loopback6(16, '\0');
    loopback6[15] = 1;
    permit(GEN_IPADD, loopback6 + std::string(16, '\xff'));
    if (X509_add1_ext_i2d(cert, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) != 1)
        Fail("Cannot add the name constraints");
}

} // namespace

// Puts the same two tests to an entry as ServerAltNames does to a line of the san file, but
// without trimming it first.
bool IsValidServerName(const std::string& entry) { return IsIP(entry) || IsDNSName(entry); }

std::string NewCARootName()
{
    std::string name = ORVNPRODUCTNAME + " CA Root - ";
    for (int i = 0; i < 8; ++i) {
        // Draws codes from 48 to 121 and repeats those between the digits, capitals and small
        // letters. That leaves 61 characters: 0-9, A-Z and a-y, without z. NotOwnAuthority expects
        // this set, so both have to change together.
        unsigned code;
        do
            code = 48 + RandomBelow(121 - 48 + 1);
        while ((code >= 58 && code <= 64) || (code >= 91 && code <= 96));
        name += static_cast<char>(code);
    }
    return name;
}

TCertificatePtr GenerateCACertificate()
{
    PKeyPtr key = NewRSAKey();
    X509Ptr cert = NewCertificate({NewCARootName(), 3650}, key.get());
    if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1)
        Fail("Cannot set the serial number");
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
        Fail("Cannot set the issuer");
    AddConfExtension(cert.get(), cert.get(), NID_key_usage, "keyCertSign,cRLSign");
    AddConfExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    // Whoever takes the key can then sign only for the agent's own names.
    AddNameConstraints(cert.get(), ServerNames({}, false));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        Fail("Cannot sign the certificate authority");
    return MakeCertificate(std::move(cert), std::move(key));
}

namespace sslinternal {

// Answers null instead of raising when the bytes are empty or no certificate. The result carries
// no private key.
TCertificatePtr CertificateFromDER(const ByteArray& der)
{
    // d2i_X509 moves the pointer it is given, so a separate variable is passed.
    const unsigned char* p = der.data();
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        // The failure is an expected answer here, and its entries must not show up in a later
        // error text.
        ERR_clear_error();
        return nullptr;
    }
    return MakeCertificate(std::move(cert), nullptr);
}

// Answers the reason why the certificate is not one of this agent's authorities, and an empty text
// when it is one. An empty answer is thus the good case.
std::string NotOwnAuthority(const TCertificate& cert)
{
    X509* x = cert.Internal().Cert.get();
    EVP_PKEY* pub = X509_get0_pubkey(x);
    const uint32_t flags = X509_get_extension_flags(x);
    // X509_check_issued compares names and extensions but not the signature; X509_verify checks
    // that with the certificate's own key. Both are needed to call it self-signed.
    if (!pub || X509_check_issued(x, x) != X509_V_OK || X509_verify(x, pub) != 1) {
        ERR_clear_error();
        return "it is not self-signed";
    }
    // X509_get_pathlen answers -1 when no path length is given, so such an authority is refused
    // too.
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA) || X509_get_pathlen(x) != 0)
        return "it is not a certificate authority of path length 0";

    const X509_NAME* subject = X509_get_subject_name(x);
    const std::string prefix = ORVNPRODUCTNAME + " CA Root - ";
    const std::string cn = NameEntryText(subject, NID_commonName);
    // The length is compared first, which keeps the iterator past the prefix inside the text when
    // the name is shorter.
    const bool cnOk = cn.size() == prefix.size() + 8 && cn.compare(0, prefix.size(), prefix) == 0 &&
                      std::all_of(cn.begin() + static_cast<long>(prefix.size()), cn.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'y');
                      });
    // Exactly three entries are demanded because NameEntryText reads just the first of a kind and
    // would miss an additional one.
    if (X509_NAME_entry_count(subject) != 3 || NameEntryText(subject, NID_countryName) != ORVNCOMPANYCOUNTRYCODE ||
        NameEntryText(subject, NID_organizationName) != ORVNCOMPANYNAME || !cnOk)
        return "its subject is not this agent's";
    return {};
}

bool HasNameConstraints(const TCertificate& ca) { return CriticalNameConstraints(ca) != nullptr; }

std::string AuthorityLimitFault(const TCertificate& ca)
{
    NCPtr nc = CriticalNameConstraints(ca);
    if (!nc)
        return "it carries no name constraints";
    for (const auto& name : ServerNames({}, false))
        if (!name.Local && !Permits(nc.get(), name))
            return "its name constraints do not permit `" + name.Text + "`";
    return {};
}

} // namespace sslinternal

TCertificatePtr GenerateServerCertificate(const TCertificate& ca, const TCertLogSink& log)
{
    const auto& authority = CheckedAuthority(ca);
    PKeyPtr key = NewRSAKey();
    X509Ptr cert = NewCertificate({"localhost", 195}, key.get());
    SetRandomSerial(cert.get());
    AddConfExtension(cert.get(), authority.Cert.get(), NID_ext_key_usage, "critical,serverAuth,clientAuth");
    // A single name outside the authority's constraints makes browsers refuse
    // the whole certificate: such a name stays out.
    NCPtr nc = CriticalNameConstraints(ca);
    GenNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names)
        Fail("Cannot build the subject alternative names");
    for (const auto& name : ServerNames(log, true)) {
        if (nc && !Permits(nc.get(), name)) {
            Report(log, "The name `" + name.Text + "` is outside the names the certificate authority permits; it was "
                        "left out of the server certificate.");
            continue;
        }
        PushName(names.get(), name);
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        Fail("Cannot add the subject alternative names");
    SignByAuthority(cert.get(), authority);
    auto result = MakeCertificate(std::move(cert), std::move(key));

    // The copy is a convenience for the user; the server runs without it.
    try {
        std::string created = MakeFolders(Server_Public_Cert_Dir(), 0700);
        HandOver(created, true);
        WriteFileAtomically(Server_Public_Cert_Full_Path(), result->CertificatePEM(), 0600);
        HandOver(Server_Public_Cert_Full_Path(), false);
    } catch (const std::exception& e) {
        Report(log, std::string("The server certificate copy could not be written: ") + e.what());
    }
    return result;
}

// Valid for one day at most, less when the authority ends sooner. No extensions are added, so it
// names no hosts, unlike the server certificate.
TCertificatePtr GenerateSessionCertificate(const TCertificate& ca)
{
    const auto& authority = CheckedAuthority(ca);
    PKeyPtr key = NewRSAKey();
    X509Ptr cert = NewCertificate({ORVNPRODUCTNAME, 1}, key.get());
    SetRandomSerial(cert.get());
    SignByAuthority(cert.get(), authority);
    return MakeCertificate(std::move(cert), std::move(key));
}




// ---------------------------------------------------------------------------
// PFX

namespace sslinternal {

// Answers null and sets error for unreadable data, a failed parse or a file without the needed
// key. On success the first entry has a private key, and the others come without one.
std::unique_ptr<TMemoryCertStorage> ParsePFX(const std::string& data, const std::string& password, std::string& error)
{
    LoadProviders();
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12) {
        error = "not a PFX file " + OpenSSLErrors();
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &others) != 1) {
        error = OpenSSLErrors();
        return nullptr;
    }
    // Given to owners at once, so they are released on every way out.
    PKeyPtr keyOwner(key);
    X509Ptr certOwner(cert);
    auto storage = std::make_unique<TMemoryCertStorage>();
    // A certificate without its key is not taken over here, which leads to the refusal below.
    if (certOwner && keyOwner)
        storage->Certificates.push_back(MakeCertificate(std::move(certOwner), std::move(keyOwner)));
    // Taking from the front keeps the file's order, and each certificate passes to its new owner.
    // What remains is an empty stack or null, and sk_X509_pop_free accepts both.
    while (others && sk_X509_num(others) > 0)
        storage->Certificates.push_back(MakeCertificate(X509Ptr(sk_X509_shift(others)), nullptr));
    sk_X509_pop_free(others, X509_free);
    if (storage->Certificates.empty() || !storage->Certificates.front()->HasPrivateKey()) {
        error = "the file holds no certificate with its private key";
        return nullptr;
    }
    return storage;
}

std::string SavePFX(const TCertificate& ca, const std::string& password)
{
    LoadProviders();
    const auto& impl = ca.Internal();
    const std::string name = ca.SubjectCommonName();
    // The zeros choose OpenSSL's defaults for the ciphers, the iteration counts and the key type.
    // The common name becomes the entry's friendly name.
    P12Ptr p12(PKCS12_create(password.c_str(), name.c_str(), impl.Key.get(), impl.Cert.get(), nullptr, 0, 0, 0, 0, 0));
    if (!p12)
        Fail("Cannot build the PFX");
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12.get(), &der);
    if (n <= 0)
        Fail("Cannot encode the PFX");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

} // namespace sslinternal

// ---------------------------------------------------------------------------
// CMS

std::string CMSDecrypt(const TCertificate& cert, const ByteArray& der)
{
    const auto& impl = cert.Internal();
    // Builds the text as Fail does but adds the class name "ECMSError" to the exception. It does
    // not return; the declared string only lets callers write return fail.
    auto fail = [](const std::string& what) -> std::string {
        std::string detail = OpenSSLErrors();
        throw Exception(detail.empty() ? what : what + " (" + detail + ")", "ECMSError");
    };
    // Leftovers of earlier calls on this thread would otherwise appear in the detail.
    ERR_clear_error();
    if (!impl.Cert || !impl.Key)
        return fail("The certificate has no private key to decrypt with.");
    if (der.empty())
        return fail("The encrypted message is empty.");
    BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!in)
        return fail("Cannot read the encrypted message.");
    CMSPtr cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms)
        return fail("The message is not CMS data.");
    // Other CMS kinds, signed data for example, parse just as well, so the type is tested before
    // decryption.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        return fail("The message is not CMS EnvelopedData.");
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out)
        return fail("Cannot allocate a memory buffer.");
    // With the certificate given, OpenSSL looks for the recipient entry that matches it.
    // CMS_BINARY leaves the content as it is, with no conversion of line ends.
    if (CMS_decrypt(cms.get(), impl.Key.get(), impl.Cert.get(), nullptr, out.get(), CMS_BINARY) != 1)
        return fail("The message could not be decrypted with the session certificate.");
    return BioText(out.get());
}

} // namespace orvn
