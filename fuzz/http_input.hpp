// Feeds a fuzz input to Beast's request parser the way the servers read a
// connection: requests one after another, with the servers' header and body
// limits, until the input ends or a request is malformed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

namespace qavix::fuzzing {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

// A connection that delivers the input in pieces of at most `piece` bytes.
class InputStream {
public:
    InputStream(std::string_view input, std::size_t piece) : rest_(input), piece_(piece) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (rest_.empty()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(rest_.data(), std::min(rest_.size(), piece_)));
        rest_.remove_prefix(n);
        ec = {};
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view rest_;
    std::size_t piece_;
};

// Calls `on_request` for each complete request, or `on_error` with the read
// error that ends the connection (end of input included). Returns the number
// of requests read.
inline std::size_t read_requests(std::string_view input, std::uint32_t header_limit, std::uint64_t body_limit,
                                 const std::function<void(const HttpRequest&)>& on_request,
                                 const std::function<void(boost::system::error_code)>& on_error) {
    // The first byte picks how the input is cut into reads.
    std::size_t piece = 4096;
    if (!input.empty()) {
        piece = 1 + static_cast<unsigned char>(input.front()) * 16;
        input.remove_prefix(1);
    }
    InputStream stream(input, piece);
    boost::beast::flat_buffer buffer;
    std::size_t count = 0;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) {
            on_error(ec);
            return count;
        }
        ++count;
        on_request(parser.get());
        if (!parser.get().keep_alive()) return count;
    }
}

}  // namespace qavix::fuzzing
