// The user's protected storage on Windows: each secret is a DPAPI blob
// (CryptProtectData, the user's own key) in a file of the agent folder, so
// values belong to one agent folder as they do on Linux and never touch the
// disk in the clear. DPAPI works wherever the user's profile is loaded: there
// is no service that could be missing or locked.
#include "core/SecretStore.h"

#include <dpapi.h>
#include <mutex>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillTypes.h"
#include "core/BrillUtils.h"
#include "core/WinText.h"

namespace orvn {

namespace {

// Keys are the agent's own setting names; anything else never names a file.
bool ValidKey(const std::string& key)
{
    if (key.empty() || key.size() > 64)
        return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

std::string SecretPath(const std::string& key) { return AgentDirectory() + key + ".secret"; }

// Binds a blob to its key: a file copied under another key's name does not open.
std::string Entropy(const std::string& key) { return AsciiLower(ORVNINTERNALNAME) + "/" + key; }

DATA_BLOB Blob(const std::string& bytes)
{
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string TakeBlob(DATA_BLOB& blob)
{
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

// The file's bytes; false with error set when it exists but cannot be read.
bool ReadSecretFile(const std::string& path, std::string& bytes, DWORD& error)
{
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 20);
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = bytes.empty() || (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                               got == bytes.size());
    }
    error = ok ? 0 : GetLastError();
    CloseHandle(file);
    return ok;
}

class DpapiSecretStore : public SecretStore {
public:
    TSecretResult Get(const std::string& key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TSecretResult result;
        if (!ValidKey(key)) {
            result.State = TSecretResult::Failed;
            result.Error = "\"" + key + "\" is not a setting of the secret store.";
            return result;
        }
        std::string sealed;
        DWORD error = 0;
        if (!ReadSecretFile(SecretPath(key), sealed, error)) {
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                result.State = TSecretResult::NotFound;
            } else {
                result.State = TSecretResult::Failed;
                result.Error = "Cannot read the setting \"" + key + "\" from the secret store: " +
                               (error ? Win32ErrorText(error) : std::string("the file is too large"));
            }
            return result;
        }
        const std::string entropy = Entropy(key);
        DATA_BLOB in = Blob(sealed), salt = Blob(entropy), out{};
        if (!CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            result.State = TSecretResult::Failed;
            result.Error = "Cannot open the setting \"" + key + "\" of the secret store (it may belong to another "
                           "user): " + Win32ErrorText(GetLastError());
            return result;
        }
        result.State = TSecretResult::Found;
        result.Value = TakeBlob(out);
        return result;
    }

    void Set(const std::string& key, const std::string& value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ValidKey(key))
            throw Exception("\"" + key + "\" is not a setting of the secret store.");
        const std::string entropy = Entropy(key);
        const std::wstring label = Utf8ToWide(ORVNPRODUCTNAME + " setting " + key);
        DATA_BLOB in = Blob(value), salt = Blob(entropy), out{};
        if (!CryptProtectData(&in, label.c_str(), &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            throw Exception("Cannot protect the setting \"" + key + "\" for the secret store: " +
                            Win32ErrorText(GetLastError()));
        const std::string sealed = TakeBlob(out);
        try {
            MakePrivateFolders(AgentDirectory());
            WriteFileAtomically(SecretPath(key), sealed);
        } catch (const Exception& e) {
            throw Exception("Cannot store the setting \"" + key + "\" in the secret store: " + e.what());
        }
    }

    void Delete(const std::string& key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ValidKey(key))
            throw Exception("\"" + key + "\" is not a setting of the secret store.");
        if (DeleteFileW(Utf8ToWide(SecretPath(key)).c_str()))
            return;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            throw Exception("Cannot remove the setting \"" + key + "\" from the secret store: " +
                            Win32ErrorText(error));
    }

private:
    std::mutex mutex_;
};

} // namespace

std::unique_ptr<SecretStore> CreateSecretStore() { return std::make_unique<DpapiSecretStore>(); }

} // namespace orvn
