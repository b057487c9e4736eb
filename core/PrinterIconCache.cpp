#include "core/PrinterIconCache.h"

#include <algorithm>

namespace orvn {

void TPrinterIconCache::Add(const std::string& displayName, const std::string& iconText)
{
    auto it = std::find(icons_.begin(), icons_.end(), iconText);
    // For a new text this is the old list size, just the slot push_back fills next.
    size_t index = static_cast<size_t>(it - icons_.begin());
    if (it == icons_.end())
        icons_.push_back(iconText);
    names_.push_back(displayName);
    indexes_.push_back(index);
}

void TPrinterIconCache::Clear()
{
    icons_.clear();
    names_.clear();
    indexes_.clear();
}

std::string TPrinterIconCache::Find(const std::string& printerName, const TNameEquals& equals) const
{
    // "\\srv\Laser" splits into server "srv" and share "Laser" and finds "Laser on srv". This
    // branch compares with letter case and does not use equals.
    if (printerName.rfind("\\\\", 0) == 0) {
        const std::string rest = printerName.substr(2);
        const size_t slash = rest.find('\\');
        if (slash == std::string::npos || slash == 0)
            return {};
        const std::string server = rest.substr(0, slash);
        const std::string share = rest.substr(slash + 1);
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i].find(share + " ") != std::string::npos && names_[i].find(" " + server) != std::string::npos)
                return icons_[indexes_[i]];
        }
        return {};
    }
    for (size_t i = 0; i < names_.size(); ++i) {
        if (equals(names_[i], printerName))
            return icons_[indexes_[i]];
    }
    return {};
}

} // namespace orvn
