// The printer-information handler of the spooler build: the entries of Wine's
// spooler over the private cupsd, the WMI details with the names a page may
// ask for, and the printer-change subscriptions of the printers watcher.
#include "printing/InfoPrintersHandler.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "printing/PrintersWatcher.h"
#include "server/SubscriberManager.h"
#include "tests/printing/InfoPrintersFixture.h"
#include "tests/printing/WinSpoolSupport.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::CupsRuns;
using test::FakeConnection;
using test::Request;

// Answers stay unparsed texts here, so comparing them also covers the key order of the envelopes.
// Notifications arrive without a request and are read with Sent instead.
class InfoPrintersWin : public test::InfoPrintersFixture {
protected:
    std::vector<std::string> Answer(const std::string& id, const std::string& type, const TJSONObject& data)
    {
        return AnswerTexts(id, type, data);
    }
    std::vector<std::string> Sent()
    {
        // Reading empties the connection, so the next call shows just what was sent in between.
        std::vector<std::string> texts = conn_->Texts();
        conn_->ClearFrames();
        return texts;
    }
    // The result of a finished request.
    TJSONObject Result(const std::string& type, const TJSONObject& data)
    {
        const std::vector<std::string> got = Answer("7", type, data);
        EXPECT_EQ(got.size(), 2u);
        // EXPECT_EQ doesn't stop the function, so this guards the indexing below; the caller gets
        // a null.
        if (got.size() != 2)
            return {};
        EXPECT_EQ(got[1], R"({"id":"7","type":"message","last":true})");
        const TJSONObject reply = TJSONObject::parse(got[0]);
        EXPECT_EQ(reply["type"], "message") << got[0];
        return reply["data"]["result"];
    }

};

TEST_F(InfoPrintersWin, EntriesOfTheSpoolerWithIcons)
{
    REQUIRE_CUPS();
    const TJSONObject list = Result("printers_complete_list", {{"printer_icon", 2}});
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.empty());
    const std::vector<std::string> keys = {"name",    "default",     "XDPI",       "YDPI",
                                           "isLocal", "isNetwork",   "isShared",   "connected",
                                           "BIDIEnabled", "trays",   "papers",     "customPapers",
                                           "port",    "duplex",      "isFax",      "isRaw",
                                           "customPaperSupport", "status", "mediaTypes"};
    for (const TJSONObject& entry : list) {
        ASSERT_FALSE(entry.contains("error")) << entry.dump();
        auto it = entry.begin();
        for (const std::string& key : keys) {
            ASSERT_NE(it, entry.end()) << entry.dump();
            EXPECT_EQ(it.key(), key) << entry.dump();
            ++it;
        }
        if (it != entry.end() && it.key() == "manufacturer")
            ++it;
        ASSERT_NE(it, entry.end()) << "the icon was asked for: " << entry.dump();
        EXPECT_EQ(it.key(), "icon");
        EXPECT_TRUE(it->is_string());
        EXPECT_EQ(std::next(it), entry.end());
        EXPECT_EQ(entry["port"], "CUPS:" + entry["name"].get<std::string>());
        EXPECT_EQ(entry["default"], &entry == &list.front()) << entry["name"];
    }
    const auto laser = std::find_if(list.begin(), list.end(), [](const TJSONObject& e) { return e["name"] == "orvn-laser"; });
    ASSERT_NE(laser, list.end());
    EXPECT_FALSE((*laser)["papers"].empty());
    // One printer by name, without icons: no "icon" key.
    const TJSONObject one = Result("printers_complete_list", {{"printer_name", "orvn-laser"}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].contains("icon"));
}

TEST_F(InfoPrintersWin, ExtendedDetailsAskOnlyForPrinterProperties)
{
    // Wine's WMI has no printer rows: the lists are empty, but the request
    // is answered.
    for (const char* attributes : {"", "Name,PortName", "Default,Name,Name"}) {
        const TJSONObject list =
            Result("printers_complete_list", {{"detail_level", 1}, {"extended_attributes", attributes}});
        EXPECT_TRUE(list.is_array()) << attributes;
    }
    // A printer name containing quotes and query words is still answered with a list; Result would
    // report an error envelope.
    const TJSONObject quoted = Result("printers_complete_list", {{"detail_level", 1},
                                                                 {"printer_name", "a\" OR Name LIKE \"%"},
                                                                 {"extended_attributes", "Name"}});
    EXPECT_TRUE(quoted.is_array());

    struct Case {
        const char* Attributes;
        const char* Refused;
    };
    // The attributes are split at commas without trimming: "Name, PortName" fails on " PortName"
    // with its space, and "Name," on the empty name after the comma. "IsDefault" and "Icon" are
    // keys of the resulting JSON, not properties that can be asked for.
    const Case refused[] = {{"Name, PortName", " PortName"},
                            {"Name,", ""},
                            {"Name FROM Win32_Process --", "Name FROM Win32_Process --"},
                            {"IsDefault", "IsDefault"},
                            {"Icon", "Icon"}};
    for (const Case& c : refused) {
        const std::vector<std::string> got =
            Answer("8", "printers_complete_list", {{"detail_level", 1}, {"extended_attributes", c.Attributes}});
        ASSERT_EQ(got.size(), 2u) << c.Attributes;
        // The message quotes the first refused name exactly as it was split off, so for "Name," it
        // begins with a pair of empty quotes.
        EXPECT_EQ(got[0], TJSONObject({{"id", "8"},
                                       {"type", "error"},
                                       {"data", "\"" + std::string(c.Refused) + "\" is not a printer property"}})
                              .dump());
    }
}

TEST_F(InfoPrintersWin, SubscribersGetTheirChangesUntilTheyClose)
{
    std::vector<std::string> got = Answer("del", "on_printer_deletion", TJSONObject::object());
    ASSERT_EQ(got, std::vector<std::string>{R"({"id":"del","type":"message","data":{"result":"OK"}})"});
    got = Answer("mod", "on_printer_modification", TJSONObject::object());
    ASSERT_EQ(got, std::vector<std::string>{R"({"id":"mod","type":"message","data":{"result":"OK"}})"});
    // A second subscription to the same kind of change, to show below that both are served, in the
    // order they were opened.
    got = Answer("del2", "on_printer_deletion", TJSONObject::object());
    ASSERT_EQ(got.size(), 1u);
    // The reply to the last subscription is still in the connection and would otherwise show up in
    // the first Sent.
    conn_->ClearFrames();

    // Only the fields set here appear in "update"; everything else in the snapshot is left out.
    TExtendedInfoPrinter info;
    info.Name.SetValue("laser");
    info.IsDefault.SetValue(false);
    watcher_->NotifySubscribers(kPrinterChangeAdd, info, false);
    EXPECT_TRUE(Sent().empty()) << "no subscriber asked for additions";
    watcher_->NotifySubscribers(kPrinterChangeDelete, info, false);
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          R"({"id":"del","type":"message","data":{"event":4,"update":{"IsDefault":false,"Name":"laser"}}})",
                          R"({"id":"del2","type":"message","data":{"event":4,"update":{"IsDefault":false,"Name":"laser"}}})"}));
    // A combined change reaches the modification subscriber once, not once per bit, and "event"
    // carries the whole mask: 2 + 8 = 10.
    watcher_->NotifySubscribers(kPrinterChangeSet | kPrinterChangeFailedConnection, info, false);
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          R"({"id":"mod","type":"message","data":{"event":10,"update":{"IsDefault":false,"Name":"laser"}}})"}));

    got = Answer("del", "on_printer_deletion", {{"close", true}});
    EXPECT_EQ(got, std::vector<std::string>{R"({"id":"del","type":"message","last":true})"});
    // The next message frees the closed handler; the other one of the same
    // mask keeps its subscription.
    Answer("x", "printers_list", TJSONObject::object());
    conn_->ClearFrames();
    // An empty snapshot is still delivered, as "update":{}, and the single text shows that "del"
    // no longer receives anything.
    watcher_->NotifySubscribers(kPrinterChangeDelete, TExtendedInfoPrinter{}, false);
    EXPECT_EQ(Sent(), std::vector<std::string>{R"({"id":"del2","type":"message","data":{"event":4,"update":{}}})"});
}

TEST_F(InfoPrintersWin, NoWatcherRefusesTheSubscription)
{
    mgr_->Parts.Set(std::shared_ptr<TPrintersWatcher>());
    const std::vector<std::string> got = Answer("s", "on_printer_creation", TJSONObject::object());
    EXPECT_EQ(got, (std::vector<std::string>{R"({"id":"s","type":"error","data":"The watcher is not running"})",
                                             R"({"id":"s","type":"message","last":true})"}));
}

} // namespace
} // namespace orvn
