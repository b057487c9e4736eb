// The interfaces of the adapter list, with their counters from the interface table.
#include "core/NetUtils.h"

#include <iphlpapi.h>

namespace orvn {

std::string TNetUtils::GetMacAddress()
{
    std::vector<TNetInterface> interfaces;
    ULONG size = 16384;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small, the call writes the needed size into size, and the next round
    // resizes to it. The adapter list can grow between two calls, so this is tried up to four
    // times before giving up with an empty string.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                    GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                        GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR)
        return {};
    static const char hex[] = "0123456789ABCDEF";
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        TNetInterface i;
        // IfIndex is 0 on an interface without IPv4, which then goes by its IPv6 index.
        i.Index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
        i.EthernetOrWifi = a->IfType == IF_TYPE_ETHERNET_CSMACD || a->IfType == IF_TYPE_IEEE80211;
        i.Up = a->OperStatus == IfOperStatusUp;
        MIB_IF_ROW2 row{};
        // The row is looked up by its LUID alone; if that fails, BytesSent keeps its initial
        // value.
        row.InterfaceLuid = a->Luid;
        if (::GetIfEntry2(&row) == NO_ERROR)
            i.BytesSent = row.OutOctets;
        // Only six-byte addresses are written out, high digit first, so bytes 0x0A 0x1B start
        // "0A:1B".
        if (a->PhysicalAddressLength == 6) {
            for (ULONG k = 0; k < 6; ++k) {
                if (k)
                    i.Address += ':';
                i.Address += hex[a->PhysicalAddress[k] >> 4];
                i.Address += hex[a->PhysicalAddress[k] & 0x0f];
            }
        }
        interfaces.push_back(std::move(i));
    }
    return ChooseMacAddress(interfaces);
}

} // namespace orvn
