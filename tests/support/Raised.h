// What a call raised, for tests of failures.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace orvn::test {

// The text of what fn raised as an E; "(nothing raised)" when it returned.
// An exception of another type goes on to the test.
template <typename E = std::exception>
std::string MessageOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing raised)";
}

} // namespace orvn::test
