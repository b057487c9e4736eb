// A secret store held in memory, for tests that must not reach the user's.
#pragma once

#include <map>
#include <string>

#include "core/SecretStore.h"

namespace orvn::test {

class MemorySecretStore : public SecretStore {
public:
    TSecretResult Get(const std::string& key) override
    {
        auto it = values.find(key);
        if (it == values.end())
            return TSecretResult{TSecretResult::NotFound, {}, {}};
        return TSecretResult{TSecretResult::Found, it->second, {}};
    }
    void Set(const std::string& key, const std::string& value) override { values[key] = value; }
    void Delete(const std::string& key) override { values.erase(key); }
    std::map<std::string, std::string> values;
};

} // namespace orvn::test
