// The product's identity for this build: names used in captions, file and
// folder names, certificate subjects, and the default listening port.
// Set by module initialisation (before any other module's statics run) and
// fixed after InitProductResources() at program entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvn {

extern std::string ORVNPRODUCTNAME;
extern std::string ORVNINTERNALNAME;
extern std::string ORVNCOMPANYNAME;
extern std::string ORVNSHORTCOMPANYNAME;
extern std::string ORVNCOMPANYCOUNTRYCODE;
extern std::string ORVNCOMPANYWEBSITE;
extern int32_t ORVNPORT;

// The port used when the build's port text is not a usable number.
inline constexpr int32_t ORVN_FALLBACK_PORT = 28443;

// Parses the build's port text: decimal digits naming a port 1..65535; any
// other text, and 0, gives ORVN_FALLBACK_PORT. Usable in constant
// initialisation, so the port is right before any code runs.
constexpr int32_t ParseProductPort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return ORVN_FALLBACK_PORT;
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return ORVN_FALLBACK_PORT;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535 ? value : ORVN_FALLBACK_PORT;
}

// Replaces every product text that still holds its template placeholder (a
// build that was not branded) with its debug value. Called first thing by the
// program entry.
void InitProductResources();

} // namespace orvn
