// How `qavix unlock` waits for the phone: the page's address is printed for a
// browser on this machine, a missing curl is reported before anything is
// shown, and a relay that is down or stays silent ends the wait.
#include <gtest/gtest.h>


#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// The client polls the relay of the page the daemon names, whatever its own
// QAVIX_RELAY_ORIGIN says (the cases set that to a name that never resolves).
const std::string kPage = "http://127.0.0.1:1/auth.html?m=auth&s=sid123&k=wk";
const std::string kCeremony = R"({"success":true,"data":{"url":")" + kPage +
                              R"(","session_id":"sid123","wrapping_key":"wk","prf_salt_b64":"c2FsdA==","qr":""}})";

// A directory holding only a stand-in `curl` made of `script`.
fs::path fake_curl(const TestDaemon& d, const std::string& script) {
    const fs::path bin = d.root() / "bin";
    fs::create_directories(bin);
    write_file(bin / "curl", "#!/bin/sh\n" + script);
    fs::permissions(bin / "curl", fs::perms::owner_all);
    return bin;
}

TEST(PhoneWait, EndsWithAClearErrorInsteadOfWaitingForever) {
    struct Case {
        std::string name;
        std::optional<std::string> curl_script;  // none: no curl on PATH at all
        std::string origin;
        std::string wait_secs;
        std::string err_part;
        bool shows_page;
    };
    const std::vector<Case> cases = {
        {"no curl", std::nullopt, "http://relay.invalid", "60", "Error: curl is needed", false},
        {"relay down", "[ \"$1\" = --version ] && exit 0\nexec /usr/bin/curl \"$@\"\n", "http://relay.invalid", "60",
         "Error: cannot reach the relay at http://127.0.0.1:1 (curl exit status 7)", true},
        {"untrusted certificate", "[ \"$1\" = --version ] && exit 0\nexit 60\n", "http://relay.invalid", "60",
         "curl exit status 60). Its certificate is not trusted: set QAVIX_RELAY_CA_FILE", true},
        {"relay silent", "[ \"$1\" = --version ] && exit 0\nexit 22\n", "http://relay.invalid", "2",
         "Error: no answer from the phone in time; the ceremony has expired. Run 'qavix unlock' again.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDaemon d;
        const fs::path bin = c.curl_script ? fake_curl(d, *c.curl_script) : d.root() / "empty";
        d.set_env("PATH", bin.string());
        d.set_env("QAVIX_RELAY_ORIGIN", c.origin);
        d.set_env("QAVIX_RELAY_WAIT_SECS", c.wait_secs);
        FakeDaemon fake(d.socket_path());
        fake.respond(kCeremony);
        auto r = d.cli({"unlock"}, 30s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
        EXPECT_EQ(contains(r.out, "  With a browser on this machine, open instead:\n  " + kPage + "\n"), c.shows_page)
            << r.out;
        if (!c.shows_page) { EXPECT_EQ(r.out, ""); }
        EXPECT_EQ(fake.requests(), std::vector<std::string>{R"({"method":"unlock_webauthn","params":{"ttl":7200}})"});
    }
}

}  // namespace
}  // namespace qavix::testing
