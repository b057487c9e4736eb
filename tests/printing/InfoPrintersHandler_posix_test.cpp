#include "printing/InfoPrintersHandler.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "printing/PrintersWatcher.h"
#include "server/SubscriberManager.h"
#include "tests/printing/CupsTest.h"
#include "tests/printing/InfoPrintersFixture.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::FakeConnection;
using test::Request;

// Lists the keys in the order the object yields them, so a test can compare their order and not
// just which ones exist.
std::vector<std::string> Keys(const TJSONObject& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// Adds parsing and envelope checks to the shared fixture. Nothing here waits or pumps the
// main-thread queue: an answer has to be in the connection by the time the message has been
// received, or it is not seen.
class InfoPrintersTest : public test::InfoPrintersFixture {
protected:
    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        InfoPrintersFixture::SetUp();
    }

    // The envelopes sent in answer to one message.
    std::vector<TJSONObject> Answer(const std::string& id, const std::string& type, const TJSONObject& data)
    {
        std::vector<TJSONObject> out;
        for (const std::string& text : AnswerTexts(id, type, data)) {
            out.push_back(TJSONObject::parse(text));
        }
        return out;
    }
    // The "result" of a finished request, checking the envelopes around it.
    TJSONObject Result(const std::string& type, const TJSONObject& data = TJSONObject::object())
    {
        // The id is fixed so that the closing envelope can be compared as a literal text.
        std::vector<TJSONObject> got = Answer("7", type, data);
        EXPECT_EQ(2u, got.size());
        // An ASSERT macro can't be used in a function that returns a value, so the count is tested
        // again before indexing. The null returned on a mismatch then makes the caller's own
        // checks fail too.
        if (got.size() != 2) {
            return {};
        }
        EXPECT_EQ(R"({"id":"7","type":"message","last":true})", got[1].dump());
        EXPECT_EQ("message", got[0]["type"]);
        return WithoutTransientQueues(got[0]["data"]["result"]);
    }
    // The print-output tests add and remove queues of their own ("orvn-output-…")
    // on the same cupsd while these run: they are left out of comparisons.
    static TJSONObject WithoutTransientQueues(TJSONObject list)
    {
        // Results that are no list, such as the "OK" of "refresh_printers", pass through
        // untouched.
        if (!list.is_array())
            return list;
        TJSONObject kept = TJSONObject::array();
        for (auto& entry : list) {
            // Serves both list shapes: "printers_list" gives bare names, "printers_complete_list"
            // gives objects with a "name". The rfind from position 0 below is a prefix test.
            const TJSONObject& name = entry.is_object() && entry.contains("name") ? entry["name"] : entry;
            if (!(name.is_string() && name.get<std::string>().rfind("orvn-output-", 0) == 0))
                kept.push_back(entry);
        }
        return kept;
    }
    // Asks for one printer and unwraps its single entry. Icon size 0 asks for no icon; an empty
    // list is reported and gives a null object instead of being indexed.
    TJSONObject Entry(const std::string& printer, int icon = 0)
    {
        TJSONObject result = Result("printers_complete_list", {{"printer_name", printer}, {"printer_icon", icon}});
        EXPECT_EQ(1u, result.size());
        return result.empty() ? TJSONObject() : result[0];
    }

};

TEST_F(InfoPrintersTest, PrintersListHasTheDefaultFirst)
{
    TJSONObject names = Result("printers_list");
    ASSERT_TRUE(names.is_array());
    // A lower bound, so queues can be added to the test cupsd without changing this test.
    ASSERT_GE(names.size(), 10u);
    EXPECT_EQ("orvn-laser", names[0]);
    // "locals_only" changes nothing here; a wrong type counts as absent.
    EXPECT_EQ(names, Result("printers_list", {{"locals_only", true}}));
    EXPECT_EQ(names, Result("printers_list", {{"locals_only", "yes"}}));
}

TEST_F(InfoPrintersTest, WithoutADefaultDestinationNoPrinterIsTheDefault)
{
    // A user default naming no queue: CUPS then has no default destination.
    const char* old = std::getenv("PRINTER");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    ::setenv("PRINTER", "orvn-no-such-queue", 1);
    TJSONObject list = Result("printers_complete_list");
    // Restored before the first assertion: ASSERT_GE leaves the test on failure and would hand the
    // changed variable to the tests after it. A variable that was not set is removed, not set to
    // an empty text.
    old ? ::setenv("PRINTER", saved.c_str(), 1) : ::unsetenv("PRINTER");
    ASSERT_GE(list.size(), 10u);
    // The fallback is true, so an entry without the "default" key fails as well.
    for (const TJSONObject& entry : list)
        EXPECT_FALSE(entry.value("default", true)) << entry.dump();
}

TEST_F(InfoPrintersTest, EntryKeysInOrderWithTheirValues)
{
    TJSONObject entry = Entry("orvn-fixture");
    EXPECT_EQ((std::vector<std::string>{"name", "default", "XDPI", "YDPI", "isLocal", "isNetwork", "connected",
                                        "BIDIEnabled", "trays", "papers", "isShared", "port", "duplex",
                                        "customPaperSupport", "mediaTypes", "manufacturer"}),
              Keys(entry));
    // Comparing the dump checks order, values and JSON types at once. It relies on objects keeping
    // insertion order: "default" comes before "XDPI" and "BIDIEnabled" here, which sorting would
    // not give.
    EXPECT_EQ(R"({"name":"orvn-fixture","default":false,"XDPI":600,"YDPI":300,"isLocal":true,"isNetwork":false,)"
              R"("connected":true,"BIDIEnabled":false,"trays":["Auto Select","Tray 1","MP Tray"],)"
              R"("papers":["US Letter","A4","Envelope #10"],"isShared":false,"port":"socket://127.0.0.1:9/",)"
              R"("duplex":true,"customPaperSupport":false,)"
              R"("mediaTypes":["Plain Paper","Thick Paper","Recycled Paper"],"manufacturer":"Orvane Test Works"})",
              entry.dump());

    // These queues show the opposite of what "orvn-fixture" has for default, custom paper, duplex
    // and connected, so a constant in the handler would be noticed.
    EXPECT_TRUE(Entry("orvn-laser")["default"].get<bool>());
    EXPECT_TRUE(Entry("orvn-epson9")["customPaperSupport"].get<bool>());
    EXPECT_FALSE(Entry("orvn-epson9")["duplex"].get<bool>());
    EXPECT_FALSE(Entry("orvn-stopped")["connected"].get<bool>());
    // This queue offers no trays or manufacturer, yet their keys stay, as an empty list and an
    // empty text. Papers are the three listed below and the resolution is 72.
    TJSONObject raw = Entry("orvn-raw");
    EXPECT_EQ(TJSONObject::array(), raw["trays"]);
    EXPECT_EQ((TJSONObject{"Letter", "A4", "Legal"}), raw["papers"]);
    EXPECT_EQ("", raw["manufacturer"]);
    EXPECT_EQ(72, raw["XDPI"]);
}

TEST_F(InfoPrintersTest, CompleteListOfEveryPrinter)
{
    TJSONObject all = Result("printers_complete_list");
    TJSONObject names = Result("printers_list");
    ASSERT_EQ(names.size(), all.size());
    // The two requests must agree on order as well as content, with the default printer first in
    // both.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(names[i], all[i]["name"]);
        EXPECT_EQ(16u, all[i].size()) << all[i].dump();
        EXPECT_EQ(i == 0, all[i]["default"].get<bool>());
    }
    // "detail_level" above 1, or not an integer, gives the same basic list.
    EXPECT_EQ(all, Result("printers_complete_list", {{"detail_level", 7}}));
    EXPECT_EQ(all, Result("printers_complete_list", {{"detail_level", "1"}}));
    // Size index 3 brings an icon for "orvn-fixture" in the icon test below, but together with
    // "detail_level" 1 the list equals the one without icons.
    EXPECT_EQ(all, Result("printers_complete_list", {{"detail_level", 1}, {"printer_icon", 3}}));
}

TEST_F(InfoPrintersTest, UnknownPrintersGiveErrorEntries)
{
    // An unknown name doesn't fail the request: Result still sees a normal message, and the error
    // sits in the entry, in place of the printer's details.
    EXPECT_EQ(R"([{"name":"orvn-nobody","error":"Printer \"orvn-nobody\" doesn't exist."}])",
              Result("printers_complete_list", {{"printer_name", "orvn-nobody"}}).dump());
    // Only "default" in exactly this spelling names the default printer.
    EXPECT_EQ(R"([{"name":"Default","error":"Printer \"Default\" doesn't exist."}])",
              Result("printers_complete_list", {{"printer_name", "Default"}}).dump());
}

TEST_F(InfoPrintersTest, IconsOnlyWhenAskedAndFound)
{
    EXPECT_FALSE(Entry("orvn-fixture", 0).contains("icon"));
    // CUPS serves a 48 x 48 PNG for this queue: size index 3 is 48 pixels.
    TJSONObject entry = Entry("orvn-fixture", 3);
    ASSERT_TRUE(entry.contains("icon"));
    // The icon is appended after the 16 fixed keys; when none is found the key is left out, not
    // set to an empty text.
    EXPECT_EQ("icon", Keys(entry).back());
    EXPECT_EQ(0u, entry["icon"].get<std::string>().rfind("iVBORw0KGgo", 0)); // PNG signature
    // No icon is served for this queue.
    EXPECT_FALSE(Entry("orvn-laser", 3).contains("icon"));
}

TEST_F(InfoPrintersTest, SubscriptionsStayOpenUntilClosed)
{
    struct Case {
        const char* Type;
        const char* Text;
    };
    const Case cases[] = {{"on_printer_creation", "Not implemented"},
                          {"on_printer_modification", "Not implemented for UNIX systems"},
                          {"on_printer_deletion", "Not implemented for UNIX systems"}};
    for (const Case& c : cases) {
        std::vector<TJSONObject> got = Answer("s1", c.Type, TJSONObject::object());
        // One envelope without "last" means that the request is still open.
        ASSERT_EQ(1u, got.size()) << c.Type;
        EXPECT_EQ(TJSONObject({{"id", "s1"}, {"type", "message"}, {"data", {{"result", c.Text}}}}).dump(),
                  got[0].dump());
        // Only a JSON true closes. With false or the text "true" the message is swallowed, and it
        // doesn't open a second subscription under the same id either.
        EXPECT_TRUE(Answer("s1", c.Type, {{"close", false}}).empty());
        EXPECT_TRUE(Answer("s1", c.Type, {{"close", "true"}}).empty());
        // Closing also frees the id "s1", which the next case uses again.
        got = Answer("s1", c.Type, {{"close", true}});
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(R"({"id":"s1","type":"message","last":true})", got[0].dump());
    }
}

TEST_F(InfoPrintersTest, RefreshPrinters)
{
    EXPECT_EQ("OK", Result("refresh_printers"));
    mgr_->Parts.Set(std::shared_ptr<TPrintersWatcher>());
    std::vector<TJSONObject> got = Answer("9", "refresh_printers", TJSONObject::object());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(R"({"id":"9","type":"error","data":"Failed to refresh printers."})", got[0].dump());
    EXPECT_EQ(R"({"id":"9","type":"message","last":true})", got[1].dump());
}

TEST_F(InfoPrintersTest, NoPrintersAtAll)
{
    // libcups takes the server name once per thread: ask from a fresh one.
    std::string server = std::getenv("CUPS_SERVER");
    setenv("CUPS_SERVER", "127.0.0.1:1", 1);
    std::string error;
    TJSONObject names;
    // The lambda writes to locals by reference, so the thread is joined before they are read and
    // before the server name is put back.
    std::thread([&] {
        TInfoPrintersHandler handler(mgr_, jtPrintersCompleteList, "x", nullptr);
        // Without a server the plain list is just empty, whereas the detailed list throws.
        names = handler.GetPrinters(false);
        // Caught inside the thread, because an exception leaving a std::thread function ends the
        // whole process.
        try {
            handler.GetInstalledPrintersInfoBasic("", 0);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }).join();
    setenv("CUPS_SERVER", server.c_str(), 1);
    EXPECT_EQ(TJSONObject::array(), names);
    EXPECT_EQ("Could not get the printers info. Error: No printers defined!", error);
}

} // namespace
} // namespace orvn
