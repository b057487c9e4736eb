// The Windows proxy lookup: Internet Options and WinHTTP's automatic discovery.
#pragma once

#include <cstdint>
#include <string>

#include "server/BrillHTTP.h"

namespace orvn {

// The current user's proxy configuration as Internet Options keep it.
struct TIEProxyConfig {
    bool AutoDetect = false;
    std::string AutoConfigUrl;
    std::string Proxy;
    std::string ProxyBypass;
};

// Fills info for url from the current user's proxy configuration, running
// automatic discovery (WPAD, configuration script) when it asks for it.
// Answers 0, or the error code of the step that failed.
uint32_t GetProxyForUrl(const std::string& url, TProxyInfo& info);
// The same from a given configuration (nullptr: as if it could not be read).
uint32_t GetProxyForUrl(const std::string& url, TProxyInfo& info, const TIEProxyConfig* config);
// The access type of the discovery session on Windows major.minor: automatic
// proxy (4) from 6.3 on, else the default proxy (0).
uint32_t AutoProxyAccessType(uint32_t major, uint32_t minor);

} // namespace orvn
