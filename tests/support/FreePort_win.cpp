#include "tests/support/FreePort.h"

#include <utility> // Boost 1.74's asio needs it first under C++20
#include <boost/asio.hpp>

namespace orvn::test {

// The Windows suites start no agents of their own on a chosen port: a port
// bound and released is enough there.
uint16_t FreePort()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

} // namespace orvn::test
