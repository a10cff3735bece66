// Every row of the reference tables under tests/data/conformance: the request
// decoder, the record readers and writers, and the codecs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "keystore/records.hpp"
#include "protocol/request.hpp"
#include "remote/records.hpp"
#include "util/codec.hpp"

namespace {

using namespace qavix;

// Ends in a slash, so a file name can be appended directly.
const std::string kDir = std::string(QAVIX_TEST_DATA_DIR) + "/conformance/";

// Binary mode keeps line endings as they are, which the byte-exact comparisons need. A file that
// cannot be opened gives an empty string and no failure here; the tests notice it through their
// row counts or a mismatch.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Cells are JSON string literals; the group column is plain text.
std::vector<std::vector<std::string>> load_table(const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_file(kDir + name));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::size_t start = 0;
        // Splits by searching for tabs so that an empty last cell is kept: "a" followed by a tab
        // gives two cells, where a getline loop would give one.
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Starts at 1 to leave the group column alone. The cells go through the project's own JSON
        // parser, so a fault in its strings shows up here first.
        for (std::size_t i = 1; i < cells.size(); ++i) {
            auto v = json::parse(cells[i]);
            if (!v.ok() || !v->is_string()) {
                ADD_FAILURE() << name << ": cell is not a JSON string: " << cells[i];
                // The failure is recorded and the cell stays in its raw form, so the row keeps its
                // place and its number of cells.
                continue;
            }
            cells[i] = v->as_string();
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Keeps failure messages readable: a text of 1000 bytes is shown as its first 120, a note of its
// size and its last 40. Only the message is shortened; the comparison uses the full texts.
std::string shorten(const std::string& s) {
    if (s.size() <= 200) return s;
    return s.substr(0, 120) + "...(" + std::to_string(s.size()) + " bytes)..." + s.substr(s.size() - 40);
}

// Turns a result into the wording of the expected column: "ERR " and the message, or "OK" followed
// by the text that ok_text gives, without a trailing space if that is empty. Callers name T
// themselves, because it cannot be deduced from a lambda passed as a std::function.
template <class T>
std::string outcome(const Result<T>& r, const std::function<std::string(const T&)>& ok_text) {
    if (!r.ok()) return "ERR " + r.error();
    const std::string text = ok_text(r.value());
    return text.empty() ? "OK" : "OK " + text;
}

// An accepted request is written back in compact form, so a row checks the decoded fields as well
// as the decision to accept. A mismatch does not end the loop, and one run lists each row that
// differs.
TEST(Conformance, RequestDecoding) {
    const auto rows = load_table("request-decoding.tsv");
    // Guards against a missing or cut-off table, which would otherwise pass with few rows or none.
    ASSERT_GT(rows.size(), 600u);
    int failures = 0;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 3u);
        const auto r = protocol::decode_request(row[1]);
        const std::string got = outcome<protocol::Request>(
            r, [](const protocol::Request& q) { return protocol::request_to_compact(q); });
        if (got != row[2]) {
            ++failures;
            ADD_FAILURE() << "[" << row[0] << "] input: " << shorten(row[1]) << "\n  expected: " << shorten(row[2])
                          << "\n  got:      " << shorten(got);
        }
    }
    EXPECT_EQ(failures, 0);
}

std::string hex_of(const Bytes& b) { return hex_encode(b); }

// The outcome of one row of other-decoding.tsv, or nullopt for targets that
// are not checked here.
std::optional<std::string> other_outcome(const std::string& target, const std::string& input) {
    // For targets where only acceptance or the error text matters. The parameter is generic so
    // that one lambda fits each result type used below.
    const auto nothing = [](const auto&) { return std::string(); };
    if (target == "remote") {
        return outcome<remote::RemoteRequest>(remote::parse_remote_request(input), nothing);
    }
    if (target == "remote_untrimmed") {
        return outcome<remote::RemoteRequest>(remote::parse_remote_request_exact(input), nothing);
    }
    if (target == "remote_config") {
        return outcome<remote::RemoteConfig>(remote::parse_remote_config(input), nothing);
    }
    if (target == "master_key_file") {
        return outcome<keystore::MasterKeyFile>(keystore::parse_master_key_file(input), nothing);
    }
    // Uses the same parser as the target above, but writes the accepted file out again, so the row
    // also covers the writer.
    if (target == "pretty_master_key_file") {
        return outcome<keystore::MasterKeyFile>(
            keystore::parse_master_key_file(input),
            [](const keystore::MasterKeyFile& f) { return keystore::to_pretty_json(f); });
    }
    // The whitespace around the input is removed here, before the parser is called, so these rows
    // do not show how the parser itself treats it.
    if (target == "encrypted_env") {
        return outcome<keystore::EncryptedEnv>(keystore::parse_encrypted_env(trim_whitespace(input)), nothing);
    }
    if (target == "compact_encrypted_env") {
        return outcome<keystore::EncryptedEnv>(
            keystore::parse_encrypted_env(trim_whitespace(input)),
            [](const keystore::EncryptedEnv& e) { return keystore::to_compact_json(e); });
    }
    if (target == "string_map") {
        return outcome<SecretMap>(keystore::parse_string_map(input), nothing);
    }
    if (target == "compact_value") {
        return outcome<json::Value>(json::parse(input), [](const json::Value& v) { return json::to_compact(v); });
    }
    // The text has the same form as describe_decoded in the codec test, because both are compared
    // with the same rows.
    if (target == "base64_decode") {
        return outcome<Bytes>(base64_decode(input), [](const Bytes& b) {
            return std::to_string(b.size()) + " bytes " + hex_of(b);
        });
    }
    if (target == "base64_encode") {  // the input is the bytes in hexadecimal
        auto bytes = hex_decode(input);
        // This wording begins with neither OK nor ERR, which sets a broken row apart from a
        // decoder's answer in the failure message.
        if (!bytes.ok()) return "bad row: " + bytes.error();
        return "OK " + base64_encode(*bytes);
    }
    if (target == "hex_decode") {
        return outcome<Bytes>(hex_decode(input), [](const Bytes& b) {
            return std::to_string(b.size()) + " bytes " + hex_of(b);
        });
    }
    return std::nullopt;
}

TEST(Conformance, OtherDecoding) {
    const auto rows = load_table("other-decoding.tsv");
    ASSERT_GT(rows.size(), 100u);
    int failures = 0;
    int checked = 0;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 4u);
        const auto got = other_outcome(row[1], row[2]);
        // A target without a branch in other_outcome is a failure, not a skip, so a new kind of
        // row in the table needs a branch there.
        if (!got) {
            ADD_FAILURE() << "unknown target " << row[1];
            continue;
        }
        ++checked;
        if (*got != row[3]) {
            ++failures;
            ADD_FAILURE() << "[" << row[0] << " / " << row[1] << "] input: " << shorten(row[2])
                          << "\n  expected: " << shorten(row[3]) << "\n  got:      " << shorten(*got);
        }
    }
    // Holds only if no row was passed over for an unknown target.
    EXPECT_EQ(checked, static_cast<int>(rows.size()));
    EXPECT_EQ(failures, 0);
}

// Compares the writer's output with stored files as a whole, so indentation, key order and the
// presence or absence of a final newline all count.
TEST(Conformance, PrettyMasterKeyFilesAreByteExact) {
    keystore::MasterKeyFile five;
    five.salt = "c2FsdA==";
    five.nonce = "bm9uY2U=";
    five.ciphertext = "Y3Q=";
    EXPECT_EQ(keystore::to_pretty_json(five), read_file(kDir + "master_key_file_1.json"));

    // Differs from the first only in the credential id, so the second file shows where that
    // optional field is placed, and the first shows the output without it.
    keystore::MasterKeyFile six = five;
    six.webauthn_credential_id = "Y3JlZA==";
    EXPECT_EQ(keystore::to_pretty_json(six), read_file(kDir + "master_key_file_2.json"));

    keystore::MasterKeyFile escaped;
    // Gathers characters that JSON writers treat differently: a slash, a letter outside ASCII, two
    // control characters, DEL, the line separator U+2028, a quote and a backslash. The stored file
    // decides which of them are escaped. The text is not base64, which the writer does not mind.
    escaped.salt = "a/b\xC3\xA9\x01\x1F\x7F\xE2\x80\xA8\"\\";
    escaped.nonce = "n";
    escaped.ciphertext = "c";
    // Set explicitly here, while the two files above are written with the default method.
    escaped.auth_method = keystore::AuthMethod::Argon2id;
    EXPECT_EQ(keystore::to_pretty_json(escaped), read_file(kDir + "master_key_file_3.json"));
}

}  // namespace
