// Small measuring helpers every benchmark uses.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace orvn::bench {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "RssAnon"); -1 when absent.
inline long StatusKb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// Resets the peak resident size, so that VmHWM then shows the peak from now on.
inline bool ResetPeak(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

} // namespace orvn::bench
