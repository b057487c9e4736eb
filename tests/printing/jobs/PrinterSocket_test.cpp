// The network printer's connection passes the gate on both builds: a name
// the caller allowed still reaches this machine only with an entry that
// names its loopback addresses on that port.
#include "printing/jobs/PrinterSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/TcpPeer.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::TcpPeer;

TEST(PrinterSocket, ConnectsOnlyToAddressesTheGatePasses)
{
    test::TempHome home;
    TcpPeer peer;
    const std::string port = std::to_string(peer.Port());
    test::WriteFile(home.AgentDir() / "block_list", "");
    test::WriteFile(home.AgentDir() / "allow_list", "");
    {
        TPrinterSocket socket("localhost:" + port);
        try {
            socket.Connect("localhost", peer.Port(), true, 2000, 5000);
            ADD_FAILURE() << "connected without the entry";
        } catch (const Exception& e) {
            // As a closed port reads.
            EXPECT_EQ(std::string(e.what()),
                      "Could not connect to the network printer. Connection Error: " + std::to_string(TcpPeer::kRefused));
        }
    }
    EXPECT_LT(peer.Accept(300), 0);

    test::WriteFile(home.AgentDir() / "allow_list", "localhost:" + port + "\n");
    TPrinterSocket socket("localhost:" + port);
    socket.Connect("localhost", peer.Port(), true, 2000, 5000);
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    const std::string job = "job bytes";
    socket.Send(reinterpret_cast<const uint8_t*>(job.data()), job.size(), 2000,
                std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(TcpPeer::Read(fd, job.size(), 2000), job);
}

} // namespace
} // namespace orvn
