// The printer icons of the Shell's printers folder, as one request reads
// them: each distinct icon text stored once, and for each display name, in
// enumeration order, the index of its icon.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/AsciiCase.h"

namespace orvn {

class TPrinterIconCache {
public:
    // Letter-case-blind equality of two display names.
    using TNameEquals = std::function<bool(const std::string&, const std::string&)>;

    void Add(const std::string& displayName, const std::string& iconText);
    void Clear();
    bool Empty() const { return names_.empty(); }
    size_t IconCount() const { return icons_.size(); }

    // The icon of a printer name; "" when nothing matches. "\\server\share"
    // matches the first display name holding "share " and " server" (the
    // Shell shows "share on server" in the system's language); any other
    // name the first display name equal to it, ignoring letter case.
    std::string Find(const std::string& printerName, const TNameEquals& equals = AsciiEqualsIgnoreCase) const;

private:
    std::vector<std::string> icons_;
    std::vector<std::string> names_;
    std::vector<size_t> indexes_;
};

} // namespace orvn
