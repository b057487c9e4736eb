// The client's portable rules: targets, proxy lists and the
// automatic-discovery setting (the transfers are tested per platform).
#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "server/BrillHTTP.h"

namespace orvn {
namespace {

TEST(IPPTarget, HostAndPortAreTheOnesTheTransferContacts)
{
    struct Case {
        const char* url;
        const char* host;
        uint32_t port;
    };
    const Case cases[] = {
        {"ipp://printer/ipp/print", "printer", 631},
        {"ipps://printer:443/ipp/print", "printer", 443},
        {"ipps://printer/ipp/print", "printer", 631},
        {"IPP://Office-Printer:8631/q?a=1", "Office-Printer", 8631},
        {"ipp://[::1]/ipp", "[::1]", 631},
        {"ipp://user:pw@printer:632/x", "printer", 632},
        {"http://printer/ipp", "printer", 80},
        {"https://printer/ipp", "printer", 443},
        {"ipp://printer:80/ipp", "printer", 80},
        // What follows "#" is a fragment, never the host.
        {"http://evil#@printer:631/", "evil", 80},
        {"ipp://evil#@printer:631/", "evil", 631},
    };
    for (const auto& c : cases) {
        THostPort hp = ResolveTarget(c.url);
        EXPECT_EQ(hp.Host, c.host) << c.url;
        EXPECT_EQ(hp.Port, c.port) << c.url;
    }
    // Both functions must raise for a foreign scheme, a missing scheme, empty text, a port above
    // 65535 and a space in the host.
    for (const char* bad : {"ftp://printer/", "file:///etc/passwd", "socket://printer:9100", "printer/ipp", "",
                            "ipp://printer:99999/", "ipp://pri nter/"}) {
        EXPECT_THROW(IPPTargetURL(bad), Exception) << bad;
        EXPECT_THROW(ResolveTarget(bad), Exception) << bad;
    }
}

// Entries are separated by semicolons or spaces, and one without a scheme serves every URL, as
// "p2:82" does after "ftp=f:21". A missing or unusable port gives 0 and keeps the host, so
// "p:99999" yields "p" and 0.
TEST(ProxyList, TheEntryOfTheURLsOwnSchemeIsChosen)
{
    struct Case {
        const char* list;
        const char* url;
        const char* host;
        uint32_t port;
    };
    const Case cases[] = {
        {"http=p1:8080;https=p2:8443", "http://site/x", "p1", 8080},
        {"http=p1:8080;https=p2:8443", "https://site/x", "p2", 8443},
        {"https=p2:8443;http=p1:8080", "http://site/x", "p1", 8080},
        // The text "https" elsewhere in the URL does not make it an https URL.
        {"http=p1:8080;https=p2:8443", "http://site/https/x", "p1", 8080},
        {"p:3128", "https://site/", "p", 3128},
        {"p", "http://site/", "p", 0},
        {"p:notaport", "http://site/", "p", 0},
        {"p:99999", "http://site/", "p", 0},
        {"HTTP=p1:81 p2:82", "http://site/", "p1", 81},
        {"ftp=f:21; p2:82", "http://site/", "p2", 82},
        {"http://p1:8080", "http://site/", "p1", 8080},
        {"https=https://p2:8443/", "https://site/", "p2", 8443},
        {"[::1]:3128", "http://site/", "[::1]", 3128},
        // No entry for the scheme and none for every scheme: direct.
        {"http=p1:8080", "https://site/", "", 0},
        {"", "http://site/", "", 0},
        {" ; ", "http://site/", "", 0},
    };
    for (const auto& c : cases) {
        THostPort hp = ProxyFromList(c.list, c.url);
        EXPECT_EQ(hp.Host, c.host) << c.list << " for " << c.url;
        EXPECT_EQ(hp.Port, c.port) << c.list << " for " << c.url;
    }
}

// The words match in any case; other text must be a number, where nonzero means true: "-1" is true
// and "0.0" is false.
TEST(ProxyAutoDetect, BooleanTextOrANumber)
{
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", true}, {"True", true}, {"false", false}, {"FaLsE", false},
        {"1", true},    {"0", false},   {"-1", true},   {"42", true},     {"0.0", false},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ProxyAutoDetectValue(text), value) << text;
    // "1x" has trailing text, and "inf" and "nan" are texts that common number parsers accept, so
    // they need their own refusal.
    for (const char* bad : {"yes", "on", "", "1x", "truex", "inf", "nan"}) {
        try {
            ProxyAutoDetectValue(bad);
            // Reached only when nothing was raised; the loop still goes on to the next text.
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            // EXPECT_THROW would check the type alone; catching the exception lets its kind and
            // message be compared too.
            EXPECT_EQ(e.KindName(), "EConvertError") << bad;
            EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid boolean value");
        }
    }
}

} // namespace
} // namespace orvn
