// The agent's JSON type (ordered members with a hash index) and the bounded
// parse of page input.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/BrillTypes.h"

using namespace orvn;

namespace {

// Insertion-ordered members with a plain scan: what the indexed object must
// behave like.
struct Model {
    std::vector<std::pair<std::string, int>> members;
    int* Find(const std::string& k)
    {
        for (auto& m : members)
            if (m.first == k)
                return &m.second;
        return nullptr;
    }
};

} // namespace

TEST(JSONObject, BehavesLikeAnOrderedMapThroughInsertsErasesAndCopies)
{
    std::mt19937 rng(11);
    TJSONObject object = TJSONObject::object();
    Model model;
    // Few distinct keys, many operations: objects cross the indexing size
    // both ways, keys come back after being erased.
    for (int step = 0; step < 20000; ++step) {
        const std::string key = "k" + std::to_string(rng() % 60);
        switch (rng() % 5) {
        case 0:
        case 1: {
            const int value = static_cast<int>(rng() % 1000);
            object[key] = value;
            if (int* v = model.Find(key))
                *v = value;
            else
                model.members.emplace_back(key, value);
            break;
        }
        case 2: {
            const size_t erased = object.erase(key);
            size_t expected = 0;
            for (auto it = model.members.begin(); it != model.members.end(); ++it)
                if (it->first == key) {
                    model.members.erase(it);
                    expected = 1;
                    break;
                }
            ASSERT_EQ(erased, expected);
            break;
        }
        case 3: {
            // A copy and a move keep working lookups.
            TJSONObject copy = object;
            TJSONObject moved = std::move(copy);
            object = moved;
            break;
        }
        default:
            if (!object.empty() && rng() % 4 == 0)
                object.erase(object.begin()); // by iterator
            else
                break;
            model.members.erase(model.members.begin());
            break;
        }
        ASSERT_EQ(object.size(), model.members.size()) << step;
        const std::string probe = "k" + std::to_string(rng() % 60);
        const int* expected = model.Find(probe);
        auto found = object.find(probe);
        ASSERT_EQ(found != object.end(), expected != nullptr) << step << " " << probe;
        if (expected) {
            ASSERT_EQ(found->get<int>(), *expected);
            ASSERT_EQ(found.key(), probe);
        }
    }
    size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        EXPECT_EQ(it.key(), model.members[i].first);
        EXPECT_EQ(it->get<int>(), model.members[i].second);
    }
    // Duplicate keys in a text: the last value wins, the first place stays.
    TJSONObject parsed = TJSONObject::parse(R"({"b":1,"a":2,"b":3})");
    EXPECT_EQ(parsed.dump(), R"({"b":3,"a":2})");
}

TEST(JSONObject, LargeObjectsParseInLinearTime)
{
    // 200k members took minutes with a scan per member.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i)
        text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    const auto start = std::chrono::steady_clock::now();
    TJSONObject parsed = TJSONObject::parse(text);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(parsed.size(), 200000u);
    EXPECT_EQ(parsed["m123456"].get<int>(), 123456);
    EXPECT_EQ(parsed.begin().key(), "m0");
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(JSONObject, PageInputLimits)
{
    TJSONLimits limits;
    limits.MaxMembersPerObject = 3;
    limits.MaxMembers = 5;
    limits.MaxDepth = 4;
    struct Case {
        const char* text;
        int outcome; // 0 parsed, 1 members, 2 depth, 3 bad JSON
    };
    const Case cases[] = {
        {R"({"a":1,"b":2,"c":3})", 0},
        {R"({"a":1,"b":2,"c":3,"d":4})", 1},
        {R"({"a":{"x":1,"y":2},"b":{"z":3}})", 0},      // five in all
        {R"({"a":{"x":1,"y":2},"b":{"z":3,"w":4}})", 1}, // six in all
        {R"([{"a":1},{"b":1},{"c":1},{"d":1},{"e":1}])", 0},
        {R"([{"a":1},{"b":1},{"c":1},{"d":1},{"e":1},{"f":1}])", 1},
        {R"([[[["deep enough"]]]])", 0},
        {R"([[[[["too deep"]]]]])", 2},
        {R"({"a":[{"b":[]}]})", 0},
        {R"({"a":[{"b":[{}]}]})", 2},
        {R"({"a":1,})", 3},
    };
    for (const auto& c : cases) {
        int outcome = 0;
        try {
            ParsePageJSON(c.text, limits);
        } catch (const EJSONLimit& e) {
            outcome = e.Reason() == EJSONLimit::lrMembers ? 1 : 2;
        } catch (const nlohmann::json::parse_error&) {
            outcome = 3;
        }
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
    EXPECT_EQ(ParsePageJSON(R"({"z":1,"a":[true]})").dump(), R"({"z":1,"a":[true]})");
}
