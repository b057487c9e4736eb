// One running agent per user: the first process to take the lock keeps it for
// its lifetime (a flock'ed file on Linux, a named mutex on Windows).
#pragma once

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
#ifdef _WIN32
    void* mutex_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace orvn
