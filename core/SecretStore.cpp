#include "core/SecretStore.h"

#include <atomic>
#include <mutex>

namespace orvn {

namespace {
std::atomic<SecretStore*> g_store{nullptr};

// The platform's store, made on first use when nobody injected one.
SecretStore& PlatformStore()
{
    static std::unique_ptr<SecretStore> store = CreateSecretStore();
    return *store;
}
} // namespace

SecretStore& GetSecretStore()
{
    if (SecretStore* s = g_store.load())
        return *s;
    return PlatformStore();
}

// nullptr goes back to the platform's store.
void SetSecretStore(SecretStore* store) { g_store.store(store); }

} // namespace orvn
