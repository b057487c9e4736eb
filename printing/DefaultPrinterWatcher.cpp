#include "printing/DefaultPrinterWatcher.h"

namespace orvn {

std::string DefaultPrinterFromDevice(const std::string& device)
{
    std::string name = device;
    const size_t comma = device.find(',');
    if (comma != std::string::npos && comma > 0) {
        name = device.substr(0, comma);
    }
    // Blanks and control characters, as the registry value may carry them.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    size_t first = 0;
    while (first < name.size() && blank(name[first])) {
        ++first;
    }
    size_t last = name.size();
    while (last > first && blank(name[last - 1])) {
        --last;
    }
    return name.substr(first, last - first);
}

} // namespace orvn
