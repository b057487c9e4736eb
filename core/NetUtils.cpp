#include "core/NetUtils.h"

#include <cctype>
#include <climits>

#include "core/AsciiCase.h"

namespace orvn {

std::string TNetUtils::ChooseMacAddress(const std::vector<TNetInterface>& interfaces)
{
    unsigned long long bestIndex = ULLONG_MAX;
    std::string best;
    for (const TNetInterface& i : interfaces) {
        if (!i.EthernetOrWifi || !i.Up || i.BytesSent == 0 || i.Address.empty() || i.Index >= bestIndex)
            continue;
        bestIndex = i.Index;
        best = AsciiUpper(i.Address);
    }
    return best;
}

} // namespace orvn
