// The interface language from the locale variables.
#include "core/UIUtils.h"

#include <cstdlib>

namespace orvn {

std::string GetOSLanguage()
{
    std::string id;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            id = v;
            break;
        }
    }
    // The C locale names no language; its messages are English.
    if (id == "C" || id == "POSIX" || id.rfind("C.", 0) == 0 || id.rfind("C@", 0) == 0)
        return "en";
    if (id.empty())
        return "en";
    return id.substr(0, 2);
}

} // namespace orvn
