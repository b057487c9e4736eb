// The agent's persistent settings of the logged-in user: one XML file
// ("orvn.config", root "CONFIG", one attribute per key) in the agent folder.
// Secret keys live in the user's SecretStore, never in the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvn {

class TConfigManager {
public:
    // "%s.config" from the lower-case internal name.
    static std::string Config_FileName();
    // Full path of the settings file in the agent folder.
    static std::string Config_FullPath();
    // Builds and creates the agent folder and opens the file; raises on failure.
    static void Init();
    // Forgets the open document (tests; a later call opens it again).
    static void Reset();

    static std::string Get(const std::string& key, const std::string& defaultValue);
    static int32_t GetInteger(const std::string& key, int32_t defaultValue);
    static bool GetBoolean(const std::string& key, bool defaultValue);
    // Each write reaches the file at once (atomically); raises on failure.
    static void InsertOrUpdate(const std::string& key, const std::string& value);
    static void InsertOrUpdate(const std::string& key, const char* value) { InsertOrUpdate(key, std::string(value)); }
    static void InsertOrUpdate(const std::string& key, bool value);
    static void Delete(const std::string& key);

    // The keys the command line may set, in report order.
    static const std::vector<std::string>& TParameters();
    static bool IsSecretKey(const std::string& key);

    // Why a value may not be stored under a key ("" when it may): "Port" takes
    // a decimal port number 1..65535. InsertOrUpdate raises with this text.
    static std::string ValidateSetting(const std::string& key, const std::string& value);
};

} // namespace orvn
