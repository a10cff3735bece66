/*
 * Brings a TCP acceptor from closed to listening and words socket errors. Each setup step runs
 * only if the ones before it succeeded, so the first error is the one returned.
 */
#include "platform/listen.hpp"

#include <system_error>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/errc.hpp>

#include "platform/os_error.hpp"

namespace qavix::platform {

namespace asio = boost::asio;

boost::system::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint,
                                    bool v6_only) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Both options must be set before bind, which is where they take effect.
    if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Closing reports into its own variable, so ec keeps the cause.
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

bool address_unavailable(const boost::system::error_code& ec) {
    return ec == boost::system::errc::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
}

std::string error_text(const boost::system::error_code& ec) {
    // Boost's system category is swapped for the standard one so that os_error_text can format the
    // same code.
    if (ec.category() == boost::system::system_category()) {
        return os_error_text(std::error_code(ec.value(), std::system_category()));
    }
    return ec.message();
}

}  // namespace qavix::platform
