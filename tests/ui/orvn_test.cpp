// End to end through the real executable: start-up options, the single
// instance, and serving pages over TLS WebSocket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/x509v3.h>

#include "server/SSLUtils.h"
#include "server/SSLUtilsInternal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/CertFixtures.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

// Starts one agent for a test and keeps it for the test's lifetime. The members are initialised in
// order before the constructor body runs, so the port is already chosen when the settings are
// written, and tests use the same number to connect.
struct RunningAgent {
    AgentProcess agent;
    uint16_t port = FreePort();

    explicit RunningAgent(const std::string& allow = "localhost:8000\n", std::map<std::string, std::string> config = {})
    {
        // Set on the copy taken by value, so a "Port" passed in by a test is overwritten and the
        // agent and the test agree on one port. The settings and the allow list are written before
        // Start so that the agent finds them when it comes up.
        config["Port"] = std::to_string(port);
        agent.WriteConfig(config);
        agent.WriteAllowList(allow);
        agent.Start({"-d"});
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. A failed start is recorded together with the agent's error output, and
        // the test then goes on.
        EXPECT_TRUE(agent.WaitListening(port)) << agent.Stderr();
    }
};

// Reads one message and parses it. When none arrives the result is JSON null, on which contains()
// is false and a looked-up member is null, so the caller's comparisons fail instead of crashing.
// Text that is not JSON makes parse throw, which gtest reports as a failure.
nlohmann::json ReadJson(WSClient& ws)
{
    auto m = ws.Read();
    if (!m)
        return nullptr;
    return nlohmann::json::parse(m->Data);
}

// Builds the raw upgrade request for RawHttp, for the cases where the status code or the lack of
// an answer matters and no WebSocket is used afterwards. The fixed key is enough because nothing
// here checks the accept value computed from it.
std::string Upgrade(const std::string& target, const std::string& origin)
{
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // An empty origin leaves the header out altogether instead of sending it without a value; the
    // test for pages without an Origin depends on this.
    if (!origin.empty())
        r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
}

} // namespace

TEST(AgentStartup, VersionPrintsOnlyTheVersionAndWritesNoSettings)
{
    AgentProcess agent;
    // Both options are given at once to show that -v wins: the version is printed, the process
    // ends with 0, and the port is not stored, since no settings file exists afterwards.
    EXPECT_EQ(agent.Run({"-v", "--Port=29000"}), 0);
    EXPECT_EQ(agent.Stdout(), "1.0.0.1\n");
    EXPECT_FALSE(std::filesystem::exists(agent.AgentDir() / "orvn.config"));
}

TEST(AgentStartup, SettingsOptionsWriteReportAndEnd)
{
    AgentProcess agent;
    const uint16_t port = FreePort();
    EXPECT_EQ(agent.Run({"--Port=" + std::to_string(port), "--ProxyHost=proxy.local", "--verbose"}), 0);
    // The report has its own order: Port comes first on the command line, yet ProxyHost is printed
    // first. The whole text is compared, so a changed order or an extra line fails here.
    EXPECT_EQ(agent.Stdout(), "Configurations updated: \n\nProxyHost=proxy.local\nPort=" + std::to_string(port) + "\n");
    const std::string config = ReadFile(agent.AgentDir() / "orvn.config");
    EXPECT_NE(config.find("Port=\"" + std::to_string(port) + "\""), std::string::npos);

    // The value DELETE removes the key instead of storing that word. The report marks it with
    // "<deleted>", and the name must be gone from the file, not just its value.
    EXPECT_EQ(agent.Run({"--ProxyHost=DELETE", "--verbose"}), 0);
    EXPECT_EQ(agent.Stdout(), "Configurations updated: \n\nProxyHost<deleted>\n");
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("ProxyHost"), std::string::npos);

    // The next normal start listens on the written port.
    agent.Start({});
    EXPECT_TRUE(agent.WaitListening(port)) << agent.Stderr();
}

TEST(AgentStartup, WrongPortAndOtherLetterCaseChangeNothing)
{
    AgentProcess agent;
    // 70000 is above 65535, the highest TCP port. The run still ends with 0, so the refusal shows
    // only in the error output, which has to name the option, and in the number's absence from the
    // file.
    EXPECT_EQ(agent.Run({"--Port=70000"}), 0);
    EXPECT_NE(agent.Stderr().find("Port"), std::string::npos) << agent.Stderr();
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("70000"), std::string::npos);

    // --proxyhost is not an option of the agent: it starts as usual.
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.Start({"--proxyhost=x"});
    EXPECT_TRUE(agent.WaitListening(port));
    // The search is case sensitive, so both spellings are looked for: the option must be stored
    // neither as typed nor under the name of the real setting.
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("proxyhost"), std::string::npos);
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("ProxyHost"), std::string::npos);
}

TEST(AgentStartup, UseSSLWithWrongTextEndsWithItsMessage)
{
    AgentProcess agent;
    agent.WriteConfig({{"Port", std::to_string(FreePort())}, {"UseSSL", "no"}});
    // A value that is not a boolean ends the start instead of falling back to a default. The exit
    // code is 0 here too, so the message is what tells this end from a normal one.
    EXPECT_EQ(agent.Run({}), 0);
    EXPECT_NE(agent.Stderr().find("\"no\" is not a valid boolean."), std::string::npos) << agent.Stderr();
}

TEST(AgentStartup, SecondInstanceEndsWith200)
{
    RunningAgent first;
    // The second process gets the first one's home folder, so the two compete as the same
    // installation. Tests that want independent agents let AgentProcess make its own home instead.
    AgentProcess second(first.agent.Home());
    // 200 is the exit code for "already running". By default the process ends silently; with -q
    // below, the code is the same but a message is written to the error output.
    EXPECT_EQ(second.Run({}, 10s), 200);
    EXPECT_EQ(second.Stderr(), "");
    EXPECT_EQ(second.Run({"-q"}, 10s), 200);
    EXPECT_NE(second.Stderr().find("Another instance of Orvane is already running."), std::string::npos);
    // The certificate run starts even while another instance runs.
    EXPECT_EQ(second.Run({"-c"}, 30s), 0) << second.Stderr();
}

TEST(AgentStartup, ALockFolderSomeoneElseCanUseIsNotTrusted)
{
    // Without a runtime folder the lock would live in <tmp>/orvn-<uid>/, a
    // name anyone can take first. Either way of taking it: a folder open to
    // others, or one another user owns; that user holds the lock in it.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        TempDir tmp;
        const auto dir = tmp.Path() / ("orvn-" + std::to_string(getuid()));
        std::filesystem::create_directory(dir);
        if (variant == 0) {
            // Variant 0: the folder belongs to the current user but is open to everybody. The mode
            // is set with chmod because the mode given at creation is reduced by the umask.
            ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        } else {
            // Variant 1: the folder is closed to others but belongs to another user. Only root can
            // give a folder away, so without root the test fails here with a clear message instead
            // of passing without having tested anything.
            ASSERT_EQ(geteuid(), 0u) << "another owner needs root to set up";
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        }
        const std::string lock = (dir / "orvn.lock").string();
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        // The test itself plays the other holder. A flock belongs to the open file description, so
        // an agent opening the same file would find it locked and take it for a running instance.
        // It is held until the descriptor is closed at the end of the round.
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

        AgentProcess first;
        const uint16_t port = FreePort();
        first.WriteConfig({{"Port", std::to_string(port)}});
        first.SetEnv("XDG_RUNTIME_DIR", "");
        first.SetEnv("TMPDIR", tmp.Str());
        first.Start({});
        // Listening is the proof that the held lock was passed over: an agent that had used it
        // would have ended as a second instance.
        EXPECT_TRUE(first.WaitListening(port)) << first.Stderr();
        // The lock moved to the agent folder, where it still keeps one agent per user.
        AgentProcess second(first.Home());
        // The second process needs the same two variables as the first, so that both go through
        // the same choice of lock folder and meet at the same lock.
        second.SetEnv("XDG_RUNTIME_DIR", "");
        second.SetEnv("TMPDIR", tmp.Str());
        EXPECT_EQ(second.Run({}, 20s), 200);
        ::close(fd);
    }
}

TEST(AgentEnding, PagesAreToldTheAgentIsGoingAwayOnSigterm)
{
    RunningAgent a;
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()) << "greeting";
    ASSERT_EQ(::kill(a.agent.Pid(), SIGTERM), 0);
    // A close frame, not a dropped connection: the page can tell this from a crash.
    EXPECT_FALSE(ws.Read(30s));
    EXPECT_EQ(ws.CloseCode(), 1001);
    EXPECT_EQ(a.agent.Wait(30s), 0) << a.agent.Stderr();
}

TEST(AgentServing, AllowedPageIsGreetedOverTrustedTls)
{
    RunningAgent a;
    // Read only after the agent listens, so the authority file must have been written by then. The
    // assertion keeps a missing file from turning into a confusing handshake failure below.
    const std::string ca = ReadFile(a.agent.AgentDir() / "ca" / "orvn_ca.cer");
    ASSERT_FALSE(ca.empty());
    WSClient ws;
    // The server certificate chains to the agent's own authority for "localhost".
    ASSERT_EQ(ws.Connect("localhost", a.port, "/", "http://localhost:8000", true, ca), 101);
    auto greeting = ws.Read();
    ASSERT_TRUE(greeting);
    // Compared as raw text, not as parsed JSON, so the order of the members and the absence of
    // spaces are fixed as well.
    EXPECT_EQ(greeting->Data, "{\"version\":\"1.0.0.1\",\"connection\":\"CONNECTED\"}");
}

TEST(AgentServing, RefusedAndUnnamedPages)
{
    RunningAgent a("localhost:8000\n");
    orvn::test::WriteFile(a.agent.AgentDir() / "block_list", "evil.example\n");
    std::string response;
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", "https://evil.example"), &response), 403) << response;
    // Neither list and nobody to ask (no display): refused for this connection,
    // and the log says which page it was.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", "https://other.example")), 403);
    EXPECT_NE(a.agent.Log().find("Nobody can be asked whether https://other.example may connect (no display)"),
              std::string::npos)
        << a.agent.Log();
    // No Origin: closed before anything is sent.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", ""), &response), 0);
    EXPECT_EQ(response, "");
    // A plain request with an Origin is no WebSocket.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port,
                      "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:8000\r\n\r\n"),
              426);
}

TEST(AgentServing, SpecialPathsAnswerEvenBlockedPages)
{
    RunningAgent a("");
    orvn::test::WriteFile(a.agent.AgentDir() / "block_list", "evil.example\n");
    WSClient info;
    ASSERT_EQ(info.Connect("127.0.0.1", a.port, "/getClientAppInfo", "https://evil.example"), 101);
    auto m = info.Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, "{\"version\":\"1.0.0.1\",\"os\":\"Linux\",\"arch\":\"x86_64\"}");
    // The one message is all: the agent ends the connection rather than let
    // it hold a place (at once, not when the wait runs out).
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(info.Read(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    WSClient inst;
    ASSERT_EQ(inst.Connect("127.0.0.1", a.port, "/getInstances", "https://evil.example"), 101);
    auto list = ReadJson(inst);
    const std::string self = getpwuid(geteuid())->pw_name;
    EXPECT_EQ(list, nlohmann::json::parse(R"({"instances":[{"user":")" + self + R"(","port":)" +
                                          std::to_string(a.port) + "}]}"));
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(inst.Read(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

namespace {

// In a child process: runs as uid from here on (the test runs as root).
void BecomeUser(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(uid) != 0)
        ::_exit(2);
}

// All that comes through fd until its writers close it; closes it.
std::string ReadToEnd(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Runs fn in a child process of user uid; answers what fn answered there.
std::string AsUser(uid_t uid, const std::function<std::string()>& fn)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        BecomeUser(uid);
        const std::string text = fn();
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    const std::string text = ReadToEnd(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

std::string UserName(uid_t uid) { return ::getpwuid(uid)->pw_name; }

int Register(uint16_t port, uid_t uid, const std::string& query, const std::string& headers = {})
{
    const std::string answer = AsUser(uid, [&] {
        return std::to_string(
            RawHttp("127.0.0.1", port, "GET /setORVNInstance?" + query + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"));
    });
    return answer.empty() ? -1 : std::stoi(answer);
}

nlohmann::json InstancesFor(uint16_t port, uid_t uid)
{
    const std::string text = AsUser(uid, [&] {
        WSClient inst;
        if (inst.Connect("127.0.0.1", port, "/getInstances", "https://any.example") != 101)
            return std::string("not upgraded");
        auto m = inst.Read();
        return m ? m->Data : std::string("no answer");
    });
    return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json Instances(std::vector<std::pair<std::string, int>> entries)
{
    nlohmann::json list = nlohmann::json::array();
    for (auto& [user, port] : entries)
        list.push_back({{"port", port}, {"user", user}});
    return {{"instances", list}};
}

} // namespace

TEST(AgentServing, RegistrationsNameOnlyTheSendersUserAndEachUserSeesItsOwn)
{
    RunningAgent a("");
    const uid_t nobody = 65534, daemonUser = 1;
    const std::string self = UserName(geteuid());
    const struct {
        uid_t sender;
        std::string query, headers;
        int status;
    } cases[] = {
        {nobody, "user=nobody&port=50123", "", 200}, // its own user
        {nobody, "user=daemon&port=50124", "", 403}, // another user's name
        {nobody, "user=" + self + "&port=50124", "", 403},
        {geteuid(), "user=daemon&port=50124", "", 403},
        {daemonUser, "user=daemon&port=50125", "", 200},
        // Through a browser (a cross-site image load, a link, a page).
        {nobody, "user=nobody&port=50126", "Sec-Fetch-Site: cross-site\r\n", 403},
        {nobody, "user=nobody&port=50126", "sec-fetch-dest: image\r\n", 403},
        {nobody, "user=nobody&port=50126", "Referer: https://evil.example/\r\n", 403},
        {nobody, "user=nobody&port=50126", "Origin: https://evil.example\r\n", 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Register(a.port, c.sender, c.query, c.headers), c.status) << c.sender << " " << c.query << " " << c.headers;

    // Each user's processes learn that user's agents, no other name.
    EXPECT_EQ(InstancesFor(a.port, nobody), Instances({{"nobody", 50123}}));
    EXPECT_EQ(InstancesFor(a.port, daemonUser), Instances({{"daemon", 50125}}));
    EXPECT_EQ(InstancesFor(a.port, geteuid()), Instances({{self, a.port}}));
    EXPECT_EQ(InstancesFor(a.port, 2), Instances({}));
}

namespace {

// Idle TCP connections to the agent held by a process of another user until
// this goes; Held() tells how many the agent left open.
class IdleFlood {
public:
    IdleFlood(uid_t uid, uint16_t port, int count)
    {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only its own pipes: the end of another flood's pipe held here
            // would keep that flood waiting.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != hold[0])
                    ::close(fd);
            BecomeUser(uid);
            std::vector<int> fds;
            for (int i = 0; i < count; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(port);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                    fds.push_back(fd);
            }
            // The agent closes what it refuses as it accepts them, which on a
            // busy machine may take a moment: count the open ones once fewer
            // than all stay open and the number stays the same for a second.
            auto open = [&] {
                int n = 0;
                for (int fd : fds) {
                    char c;
                    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                    n += r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                }
                return n;
            };
            int now = open();
            for (int i = 0, same = 0; i < 80 && !(same >= 4 && now < count); ++i) {
                std::this_thread::sleep_for(250ms);
                const int before = now;
                now = open();
                same = now == before ? same + 1 : 0;
            }
            const std::string text = std::to_string(now);
            if (::write(ready[1], text.data(), text.size()) < 0)
                ::_exit(3);
            ::close(ready[1]);
            char c;
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        ready_ = ready[0];
        hold_ = hold[1];
    }
    ~IdleFlood()
    {
        ::close(hold_);
        if (ready_ >= 0)
            ::close(ready_);
        int status = 0;
        if (pid_ > 0)
            ::waitpid(pid_, &status, 0);
    }
    // Once; -1 when the child could not tell.
    int Held()
    {
        const std::string text = ReadToEnd(ready_);
        ready_ = -1;
        return text.empty() ? -1 : std::stoi(text);
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1, hold_ = -1;
};

} // namespace

TEST(AgentServing, OtherUsersIdleConnectionsLeaveTheAgentsUserRoom)
{
    RunningAgent a;
    // Three other local users hold as many idle connections as they can.
    const int each = 150;
    std::vector<std::unique_ptr<IdleFlood>> floods;
    for (uid_t uid : {uid_t(65534), uid_t(1), uid_t(2)})
        floods.push_back(std::make_unique<IdleFlood>(uid, a.port, each));
    for (auto& f : floods) {
        const int held = f->Held();
        EXPECT_GE(held, 1);
        EXPECT_LT(held, each); // the rest were refused
    }
    // While they hold them, a page of the agent's own user is greeted.
    WSClient page;
    ASSERT_EQ(page.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    auto greeting = page.Read();
    ASSERT_TRUE(greeting);
    EXPECT_NE(greeting->Data.find("CONNECTED"), std::string::npos);
}

TEST(AgentServing, OneOriginCannotTakeThePlacesOfTheOthers)
{
    RunningAgent a("localhost:8000\nlocalhost:8001\n");
    std::vector<std::unique_ptr<WSClient>> pages;
    for (int i = 0; i < 32; ++i) {
        pages.push_back(std::make_unique<WSClient>());
        ASSERT_EQ(pages.back()->Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101) << i;
    }
    WSClient over;
    ASSERT_NE(over.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    std::string response;
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", "http://localhost:8000"), &response), 503);
    EXPECT_NE(response.find("\r\n\r\nToo many connections from this origin; close some of them first."),
              std::string::npos)
        << response;
    // Another origin is still greeted.
    WSClient other;
    ASSERT_EQ(other.Connect("127.0.0.1", a.port, "/", "http://localhost:8001"), 101);
    EXPECT_TRUE(other.Read());
    // A place the origin gives up is its own again.
    pages[0]->Close();
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 101; ++attempt) {
        WSClient again;
        status = again.Connect("127.0.0.1", a.port, "/", "http://localhost:8000");
        if (status != 101)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 101);
}

TEST(AgentServing, RefusedTlsHandshakeIsLogged)
{
    RunningAgent a;
    // Plain HTTP to the TLS port.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", "http://localhost:8000"), nullptr, false), 0);
    std::string log;
    // The log line may be written after the client has seen its connection close, so the log is
    // read again for up to 50 times 100 ms, about 5 seconds.
    for (int i = 0; i < 50 && log.find("SSL Error") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        log = a.agent.Log();
    }
    EXPECT_NE(log.find("Main Server - SSL Error - Code: "), std::string::npos) << log;
    EXPECT_NE(log.find(", IsFatal: true, Remote: false"), std::string::npos) << log;
}

namespace {
// CPU time the process has used so far.
double CpuSeconds(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name in parentheses; utime and stime are 14 and 15.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The command name can itself hold spaces and parentheses, so the text is cut after the last
    // ")" and the space behind it. The first word read is then field 3, the process state, and the
    // counter carries the field numbers of the proc format: user time at 14, system time at 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // The kernel counts in clock ticks. With 100 ticks a second, 15 user and 5 system ticks give
    // 0.2 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
} // namespace

TEST(AgentServing, IdleConnectionsUnderALowDescriptorLimit)
{
    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    agent.SetLauncher({"/usr/bin/prlimit", "--nofile=64", "--"});
    agent.Start({"-d"});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();

    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const double before = CpuSeconds(agent.Pid());
    std::this_thread::sleep_for(2s);
    const double used = CpuSeconds(agent.Pid()) - before;
    EXPECT_TRUE(agent.Running()) << agent.Stderr();
    EXPECT_LT(used, 0.2) << "the agent should idle, not spin";

    for (int fd : idle)
        ::close(fd);
    bool greeted = false;
    // The agent closes the idle connections as it sees them go; until then a
    // new one may still be turned away, even in its handshake.
    for (int attempt = 0; attempt < 20 && !greeted; ++attempt) {
        WSClient ws;
        try {
            if (ws.Connect("127.0.0.1", port, "/", "http://localhost:8000") == 101)
                greeted = static_cast<bool>(ws.Read());
        } catch (const std::exception&) {
            greeted = false;
        }
        if (!greeted)
            std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(greeted) << agent.Log();
    EXPECT_TRUE(agent.Running());
}

TEST(AgentServing, BusyPortFallsBackAndRegistersWithTheMaster)
{
    RunningAgent master("");
    AgentProcess second;
    // The second agent has its own home, so it does not end as a second instance; it gets the
    // master's port in its settings so that binding must fail.
    second.WriteConfig({{"Port", std::to_string(master.port)}});
    second.Start({"-d"});
    // The second agent logs the fall-back and registers its port with the
    // master; the master refuses it here only because both run as one user,
    // whose entry is the master's own.
    const std::string self = getpwuid(geteuid())->pw_name;
    // The text stops right before the port number, so the position after it is the first digit.
    // stoi below reads the digits and stops at the first other character.
    const std::string mark = "An instance registration was refused (user \"" + self + "\", port ";
    std::string log;
    for (int i = 0; i < 100 && log.find(mark) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        log = master.agent.Log();
    }
    const auto at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    const int fallback = std::stoi(log.substr(at + mark.size()));
    EXPECT_NE(fallback, master.port);
    EXPECT_TRUE(second.WaitListening(static_cast<uint16_t>(fallback)));
    EXPECT_NE(second.Log().find("Main Server - Failed to bind socket to the default port. Try binding to another one."),
              std::string::npos)
        << second.Log();
    WSClient inst;
    ASSERT_EQ(inst.Connect("127.0.0.1", master.port, "/getInstances", "http://x"), 101);
    auto list = ReadJson(inst);
    // The refused registration left no trace: the list holds the master's entry and nothing for
    // the fallback port.
    ASSERT_EQ(list["instances"].size(), 1u) << list.dump();
    EXPECT_EQ(list["instances"][0]["port"], master.port);
}

TEST(AgentServing, PlainWebSocketWhenTlsIsOff)
{
    RunningAgent a("localhost:8000\n", {{"UseSSL", "false"}});
    WSClient ws;
    // The last argument turns TLS off on the client's side as well, so the handshake goes over a
    // bare TCP connection.
    ASSERT_EQ(ws.Connect("127.0.0.1", a.port, "/", "http://localhost:8000", false), 101);
    EXPECT_TRUE(ws.Read());
}

TEST(AgentServing, BadRequestsGetErrorsAndTheConnectionGoesOn)
{
    RunningAgent a;
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting
    ws.SendText("{\"type\":\"ping\"}");
    auto e = ReadJson(ws);
    // dump() writes the members sorted by name, because the default nlohmann object is an ordered
    // map. The comparison therefore does not depend on the order the agent used.
    EXPECT_EQ(e.dump(), "{\"data\":\"Error: Malformed message. ID not found\",\"id\":\"NO_ID\",\"type\":\"error\"}");
    ws.SendText("not json at all");
    auto e2 = ReadJson(ws);
    EXPECT_EQ(e2["type"], "error");
    EXPECT_EQ(e2["id"], "NO_ID");
    // A binary frame takes the same way out as bad text: it is answered with an error, and the
    // connection stays open, as the last check confirms.
    ws.SendBinary(std::string("cpj", 3));
    auto e3 = ReadJson(ws);
    EXPECT_EQ(e3["data"], "Error: Malformed message. ID not found");
    EXPECT_FALSE(ws.Closed());
}

TEST(AgentServing, PageTextCannotWriteLinesOfItsOwnIntoTheLog)
{
    RunningAgent a;
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting
    const std::string id = "q\n2027-01-01 00:00:00 orvn1[1] ERROR: [forged] taken over\r\x1b[2J";
    ws.SendText(nlohmann::json({{"id", id}, {"type", "no_such_request"}}).dump());
    const nlohmann::json reply = ReadJson(ws);
    EXPECT_EQ(reply["type"], "error");
    const std::string log = a.agent.Log();
    // The id stays inside its entry, escaped; the entry's own second line is the agent's.
    EXPECT_NE(log.find("Job ID q\\n2027-01-01 00:00:00 orvn1[1] ERROR: [forged] taken over\\r\\x1b[2J\r\n"
                       "Additional info: "),
              std::string::npos)
        << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.find("[forged]") != std::string::npos, line.find("Job ID q\\n") != std::string::npos) << line;
}

namespace {

// The authority the browsers' shared NSS database of home trusts, as PEM.
std::string NSSAuthority(const std::filesystem::path& home)
{
    // Lists the certificate by its nickname in PEM form. Error output is dropped, so a missing
    // database or certificate gives an empty string, which then fails the caller's comparison with
    // a real certificate.
    const std::string command =
        "/usr/bin/certutil -L -a -n 'Orvane CA Root' -d sql:" + (home / ".pki" / "nssdb").string() + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    // Carriage returns are taken out so that the text can be compared byte for byte with the copy
    // in the agent folder.
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
}

} // namespace

TEST(AgentStartup, RebuiltAuthorityIsInstalledForTheBrowsersAndAnnounced)
{
    RunningAgent a;
    const auto copy = a.agent.AgentDir() / "ca" / "orvn_ca.cer";
    const std::string first = ReadFile(copy);
    ASSERT_FALSE(first.empty());
    // Checked right after the agent began to listen, so the authority has to be in the database
    // before the first page can connect.
    EXPECT_EQ(NSSAuthority(a.agent.Home()), first);
    // The agent must be gone before its vault is overwritten, and its port must be free again,
    // because the next start reads the same settings and listens on the same number.
    a.agent.Kill();

    // An unreadable vault is rebuilt with a new authority at the next start.
    orvn::test::WriteFile(a.agent.AgentDir() / "vault.db", "not a vault");
    a.agent.Start({});
    ASSERT_TRUE(a.agent.WaitListening(a.port)) << a.agent.Stderr();
    const std::string second = ReadFile(copy);
    EXPECT_NE(second, first);
    EXPECT_EQ(NSSAuthority(a.agent.Home()), second);
    // The announcement may come later than the first listening, so the error output is polled for
    // up to 5 seconds.
    for (int i = 0; i < 50 && a.agent.Stderr().find("A new certificate authority") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(a.agent.Stderr().find("A new certificate authority was made"), std::string::npos) << a.agent.Stderr();
    // Browsers that trust the database now reach the agent.
    WSClient ws;
    EXPECT_EQ(ws.Connect("localhost", a.port, "/", "http://localhost:8000", true, NSSAuthority(a.agent.Home())), 101);
}

namespace {

// The DNS names an authority's critical name constraints permit; "none"
// without critical constraints.
std::string PermittedDNS(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int critical = 0;
    auto* nc = x ? static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &critical, nullptr))
                 : nullptr;
    std::string out = nc && critical == 1 ? "" : "none";
    for (int i = 0; nc && i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        if (gn->type == GEN_DNS)
            out += (out.empty() ? "" : ",") +
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                               static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
    NAME_CONSTRAINTS_free(nc);
    X509_free(x);
    return out;
}

} // namespace

// An authority made before name constraints, and one that does not permit a
// name added to the san file since, is replaced at the next start and goes
// to the browsers as a rebuilt one does; one that fits is kept.
TEST(AgentStartup, AuthorityThatDoesNotLimitItsNamesIsReplacedAndInstalled)
{
    AgentProcess agent;
    // Without a Secret Service the vault is under the built-in password, so
    // the test can write one of an earlier version.
    agent.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    const auto copy = agent.AgentDir() / "ca" / "orvn_ca.cer";
    auto old = WithoutNameConstraints(*orvn::GenerateCACertificate());
    ASSERT_TRUE(old);
    orvn::test::WriteFile(agent.AgentDir() / "vault.db",
                          orvn::sslinternal::SavePFX(*old, "Qm7#vR2!pL9^zX4&nB8*wK3%hJ6@dF1$"));

    // The authority in the browsers' database is the one the agent serves with.
    auto serveWithNewAuthority = [&](const std::string& before) {
        agent.Start({"-d"});
        EXPECT_TRUE(agent.WaitListening(port)) << agent.Stderr();
        const std::string now = ReadFile(copy);
        EXPECT_NE(now, before) << agent.Stderr();
        EXPECT_EQ(NSSAuthority(agent.Home()), now);
        WSClient ws;
        EXPECT_EQ(ws.Connect("localhost", port, "/", "http://localhost:8000", true, NSSAuthority(agent.Home())), 101);
        agent.Kill();
        return now;
    };
    EXPECT_EQ(PermittedDNS(old->CertificatePEM()), "none");
    const std::string first = serveWithNewAuthority(old->CertificatePEM());
    EXPECT_EQ(PermittedDNS(first), "localhost");

    agent.Start({"-d"});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();
    EXPECT_EQ(ReadFile(copy), first);
    agent.Kill();

    orvn::test::WriteFile(agent.AgentDir() / "san", "printer.example.test\n");
    const std::string second = serveWithNewAuthority(first);
    EXPECT_EQ(PermittedDNS(second), "localhost,printer.example.test");
}

TEST(AgentServing, HugeEnvelopeIsRefusedWhileOtherPagesAreServed)
{
    RunningAgent a;
    WSClient big;
    ASSERT_EQ(big.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(big.Read()); // greeting
    // A million members (about 12 MB, well under the message cap).
    std::string text = "{\"id\":\"big\",\"type\":\"ping\"";
    for (int i = 0; i < 1000000; ++i)
        text += ",\"m" + std::to_string(i) + "\":0";
    text += "}";
    big.SendText(text);
    // Another page is greeted meanwhile: the main thread is not held up.
    const auto start = std::chrono::steady_clock::now();
    WSClient other;
    ASSERT_EQ(other.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    auto greeting = other.Read(5s);
    ASSERT_TRUE(greeting);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The refusal follows the whole 12 MB through TLS and the reader, which a
    // busy machine under the sanitizers takes longer for than a short reply.
    auto refused = big.Read(60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(nlohmann::json::parse(refused->Data).dump(),
              "{\"data\":\"Error: Malformed message. JSON has too many members\",\"id\":\"NO_ID\",\"type\":\"error\"}");
    // The connection goes on.
    big.SendText("{\"id\":\"1\",\"type\":\"ping\"}");
    auto pong = ReadJson(big);
    EXPECT_EQ(pong["id"], "1") << pong.dump();
}
