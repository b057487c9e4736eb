// A list of strings that can hand back its items in the opposite order.
#pragma once

#include <string>
#include <vector>

namespace orvn {

class TFunctionalStringList : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;
    TFunctionalStringList() = default;
    explicit TFunctionalStringList(std::vector<std::string> items) : std::vector<std::string>(std::move(items)) {}

    // A new list with the same strings, last first.
    TFunctionalStringList Reverse() const;
};

} // namespace orvn
