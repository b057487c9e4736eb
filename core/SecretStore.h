// The user's protected credential storage (one item per key).
#pragma once

#include <memory>
#include <string>

namespace orvn {

struct TSecretResult {
    enum Status {
        Found,
        NotFound,
        NoService, // no credential service runs for this user
        Locked,    // the service runs but the user's collection is locked
        Failed,
    };
    Status State = NotFound;
    std::string Value;
    std::string Error;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual TSecretResult Get(const std::string& key) = 0;
    // Both raise orvn::Exception on failure; nothing is ever written in the clear.
    virtual void Set(const std::string& key, const std::string& value) = 0;
    virtual void Delete(const std::string& key) = 0;
};

// The platform's store (libsecret on Linux, DPAPI files on Windows).
std::unique_ptr<SecretStore> CreateSecretStore();

SecretStore& GetSecretStore();
void SetSecretStore(SecretStore* store);

} // namespace orvn
