// The agent's own certificate authority, its vault, the server and session
// certificates, and their installation into the user's trust stores (the
// platform's steps are in SSLUtils_<platform>.cpp).
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BrillTypes.h"

namespace orvn {

// Receives the lines this module reports on the way (a "san" entry left out,
// a vault protected by the built-in password, a rebuilt vault); may be empty.
using TCertLogSink = std::function<void(const std::string& message)>;

class TCertificate;
using TCertificatePtr = std::shared_ptr<TCertificate>;

// An X.509 certificate, with its private key when it has one. The library
// types stay in the source file.
class TCertificate {
public:
    struct Impl;
    explicit TCertificate(std::unique_ptr<Impl> impl);
    ~TCertificate();
    TCertificate(const TCertificate&) = delete;
    TCertificate& operator=(const TCertificate&) = delete;

    // Reads a PEM certificate and, when keyPem is not empty, its private key
    // (which must belong to it). Raises orvn::Exception on unreadable text.
    static TCertificatePtr FromPEM(const std::string& certPem, const std::string& keyPem = {});

    std::string CertificatePEM() const;
    ByteArray CertificateDER() const;
    std::string PrivateKeyPEM() const; // empty without a private key (PKCS#8, unencrypted)
    bool HasPrivateKey() const;
    std::string SubjectCommonName() const;
    std::string IssuerCommonName() const;
    std::time_t NotBefore() const;
    std::time_t NotAfter() const;
    ByteArray SerialNumber() const; // as encoded, most significant byte first
    // The public key as PKCS#1 RSAPublicKey DER.
    ByteArray PublicKeyPKCS1() const;
    // SHA-256 of the DER certificate, upper-case hex pairs joined by ':'.
    std::string SHA256Fingerprint() const;

    Impl& Internal() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A list of certificates with private keys (the vault's content in memory).
struct TMemoryCertStorage {
    std::vector<TCertificatePtr> Certificates;
    // Set by the loading when it made a new authority (the vault was missing,
    // unreadable or close to its end): browsers trust it only once installed.
    bool NewAuthority = false;
};

std::string GetCACertFileName();     // "orvn_ca.cer"
std::string GetServerCertFileName(); // "orvn_server.cer"
// The vault's folder, ending in the path separator: the agent folder on
// Linux; on Windows the machine-wide folder PROGRAMDATA + GetBaseDir() +
// GetMajorVersion() + "\".
std::string Storage_Dir();
// Whether entry can stand in the server certificate as an extra name: an IPv4
// address or a DNS name.
bool IsValidServerName(const std::string& entry);
std::string Storage_Full_Path();
std::string Storage_Pass();
std::string CA_Public_Cert_Dir();
std::string CA_Public_Cert_Full_Path();
std::string Server_Public_Cert_Dir();
std::string Server_Public_Cert_Full_Path();

// True for the agent's own vault (Storage_Dir() + "vault.db", compared as a
// whole path); any other path is a user-chosen vault, which is never created,
// replaced or renewed here.
bool IsDefaultVault(const std::string& path);

// The product name, " CA Root - " and 8 random characters of [0-9A-Za-y].
std::string NewCARootName();

// Its critical name constraints permit only the names a server certificate
// made now would carry (localhost, 127.0.0.1 and ::1, the machine's IPv4
// addresses, the "san" file's names), so that its key signs for no other site.
TCertificatePtr GenerateCACertificate();
// Rewrites the server copy (PEM) as well. Entries of the "san" file that are
// neither an IPv4 address nor a DNS name are left out and reported to log, as
// are names the authority's constraints do not permit.
TCertificatePtr GenerateServerCertificate(const TCertificate& ca, const TCertLogSink& log = {});
TCertificatePtr GenerateSessionCertificate(const TCertificate& ca);

// Loads the vault (certificate 0 is the authority with its key); may create,
// rebuild or renew the default vault on the way.
std::unique_ptr<TMemoryCertStorage> GetCertificateStorage(const TCertLogSink& log = {});
// The same for the vault at path (the default vault when IsDefaultVault(path)).
std::unique_ptr<TMemoryCertStorage> LoadCertificateStorage(const std::string& path, const TCertLogSink& log = {});

// Makes sure the vault exists and installs the authority into the user's NSS
// databases; with systemWide (the elevated run, as root) also into the system
// store and the Firefox policy file. Raises with every failed step. Run by the
// user, it replaces a vault that cannot be opened even without a Secret
// Service. Run as root it never replaces the user's vault; when it cannot
// open it, it installs the authority copy only if that is a self-signed
// authority of path length 0 with this agent's subject. Reports the SHA-256
// fingerprint of the authority it installed.
void ReconfigureCertificates(const TCertLogSink& log = {}, bool systemWide = false);

// The elevated run works in the invoking user's home: this makes the agent
// folder exist and gives it, with everything in it, to that user (and its
// parent, when this process made it). Does nothing unless running as root.
void HandAgentFolderToUser();

// Nickname of the authority in NSS databases (an earlier one of the same
// nickname is replaced).
std::string NSSNickname();
// Installs the authority (a PEM file) into the NSS databases below home:
// Chromium's sql:<home>/.pki/nssdb (created when missing) and every existing
// Firefox profile database. Answers the database folders written; raises
// orvn::Exception naming every database that failed, with certutil's output.
std::vector<std::string> InstallCACertificateNSS(const std::string& home, const std::string& caPemPath);

// Installs a newly made authority (ca, whose copy is CA_Public_Cert_Full_Path)
// into this user's NSS databases and answers the text that tells the user
// so, or what failed; never raises.
std::string InstallNewAuthority(const TCertificate& ca);

// Folder of Firefox's system-wide policy file; empty when Firefox is not installed.
std::string FirefoxDir();
// Where the elevated run puts the authority for update-ca-certificates
// (empty on Windows, where Firefox imports the machine's roots by policy).
std::string SystemCACertificatePath();
// Makes policyDir + "/policies.json" hold Certificates.ImportEnterpriseRoots
// and, when caPath is not empty, list caPath in Certificates.Install. Does
// nothing for an empty policyDir.
void InstallBrowserPolicy(const std::string& policyDir, const std::string& caPath);
// Installs ca into the machine's trust store (the elevated run only). Linux:
// puts it at SystemCACertificatePath() and runs update-ca-certificates.
// Windows: adds it, without its key, to the local machine's ROOT store and
// removes earlier authorities of this agent from it. Raises orvn::Exception.
void InstallSystemCACertificate(const TCertificate& ca);

// Decrypts CMS EnvelopedData (DER) for which cert (with its key) is a recipient.
// Raises orvn::Exception (kind "ECMSError") on any failure.
std::string CMSDecrypt(const TCertificate& cert, const ByteArray& der);

} // namespace orvn
