// One running agent per user: the first process to take the lock keeps it for
// its lifetime.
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
    // Where the lock lives (the user's runtime folder).
    static std::string LockPath(const std::string& name);

private:
    int fd_ = -1;
};

} // namespace orvn
