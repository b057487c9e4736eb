/*
 * Picks one address in a single pass, keeping the lowest index so far among the interfaces that
 * qualify, and answers it in capitals.
 */
#include "core/NetUtils.h"

#include <cctype>
#include <climits>

namespace orvn {

std::string TNetUtils::ChooseMacAddress(const std::vector<TNetInterface>& interfaces)
{
    unsigned long long bestIndex = ULLONG_MAX;
    std::string best;
    for (const TNetInterface& i : interfaces) {
        // On equal indexes the earlier entry stays.
        if (!i.EthernetOrWifi || !i.Up || i.BytesSent == 0 || i.Address.empty() || i.Index >= bestIndex)
            continue;
        std::string address = i.Address;
        for (char& c : address)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bestIndex = i.Index;
        best = address;
    }
    return best;
}

} // namespace orvn
