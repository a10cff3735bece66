// Listening TCP sockets: the loopback ceremony page, the relay and the remote
// listener bind the same way and word socket errors the same way.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qavix::platform {

// Opens `acceptor` for the endpoint's protocol, allows reusing the address (a
// new listener binds while connections of the last one linger in TIME_WAIT;
// a second listener on the port is still refused), binds and listens. On
// failure the acceptor is closed again and the error returned. `v6_only`
// keeps an IPv6 listener off the IPv4 addresses.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint, bool v6_only = false);

// Whether a bind failed because this host has no such address or address
// family at all (an IPv6 loopback in many containers), not because another
// program holds it.
bool address_unavailable(const boost::system::error_code& ec);

// A socket error as messages show it: "{message} (os error {code})" for an
// error of the operating system, the message alone for others (a resolver's).
std::string error_text(const boost::system::error_code& ec);

}  // namespace qavix::platform
