// Writes the starting corpus of every fuzz program into OUT/{program}/:
// the inputs of the reference vectors, plus a few well-formed files and
// requests for the formats the vectors do not cover.
//   fuzz-seeds CONFORMANCE_DIR OUT
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/inventory.hpp"
#include "json/value.hpp"
#include "util/codec.hpp"
#include "webauthn/credential.hpp"

using namespace qavix;
namespace fs = std::filesystem;

namespace {

// Inputs by program name. The key becomes the folder under OUT and the position in the vector
// becomes the number in the file name, so the order of the add calls decides which seed is which.
std::map<std::string, std::vector<std::string>> g_seeds;

void add(const std::string& program, std::string input) { g_seeds[program].push_back(std::move(input)); }

// A path that cannot be opened gives an empty string, which read_table turns into a table without
// rows.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The cells of a vector file, each a JSON string literal except the first.
std::vector<std::vector<std::string>> read_table(const fs::path& p) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_all(p));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        // Splits at tabs and keeps empty cells: "a", tab, "b", tab gives three cells, the last one
        // empty. Splitting comes before decoding, so a tab escaped inside a JSON literal does not
        // break its cell.
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Cell 0 stays raw. Another cell that does not parse, or parses to something other than a
        // string, keeps its text as written.
        for (std::size_t i = 1; i < cells.size(); ++i) {
            auto v = json::parse(cells[i]);
            if (v && v->is_string()) cells[i] = v->as_string();
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Each line in headers must bring its own CRLF, because the blank line that ends the header block
// is added directly after it. Content-Length appears only for a non-empty body; without it a
// parser would take the body bytes for the start of the next request.
std::string http(std::string_view method, std::string_view target, std::string_view headers, std::string_view body) {
    std::string out(method);
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    out += headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fuzz-seeds CONFORMANCE_DIR OUT\n";
        return 2;
    }
    const fs::path vectors = argv[1];
    const fs::path out = argv[2];

    for (const auto& row : read_table(vectors / "request-decoding.tsv")) {
        if (row.size() < 2) continue;
        add("fuzz_request", row[1]);
        // The same request behind a remote token.
        if (json::parse(row[1])) add("fuzz_remote_line", R"({"token":"fuzz-token","request":)" + row[1] + "}\n");
    }
    for (const auto& row : read_table(vectors / "other-decoding.tsv")) {
        if (row.size() < 3) continue;
        const std::string& target = row[1];
        const std::string& input = row[2];
        if (target == "remote" || target == "remote_untrimmed") add("fuzz_remote_line", input);
        if (target == "remote_config") add("fuzz_remote_config", input);
        if (target == "encrypted_env") add("fuzz_vault", input);
        if (target == "string_map") {
            add("fuzz_vault", input);
            // The leading byte is not part of the request: read_requests removes it and cuts the
            // input into reads of 1 + byte * 16 bytes, so a zero byte delivers one byte at a time.
            // The vector's input is encoded again as a JSON string, which keeps the callback body
            // valid whatever quotes or line breaks it holds.
            add("fuzz_local_http", std::string(1, '\0') +
                                       http("POST", "/callback", "Host: localhost:9474\r\nContent-Type: application/json\r\n",
                                            R"({"payload":)" + json::to_compact(json::Value(input)) + "}"));
        }
        if (target == "master_key_file") add("fuzz_master_key", input);
        if (target == "base64_decode") add("fuzz_relay_payload", input);
    }
    // Directory order is unspecified, so the numbers these seeds get can differ between runs.
    for (const auto& entry : fs::directory_iterator(vectors)) {
        if (entry.path().extension() == ".json") add("fuzz_master_key", read_all(entry.path()));
    }

    add("fuzz_vault", "# saved by hand\nAPI_KEY=abc\n  TOKEN = x=y \r\nnot a line\nNAME_É=1\n");
    add("fuzz_master_key", "bWOuiAYuRQxjmP9hkVGqja5fIBHpRoOhrTV8mB9aWsO=");

    webauthn::WebAuthnCredential credential{"Y3StXFImcEloeH==", "cHVibGljLWtleQ==", "localhost", "unknown",
                                            "WebAuthn Credential", "1765670400Z", 7};
    add("fuzz_credential", webauthn::credential_to_json(credential));

    for (const char* s : {"disabled", "enabled", " disabled\n", "", "disabled\r\n\t"}) add("fuzz_switch", s);

    inventory::InventoryStore store;
    store.entries.push_back({"0123456789abcdef01234567", "/home/u/project.tar.enc", "project", 12, 40960,
                             1765670400000, std::nullopt});
    // The quote and line feed in the path make the inventory writer escape them, and the last
    // field is set here but empty in the entry above, so both forms are covered.
    store.entries.push_back({"89abcdef0123456789abcdef", "/tmp/a \"b\"\n", "a", 0, 0, 1, 1765670400001});
    add("fuzz_inventory", inventory::inventory_to_text(store));

    // 32 bytes, the PRF output length that fuzz_relay_payload insists on for a completed
    // authentication.
    const std::string prf = base64_encode(std::string(32, 'p'));
    add("fuzz_relay_payload", R"({"credential_id":"Y3JlZA==","public_key":"cGs=","prf_output":")" + prf +
                                  R"(","aaguid":"00000000-0000-0000-0000-000000000000","authenticator_name":"Key"})");
    add("fuzz_relay_payload", R"({"prf_output":")" + prf + "\"}");

    // Authenticator data (localhost's rpIdHash, UP|UV, counter 1): an
    // assertion's, one with an extensions map, and a registration's; and
    // client data as a browser writes it.
    {
        const Bytes hash = *hex_decode("49960de5880e8c687434170f6476605b8fe4aeb9a28632c7995cf3ba831d9763");
        // Builds 32 hash bytes, one flags byte and a four-byte big-endian counter: 37 bytes, the
        // least that fuzz_passkey_answer accepts from a successful parse. Anything in rest follows
        // and has to agree with the flags.
        const auto with = [&](std::uint8_t flags, const Bytes& rest) {
            Bytes d = hash;
            d.push_back(flags);
            for (std::uint8_t b : {0, 0, 0, 1}) d.push_back(b);
            d.insert(d.end(), rest.begin(), rest.end());
            return std::string(d.begin(), d.end());
        };
        add("fuzz_passkey_answer", with(0x05, {}));
        // 0x85 is 0x05 plus 0x80, the bit announcing extension data.
        add("fuzz_passkey_answer", with(0x85, *hex_decode("a16b686d61632d7365637265745820" + std::string(64, 'a'))));
        // 0x45 is 0x05 plus 0x40, the bit announcing credential data. The hex text gives 99 bytes,
        // so the whole is 136 bytes, above the 56 the fuzz program requires of a registration.
        add("fuzz_passkey_answer",
            with(0x45, *hex_decode("010203040506070801020304050607080004c1c2c3c4a5010203262001215820" +
                                   std::string(64, '1') + "225820" + std::string(64, '2'))));
        add("fuzz_passkey_answer",
            R"({"type":"webauthn.get","challenge":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
            R"("origin":"http://localhost:9474","crossOrigin":false})");
    }

    const std::string local_host = "Host: localhost:9474\r\n";
    // 0xff gives reads of up to 4081 bytes, so this request arrives in one piece.
    add("fuzz_local_http", std::string(1, '\xff') + http("GET", "/", local_host, ""));
    // Two requests on one connection, in reads of at most 49 bytes. HTTP/1.1 keeps the connection
    // open by default, so the second is read too, and a read can span the end of the first.
    add("fuzz_local_http", std::string(1, '\x03') + http("GET", "/?mode=auth", "Host: 127.0.0.1:9474\r\n", "") +
                               http("POST", "/callback", local_host + "Content-Type: application/json\r\n",
                                    R"({"payload":"cGF5bG9hZA=="})"));
    add("fuzz_local_http", std::string(1, '\x10') + http("POST", "/callback", "Host: evil.example:9474\r\n", "{}"));

    const std::string session(40, 'a');
    const std::string relay_host = "Host: relay.example\r\n";
    add("fuzz_relay_http", std::string(1, '\xff') + http("GET", "/auth.html?s=" + session, relay_host, ""));
    // All three requests name the same session: the POST delivers a payload before the GET and
    // HEAD ask for it, against the one store that fuzz_relay_http keeps per input.
    add("fuzz_relay_http", std::string(1, '\x02') + http("POST", "/api/relay/" + session, relay_host, "cGF5bG9hZA==") +
                               http("GET", "/api/relay/" + session, relay_host, "") +
                               http("HEAD", "/api/relay/" + session, relay_host, ""));
    // The count-and-character constructor is needed for the zero byte, since a C string literal
    // would end at it. "Connection: close" on the last request makes read_requests return after it
    // instead of reading on to the end of input.
    add("fuzz_relay_http", std::string(1, '\x00') + http("GET", "/auth.js", relay_host, "") +
                               http("GET", "/auth.css", relay_host + "Connection: close\r\n", ""));

    std::size_t total = 0;
    for (const auto& [program, inputs] : g_seeds) {
        const fs::path dir = out / program;
        fs::create_directories(dir);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Binary mode keeps CRLF pairs and zero bytes exact. A seed of the same number from an
            // earlier run is overwritten, while higher-numbered files already there stay.
            std::ofstream f(dir / ("seed-" + std::to_string(i)), std::ios::binary);
            f << inputs[i];
        }
        total += inputs.size();
    }
    std::cout << "wrote " << total << " seeds for " << g_seeds.size() << " programs into " << out.string() << "\n";
    return 0;
}
