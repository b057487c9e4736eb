// The list of this machine's agents (one per logged-in user) that a page's
// "getInstances" request reads, and the machine-wide registry file that
// holds it on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

// What the listener keeps of the machine's agents. Safe from any thread.
class TInstanceDirectory {
public:
    virtual ~TInstanceDirectory() = default;
    // The listener bound `bound` (it was configured for `configured`) and is
    // about to accept; ownUser runs this agent. A failure here ends the
    // listener before it accepts.
    virtual void Listening(const std::string& ownUser, uint16_t configured, uint16_t bound, bool tls) = 0;
    // A registration "user=<user>&port=<port>" from a process of this machine
    // whose request carried no Origin. peerUser names the owner of the
    // sending process ("" when it cannot be known); it is asked only when
    // needed. False when refused.
    virtual bool Register(const std::string& user, int32_t port, const std::function<std::string()>& peerUser) = 0;
    // {"instances": [{"user", "port"}...]}
    virtual TJSONObject Get() = 0;
    // The listener and its connections have stopped: this agent leaves the
    // list. Registrations that still arrive are refused.
    virtual void Stopped() = 0;
};

// The folder for data of all users (PROGRAMDATA, else ALLUSERSPROFILE, else
// the temporary folder) + the agent's internal name + the path delimiter.
std::string AppRegistryFolder();

// "app_registry.json" and its lock file "app_registry.lock" in a folder that
// every user's agent may write. Every list operation runs under a byte lock
// of the lock file, which serialises the agents of the machine and the
// threads of this one.
class TORVNRegistry {
public:
    static constexpr int kLockTimeoutMs = 3000;

    // Makes the folder and, when missing, the file {"instances":[]}
    // (exclusively: a file another agent made meanwhile stays). Raises when
    // the file cannot be made.
    explicit TORVNRegistry(bool isMaster, const std::string& folder = AppRegistryFolder());
    // Closes the lock file; the master's registry deletes both files.
    ~TORVNRegistry();
    TORVNRegistry(const TORVNRegistry&) = delete;
    TORVNRegistry& operator=(const TORVNRegistry&) = delete;

    const std::string JsonPath;
    const std::string LockPath;
    const bool IsMaster;

    bool Exists() const;
    // Polls every 10 ms; false once timeoutMs are used up (at once for 0 or less).
    bool Lock(int timeoutMs);
    void Unlock();
    // The document when the file holds an object with an "instances" array.
    std::unique_ptr<TJSONObject> Load();
    // Replaces the file as a whole: a new file, then renamed over the old one,
    // so that a crash leaves either the old list or the new one.
    void Save(const TJSONObject& document);

    // A failed lock changes nothing (and answers an empty list).
    void AddOrUpdate(const std::string& user, int32_t port);
    void Remove(const std::string& user);
    TJSONObject GetInstances();

private:
    template <class F>
    auto Locked(F&& fn) -> bool;

    // The open lock file (a descriptor or a HANDLE), -1 until the first Lock.
    std::intptr_t lockHandle_ = -1;
    // The byte lock does not exclude a second taker in this process on
    // every platform: this one does.
    std::timed_mutex threads_;
};

// The platform bodies of the registry's files (ServerThreadRegistry_win.cpp,
// ServerThreadRegistry_posix.cpp).
namespace registryfs {
// The folder for data of all users, without the agent's name.
std::string CommonDataFolder();
// Makes the folder and its missing parents; the agent's own folder gets an
// access list that lets every user's agent write its entry.
void MakeSharedFolder(const std::string& folder);
bool FileExists(const std::string& path);
// False when the file exists already; raises on other failures.
bool CreateExclusive(const std::string& path, const std::string& text);
// False when the file does not exist; raises when it cannot be read.
bool ReadWhole(const std::string& path, std::string& text);
// A new file beside path, flushed, then renamed over path.
void ReplaceWhole(const std::string& path, const std::string& text);
void RemoveFile(const std::string& path);
// Opens (creating when missing) the lock file shared for reading and
// writing; -1 when it cannot be opened.
std::intptr_t OpenLockFile(const std::string& path);
// Byte 0, exclusively, without waiting.
bool TryLockByte(std::intptr_t handle);
void UnlockByte(std::intptr_t handle);
void CloseLockFile(std::intptr_t handle);
} // namespace registryfs

// The Windows list: every agent enters itself in the registry after it
// listens; the master (on the configured port) deletes the files when it
// stops, the others remove their entry. A registration may name only the
// user who owns the sending process.
class TRegistryInstanceDirectory : public TInstanceDirectory {
public:
    explicit TRegistryInstanceDirectory(std::string folder = AppRegistryFolder());
    void Listening(const std::string& ownUser, uint16_t configured, uint16_t bound, bool tls) override;
    bool Register(const std::string& user, int32_t port, const std::function<std::string()>& peerUser) override;
    TJSONObject Get() override;
    void Stopped() override;

    static constexpr size_t kMaxUserName = 256;

private:
    std::shared_ptr<TORVNRegistry> Current();

    const std::string folder_;
    std::mutex lock_;
    std::shared_ptr<TORVNRegistry> registry_;
    std::string ownUser_;
    bool registered_ = false;
    bool stopped_ = false;
};

} // namespace orvn
