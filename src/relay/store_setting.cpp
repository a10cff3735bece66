// Reading QAVIX_RELAY_STORE; built with or without the Redis backend.
#include <charconv>

#include "relay/redis_store.hpp"

namespace qavix::relay {

namespace {

bool parse_number(std::string_view text, int max, int& out) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
        return false;
    }
    out = value;
    return true;
}

Result<std::optional<RedisAddress>> invalid(std::string_view why) {
    return Err("Invalid QAVIX_RELAY_STORE: " + std::string(why) +
               " (expected memory, redis://[[user]:password@]host[:port][/db], unix://PATH[?db=N] or the path "
               "of a Unix socket)");
}

}  // namespace

// The user and password are left out of the text, and database 0 is not mentioned.
std::string RedisAddress::describe() const {
    std::string where = socket_path.empty() ? host + ":" + std::to_string(port) : socket_path;
    if (db != 0) where += " (db " + std::to_string(db) + ")";
    return where;
}

Result<std::optional<RedisAddress>> parse_store_setting(std::string_view text) {
    if (text.empty() || text == "memory") return std::optional<RedisAddress>();
    RedisAddress address;

    constexpr std::string_view kUnix = "unix://";
    if (text.front() == '/' || text.substr(0, kUnix.size()) == kUnix) {
        std::string_view path = text.front() == '/' ? text : text.substr(kUnix.size());
        auto query = path.find('?');
        if (query != std::string_view::npos) {
            std::string_view q = path.substr(query + 1);
            path = path.substr(0, query);
            // The prefix test comes first, so substr(3) cannot start past the end. An empty
            // number, as in "?db=", is refused by parse_number; 1048576 is the highest database
            // accepted.
            if (q.substr(0, 3) != "db=" || !parse_number(q.substr(3), 1 << 20, address.db)) {
                return invalid("the only option of a socket path is ?db=N");
            }
        }
        if (path.empty() || path.front() != '/') return invalid("a socket path must be absolute");
        address.socket_path = std::string(path);
        return std::optional<RedisAddress>(std::move(address));
    }

    constexpr std::string_view kRedis = "redis://";
    if (text.substr(0, kRedis.size()) != kRedis) return invalid("unknown form");
    std::string_view rest = text.substr(kRedis.size());

    // The last "@" ends the credentials, so a password may itself contain "@" or "/":
    // "u:p@ss@host/2" gives "u:p@ss" and "host/2".
    auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto colon = credentials.find(':');
        if (colon == std::string_view::npos) return invalid("credentials must be user:password or :password");
        address.user = std::string(credentials.substr(0, colon));
        address.password = std::string(credentials.substr(colon + 1));
        if (address.password.empty()) return invalid("empty password");
    }

    std::string_view hostport = rest;
    auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
        hostport = rest.substr(0, slash);
        std::string_view db = rest.substr(slash + 1);
        if (!db.empty() && !parse_number(db, 1 << 20, address.db)) return invalid("the database must be a number");
    }

    std::string_view host = hostport;
    std::string_view port;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:6380" has its "]" at
    // index 4, so the host is the 3 characters "::1" and the port "6380".
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return invalid("unclosed [");
        host = hostport.substr(1, close - 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid("expected :port after ]");
            port = after.substr(1);
            if (port.empty()) return invalid("empty port");
        }
    } else if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        if (port.empty()) return invalid("empty port");
    }
    if (host.empty()) return invalid("no host");
    // With no port given, address.port keeps its default. Zero passes parse_number, hence the
    // separate test.
    if (!port.empty() && (!parse_number(port, 65535, address.port) || address.port == 0)) {
        return invalid("the port must be a number from 1 to 65535");
    }
    address.host = std::string(host);
    return std::optional<RedisAddress>(std::move(address));
}

#if !defined(QAVIX_RELAY_REDIS)

bool redis_supported() { return false; }

// Parsing still accepts a Redis address in such a build; the error appears only when the store is
// made.
Result<std::shared_ptr<Store>> make_redis_store(const RedisAddress&, Limits, RedisOptions) {
    return Err("This qavix-relay was built without Redis support; unset QAVIX_RELAY_STORE or rebuild with hiredis");
}

#endif

}  // namespace qavix::relay
