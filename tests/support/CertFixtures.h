// Certificates of the shapes earlier versions of the agent made.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "server/SSLUtils.h"

namespace orvn::test {

// ca as an authority made before name constraints: the same subject, key and
// validity without that extension, signed again with its own key.
inline TCertificatePtr WithoutNameConstraints(const TCertificate& ca)
{
    const std::string certPem = ca.CertificatePEM();
    const std::string keyPem = ca.PrivateKeyPEM();
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())),
                                                 BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!x || !key)
        return nullptr;
    for (int i; (i = X509_get_ext_by_NID(x.get(), NID_name_constraints, -1)) >= 0;)
        X509_EXTENSION_free(X509_delete_ext(x.get(), i));
    X509_sign(x.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), x.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return TCertificate::FromPEM(std::string(data, n > 0 ? static_cast<size_t>(n) : 0), keyPem);
}

} // namespace orvn::test
