// End to end through the real executable, as root and as an ordinary test
// user: the elevated certificate run and a start that cannot reach the
// keyring. The test user exists only in this process's own mount namespace
// (a private copy of /etc/passwd and /etc/group), so the machine's accounts
// stay untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "server/SSLUtils.h"
#include "server/SSLUtilsInternal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/CertFixtures.h"
#include "tests/support/WSClient.h"

namespace fs = std::filesystem;
using namespace orvn;
using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUserName = "orvntest";

struct TTestUser {
    uid_t Uid = 0;
    gid_t Gid = 0;
    fs::path Home; // named in the private passwd; every test makes it afresh
};

// Makes the test user visible to this process and its children. Empty when
// the test cannot run here (not root, no mount namespace).
std::string CreateTestUser(TTestUser& user, const fs::path& scratch)
{
    if (::geteuid() != 0)
        return "the elevated run needs root";
    uid_t uid = 64990;
    while (uid > 60000 && (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr))
        --uid;
    user.Uid = uid;
    user.Gid = uid;
    user.Home = scratch / "home";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no private mount namespace";
    const std::string id = std::to_string(uid);
    const std::pair<const char*, std::string> files[] = {
        {"/etc/passwd", std::string(kUserName) + ":x:" + id + ":" + id + "::" + user.Home.string() + ":/bin/sh\n"},
        {"/etc/group", std::string(kUserName) + ":x:" + id + ":\n"},
    };
    for (const auto& [system, line] : files) {
        const fs::path copy = scratch / fs::path(system).filename();
        WriteFile(copy, ReadFile(system) + line);
        ::chmod(copy.c_str(), 0644);
        if (::mount(copy.c_str(), system, nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind ") + system;
    }
    // What the elevated run changes machine-wide goes into private copies.
    if (!FirefoxDir().empty() && !fs::exists("/etc/firefox"))
        return "Firefox is installed without /etc/firefox: its policy folder would be made for real";
    int n = 0;
    for (const char* system : {"/usr/local/share/ca-certificates", "/etc/ssl/certs", "/etc/firefox"}) {
        if (!fs::exists(system))
            continue;
        const fs::path copy = scratch / ("system" + std::to_string(n++));
        if (std::system(("cp -a '" + std::string(system) + "' '" + copy.string() + "'").c_str()) != 0 ||
            ::mount(copy.c_str(), system, nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot keep ") + system + " private";
    }
    return {};
}

void GiveToUser(const fs::path& path, const TTestUser& user)
{
    ASSERT_EQ(::lchown(path.c_str(), user.Uid, user.Gid), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path)))
        return;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(e.path().c_str(), user.Uid, user.Gid), 0) << e.path();
    }
}

// A vault the way a keyring-backed start makes it: the authority under a
// random password that only the keyring knows.
std::string VaultWithRandomPassword()
{
    auto ca = GenerateCACertificate();
    const std::string certPem = ca->CertificatePEM();
    const std::string keyPem = ca->PrivateKeyPEM();
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    PKCS12* p12 = PKCS12_create("q8&Lw!2zRt#9vXm@4Kp$7Hn^1Jd*6Fs%", nullptr, k, x, nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    const int n = p12 ? i2d_PKCS12(p12, &der) : 0;
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    PKCS12_free(p12);
    EVP_PKEY_free(k);
    X509_free(x);
    BIO_free(kb);
    BIO_free(cb);
    return out;
}

class AsTestUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = CreateTestUser(user_, scratch_.Path());
        if (!why.empty())
            GTEST_SKIP() << why;
        fs::create_directories(user_.Home);
        ::chmod(scratch_.Path().c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));
    }

    // The user's agent: their home, their runtime folder, and no session bus
    // (as in an SSH session), so no Secret Service either.
    std::unique_ptr<AgentProcess> UserAgent()
    {
        auto agent = std::make_unique<AgentProcess>(user_.Home);
        agent->RunAs(user_.Uid, user_.Gid);
        agent->SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        EXPECT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));
        return agent;
    }

    // "pkexec orvn": root, with root's HOME, naming the invoking user in
    // PKEXEC_UID and without the user's session bus.
    std::unique_ptr<AgentProcess> ElevatedRun()
    {
        auto run = std::make_unique<AgentProcess>(user_.Home);
        run->SetEnv("HOME", rootHome_.Str());
        run->SetEnv("PKEXEC_UID", std::to_string(user_.Uid));
        run->UnsetEnv("DBUS_SESSION_BUS_ADDRESS");
        run->UnsetEnv("XDG_RUNTIME_DIR");
        return run;
    }

    fs::path AgentDir() const { return user_.Home / ".brillane" / "orvn"; }

    TempDir scratch_;
    TempDir rootHome_;
    TTestUser user_;
};

} // namespace

// The elevated run comes first, as the README suggests, then the user starts the agent.
TEST_F(AsTestUser, ElevatedFirstRunLeavesEverythingToTheUserWhoseAgentThenStarts)
{
    auto elevated = ElevatedRun();
    fs::remove_all(user_.Home / "runtime");
    ASSERT_EQ(elevated->Run({"-c"}, 120s), 0) << elevated->Stderr();

    ASSERT_TRUE(fs::exists(AgentDir() / "vault.db")) << elevated->Stderr();
    for (auto it = fs::recursive_directory_iterator(user_.Home); it != fs::recursive_directory_iterator(); ++it) {
        const auto& e = *it;
        const std::string name = e.path().filename().string();
        if (name == "agent.stdout" || name == "agent.stderr")
            continue; // the test's own capture of the run
        if (it.depth() == 0 && name == "tmp") {
            // The harness's private temporary folder (TMPDIR), which a real
            // elevated run finds outside the home.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user_.Uid) << e.path();
    }
    // The run names what it installed, so the admin can compare it.
    auto ca = TCertificate::FromPEM(ReadFile(AgentDir() / "ca" / "orvn_ca.cer"));
    EXPECT_NE(elevated->Stdout().find("SHA-256 fingerprint " + ca->SHA256Fingerprint()), std::string::npos)
        << elevated->Stdout();

    auto agent = UserAgent();
    const uint16_t port = FreePort();
    agent->WriteConfig({{"Port", std::to_string(port)}});
    agent->WriteAllowList("localhost:8000\n");
    ASSERT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));
    agent->Start({});
    ASSERT_TRUE(agent->WaitListening(port)) << agent->Stderr();
    WSClient ws;
    ASSERT_EQ(ws.Connect("localhost", port, "/", "http://localhost:8000", true, ReadFile(AgentDir() / "ca" / "orvn_ca.cer")),
              101);
}

TEST_F(AsTestUser, VaultWithARandomPasswordIsKeptWhenNoSecretServiceIsReachable)
{
    const std::string vault = VaultWithRandomPassword();
    ASSERT_FALSE(vault.empty());
    fs::create_directories(AgentDir());
    WriteFile(AgentDir() / "vault.db", vault);
    auto agent = UserAgent();
    const uint16_t port = FreePort();
    agent->WriteConfig({{"Port", std::to_string(port)}});
    ASSERT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));

    agent->Start({});
    EXPECT_FALSE(agent->WaitListening(port, 5s)) << "the agent served with an authority the browsers do not know";
    EXPECT_EQ(agent->Wait(30s), 0);
    EXPECT_NE(agent->Stderr().find("left untouched"), std::string::npos) << agent->Stderr();
    EXPECT_TRUE(ReadFile(AgentDir() / "vault.db") == vault) << "the vault was replaced";
    for (const auto& e : fs::directory_iterator(AgentDir()))
        EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();

    // The user asks for a new authority: the old vault is kept aside and the
    // agent serves again.
    auto reconfigure = UserAgent();
    ASSERT_EQ(reconfigure->Run({"-c"}, 60s), 0) << reconfigure->Stderr();
    EXPECT_FALSE(ReadFile(AgentDir() / "vault.db") == vault);
    int backups = 0;
    for (const auto& e : fs::directory_iterator(AgentDir()))
        if (e.path().extension() == ".bak") {
            ++backups;
            EXPECT_TRUE(ReadFile(e.path()) == vault);
        }
    EXPECT_EQ(backups, 1);
    agent->Start({});
    EXPECT_TRUE(agent->WaitListening(port)) << agent->Stderr();
}

// Trusted by every user, an authority made before name constraints would let
// whoever copies its key sign for any site: the elevated run never installs
// one. A vault it can open (the built-in password) gets a new authority first.
TEST_F(AsTestUser, ElevatedRunInstallsOnlyAnAuthorityWithNameConstraints)
{
    const auto old = WithoutNameConstraints(*GenerateCACertificate());
    ASSERT_TRUE(old);
    const fs::path copy = AgentDir() / "ca" / "orvn_ca.cer";
    const std::string systemBefore = ReadFile(SystemCACertificatePath());
    WriteFile(AgentDir() / "vault.db", VaultWithRandomPassword());
    WriteFile(copy, old->CertificatePEM());
    ASSERT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));
    auto elevated = ElevatedRun();
    elevated->Run({"-c"}, 120s);
    EXPECT_NE((elevated->Stdout() + elevated->Stderr()).find("no name constraints"), std::string::npos)
        << elevated->Stdout() << elevated->Stderr();
    EXPECT_EQ(ReadFile(SystemCACertificatePath()), systemBefore);

    WriteFile(AgentDir() / "vault.db", sslinternal::SavePFX(*old, "Qm7#vR2!pL9^zX4&nB8*wK3%hJ6@dF1$"));
    ASSERT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));
    ASSERT_EQ(elevated->Run({"-c"}, 120s), 0) << elevated->Stdout() << elevated->Stderr();
    const std::string installed = ReadFile(SystemCACertificatePath());
    EXPECT_EQ(installed, ReadFile(copy));
    EXPECT_NE(installed, old->CertificatePEM());
    EXPECT_TRUE(sslinternal::HasNameConstraints(*TCertificate::FromPEM(installed)));
}

// The user's folders may hold links planted to make root hand over what is
// not theirs.
TEST_F(AsTestUser, ElevatedRunHandsNothingOverThroughALink)
{
    const fs::path elsewhere = scratch_.Path() / "elsewhere";
    WriteFile(elsewhere / "orvn" / "vault.db", "root's own");
    fs::create_directory_symlink(elsewhere, user_.Home / ".brillane");
    ASSERT_NO_FATAL_FAILURE(GiveToUser(user_.Home, user_));
    ASSERT_EQ(::lchown((user_.Home / ".brillane").c_str(), user_.Uid, user_.Gid), 0);

    auto elevated = ElevatedRun();
    elevated->Run({"-c"}, 120s);
    for (const fs::path& p : {elsewhere, elsewhere / "orvn", elsewhere / "orvn" / "vault.db"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
    }
    EXPECT_EQ(ReadFile(elsewhere / "orvn" / "vault.db"), "root's own");
    EXPECT_NE(elevated->Stderr().find("Cannot open the folder"), std::string::npos) << elevated->Stderr();
}
