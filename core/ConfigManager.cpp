#include "core/ConfigManager.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <pugixml.hpp>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillTypes.h"
#include "core/BrillUtils.h"
#include "core/SecretStore.h"

namespace orvn {

namespace {

constexpr const char* kRoot = "CONFIG";

// Functions ending in Locked, and EnsureOpen, expect the caller to hold Mutex. It is not
// recursive, so code holding it must not call Lookup or a public getter or setter that locks
// again.
struct TConfigState {
    std::mutex Mutex;
    bool Opened = false;
    std::string Folder;
    std::string Path;
    pugi::xml_document Doc; // ConfigFile
};

TConfigState& State()
{
    static TConfigState state;
    return state;
}

// Only a is lowered, so b must be given in lower case.
bool EqualsNoCase(const std::string& a, const char* b)
{
    return AsciiLower(a) == b;
}

// Reads the whole file; nullopt when it does not exist.
std::optional<std::string> ReadWhole(const std::string& path)
{
    std::error_code ec;
    // Only a definite "not found" counts as no file. Any other trouble, such as denied access,
    // goes on to ReadWholeFile, so its error is reported instead of the settings silently looking
    // empty.
    if (std::filesystem::status(Utf8Path(path), ec).type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    try {
        return ReadWholeFile(path);
    } catch (const Exception& e) {
        throw Exception("Cannot read the settings file \"" + path + "\": " + e.what());
    }
}

void OpenLocked(TConfigState& s)
{
    // Stays false until the very end, so an open that throws halfway is tried again from scratch
    // by the next call.
    s.Opened = false;
    s.Doc.reset();
    s.Folder = AgentDirectory();
    MakePrivateFolders(s.Folder);
    s.Path = s.Folder + TConfigManager::Config_FileName();
    std::optional<std::string> data = ReadWhole(s.Path);
    // A missing or empty file holds no settings; it is created by the first write.
    if (data && data->find_first_not_of(" \t\r\n") != std::string::npos) {
        // Comments are not part of parse_default; without the extra flag, the next rewrite would
        // drop those a user put in the file.
        pugi::xml_parse_result r =
            s.Doc.load_buffer(data->data(), data->size(), pugi::parse_default | pugi::parse_comments);
        if (!r)
            throw Exception("Cannot read the settings file \"" + s.Path + "\": " + r.description() + " at offset " +
                std::to_string(r.offset) + ".");
        if (std::strcmp(s.Doc.document_element().name(), kRoot) != 0)
            throw Exception("Cannot read the settings file \"" + s.Path + "\": its root element is not " + kRoot + ".");
    }
    s.Opened = true;
}

void EnsureOpen(TConfigState& s)
{
    if (!s.Opened)
        OpenLocked(s);
}

struct StringWriter : pugi::xml_writer {
    std::string Text;
    void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
};

// Rewrites the whole file: a temporary file in the same folder, flushed to the
// disk, then renamed over the old one, so a crash leaves the old or the new
// file and never a part of one.
void WriteFileLocked(TConfigState& s)
{
    StringWriter out;
    // Written by hand because parsing does not keep the declaration; format_no_declaration below
    // stops pugixml from adding a second one.
    out.Text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    s.Doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);

    // The folder may have been removed since the file was opened.
    MakePrivateFolders(s.Folder);
    try {
        WriteFileAtomically(s.Path, out.Text, 0600);
    } catch (const Exception& e) {
        throw Exception("Cannot write the settings file \"" + s.Path + "\": " + e.what());
    }
}

// Sets (value) or removes (nullopt) one attribute and writes the file when the
// text changed. A failed write leaves the document as the file still is.
void ApplyLocked(TConfigState& s, const std::string& key, const std::optional<std::string>& value)
{
    EnsureOpen(s);
    pugi::xml_node root = s.Doc.child(kRoot);
    pugi::xml_attribute attr = root ? root.attribute(key.c_str()) : pugi::xml_attribute();
    const bool had = static_cast<bool>(attr);
    // Copied now, since the attribute's own text is gone once it is changed or removed, and the
    // rollback needs it.
    const std::string old = had ? attr.value() : "";
    // Setting "8080" over "8080", or removing an absent key, returns here. Setting "" on an absent
    // key does not: an empty attribute differs from none, as it hides the default in Get.
    if (value ? (had && old == *value) : !had)
        return; // nothing changes, nothing is written

    bool createdRoot = false;
    if (value) {
        if (!root) {
            root = s.Doc.append_child(kRoot);
            createdRoot = true;
        }
        if (!attr)
            attr = root.append_attribute(key.c_str());
        attr.set_value(value->c_str());
    } else {
        root.remove_attribute(attr);
    }
    try {
        WriteFileLocked(s);
    } catch (...) {
        // Undoes exactly what was done: a new root goes with its attribute, a new attribute goes
        // alone, and a changed or removed one gets its old text back. A removed one returns at the
        // end of the list, as the order carries no meaning.
        if (createdRoot)
            s.Doc.remove_child(root);
        else if (!had)
            root.remove_attribute(key.c_str());
        else {
            pugi::xml_attribute back = root.attribute(key.c_str());
            if (!back)
                back = root.append_attribute(key.c_str());
            back.set_value(old.c_str());
        }
        throw;
    }
}

std::optional<std::string> FileValueLocked(TConfigState& s, const std::string& key)
{
    EnsureOpen(s);
    pugi::xml_attribute attr = s.Doc.child(kRoot).attribute(key.c_str());
    if (!attr)
        return std::nullopt;
    // Copied while the lock is held, because the attribute's text belongs to the document.
    return std::string(attr.value());
}

// The stored text of a key: the secret store first for secret keys, then the
// file (an older installation kept those keys there in the clear).
std::optional<std::string> Lookup(const std::string& key)
{
    if (TConfigManager::IsSecretKey(key)) {
        TSecretResult r;
        try {
            r = GetSecretStore().Get(key);
        } catch (const std::exception&) {
            // A failing store is treated like a missing entry: the file's plain copy, if there is
            // one, still answers, and otherwise the caller gets its default.
            r.State = TSecretResult::Failed;
        }
        if (r.State == TSecretResult::Found)
            return r.Value;
    }
    TConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    return FileValueLocked(s, key);
}

// Keys become attribute names: anything else would make a file that cannot be
// read back.
bool IsValidKey(const std::string& key)
{
    // "Proxy-Host.1" passes; "9port", "a b" and "a:b" do not.
    if (key.empty())
        return false;
    auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(key[0]))
        return false;
    for (char c : key)
        if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

void CheckWrite(const std::string& key, const std::string* value)
{
    if (!IsValidKey(key))
        throw Exception("Invalid setting name: \"" + key + "\".");
    if (value) {
        // The value reaches pugixml as a C string, which would end at the NUL and lose the rest.
        if (value->find('\0') != std::string::npos)
            throw Exception("Invalid value for " + key + ": it holds a NUL character.");
        std::string why = TConfigManager::ValidateSetting(key, *value);
        if (!why.empty())
            throw Exception(why);
    }
}

} // namespace

std::string TConfigManager::Config_FileName() { return AsciiLower(ORVNINTERNALNAME) + ".config"; }

std::string TConfigManager::Config_FullPath() { return AgentDirectory() + Config_FileName(); }

// Reads the file again even when it is already open, unlike EnsureOpen, and throws when it cannot
// be read or parsed.
void TConfigManager::Init()
{
    TConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    OpenLocked(s);
}

// Forgets the loaded state without writing anything; the next access opens the file again.
void TConfigManager::Reset()
{
    TConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    s.Opened = false;
    s.Doc.reset();
    s.Folder.clear();
    s.Path.clear();
}

std::string TConfigManager::Get(const std::string& key, const std::string& defaultValue)
{
    std::optional<std::string> v = Lookup(key);
    return v ? *v : defaultValue;
}

int32_t TConfigManager::GetInteger(const std::string& key, int32_t defaultValue)
{
    std::optional<std::string> v = Lookup(key);
    if (!v || v->empty())
        return defaultValue;
    int32_t result = 0;
    const char* end = v->data() + v->size();
    // The whole text must be a number in range: "80a", " 80", "+80" and "3000000000" all give the
    // default.
    auto [p, ec] = std::from_chars(v->data(), end, result);
    if (ec != std::errc() || p != end)
        return defaultValue;
    return result;
}

bool TConfigManager::GetBoolean(const std::string& key, bool defaultValue)
{
    std::optional<std::string> v = Lookup(key);
    if (!v)
        return defaultValue;
    if (EqualsNoCase(*v, "true"))
        return true;
    if (EqualsNoCase(*v, "false"))
        return false;
    // Other text, such as "1" or "yes", counts as not set.
    return defaultValue;
}

void TConfigManager::InsertOrUpdate(const std::string& key, const std::string& value)
{
    CheckWrite(key, &value);
    TConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (IsSecretKey(key)) {
        // Opened before the store is touched, so an unreadable settings file fails the call while
        // the stored secret is still unchanged.
        EnsureOpen(s);
        try {
            GetSecretStore().Set(key, value);
        } catch (const std::exception& e) {
            throw Exception("Cannot save the setting " + key + ": " + e.what());
        }
        ApplyLocked(s, key, std::nullopt); // the older plain copy goes
        return;
    }
    ApplyLocked(s, key, value);
}

void TConfigManager::InsertOrUpdate(const std::string& key, bool value)
{
    // The explicit std::string matters: a bare const char* converts to bool first, so this
    // overload would call itself without end.
    InsertOrUpdate(key, std::string(value ? "True" : "False"));
}

void TConfigManager::Delete(const std::string& key)
{
    CheckWrite(key, nullptr);
    TConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (IsSecretKey(key)) {
        EnsureOpen(s);
        std::string failure;
        try {
            GetSecretStore().Delete(key);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A plain copy is removed even when the secret store failed: removing
        // it never exposes anything, and the caller still learns of the failure.
        ApplyLocked(s, key, std::nullopt);
        if (!failure.empty())
            throw Exception("Cannot remove the setting " + key + ": " + failure);
        return;
    }
    ApplyLocked(s, key, std::nullopt);
}

const std::vector<std::string>& TConfigManager::TParameters()
{
    static const std::vector<std::string> keys = {
        "ProxyHost", "ProxyPort", "ProxyUser", "ProxyPass", "ProxyAuth", "Port", "ProxyAutoDetect"};
    return keys;
}

// The match is case-sensitive. A key added here is still read from its plain copy in the file
// until it is next written or deleted.
bool TConfigManager::IsSecretKey(const std::string& key) { return key == "VaultPassword" || key == "ProxyPass"; }

// Returns the reason for refusing a value, or an empty string to accept it. Only Port is checked:
// "65535" passes, while "0", "65536" and "80 " are refused.
std::string TConfigManager::ValidateSetting(const std::string& key, const std::string& value)
{
    if (key == "Port") {
        int32_t port = 0;
        const char* end = value.data() + value.size();
        auto [p, ec] = std::from_chars(value.data(), end, port);
        if (value.empty() || ec != std::errc() || p != end || port < 1 || port > 65535)
            return "Invalid value for Port: \"" + value + "\". The port must be a number from 1 to 65535.";
    }
    return {};
}

} // namespace orvn
