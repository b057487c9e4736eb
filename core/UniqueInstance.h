// One running agent per user: the first process to take the lock keeps it for
// its lifetime (a flock'ed file on Linux, a named mutex on Windows).
#pragma once

#include <cstdint>
#include <string>

namespace orvn {

class TUniqueInstance {
public:
    TUniqueInstance() = default;
    ~TUniqueInstance();
    TUniqueInstance(const TUniqueInstance&) = delete;
    TUniqueInstance& operator=(const TUniqueInstance&) = delete;

    // True when this process is now the running instance; false when another
    // instance holds it.
    bool TryAcquire(const std::string& name);
    // Where the lock lives: the user's runtime folder on Linux; on Windows the
    // name of a mutex of this user's session namespace.
    static std::string LockPath(const std::string& name);

private:
    // The flock'ed file's descriptor (Linux) or the mutex's handle (Windows);
    // -1 while none is held.
    std::intptr_t lock_ = -1;
};

} // namespace orvn
