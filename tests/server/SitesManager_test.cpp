// The sites manager through a dispatcher on a fake connection: what a page
// may write to the lists, in which form, and what only the user may decide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BrillUtils.h"
#include "tests/server/QueriesFixture.h"

using namespace orvn;
using namespace orvn::test;

TEST_F(Queries, SitesManagerChecksAndConsent)
{
    const std::string invalidHost = "The site is not valid: the host is not valid.";
    struct Case {
        const char* name;
        TJSONObject data;
        TModalResult answer; // Allow is mrYes, Block mrNo
        TJSONObject expected; // the inner "result"
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"site not a string", {{"site", 5}, {"action", "block"}}, mrNo, "The site was not specified.", {}},
        {"no action", {{"site", "a.test"}}, mrNo, "The sites manager action was not specified.", {}},
        {"empty site", {{"site", ""}, {"action", "block"}}, mrNo, invalidHost, {}},
        {"line break", {{"site", "a.test\nb.test"}, {"action", "allow"}}, mrYes,
         "The site is not valid: it holds a control character.", {}},
        {"escape character", {{"site", "a\x1b.test"}, {"action", "block"}}, mrNo,
         "The site is not valid: it holds a control character.", {}},
        {"256 characters", {{"site", std::string(252, 'a') + ".com"}, {"action", "allow"}}, mrYes,
         "The site is not valid: it is longer than 255 characters.", {}},
        {"not a site form", {{"site", "a.*.test"}, {"action", "allow"}}, mrYes, invalidHost, {}},
        {"own origin allowed without asking", {{"site", "Example.test"}, {"action", "allow"}}, mrNo, true, {}},
        {"own origin as an origin", {{"site", "https://example.test:443"}, {"action", "allow"}}, mrNo, true, {}},
        {"another site needs consent, refused", {{"site", "other.test"}, {"action", "allow"}}, mrNo,
         "Allowing other.test needs the user's consent, which was not given.", {"other.test"}},
        {"a printer port needs consent, given", {{"site", "127.0.0.1:9100"}, {"action", "allow"}}, mrYes, true,
         {"127.0.0.1:9100"}},
        {"an entry already listed is neither asked about nor written again",
         {{"site", "127.0.0.1:9100"}, {"action", "allow"}}, mrNo, true, {}},
        {"a camera's name needs consent, kept as given", {{"site", "HD Webcam (USB)"}, {"action", "allow"}}, mrYes,
         true, {"HD Webcam (USB)"}},
        {"a wildcard needs consent", {{"site", "*.example.test"}, {"action", "allow"}}, mrClose,
         "Allowing *.example.test needs the user's consent, which was not given.", {"*.example.test"}},
        // What is written and asked about is the entry, not the page's text.
        {"an origin becomes its entry", {{"site", "HTTPS://Printer.Test:443/x?y"}, {"action", "allow"}}, mrYes, true,
         {"printer.test"}},
        // Blocking another site: the user's Block answer is the consent.
        {"block another site, user blocks", {{"site", "bad.test"}, {"action", "block"}}, mrNo, true, {"bad.test"}},
        {"block another site, window closed", {{"site", "kept.test"}, {"action", "block"}}, mrClose,
         "Blocking kept.test needs the user's consent, which was not given.", {"kept.test"}},
        // "Allow" is not "allow": the site goes to the block list.
        {"capital Allow blocks", {{"site", "caps.test"}, {"action", "Allow"}}, mrNo, true, {"caps.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_.Asked.clear();
        desktop_.Answer = c.answer;
        EXPECT_EQ(Ask("sites_manager", c.data), TJSONObject({{"result", {{"result", c.expected}}}}));
        EXPECT_EQ(desktop_.Asked, c.asked);
    }
    EXPECT_EQ(List("block_list"), "bad.test\ncaps.test\n");
    EXPECT_EQ(List("allow_list"), "example.test\n127.0.0.1:9100\nHD Webcam (USB)\nprinter.test\n");
}

TEST_F(Queries, SitesManagerBlockingAnotherSiteNeedsConsent)
{
    // The user allowed the shop's pages; another allowed page may not revoke that.
    WriteFile(home_.AgentDir() / "allow_list", "example.test\n*.shop.example\n");
    desktop_.Answer = mrYes; // the user keeps it allowed
    EXPECT_EQ(Ask("sites_manager", {{"site", "https://www.shop.example"}, {"action", "block"}}),
              TJSONObject({{"result", {{"result", "Blocking www.shop.example needs the user's consent, which was "
                                                  "not given."}}}}));
    EXPECT_EQ(desktop_.Asked, std::vector<std::string>{"www.shop.example"});
    EXPECT_EQ(List("block_list"), "");
    EXPECT_EQ(CheckSiteTrust("https://www.shop.example"), stAllowed);

    desktop_.Answer = mrNo; // the user blocks it
    EXPECT_EQ(Ask("sites_manager", {{"site", "www.shop.example"}, {"action", "block"}}),
              TJSONObject({{"result", {{"result", true}}}}));
    EXPECT_EQ(CheckSiteTrust("https://www.shop.example"), stBlocked);

    // A page may block its own origin without asking.
    desktop_.Asked.clear();
    EXPECT_EQ(Ask("sites_manager", {{"site", "example.test"}, {"action", "block"}}),
              TJSONObject({{"result", {{"result", true}}}}));
    EXPECT_TRUE(desktop_.Asked.empty());
    EXPECT_EQ(List("block_list"), "www.shop.example\nexample.test\n");
}

TEST_F(Queries, SitesManagerOwnOriginCoveredOnlyByAWildcardAsks)
{
    WriteFile(home_.AgentDir() / "allow_list", "*.evil.test:*\n");
    Connect("https://www.evil.test:9100");
    const TJSONObject own = {{"site", "https://www.evil.test:9100"}, {"action", "allow"}};
    desktop_.Answer = mrNo;
    EXPECT_EQ(Ask("sites_manager", own),
              TJSONObject({{"result", {{"result", "Allowing www.evil.test:9100 needs the user's consent, which was "
                                                  "not given."}}}}));
    EXPECT_EQ(desktop_.Asked, std::vector<std::string>{"www.evil.test:9100"});
    EXPECT_EQ(List("allow_list"), "*.evil.test:*\n");
    desktop_.Answer = mrYes;
    EXPECT_EQ(Ask("sites_manager", own), TJSONObject({{"result", {{"result", true}}}}));
    EXPECT_EQ(List("allow_list"), "*.evil.test:*\nwww.evil.test:9100\n");

    // Where the user allowed the host itself, naming its port narrows nothing
    // the user granted: no question.
    WriteFile(home_.AgentDir() / "allow_list", "www.evil.test:*\n");
    desktop_.Asked.clear();
    EXPECT_EQ(Ask("sites_manager", own), TJSONObject({{"result", {{"result", true}}}}));
    EXPECT_TRUE(desktop_.Asked.empty());
    EXPECT_EQ(List("allow_list"), "www.evil.test:*\nwww.evil.test:9100\n");
}

TEST_F(Queries, SitesManagerRefusalsLeaveTheListsAsTheyWere)
{
    desktop_.Answer = mrYes;
    const std::string refused[] = {std::string(50u << 20, 'a'), std::string(256, 'b'), "c.test\r\nd.test"};
    for (const std::string& site : refused) {
        for (const char* action : {"allow", "block"}) {
            SCOPED_TRACE(std::to_string(site.size()) + action);
            const TJSONObject reply = Ask("sites_manager", {{"site", site}, {"action", action}});
            EXPECT_NE(reply["result"]["result"], true);
        }
    }
    EXPECT_TRUE(desktop_.Asked.empty());
    EXPECT_EQ(List("allow_list"), "example.test\n");
    EXPECT_EQ(List("block_list"), "");
}

TEST_F(Queries, SitesManagerFromAnOriginNotOnTheAllowList)
{
    Connect("https://passing.test");
    EXPECT_EQ(Ask("sites_manager", {{"site", "x.test"}, {"action", "block"}}),
              TJSONObject({{"result", {{"result", "The origin https://passing.test is not trusted."}}}}));
    EXPECT_EQ(List("block_list"), "");
}

