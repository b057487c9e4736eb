// Cases both HTTP client back ends must agree on; each back-end test runs them
// and checks the way its platform reports a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/HttpTestServer.h"

namespace orvn::test {

// Addresses that are no HTTP(S) URL: nothing is fetched for them.
inline const std::vector<const char*>& NonHttpURLs()
{
    static const std::vector<const char*> urls = {"ftp://127.0.0.1/x", "file:///etc/passwd",
                                                  "file:///c:/windows/win.ini", "not a url", ""};
    return urls;
}

// Answers for a request whose body may hold kBodyCap bytes: Fits tells
// whether the body may be kept.
constexpr int64_t kBodyCap = 1000;

struct TBodyCapCase {
    const char* Name;
    std::string Raw;
    bool Fits;
};

inline std::vector<TBodyCapCase> BodyCapCases()
{
    const auto chunked = [](size_t n) {
        std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        return raw + size + std::string(n, 'c') + "\r\n0\r\n\r\n";
    };
    const size_t cap = static_cast<size_t>(kBodyCap);
    return {
        {"announced length over the cap", HttpResponse(200, std::string(cap + 1, 'a')), false},
        {"chunked body over the cap", chunked(cap + 1), false},
        {"exactly the cap", HttpResponse(200, std::string(cap, 'a')), true},
        {"chunked, exactly the cap", chunked(cap), true},
    };
}

// Spellings of the "ProxyAuth" setting: only the exact "BASIC" answers the
// proxy with the settings' user and password.
struct TProxyAuthCase {
    const char* Setting;
    bool Basic;
};

inline const std::vector<TProxyAuthCase>& ProxyAuthCases()
{
    static const std::vector<TProxyAuthCase> cases = {
        {"BASIC", true}, {"basic", false}, {"Basic", false}, {"", false}, {"KERBEROS", false},
    };
    return cases;
}

} // namespace orvn::test
