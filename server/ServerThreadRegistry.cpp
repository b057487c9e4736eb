/*
 * Keeps a JSON list of users and ports in a file shared by several processes, and lets the
 * listener enter, look up and withdraw entries. Each list change runs as one cycle under Locked:
 * take the thread mutex and the file's byte lock, Load, edit, Save, release.
 * TRegistryInstanceDirectory sits on top and guards only its own pointer and flags with a second
 * mutex. Listening has to come first, since until then registrations are refused and Get answers
 * an empty list; Stopped ends that period for good.
 */
#include "server/ServerThreadRegistry.h"

#include <chrono>
#include <thread>

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {

// Has to satisfy the checks in Load: an object whose "instances" member is an array.
constexpr const char* kEmptyRegistry = "{\"instances\":[]}";
// Other users' agents write the file too: a file past this size is not a
// list of logged-in users and counts as no registry.
constexpr size_t kMaxRegistryText = 1u << 20;
// Both the sleep between attempts and the step by which Lock counts its waiting.
constexpr int kPollMs = 10;

// An empty folder becomes the bare delimiter; it is tested first because back() on an empty string
// is undefined. A folder ending in either slash stays as it is.
std::string WithDelimiter(std::string folder)
{
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
        folder += kPathDelimiter;
    return folder;
}

// Gives "" for an entry that is no object or has no text under "user", so a malformed entry cannot
// raise a type error here.
std::string EntryUser(const TJSONObject& entry)
{
    if (entry.is_object()) {
        auto it = entry.find("user");
        if (it != entry.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::string();
}

// 0 stands for a missing or non-integer port.
int64_t EntryPort(const TJSONObject& entry)
{
    if (entry.is_object()) {
        auto it = entry.find("port");
        if (it != entry.end() && it->is_number_integer())
            return it->get<int64_t>();
    }
    return 0;
}

TJSONObject EmptyList()
{
    TJSONObject result = TJSONObject::object();
    result["instances"] = TJSONObject::array();
    return result;
}

} // namespace

std::string AppRegistryFolder()
{
    return WithDelimiter(registryfs::CommonDataFolder()) + ORVNINTERNALNAME + kPathDelimiter;
}

TORVNRegistry::TORVNRegistry(bool isMaster, const std::string& folder)
    : JsonPath(WithDelimiter(folder) + "app_registry.json"), LockPath(WithDelimiter(folder) + "app_registry.lock"),
      IsMaster(isMaster)
{
    registryfs::MakeSharedFolder(WithDelimiter(folder));
    if (!registryfs::FileExists(JsonPath))
        registryfs::CreateExclusive(JsonPath, kEmptyRegistry);
}

TORVNRegistry::~TORVNRegistry()
{
    // Closed before the deletions below, because this object's own open handle could keep the lock
    // file from being removed.
    if (lockHandle_ != -1)
        registryfs::CloseLockFile(lockHandle_);
    if (!IsMaster)
        return;
    // Another agent may still hold a file open: then it stays, unreported.
    try {
        registryfs::RemoveFile(JsonPath);
    } catch (...) {
    }
    try {
        registryfs::RemoveFile(LockPath);
    } catch (...) {
    }
}

bool TORVNRegistry::Exists() const { return registryfs::FileExists(JsonPath); }

// The mutex comes first: it also guards the lazy opening of lockHandle_. Only the sleeps count as
// waiting, so 3000 ms means up to 300 attempts. A lock file that cannot be opened ends the wait at
// once.
bool TORVNRegistry::Lock(int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += kPollMs) {
        if (threads_.try_lock()) {
            // Opened by the first taker and kept until the end.
            if (lockHandle_ == -1)
                lockHandle_ = registryfs::OpenLockFile(LockPath);
            if (lockHandle_ == -1) {
                threads_.unlock();
                return false;
            }
            if (registryfs::TryLockByte(lockHandle_))
                return true;
            // Another process has the byte. The mutex is not kept during the sleep, so other
            // threads can try in the meantime.
            threads_.unlock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

// Only for a caller whose Lock returned true. The byte is released before the mutex, so the next
// thread here does not meet a byte its own process still holds.
void TORVNRegistry::Unlock()
{
    if (lockHandle_ == -1)
        return;
    registryfs::UnlockByte(lockHandle_);
    threads_.unlock();
}

// Null covers a missing, oversized, malformed or wrongly shaped file alike. A read error raised by
// ReadWhole passes through instead, so AddOrUpdate does not replace an unreadable file with a
// fresh list.
std::unique_ptr<TJSONObject> TORVNRegistry::Load()
{
    std::string text;
    if (!registryfs::ReadWhole(JsonPath, text) || text.size() > kMaxRegistryText)
        return nullptr;
    auto document = std::make_unique<TJSONObject>();
    try {
        TJSONLimits limits;
        limits.MaxDepth = 8;
        *document = ParsePageJSON(text, limits);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!document->is_object())
        return nullptr;
    auto it = document->find("instances");
    if (it == document->end() || !it->is_array())
        return nullptr;
    return document;
}

void TORVNRegistry::Save(const TJSONObject& document) { registryfs::ReplaceWhole(JsonPath, JSONToText(document)); }

// Runs fn under the lock; false when the lock was not had. The lock is given
// back whatever fn does.
template <class F>
auto TORVNRegistry::Locked(F&& fn) -> bool
{
    if (!Lock(kLockTimeoutMs))
        return false;
    // The destructor unlocks on a normal return and also when fn throws, for instance from Save.
    struct Release {
        TORVNRegistry& r;
        ~Release() { r.Unlock(); }
    } release{*this};
    fn();
    return true;
}

void TORVNRegistry::AddOrUpdate(const std::string& user, int32_t port)
{
    Locked([&] {
        std::unique_ptr<TJSONObject> document = Load();
        if (!document)
            document = std::make_unique<TJSONObject>(EmptyList());
        auto& entries = (*document)["instances"];
        bool found = false;
        for (auto& entry : entries) {
            // EntryUser gives "" for a non-object too, so the is_object test keeps an empty user
            // from matching one and writing a member into it.
            if (EntryUser(entry) == user && entry.is_object()) {
                entry["port"] = port;
                found = true;
                break;
            }
        }
        if (!found) {
            TJSONObject entry = TJSONObject::object();
            entry["user"] = user;
            entry["port"] = port;
            entries.push_back(std::move(entry));
        }
        Save(*document);
    });
}

void TORVNRegistry::Remove(const std::string& user)
{
    Locked([&] {
        std::unique_ptr<TJSONObject> document = Load();
        if (!document)
            return;
        auto& entries = (*document)["instances"];
        // Counts down without the unsigned index wrapping: with 3 entries i is 2, 1, 0, and with
        // none the body does not run.
        for (size_t i = entries.size(); i-- > 0;) {
            if (EntryUser(entries[i]) == user) {
                entries.erase(i);
                break;
            }
        }
        Save(*document);
    });
}

TJSONObject TORVNRegistry::GetInstances()
{
    TJSONObject result = EmptyList();
    Locked([&] {
        std::unique_ptr<TJSONObject> document = Load();
        if (!document)
            return;
        for (const auto& entry : (*document)["instances"]) {
            // Rebuilt from the two known fields, so other members in the file are not passed on; a
            // malformed entry comes out as user "" and port 0.
            TJSONObject copy = TJSONObject::object();
            copy["user"] = EntryUser(entry);
            copy["port"] = EntryPort(entry);
            result["instances"].push_back(std::move(copy));
        }
    });
    return result;
}

// ---- the Windows list of agents --------------------------------------------

TRegistryInstanceDirectory::TRegistryInstanceDirectory(std::string folder) : folder_(std::move(folder)) {}

// Hands out a shared reference so that callers do their file work without holding lock_, while
// Stopped can still drop the member.
std::shared_ptr<TORVNRegistry> TRegistryInstanceDirectory::Current()
{
    std::lock_guard<std::mutex> lock(lock_);
    return stopped_ ? nullptr : registry_;
}

void TRegistryInstanceDirectory::Listening(const std::string& ownUser, uint16_t configured, uint16_t bound, bool)
{
    // Master means the configured port was obtained: configured 5000 and bound 5000 gives true,
    // bound 5001 false. Built before lock_ is taken, as the constructor touches the disk.
    auto registry = std::make_shared<TORVNRegistry>(bound == configured, folder_);
    std::lock_guard<std::mutex> lock(lock_);
    ownUser_ = ownUser;
    if (stopped_ || !registry->Exists())
        return;
    registry_ = registry;
    // The first Lock opens the lock file; made before any connection.
    registry_->AddOrUpdate(ownUser_, bound);
    // Reached only if AddOrUpdate did not throw; otherwise Stopped does not try to remove an
    // entry.
    registered_ = true;
}

bool TRegistryInstanceDirectory::Register(const std::string& user, int32_t port,
                                          const std::function<std::string()>& peerUser)
{
    if (user.empty() || user.size() > kMaxUserName || port < 0 || port > 65535)
        return false;
    auto registry = Current();
    if (!registry)
        return false;
    // Entries belong to their users: a process may enter or remove only the
    // user it runs as, never another user's name with its own port.
    if (!peerUser || peerUser() != user)
        return false;
    // Port 0 is the request to leave the list; 1 to 65535 enter or update the user.
    if (port == 0)
        registry->Remove(user);
    else
        registry->AddOrUpdate(user, port);
    return true;
}

TJSONObject TRegistryInstanceDirectory::Get()
{
    auto registry = Current();
    return registry ? registry->GetInstances() : EmptyList();
}

void TRegistryInstanceDirectory::Stopped()
{
    std::shared_ptr<TORVNRegistry> registry;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (stopped_)
            return;
        // Set in the same locked step that takes the registry away, so Current yields null from
        // here on and a later Listening keeps nothing. The removal below runs outside lock_, since
        // it may wait for the file lock.
        stopped_ = true;
        registry = std::move(registry_);
        registered = registered_;
    }
    if (!registry)
        return;
    if (!registry->IsMaster && registered) {
        try {
            registry->Remove(ownUser_);
        } catch (...) {
        }
    }
    // A call in flight keeps its own reference; the files go with the last one.
}

namespace registryfs {

void ReplaceWhole(const std::string& path, const std::string& text)
{
    try {
        WriteFileAtomically(path, text, 0600);
    } catch (const std::exception& e) {
        throw Exception(e.what(), "EFCreateError");
    }
}

} // namespace registryfs

} // namespace orvn
