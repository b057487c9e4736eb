/*
 * Builds printer targets from JSON and prints through them to captured TCP connections, pseudo
 * terminals, a Bluetooth address with no radio behind it and CUPS queues. Network, serial and
 * Bluetooth targets send the file's bytes themselves and need no printer object. Spooler targets
 * set up a TPrinter, let the file's own printer run on it and return the job ids. A device has to
 * be on the allow list of a TempHome before Print reaches it. The main thread, the desktop, the
 * shared printer and the target factory are process-wide, so tests that set them reset them.
 */
#include "printing/jobs/ClientPrintPrinterParser.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "core/Desktop.h"
#include "core/MainThread.h"
#include "devices/LazSerialTermios2.h"
#include "printing/CupsPrinter.h"
#include "printing/OSPrinters.h"
#include "printing/jobs/ClientPrintJobParser.h"
#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/FileRAW.h"
#include "tests/devices/SocatPty.h"
#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/StubDesktop.h"
#include "tests/support/TcpCapturePeer.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::TSocatPty;

struct TFailure {
    std::string Message;
    std::string Kind; // "EPrinter" or "Exception" (any other standard exception)
};

// Returns nothing when fn ends normally. EPrinter has to be caught first: the handler for
// std::exception would take it as well, and Kind would then never be "EPrinter".
std::optional<TFailure> FailureOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const EPrinter& e) {
        return TFailure{e.what(), "EPrinter"};
    } catch (const std::exception& e) {
        return TFailure{e.what(), "Exception"};
    }
    return std::nullopt;
}

std::string MessageOf(const std::function<void()>& fn)
{
    auto failure = FailureOf(fn);
    return failure ? failure->Message : "(nothing raised)";
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Fills a buffer whose parts can be told apart. The first term alone repeats after 256 bytes; i /
// 251 shifts the repetition, so 1,024 places further on the value has changed by 4 or 5 and a
// lost, doubled or swapped block shows. The first bytes are 0, 131 and 6 (262 & 0xFF).
std::string Pattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return out;
}

std::shared_ptr<TClientPrintPrinterParser> Target(int32_t type, const std::string& json)
{
    return CreatePrinterTarget(type, TJSONObject::parse(json));
}

// A file of a job for the device targets, which read the file themselves.
class TPlainFile : public TJobFileInfo {
public:
    TPlainFile(const fs::path& folder, const std::string& name, const std::string& content)
    {
        Folder = folder.string() + "/";
        FileName = name;
        test::WriteFile(folder / name, content);
    }
    // Device targets must send the stored bytes as they are. Throwing here makes a target that
    // asks for a file printer fail with this text, which no test expects.
    std::unique_ptr<TFileBase> GetFile(TPrinter*) override
    {
        throw Exception("a device target asked for a file printer");
    }
};

// ---------------------------------------------------------------- the target JSON

TEST(PrinterTargetJSON, ChecksOfEveryKind)
{
    // Holds everything but stop_bits, so that a row can add that key with a good or a bad value or
    // leave it out.
    const std::string serial = R"("port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0)";
    const std::string serialOk = "{" + serial + R"(,"stop_bits":0})";
    const std::string invalidSerial = "SerialPrinter required parameters were not specified or are invalid";
    const std::string invalidNetwork = "NetworkPrinter required parameters were not specified.";
    const std::string invalidBluetooth = "BluetoothPrinter required parameters were not specified.";
    // Many rows sit on the edges: duplex 3 passes and 4 fails, port 65535 passes and 65536 fails,
    // channel 30 passes and 31 fails. 18446744073709551615 is 2^64 - 1, which a signed 64-bit
    // conversion would turn into -1, and 2147483648 is one above the int32 range.
    struct Case {
        // The types are 0 default, 1 installed, 2 parallel, 3 serial, 4 network, 5 chosen by the
        // user and 6 Bluetooth; 7 is the first number beyond them. For type 0 the JSON need not
        // even be an object.
        int32_t Type;
        std::string JSON;
        std::string Error; // empty: accepted
    } cases[] = {
        {0, "{}", ""},
        {0, "[1,2]", ""},
        {5, R"({"name":"x"})", ""},
        {1, "{}", ""},
        {1, R"({"duplex":3})", ""},
        {1, R"({"duplex":"4"})", ""}, // a string is no number: the default
        {1, R"({"duplex":4})", "Invalid values"},
        {1, R"({"duplex":-1})", "Invalid values"},
        {1, R"({"duplex":1e30})", "Invalid values"},
        {1, R"({"duplex":18446744073709551615})", "Invalid values"},
        {2, R"({"port":"LPT1"})", ""},
        {2, "{}", "ParallelPrinter: Port Name is required"},
        {2, R"({"port":1})", "ParallelPrinter: Port Name is required"},
        {3, serialOk, ""},
        {3, "{" + serial + R"(,"stop_bits":2})", ""},
        {3, "{" + serial + "}", invalidSerial},
        {3, "{" + serial + R"(,"stop_bits":3})", invalidSerial},
        {3, "{" + serial + R"(,"stop_bits":"0"})", invalidSerial},
        {3, R"({"port":"","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})", invalidSerial},
        {3, R"({"port":"p","baud_rate":0,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})", invalidSerial},
        {3, R"({"port":"p","baud_rate":-9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})", invalidSerial},
        {3, R"({"port":"p","baud_rate":2147483648,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
         invalidSerial},
        {3, R"({"port":"p","baud_rate":"9600","data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
         invalidSerial},
        {3, R"({"port":"p","baud_rate":9600,"data_bits":4,"flow_control":0,"parity":0,"stop_bits":0})", invalidSerial},
        {3, R"({"port":"p","baud_rate":9600,"data_bits":0,"flow_control":3,"parity":0,"stop_bits":0})", invalidSerial},
        {3, R"({"port":"p","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":5,"stop_bits":0})", invalidSerial},
        {3, R"({"port":"p","baud_rate":9600,"data_bits":-1,"flow_control":0,"parity":0,"stop_bits":0})", invalidSerial},
        {4, R"({"ip":"10.0.0.5","port":9100})", ""},
        {4, R"({"dns":"printer.local","port":65535})", ""},
        {4, R"({"ip":"","dns":"","port":9100})", invalidNetwork},
        {4, R"({"ip":"10.0.0.5"})", invalidNetwork},
        {4, R"({"ip":"10.0.0.5","port":"9100"})", invalidNetwork},
        {4, R"({"ip":"10.0.0.5","port":65536})", invalidNetwork},
        {4, R"({"ip":"10.0.0.5","port":-1})", invalidNetwork},
        {4, R"({"ip":10,"port":9100})", invalidNetwork},
        // The host check of the TCP channel: nothing that reads as another host or port.
        {4, R"({"dns":"printer.local\u0000.other","port":9100})", invalidNetwork},
        {4, R"({"ip":"10.0.0.5\u0000","port":9100})", invalidNetwork},
        {4, R"({"dns":"printer.local\n","port":9100})", invalidNetwork},
        {4, R"({"dns":"printer.local:9100","port":9100})", invalidNetwork},
        {4, R"({"dns":"user@printer.local","port":9100})", invalidNetwork},
        {4, R"({"ip":"010.0.0.5","port":9100})", invalidNetwork},
        {6, R"({"address":"00:11:22:33:44:55","channel":1})", ""},
        {6, R"({"address":"00:11:22:33:44:55","channel":30})", ""},
        {6, R"({"address":"00:11:22:33:44:55"})", invalidBluetooth},
        {6, R"({"address":"00:11:22:33:44:55","channel":31})", invalidBluetooth},
        {6, R"({"address":"00:11:22:33:44:55","channel":-1})", invalidBluetooth},
        {6, R"({"address":"00:11:22:33:44:55","channel":"1"})", invalidBluetooth},
        {6, R"({"address":"","channel":1})", invalidBluetooth},
        {7, "{}", "Invalid printer type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + " " + c.JSON);
        std::shared_ptr<TClientPrintPrinterParser> target;
        auto failure = FailureOf([&] { target = Target(c.Type, c.JSON); });
        if (c.Error.empty()) {
            EXPECT_FALSE(failure) << failure->Message;
            EXPECT_TRUE(target);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(c.Error, failure->Message);
            EXPECT_EQ("Exception", failure->Kind);
        }
    }
}

TEST(PrinterTargetJSON, ValuesOfEveryKind)
{
    auto installed = std::dynamic_pointer_cast<TInstalledPrinter>(Target(
        1, R"({"name":"orvn-laser","duplex":2,"paper":"A4","tray":"Tray 1","use_default":true,
              "auto_detect_raw_mode_data_type":true,"driver_model":3,"media_type":"Plain","unknown":1})"));
    ASSERT_TRUE(installed);
    EXPECT_EQ("orvn-laser", installed->Name);
    // TInstalledPrinter has a Name of its own that hides the base class's one. The JSON fills the
    // derived field only; the base field gets the printer really used, and only when Print runs.
    EXPECT_EQ("", installed->TClientPrintPrinterParser::Name);
    EXPECT_EQ(doDuplexLongEdge, installed->Duplex);
    EXPECT_EQ("A4", installed->PaperName);
    EXPECT_EQ("Tray 1", installed->TrayName);
    EXPECT_TRUE(installed->UseDefaultIfNotExist);
    EXPECT_TRUE(installed->AutoDetectRawModeDataType);
    EXPECT_EQ(3, installed->DriverModel);
    EXPECT_EQ("Plain", installed->MediaType);

    // Keys of another JSON type take their defaults; decimals are taken as integers.
    installed = std::dynamic_pointer_cast<TInstalledPrinter>(
        Target(1, R"({"name":7,"duplex":2.5,"use_default":1,"driver_model":"3","paper":null})"));
    // A wrong JSON type is forgiven for these keys, while a number out of range is not: duplex "4"
    // gives the default and duplex 4 is refused.
    ASSERT_TRUE(installed);
    EXPECT_EQ("", installed->Name);
    EXPECT_EQ(doDuplexLongEdge, installed->Duplex); // 2.5 to even
    EXPECT_FALSE(installed->UseDefaultIfNotExist);
    EXPECT_EQ(0, installed->DriverModel);
    EXPECT_EQ("", installed->PaperName);

    auto serial = std::dynamic_pointer_cast<TSerialPrinter>(Target(
        3, R"({"port":"/dev/ttyUSB0","baud_rate":115200,"data_bits":3,"flow_control":2,"parity":4,"stop_bits":1})"));
    ASSERT_TRUE(serial);
    EXPECT_EQ("/dev/ttyUSB0", serial->SerialPort);
    EXPECT_EQ(115200, serial->BaudRate);
    // These settings are indexes, not quantities: data_bits 3 selects 5 bits, and it is the
    // highest index, since 4 is refused. In the same way parity 4 is space parity and stop_bits 1
    // is one and a half.
    EXPECT_EQ(db5bits, serial->DataBits);
    EXPECT_EQ(fcHardware, serial->FlowControl);
    EXPECT_EQ(pSpace, serial->Parity);
    EXPECT_EQ(sbOneAndHalf, serial->StopBits);

    auto network = std::dynamic_pointer_cast<TNetworkPrinter>(
        Target(4, R"({"ip":"10.0.0.5","dns":"printer.local","port":9100})"));
    ASSERT_TRUE(network);
    EXPECT_EQ("10.0.0.5", network->IPAddr);
    EXPECT_EQ("printer.local", network->DNSName);
    EXPECT_EQ(9100, network->Port);

    auto bluetooth =
        std::dynamic_pointer_cast<TBluetoothPrinter>(Target(6, R"({"address":"00:11:22:33:44:55","channel":5})"));
    ASSERT_TRUE(bluetooth);
    EXPECT_EQ("00:11:22:33:44:55", bluetooth->Address);
    EXPECT_EQ(5, bluetooth->Channel);

    auto parallel = std::dynamic_pointer_cast<TParallelPrinter>(Target(2, R"({"port":"LPT1"})"));
    ASSERT_TRUE(parallel);
    EXPECT_EQ("LPT1", parallel->Port);

    EXPECT_TRUE(std::dynamic_pointer_cast<TDefaultPrinter>(Target(0, "{}")));
    EXPECT_TRUE(std::dynamic_pointer_cast<TUserSelectedPrinter>(Target(5, "{}")));
    // SpoolsJobs splits the targets in two: types 0, 1 and 5 go through a spooler that hands out
    // job ids, while the rest do not.
    for (int type : {0, 1, 5})
        EXPECT_TRUE(Target(type, "{}")->SpoolsJobs()) << type;
    EXPECT_FALSE(parallel->SpoolsJobs());
    EXPECT_FALSE(serial->SpoolsJobs());
    EXPECT_FALSE(network->SpoolsJobs());
    EXPECT_FALSE(bluetooth->SpoolsJobs());
}

// The job reader builds its targets here once they are registered.
TEST(PrinterTargetJSON, TheJobReaderMakesTheTargets)
{
    // Installs the real targets in a process-wide hook, which the last line of the test clears
    // again for the tests after it.
    RegisterPrinterTargets();
    auto payload = [](const std::string& data, const std::string& json) {
        std::string out(4, '\0');
        const uint32_t n = static_cast<uint32_t>(data.size());
        // Writes the data's length as four bytes, lowest first, as the job reader expects it: for
        // "ABC" these are 3, 0, 0, 0. The shift picks one byte per step and the cast drops the
        // rest.
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>(n >> (8 * i));
        return out + data + json;
    };
    {
        TMemoryStream stream(payload("ABC", R"({"type":6,"address":"00:11:22:33:44:55","channel":2})"));
        TClientPrintJobParser job(stream);
        auto target = std::dynamic_pointer_cast<TBluetoothPrinter>(job.PrinterInfo);
        EXPECT_TRUE(target);
        EXPECT_EQ(6, job.PrinterType);
        // The reader leaves its folder behind when it is destroyed, and no temporary folder of the
        // test's own is set up here.
        fs::remove_all(job.Folder);
    }
    // Baud rate and the other settings are missing, so the factory throws inside the reader's
    // constructor and the text comes out unchanged.
    TMemoryStream bad(payload("ABC", R"({"type":3,"port":"/dev/ttyS0"})"));
    EXPECT_EQ("SerialPrinter required parameters were not specified or are invalid",
              MessageOf([&] { TClientPrintJobParser job(bad); }));
    SetPrinterTargetFactory(nullptr);
}

TEST(PrinterTargets, ParallelPortsAreNotSupportedHere)
{
    test::TempDir dir;
    TPlainFile file(dir.Path(), "f.prn", "data");
    auto target = Target(2, R"({"port":"LPT1"})");
    EXPECT_EQ("Direct printing to LPT port is not supported. Use CUPS to install the LPT printer and then specify "
              "the assigned printer name instead of the LPT port number.",
              MessageOf([&] { target->Print(file, nullptr); }));
    // Name is set even though Print has failed, so a caller can still say which printer was meant.
    EXPECT_EQ("LPT1", target->Name);
}

// ---------------------------------------------------------------- network printer

std::shared_ptr<TNetworkPrinter> NetworkTarget(const std::string& ip, const std::string& dns, int port)
{
    TJSONObject json = {{"ip", ip}, {"dns", dns}, {"port", port}};
    return std::dynamic_pointer_cast<TNetworkPrinter>(CreatePrinterTarget(4, json));
}

TEST(NetworkPrinter, SendsEachCopyByteExactAcrossChunks)
{
    test::TempHome home;
    test::TempDir dir;
    // Larger than one 10 MiB chunk, so each copy is sent in two.
    const std::string data = Pattern(10485760 + 12345);
    TPlainFile file(dir.Path(), "job.prn", data);
    test::TcpCapturePeer peer;
    const std::string site = "127.0.0.1:" + std::to_string(peer.Port());
    // The list is checked against the exact "address:port" text; true allows an entry and false,
    // as used further down, blocks it.
    SitesManagerAdd(site, true);

    // With both given, the address wins. The name cannot be resolved, so the test would fail if
    // the target tried it.
    auto target = NetworkTarget("127.0.0.1", "no-such-host.invalid", peer.Port());
    target->Copies = 2;
    TTargetPrintResult result = target->Print(file, nullptr);
    EXPECT_FALSE(result.Spooled);
    EXPECT_TRUE(result.JobIds.empty());
    EXPECT_EQ(site, target->Name);
    const std::string received = peer.Received();
    // Sizes are compared first and the contents only as a truth value, since a plain comparison
    // would print some 20 MiB on failure.
    EXPECT_EQ(data.size() * 2, received.size());
    EXPECT_TRUE(received == data + data) << "the bytes differ";
}

TEST(NetworkPrinter, ConnectsByNameWhenNoAddressIsGiven)
{
    test::TempHome home;
    test::TempDir dir;
    TPlainFile file(dir.Path(), "job.prn", "by name");
    test::TcpCapturePeer peer;
    SitesManagerAdd("localhost:" + std::to_string(peer.Port()), true);
    // Without an address the name takes its place both in the connection and in the text looked up
    // in the allow list.
    auto target = NetworkTarget("", "localhost", peer.Port());
    target->Print(file, nullptr);
    EXPECT_EQ("localhost:" + std::to_string(peer.Port()), target->Name);
    EXPECT_EQ("by name", peer.Received());
}

TEST(NetworkPrinter, AnEmptyFileConnectsAndSendsNothing)
{
    test::TempHome home;
    test::TempDir dir;
    TPlainFile file(dir.Path(), "empty.prn", "");
    test::TcpCapturePeer peer;
    SitesManagerAdd("127.0.0.1:" + std::to_string(peer.Port()), true);
    auto target = NetworkTarget("127.0.0.1", "", peer.Port());
    // Three copies of nothing are still one connection: it is opened once per Print, and the
    // copies follow one another on it.
    target->Copies = 3;
    target->Print(file, nullptr);
    EXPECT_EQ("", peer.Received());
    EXPECT_EQ(1, peer.Connections());
}

// Only the exact value connected to opens the way: host and port as sent.
TEST(NetworkPrinter, TheAllowListDecides)
{
    test::TempDir dir;
    TPlainFile file(dir.Path(), "job.prn", "secret");
    // Each row has to be refused. An empty list, an entry without the port, one with another port,
    // one for the DNS name while the address is used, and a blocked entry all lead to the same
    // message.
    struct Case {
        std::string Allowed; // entry put on the allow list ("%d" becomes the port)
        std::string Blocked;
        std::string IP;
        std::string DNS;
    } cases[] = {
        {"", "", "127.0.0.1", ""},
        {"127.0.0.1", "", "127.0.0.1", ""},           // without the port
        {"localhost:%d", "", "127.0.0.1", "localhost"}, // the address is what is used
        {"127.0.0.1:1", "", "127.0.0.1", ""},
        {"", "127.0.0.1:%d", "127.0.0.1", ""},
    };
    for (const Case& c : cases) {
        test::TempHome home;
        test::TcpCapturePeer peer;
        const std::string port = std::to_string(peer.Port());
        // The peer's port is known only at run time, so "%d" is replaced here; entries without it
        // pass through unchanged.
        auto fill = [&](std::string entry) {
            size_t at = entry.find("%d");
            if (at != std::string::npos)
                entry.replace(at, 2, port);
            return entry;
        };
        if (!c.Allowed.empty())
            SitesManagerAdd(fill(c.Allowed), true);
        if (!c.Blocked.empty())
            SitesManagerAdd(fill(c.Blocked), false);
        auto target = NetworkTarget(c.IP, c.DNS, peer.Port());
        EXPECT_EQ("Cannot connect to `" + c.IP + ":" + port + "` because it's not in the allow list.",
                  MessageOf([&] { target->Print(file, nullptr); }))
            << c.Allowed;
        EXPECT_EQ("", peer.Received());
        // Zero connections, not just zero bytes: the list has to be asked before the socket
        // connects.
        EXPECT_EQ(0, peer.Connections());
    }
}

TEST(NetworkPrinter, ConnectionAndSendFailures)
{
    test::TempHome home;
    test::TempDir dir;
    const uint16_t closed = test::DeadPort();
    SitesManagerAdd("127.0.0.1:" + std::to_string(closed), true);
    TPlainFile small(dir.Path(), "small.prn", "x");
    // A refused connect has a message of its own with the bare errno, unlike the later failures,
    // which name the site and speak of a socket error.
    EXPECT_EQ("Could not connect to the network printer. Connection Error: " + std::to_string(ECONNREFUSED),
              MessageOf([&] { NetworkTarget("127.0.0.1", "", closed)->Print(small, nullptr); }));

    // The printer closes its end early: the send fails with the socket's
    // error, and no SIGPIPE ends the process.
    test::TcpCapturePeer peer(1);
    const std::string site = "127.0.0.1:" + std::to_string(peer.Port());
    SitesManagerAdd(site, true);
    // Eight copies of 8 MiB are 64 MiB, far more than the socket buffers take up, so the sender is
    // still writing when the peer has closed and cannot finish unnoticed.
    TPlainFile big(dir.Path(), "big.prn", Pattern(8 << 20));
    auto target = NetworkTarget("127.0.0.1", "", peer.Port());
    target->Copies = 8;
    const std::string message = MessageOf([&] { target->Print(big, nullptr); });
    EXPECT_EQ("Network printer " + site + ": socket error " + std::to_string(EPIPE) + " (" + std::strerror(EPIPE) + ")",
              message);

    SitesManagerAdd("no-such-host.invalid:9100", true);
    // The name ends in .invalid, which is reserved and never resolves. The error number depends on
    // the system's resolver, so only the start of the text is compared.
    const std::string unknown = MessageOf([&] { NetworkTarget("", "no-such-host.invalid", 9100)->Print(small, nullptr); });
    EXPECT_TRUE(StartsWith(unknown, "Network printer no-such-host.invalid:9100: socket error ")) << unknown;
}

// A printer that takes a little now and then never stalls long enough for the
// send time-out: the whole exchange has its own bound, and the main thread
// keeps serving meanwhile.
TEST(NetworkPrinter, ASlowPrinterMeetsTheTotalDeadlineWithoutHoldingTheMainThread)
{
    test::TempHome home;
    test::TempDir dir;
    // A bare socket takes the place of the capturing peer, because this one has to read slowly.
    // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
    const uint16_t port = ntohs(sa.sin_port);
    std::atomic<bool> stop{false};
    // Starts after the ASSERT lines above: one of them leaving the test with a running, unjoined
    // thread would end the process.
    std::thread slow([&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char chunk[1024];
        // At most 1,024 bytes per 50 ms, about 20 KiB a second. The 32 MiB would need some 27
        // minutes at this rate, so the sender cannot finish before its deadline.
        while (fd >= 0 && !stop && ::read(fd, chunk, sizeof chunk) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fd >= 0)
            ::close(fd);
    });
    SitesManagerAdd("127.0.0.1:" + std::to_string(port), true);
    TPlainFile big(dir.Path(), "big.prn", Pattern(32 << 20));
    auto target = NetworkTarget("127.0.0.1", "", port);
    // 1.5 seconds for the whole exchange; the check below allows up to 5, which leaves room for a
    // busy machine.
    target->TotalTimeoutMs = 1500;

    QueueMainThread mainThread;
    SetMainThread(&mainThread);
    std::atomic<bool> served{false};
    // Runs only if Print lets the main thread's queue go on while the data is being sent; nothing
    // else in this test serves the queue.
    mainThread.Post([&] { served = true; });
    const auto start = std::chrono::steady_clock::now();
    const std::string message = MessageOf([&] { target->Print(big, nullptr); });
    const auto took = std::chrono::steady_clock::now() - start;
    SetMainThread(nullptr);
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    // shutdown wakes the thread if it still waits in accept, and stop ends its read loop. The
    // listener is closed after the join, so the thread does not use a descriptor number that is
    // already free.
    slow.join();
    ::close(listener);

    EXPECT_EQ("Network printer 127.0.0.1:" + std::to_string(port) + ": socket error " + std::to_string(ETIMEDOUT) +
                  " (" + std::strerror(ETIMEDOUT) + ")",
              message);
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    EXPECT_TRUE(served) << "the main thread was held during the send";
}

TEST(PrinterTargets, CopiesAreBounded)
{
    test::TempHome home;
    test::TempDir dir;
    TPlainFile file(dir.Path(), "f.prn", "x");
    // Checked before any printer, port or socket is touched.
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    // No device here is on an allow list. If the copies were checked later than the list, the
    // network, serial and Bluetooth rows would give the list's message instead.
    const std::pair<int, std::string> kinds[] = {
        {0, "{}"},
        {1, R"({"name":"orvn-raw"})"},
        {3, R"({"port":"/dev/null","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"},
        {4, R"({"ip":"127.0.0.1","port":9100})"},
        {5, "{}"},
        {6, R"({"address":"00:11:22:33:44:55","channel":1})"},
    };
    for (int32_t copies : {0, -1, kMaxCopies + 1, INT32_MAX}) {
        for (const auto& [type, json] : kinds) {
            auto target = Target(type, json);
            target->Copies = copies;
            EXPECT_EQ("Copies out of range: " + std::to_string(copies),
                      MessageOf([&] { target->Print(file, printer.get()); }))
                << type;
        }
    }
}

// ---------------------------------------------------------------- serial printer

std::shared_ptr<TSerialPrinter> SerialTarget(const std::string& port, int baud, int dataBits, int flow, int parity,
                                             int stopBits)
{
    TJSONObject json = {{"port", port},         {"baud_rate", baud}, {"data_bits", dataBits},
                        {"flow_control", flow}, {"parity", parity},  {"stop_bits", stopBits}};
    return std::dynamic_pointer_cast<TSerialPrinter>(CreatePrinterTarget(3, json));
}

TEST(SerialPrinter, SendsEachCopyByteExactWithItsSettings)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    test::TempHome home;
    SitesManagerAdd(pty.A(), true);
    test::TempDir dir;
    const std::string data = Pattern(3000); // several 1024-byte writes, every byte value
    TPlainFile file(dir.Path(), "label.prn", data);

    // Flow control 1 is XON/XOFF and stop_bits 2 means two stop bits, which the checks after
    // printing look for in the line's flags.
    auto target = SerialTarget(pty.A(), 38400, 0, 1, 0, 2);
    target->Copies = 2;
    TTargetPrintResult result = target->Print(file, nullptr);
    EXPECT_FALSE(result.Spooled);
    EXPECT_EQ(pty.A(), target->Name);
    EXPECT_TRUE(TSocatPty::Read(pty.PeerB(), data.size() * 2) == data + data);

    // The settings stay on the line after the port closed.
    termios t{};
    // Read through a descriptor the test holds on the same terminal, as the target has closed its
    // own by now.
    ASSERT_EQ(0, ::tcgetattr(pty.KeepA(), &t));
    EXPECT_EQ(speed_t(B38400), ::cfgetospeed(&t));
    EXPECT_NE(0u, t.c_cflag & CSTOPB);
    EXPECT_EQ(tcflag_t(IXON | IXOFF), t.c_iflag & (IXON | IXOFF));
    EXPECT_EQ(0u, t.c_cflag & CRTSCTS);

    // An odd rate with hardware flow control; an empty file sends nothing.
    TPlainFile empty(dir.Path(), "empty.prn", "");
    auto odd = SerialTarget(pty.A(), 250000, 3, 2, 4, 1);
    odd->Print(empty, nullptr);
    uint32_t in = 0, out = 0;
    // 250,000 is not among the rates termios has a constant for, so the speed is read as a plain
    // number and not with cfgetospeed.
    ASSERT_TRUE(GetLineBaudRate(pty.KeepA(), in, out));
    EXPECT_EQ(250000u, out);
    ASSERT_EQ(0, ::tcgetattr(pty.KeepA(), &t));
    EXPECT_NE(0u, t.c_cflag & CRTSCTS);
    // The XON/XOFF flags of the first target must be gone: a target sets the flow control fully
    // and does not add to what it finds.
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF));
    EXPECT_EQ("", TSocatPty::Read(pty.PeerB(), 1, 200));
}

// The port turns up while the target waits for it: the main thread keeps
// serving its queue between the attempts (the queue is what makes the port).
TEST(SerialPrinter, RetriesTheOpenWhileTheMainThreadRuns)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    test::TempHome home;
    QueueMainThread main;
    SetMainThread(&main);
    const std::string late = (pty.Dir() / "late").string();
    // Permission goes by the path as given. The link leads to the terminal, whose own path is not
    // on the list, and printing still has to work.
    SitesManagerAdd(late, true);
    test::TempDir dir;
    TPlainFile file(dir.Path(), "f.prn", "late data");

    // The link appears only when the queue is served. If the target slept through its wait
    // instead, the path would never exist and the open would time out.
    main.PostDelayed(300, [&] { fs::create_symlink(pty.A(), late); });
    auto target = SerialTarget(late, 9600, 0, 0, 0, 0);
    target->OpenTimeoutMs = 30000;
    target->Print(file, nullptr);
    EXPECT_EQ("late data", TSocatPty::Read(pty.PeerB(), 9));

    // Never there: the time-out, with the queue served meanwhile.
    const std::string missing = (dir.Path() / "missing").string();
    SitesManagerAdd(missing, true);
    bool served = false;
    main.Post([&] { served = true; });
    auto absent = SerialTarget(missing, 9600, 0, 0, 0, 0);
    absent->OpenTimeoutMs = 500;
    EXPECT_EQ("Could not open port " + missing + ". Timeout", MessageOf([&] { absent->Print(file, nullptr); }));
    EXPECT_TRUE(served);
    SetMainThread(nullptr);
}

TEST(SerialPrinter, OnlyAllowedPortsAreOpened)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    test::TempHome home;
    SitesManagerAdd(pty.B(), true); // another port is no permission for this one
    test::TempDir dir;
    TPlainFile file(dir.Path(), "f.prn", "never");
    auto target = SerialTarget(pty.A(), 9600, 0, 0, 0, 0);
    EXPECT_EQ("Cannot open the serial port `" + pty.A() + "` because it's not in the allow list.",
              MessageOf([&] { target->Print(file, nullptr); }));
    EXPECT_EQ("", TSocatPty::Read(pty.PeerB(), 1, 200));
}

// ---------------------------------------------------------------- Bluetooth printer

TEST(BluetoothPrinter, AllowListAndConnectFailure)
{
    test::TempHome home;
    test::TempDir dir;
    TPlainFile file(dir.Path(), "f.prn", "data");
    auto target = Target(6, R"({"address":"00:11:22:33:44:55","channel":1})");
    EXPECT_EQ("Cannot connect to Bluetooth device (00:11:22:33:44:55) because it's not in the allow list.",
              MessageOf([&] { target->Print(file, nullptr); }));

    // No radio here: the connect fails (no such socket family, or no route),
    // and the failure comes back as the target's text.
    SitesManagerAdd("00:11:22:33:44:55", true);
    const std::string message = MessageOf([&] { target->Print(file, nullptr); });
    // Which step fails and with which number depends on the machine, so the text is compared up to
    // "Error at ".
    EXPECT_TRUE(StartsWith(message, "Error while printing to bluetooth printer. Details: Could not connect to "
                                    "`00:11:22:33:44:55` Channel `1` - Error at "))
        << message;
    EXPECT_EQ("00:11:22:33:44:55", target->Name);

    // An address that is no address fails the same way, at the connect.
    SitesManagerAdd("printer", true);
    // The JSON check and the allow list accept this text as an address; only the connect step
    // refuses it, with EINVAL, so here the full message can be compared.
    auto named = Target(6, R"({"address":"printer","channel":1})");
    EXPECT_EQ("Error while printing to bluetooth printer. Details: Could not connect to `printer` Channel `1` - "
              "Error at Connect: " +
                  std::to_string(EINVAL),
              MessageOf([&] { named->Print(file, nullptr); }));
}

// ---------------------------------------------------------------- spooler targets

// What the file printer finds on the printer object when it is run.
struct TSeen {
    // A copy taken while the file prints, since the target may change the printer object again
    // before Print returns.
    TPrinter* Printer = nullptr;
    std::string Queue, Paper, Bin, Media, Title;
    TDuplexOption Duplex = doDefault;
    int32_t Copies = 0;
    double CustomWidth = 0, CustomHeight = 0;
};

// Takes the place of a real file printer: it records the printer's settings, prints nothing and
// returns the given job id. It writes into a TSeen it does not own, so the TSpyInfo that made it
// has to outlive it.
class TSpyFile : public TFileBase {
public:
    TSpyFile(std::string fileName, TPrinter* printer, TJobFileInfo* info, TSeen& seen, uint32_t jobId)
        : TFileBase(std::move(fileName), printer, info), seen_(seen), jobId_(jobId)
    {
    }

protected:
    using TFileBase::DoPrint;
    // The using line above keeps the base class's other DoPrint overloads visible, which this
    // declaration would otherwise hide.
    uint32_t DoPrint(const TStrings&) override
    {
        seen_.Printer = Printer;
        seen_.Queue = Printer->PrinterName();
        seen_.Paper = Printer->PaperSize().GetPaperName();
        seen_.Bin = Printer->GetBinName();
        seen_.Media = Printer->GetMediaTypeName();
        seen_.Title = Printer->Title;
        seen_.Duplex = Printer->GetDuplex();
        seen_.Copies = Printer->GetCopies();
        if (auto* cups = dynamic_cast<TCupsPrinter*>(Printer)) {
            seen_.CustomWidth = cups->CustomPaperWidth();
            seen_.CustomHeight = cups->CustomPaperHeight();
        }
        // Raw jobs switch the printer to raw mode; the dialog target restores it.
        Printer->SetRawMode(true);
        // This number plays the spooler's job id: it has to reach both the callback and the
        // result.
        return jobId_;
    }
    int32_t DoGetDocumentPages() override { return 1; }

private:
    TSeen& seen_;
    uint32_t jobId_;
};

class TSpyInfo : public TJobFileInfo {
public:
    TSpyInfo()
    {
        FileName = "spy.prn";
        // The folder does not exist, so a spooler target that opened the file itself would fail.
        Folder = "/nonexistent/";
        // The lambda holds this, so the object must not be copied or moved while the callback is
        // in use.
        OnGetPrintJobID = [this](uint32_t id) { Reported.push_back(id); };
    }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override
    {
        // Counts the calls, so a test can show that a target gave up before it asked for a file
        // printer.
        ++Made;
        return std::make_unique<TSpyFile>(FilePath(), printer, this, Seen, 4242);
    }
    TSeen Seen;
    int Made = 0;
    std::vector<uint32_t> Reported;
};

class SpoolerTargets : public testing::Test {
protected:
    void SetUp() override { ORVN_REQUIRE_CUPS(); }
    // What a fresh printer object of queue has as its paper.
    static std::string FreshPaper(const std::string& queue)
    {
        std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
        printer->SetPrinter(queue);
        return printer->PaperSize().GetPaperName();
    }
};

TEST_F(SpoolerTargets, DefaultPrinterWithItsOwnPaperAndTray)
{
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    printer->SetPrinter("orvn-deskjet"); // the target selects the default itself
    TSpyInfo info;
    auto target = Target(0, "{}");
    target->Copies = 3;
    TTargetPrintResult result = target->Print(info, printer.get());

    EXPECT_EQ("orvn-laser", target->Name);
    EXPECT_EQ("orvn-laser", info.Seen.Queue);
    EXPECT_EQ(printer->DoGetDefaultPaperName(), info.Seen.Paper);
    EXPECT_FALSE(info.Seen.Paper.empty());
    // The queue has trays of its own choosing: none is forced on it.
    EXPECT_FALSE(printer->Bins().empty());
    EXPECT_EQ("", info.Seen.Bin);
    EXPECT_EQ(doDefault, info.Seen.Duplex);
    EXPECT_EQ(3, info.Seen.Copies);
    EXPECT_EQ("spy.prn", info.Seen.Title);

    // The job id goes to the file's own callback and into the result; the
    // callback is the file's own again afterwards.
    EXPECT_TRUE(result.Spooled);
    EXPECT_EQ(std::vector<uint32_t>{4242}, result.JobIds);
    EXPECT_EQ(std::vector<uint32_t>{4242}, info.Reported);
    info.OnGetPrintJobID(7);
    EXPECT_EQ((std::vector<uint32_t>{4242, 7}), info.Reported);
}

TEST_F(SpoolerTargets, InstalledPrinterTakesEverySetting)
{
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    TSpyInfo info;
    info.DocName = "Quarterly report";
    auto target = std::dynamic_pointer_cast<TInstalledPrinter>(Target(
        1, R"({"name":"orvn-deskjet","paper":"A4","tray":"Manual Feed","media_type":"Bond Paper","duplex":2})"));
    target->Copies = 2;
    target->Print(info, printer.get());
    EXPECT_EQ("orvn-deskjet", target->TClientPrintPrinterParser::Name);
    EXPECT_EQ("orvn-deskjet", target->Name);
    EXPECT_EQ("orvn-deskjet", info.Seen.Queue);
    EXPECT_EQ("A4", info.Seen.Paper);
    EXPECT_EQ("Manual Feed", info.Seen.Bin);
    EXPECT_EQ("Bond Paper", info.Seen.Media);
    EXPECT_EQ(doDuplexLongEdge, info.Seen.Duplex);
    EXPECT_EQ(2, info.Seen.Copies);
    // The document name goes before the file name as title; without one the title is the file
    // name, as "spy.prn" in the tests around this one.
    EXPECT_EQ("Quarterly report", info.Seen.Title);
    EXPECT_FALSE(info.CustomPaper);
}

// A missing printer is an error unless use_default is set, and a missing tray is one as well. Both
// have to show before the file printer is made, so Made stays 0. The word "default" and an absent
// name lead to the default queue orvn-laser.
TEST_F(SpoolerTargets, InstalledPrinterSelection)
{
    struct Case {
        std::string JSON;
        std::string Queue; // empty: the file fails with Error
        std::string Error;
    } cases[] = {
        {R"({"name":"default"})", "orvn-laser", ""},
        {R"({})", "orvn-laser", ""}, // the printer object's own selection
        {R"({"name":"orvn-nobody","use_default":true})", "orvn-laser", ""},
        {R"({"name":"orvn-nobody"})", "", "Printer \"orvn-nobody\" doesn't exist."},
        {R"({"name":"orvn-deskjet","tray":"No Such Tray"})", "", "The selected tray does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.JSON);
        std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
        TSpyInfo info;
        auto target = Target(1, c.JSON);
        auto failure = FailureOf([&] { target->Print(info, printer.get()); });
        if (c.Queue.empty()) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(c.Error, failure->Message);
            EXPECT_EQ("Exception", failure->Kind);
            EXPECT_EQ(0, info.Made);
        } else {
            EXPECT_FALSE(failure) << failure->Message;
            EXPECT_EQ(c.Queue, info.Seen.Queue);
            EXPECT_EQ(c.Queue, target->Name);
            EXPECT_EQ("spy.prn", info.Seen.Title);
        }
    }
}

// Paper and media the queue does not know are passed over and the job prints, while an unknown
// tray stops it.
TEST_F(SpoolerTargets, PapersAndMediaThePrinterLacksAreLeftAlone)
{
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    TSpyInfo info;
    auto target = Target(1, R"({"name":"orvn-deskjet","paper":"No Such Paper","media_type":"No Such Media"})");
    target->Print(info, printer.get());
    EXPECT_EQ(FreshPaper("orvn-deskjet"), info.Seen.Paper);
    EXPECT_EQ("", info.Seen.Media);
    EXPECT_EQ(1, info.Made);
}

TEST_F(SpoolerTargets, CustomPaperOnlyWherePrintersTakeIt)
{
    {
        std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
        TSpyInfo info;
        Target(1, R"({"name":"orvn-epson9","paper":"Custom.4x6"})")->Print(info, printer.get());
        ASSERT_TRUE(info.CustomPaper);
        EXPECT_DOUBLE_EQ(4, info.CustomPaper->Width);
        EXPECT_DOUBLE_EQ(6, info.CustomPaper->Height);
        EXPECT_EQ(cpuInches, info.CustomPaper->Unit);
        // The printer takes points, 72 to the inch: 4 inches give 288 and 6 give 432.
        EXPECT_DOUBLE_EQ(288, info.Seen.CustomWidth);
        EXPECT_DOUBLE_EQ(432, info.Seen.CustomHeight);

        // Millimetres arrive in inches.
        TSpyInfo metric;
        // 101.6 mm divided by 25.4 are 4 inches and 152.4 mm are 6. The division need not be exact
        // in floating point, hence the tolerance in the checks.
        Target(1, R"({"name":"orvn-epson9","paper":"Custom.101.6x152.4mm"})")->Print(metric, printer.get());
        ASSERT_TRUE(metric.CustomPaper);
        EXPECT_NEAR(4, metric.CustomPaper->Width, 1e-9);
        EXPECT_NEAR(432, metric.Seen.CustomHeight, 1e-6);
    }
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    TSpyInfo info;
    // A custom paper left over from an earlier file goes.
    info.CustomPaper = TCustomPaperSize("Custom.1x1");
    Target(1, R"({"name":"orvn-deskjet","paper":"Custom.4x6"})")->Print(info, printer.get());
    // This queue takes no custom size, so the target clears the file's value and leaves the
    // printer's at 0; a leftover 1x1 would otherwise stay with this job.
    EXPECT_FALSE(info.CustomPaper);
    EXPECT_EQ(0, info.Seen.CustomWidth);
    EXPECT_EQ(FreshPaper("orvn-deskjet"), info.Seen.Paper);
}

// The whole road with the real raw file printer: the spooler's job id comes back.
TEST_F(SpoolerTargets, RawDataReachesTheQueue)
{
    test::TempDir dir;
    TJobFileRAW info;
    info.Folder = dir.Str() + "/";
    info.FileName = "raw.prn";
    info.Copies = 1;
    test::WriteFile(dir.Path() / "raw.prn", "RAW DATA\f");
    std::vector<uint32_t> reported;
    info.OnGetPrintJobID = [&](uint32_t id) { reported.push_back(id); };
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    TTargetPrintResult result = Target(1, R"({"name":"orvn-raw"})")->Print(info, printer.get());
    ASSERT_EQ(1u, result.JobIds.size());
    // CUPS numbers its jobs from 1; 0 means that none was created.
    EXPECT_GT(result.JobIds[0], 0u);
    EXPECT_EQ(result.JobIds, reported);
}

TEST_F(SpoolerTargets, APdfReachesTheQueueWithTheTargetsJobOptions)
{
    test::TempDir dir;
    TJobFileGenericInfo info;
    info.Folder = dir.Str() + "/";
    info.FileName = "statement.pdf";
    info.DocName = "Statement May";
    info.Copies = 1;
    test::WriteFile(dir.Path() / "statement.pdf", "%PDF-1.4\n%%EOF\n");
    // A copy count the user saved for the queue does not replace the job's one.
    test::TempHome home;
    std::filesystem::create_directories(home.Path() / ".cups");
    // The line sets four copies as the user's default for this queue, while the job's count is 1,
    // which the attribute check below expects to win.
    test::WriteFile(home.Path() / ".cups" / "lpoptions", "Dest orvn-laser copies=4\n");
    TTargetPrintResult result;
    // libcups reads the saved options once per thread: a fresh one sees them.
    std::thread([&] {
        // The printer is created inside the thread, since libcups work done on the test's thread
        // could go by options read earlier. result lives outside, and join makes it complete
        // before it is read.
        std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
        result =
            Target(1, R"({"name":"orvn-laser","paper":"A4","tray":"Tray 2","duplex":3})")->Print(info, printer.get());
    }).join();
    ASSERT_EQ(1u, result.JobIds.size());
    const int id = static_cast<int>(result.JobIds[0]);
    ASSERT_GT(id, 0);
    EXPECT_EQ("1", test::JobAttribute(id, "copies"));
    // The settings arrive in the queue's own words: duplex 3, the short edge, is DuplexTumble, and
    // the tray shown as "Tray 2" is the choice Tray2.
    EXPECT_EQ("DuplexTumble", test::JobAttribute(id, "Duplex"));
    EXPECT_EQ("Tray2", test::JobAttribute(id, "InputSlot"));
    EXPECT_EQ("A4", test::JobAttribute(id, "PageSize"));
    EXPECT_EQ("Statement May", test::JobAttribute(id, "job-name"));
}

// ---------------------------------------------------------------- print dialog

class TDialogDesktop : public test::StubDesktop {
public:
    bool PrintDialog(TPrintDialogRequest& request) override
    {
        // Copied before the answer is written in, so Shown keeps what the target put into the
        // dialog.
        Shown = request;
        ++Calls;
        // A cancelled dialog leaves the request as it was, so the target can tell only by the
        // false result.
        if (!Accept)
            return false;
        request.PrinterName = Choice;
        request.Copies = ChosenCopies;
        return true;
    }

    bool Accept = false;
    std::string Choice;
    int32_t ChosenCopies = 1;
    TPrintDialogRequest Shown;
    int Calls = 0;
};

class DialogTarget : public SpoolerTargets {
protected:
    void SetUp() override
    {
        SpoolerTargets::SetUp();
        SetDesktop(&desktop_);
    }
    void TearDown() override
    {
        // desktop_ belongs to the fixture and is destroyed after this, so the global pointer is
        // cleared first. FreePrinter drops the shared printer, and with it the queue and raw mode
        // a test has set.
        SetDesktop(nullptr);
        FreePrinter();
    }
    TDialogDesktop desktop_;
};

TEST_F(DialogTarget, CancelRaisesAndKeepsTheRawMode)
{
    TPrinter& shared = Printer();
    // Switched on beforehand, because a printer that starts with raw mode off would not show
    // whether the target keeps the mode or just turns it off.
    shared.SetRawMode(true);
    TSpyInfo info;
    auto target = Target(5, "{}");
    target->Copies = 3;
    auto failure = FailureOf([&] { target->Print(info, nullptr); });
    ASSERT_TRUE(failure);
    EXPECT_EQ("User has cancelled the operation.", failure->Message);
    EXPECT_EQ("EPrinter", failure->Kind);
    EXPECT_EQ(1, desktop_.Calls);
    EXPECT_EQ(3, desktop_.Shown.Copies);
    EXPECT_EQ(shared.PrinterName(), desktop_.Shown.PrinterName);
    EXPECT_TRUE(shared.GetRawMode());
    EXPECT_EQ(0, info.Made);
}

TEST_F(DialogTarget, TheChosenPrinterAndCopiesPrint)
{
    TPrinter& shared = Printer();
    ASSERT_FALSE(shared.GetRawMode());
    desktop_.Accept = true;
    desktop_.Choice = "orvn-deskjet";
    desktop_.ChosenCopies = 4;
    TSpyInfo info;
    info.Copies = 1;
    std::unique_ptr<TPrinter> handlers = CreatePlatformPrinter();
    auto target = Target(5, "{}");
    TTargetPrintResult result = target->Print(info, handlers.get());
    // The process-wide printer prints, not the one the handler made.
    EXPECT_EQ(&shared, info.Seen.Printer);
    EXPECT_EQ("orvn-deskjet", info.Seen.Queue);
    EXPECT_EQ(4, info.Seen.Copies);
    EXPECT_EQ(4, info.Copies);
    EXPECT_EQ("orvn-deskjet", target->Name);
    EXPECT_EQ(std::vector<uint32_t>{4242}, result.JobIds);
    // The file printer switched to raw mode; the target put it back.
    EXPECT_FALSE(shared.GetRawMode());
}

} // namespace
} // namespace orvn
