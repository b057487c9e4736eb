// The machine-wide registry of the agents: its file, its byte lock and the
// list operations, on the platform's real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "server/ServerThreadRegistry.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("orvn-registry-" + std::to_string(rd()) + std::to_string(rd()));
        folder_ = root_ / "ProgramData" / "orvn";
    }
    void TearDown() override
    {
        // The error code keeps a failed removal from throwing out of the clean-up.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string Folder() const
    {
        const auto text = folder_.u8string();
        return std::string(text.begin(), text.end());
    }
    fs::path JsonFile() const { return folder_ / "app_registry.json"; }

    void Write(const fs::path& path, const std::string& text) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The list as "user:port,..." in file order.
    static std::string Listed(const TJSONObject& list)
    {
        std::string out;
        for (const auto& e : list.at("instances"))
            out += (out.empty() ? "" : ",") + e.at("user").get<std::string>() + ":" +
                   std::to_string(e.at("port").get<int64_t>());
        return out;
    }
    size_t FilesInFolder() const
    {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(folder_))
            ++n;
        return n;
    }

    fs::path root_, folder_;
};

} // namespace

TEST_F(Registry, FirstAgentMakesTheFolderAndTheEmptyFileThenEntersItself)
{
    ASSERT_FALSE(fs::exists(root_));
    {
        TORVNRegistry registry(true, Folder());
        EXPECT_TRUE(registry.Exists());
        EXPECT_EQ(test::ReadFile(JsonFile()), "{\"instances\":[]}");
        EXPECT_EQ(test::ReadFile(JsonFile()).size(), 16u);
        registry.AddOrUpdate("alice", 28443);
        EXPECT_EQ(Listed(registry.GetInstances()), "alice:28443");
        EXPECT_EQ(TJSONObject::parse(test::ReadFile(JsonFile())), TJSONObject::parse(R"({"instances":[{"user":"alice","port":28443}]})"));
        // The lock file beside it, and no file left from the replacing writes.
        EXPECT_TRUE(fs::exists(folder_ / "app_registry.lock"));
        EXPECT_EQ(FilesInFolder(), 2u);
    }
    // The master's registry takes both files with it.
    EXPECT_FALSE(fs::exists(JsonFile()));
    EXPECT_FALSE(fs::exists(folder_ / "app_registry.lock"));
}

TEST_F(Registry, AnotherAgentsFileIsNeitherOverwrittenNorDeletedByANonMaster)
{
    fs::create_directories(folder_);
    // The odd spacing differs from what a registry writes itself. The file exists before the
    // constructor runs, which must keep it rather than start an empty one.
    Write(JsonFile(), R"({ "instances" : [ {"user": "bob", "port": 50001} ] })");
    {
        TORVNRegistry registry(false, Folder());
        EXPECT_EQ(Listed(registry.GetInstances()), "bob:50001");
        registry.AddOrUpdate("carol", 50002);
    }
    EXPECT_TRUE(fs::exists(JsonFile()));
    // A second registry reads the list after the first was destroyed, so carol's entry must have
    // reached the file and not just the first object's memory.
    TORVNRegistry again(false, Folder());
    EXPECT_EQ(Listed(again.GetInstances()), "bob:50001,carol:50002");
}

TEST_F(Registry, ListOperationsFollowTheirRules)
{
    struct Step {
        char op; // a: AddOrUpdate, r: Remove
        const char* user;
        // Not used by a Remove step; the table puts 0 there.
        int port;
    };
    struct Case {
        const char* name;
        const char* start; // file text, nullptr: as created
        std::vector<Step> steps;
        const char* expected;
    } cases[] = {
        {"a user listed again keeps one entry with the new port", nullptr,
         {{'a', "alice", 1}, {'a', "bob", 2}, {'a', "alice", 3}}, "alice:3,bob:2"},
        {"letter case makes another user", nullptr, {{'a', "alice", 1}, {'a', "Alice", 2}}, "alice:1,Alice:2"},
        {"removing an unlisted user leaves the list", nullptr, {{'a', "alice", 1}, {'r', "bob", 0}}, "alice:1"},
        {"removing takes the last entry of that user", R"({"instances":[{"user":"a","port":1},{"user":"b","port":2},{"user":"a","port":3}]})",
         {{'r', "a", 0}}, "a:1,b:2"},
        {"updating takes the first entry of that user", R"({"instances":[{"user":"a","port":1},{"user":"a","port":3}]})",
         {{'a', "a", 9}}, "a:9,a:3"},
        {"entries without a user or port read as empty and 0", R"({"instances":[{"port":7},{"user":"x"},5]})",
         {}, ":7,x:0,:0"},
        {"an entry without a user is the empty user's", R"({"instances":[{"port":7}]})", {{'a', "", 8}}, ":8"},
        {"quitting and starting again replaces the entry", nullptr,
         {{'a', "alice", 28443}, {'a', "bob", 5}, {'a', "alice", 28443}}, "alice:28443,bob:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's folder, so each case starts from nothing. The registry of
        // the previous round is already destroyed by then.
        TearDown();
        TORVNRegistry registry(false, Folder());
        if (c.start)
            Write(JsonFile(), c.start);
        // In the first case alice:1 and bob:2 are followed by alice with port 3. The entry is
        // changed in its place, giving "alice:3,bob:2" and not "bob:2,alice:3".
        for (const auto& s : c.steps) {
            if (s.op == 'a')
                registry.AddOrUpdate(s.user, s.port);
            else
                registry.Remove(s.user);
        }
        EXPECT_EQ(Listed(registry.GetInstances()), c.expected);
    }
}

TEST_F(Registry, AFileThatIsNotAListReadsAsNoneAndIsReplacedByTheNextEntry)
{
    for (const char* text : {"", "not json", "[]", "{}", R"({"instances":5})", R"({"instances":{}})",
                             R"({"instances":[{"user":"a","port":1})", "\xEF\xBB\xBF{\"instances\":[]"}) {
        SCOPED_TRACE(text);
        TORVNRegistry registry(false, Folder());
        Write(JsonFile(), text);
        EXPECT_EQ(registry.Load(), nullptr);
        EXPECT_EQ(Listed(registry.GetInstances()), "");
        registry.Remove("a"); // nothing to remove from: the file stays as it is
        EXPECT_EQ(test::ReadFile(JsonFile()), text);
        registry.AddOrUpdate("alice", 28443);
        EXPECT_EQ(Listed(registry.GetInstances()), "alice:28443");
    }
    // A missing file: no list, and the next entry writes a new one.
    TORVNRegistry registry(false, Folder());
    fs::remove(JsonFile());
    EXPECT_FALSE(registry.Exists());
    EXPECT_EQ(Listed(registry.GetInstances()), "");
    registry.Remove("alice");
    EXPECT_FALSE(registry.Exists());
    registry.AddOrUpdate("alice", 1);
    EXPECT_EQ(Listed(registry.GetInstances()), "alice:1");
}

TEST_F(Registry, AHeldLockTimesOutAfterThreeSecondsAndChangesNothing)
{
    TORVNRegistry mine(false, Folder());
    // This entry makes the later checks telling: a read that got past the lock would show alice
    // and not an empty list.
    mine.AddOrUpdate("alice", 1);
    TORVNRegistry other(false, Folder()); // another agent: a handle of its own
    ASSERT_TRUE(other.Lock(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Listed(mine.GetInstances()), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms for timer inaccuracy, the upper one leaves room for a slow
    // machine.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6000ms);
    // Both changes are tried while the other handle still holds the lock. They must be given up,
    // not kept for later: after Unlock the list is still "alice:1", without bob.
    mine.AddOrUpdate("bob", 2);
    mine.Remove("alice");
    other.Unlock();
    EXPECT_EQ(Listed(mine.GetInstances()), "alice:1");

    // A time-out of 0 or less tries nothing.
    EXPECT_FALSE(mine.Lock(0));
    // The lock is free at this point, as the read above has just succeeded, so the refusal comes
    // from the time-out value and not from another holder.
    EXPECT_FALSE(mine.Lock(-5));
}

TEST_F(Registry, TheLockAlsoSerialisesTheThreadsOfOneAgent)
{
    TORVNRegistry registry(false, Folder());
    ASSERT_TRUE(registry.Lock(100));
    // Starts as true so that the false checked below can only have come from the thread's own
    // attempt.
    std::atomic<bool> second{true};
    // Same object, other thread: owning the file lock through this handle must not let a second
    // thread in.
    std::thread t([&] { second = registry.Lock(200); });
    t.join();
    EXPECT_FALSE(second);
    registry.Unlock();

    // Many threads adding their own users: no entry is lost.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Every thread uses names of its own, u0-0 to u7-4, so 8 times 5 calls must leave 40
            // entries. Two overlapping read-change-write rounds would lose one.
            for (int j = 0; j < 5; ++j)
                registry.AddOrUpdate("u" + std::to_string(i) + "-" + std::to_string(j), 1000 + j);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(registry.GetInstances().at("instances").size(), 40u);
    // The list and the lock file, with nothing left behind by the concurrent writes.
    EXPECT_EQ(FilesInFolder(), 2u);
}

TEST_F(Registry, TheAgentsListEntersItselfAndAcceptsOnlyItsOwnersRegistrations)
{
    TRegistryInstanceDirectory master(Folder());
    // Both port numbers are equal here, and this object deletes the files when it stops. For bob
    // below they differ, and his stop leaves the files alone.
    master.Listening("alice", 28443, 28443, true);
    EXPECT_EQ(Listed(master.Get()), "alice:28443");

    TRegistryInstanceDirectory second(Folder());
    second.Listening("bob", 28443, 50123, true); // the fall-back port, entered under its user
    EXPECT_EQ(Listed(master.Get()), "alice:28443,bob:50123");

    // Makes the callback by which Register learns the calling process's user. The name is captured
    // by value, so the callback does not depend on the argument's lifetime.
    const auto from = [](std::string user) { return [user] { return user; }; };
    // A process of bob cannot enter or remove another user.
    EXPECT_FALSE(master.Register("alice", 1, from("bob")));
    EXPECT_FALSE(master.Register("carol", 2, from("bob")));
    EXPECT_FALSE(master.Register("carol", 2, from("")));
    // Without a callback the user cannot be established, so even a removal is refused.
    EXPECT_FALSE(master.Register("bob", 0, nullptr));
    // The user matches, but 70000 is above 65535, the highest TCP port.
    EXPECT_FALSE(master.Register("bob", 70000, from("bob")));
    EXPECT_EQ(Listed(master.Get()), "alice:28443,bob:50123");
    // Its own user: the port is replaced, 0 removes it.
    EXPECT_TRUE(master.Register("bob", 50124, from("bob")));
    EXPECT_EQ(Listed(second.Get()), "alice:28443,bob:50124");
    EXPECT_TRUE(master.Register("bob", 0, from("bob")));
    EXPECT_EQ(Listed(master.Get()), "alice:28443");
    // The step before removed bob, so he is entered again to give Stopped something to remove.
    second.Register("bob", 50123, from("bob"));

    // A non-master that stops removes its own entry only.
    second.Stopped();
    EXPECT_EQ(Listed(master.Get()), "alice:28443");
    EXPECT_EQ(Listed(second.Get()), "");
    // A stopped directory refuses even its own user, and its Get returns an empty list although
    // alice is still in the file.
    EXPECT_FALSE(second.Register("bob", 1, from("bob")));

    // The master's stop deletes the files; its next start holds its own entry alone.
    master.Stopped();
    EXPECT_FALSE(fs::exists(JsonFile()));
    TRegistryInstanceDirectory restarted(Folder());
    restarted.Listening("alice", 28443, 28443, true);
    EXPECT_EQ(Listed(restarted.Get()), "alice:28443");
}
