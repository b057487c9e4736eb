// The agent's own certificate authority, its vault, the server and session
// certificates, and their installation into the user's trust stores.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/BrillTypes.h"

namespace orvn {

// An X.509 certificate, with its private key when it has one. The library
// types stay in the source file.
class TCertificate {
public:
    struct Impl;
    explicit TCertificate(std::unique_ptr<Impl> impl);
    ~TCertificate();
    TCertificate(const TCertificate&) = delete;
    TCertificate& operator=(const TCertificate&) = delete;

    std::string CertificatePEM() const;
    std::string PrivateKeyPEM() const; // empty without a private key
    bool HasPrivateKey() const;
    std::string SubjectCommonName() const;
    std::time_t NotBefore() const;
    std::time_t NotAfter() const;
    ByteArray SerialNumber() const; // as encoded, most significant byte first
    // The public key as PKCS#1 RSAPublicKey DER.
    ByteArray PublicKeyPKCS1() const;

    Impl& Internal() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

using TCertificatePtr = std::shared_ptr<TCertificate>;

// A list of certificates with private keys (the vault's content in memory).
struct TMemoryCertStorage {
    std::vector<TCertificatePtr> Certificates;
};

std::string GetCACertFileName();
std::string GetServerCertFileName();
std::string Storage_Dir();
std::string Storage_Full_Path();
std::string Storage_Pass();
std::string CA_Public_Cert_Dir();
std::string CA_Public_Cert_Full_Path();
std::string Server_Public_Cert_Dir();
std::string Server_Public_Cert_Full_Path();

TCertificatePtr GenerateCACertificate();
// Rewrites the server copy (PEM) as well.
TCertificatePtr GenerateServerCertificate(const TCertificate& ca);
TCertificatePtr GenerateSessionCertificate(const TCertificate& ca);

// Loads the vault (certificate 0 is the authority with its key); may create,
// rebuild or renew the default vault on the way.
std::unique_ptr<TMemoryCertStorage> GetCertificateStorage();
// Makes sure the vault exists and installs the authority where this process
// may: the user's NSS databases always; the system store and the Firefox
// policy file as root (the elevated run).
void ReconfigureCertificates();

// Decrypts CMS EnvelopedData (DER) for which cert (with its key) is a recipient.
// Raises orvn::Exception on any failure.
std::string CMSDecrypt(const TCertificate& cert, const ByteArray& der);

} // namespace orvn
