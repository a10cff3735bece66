// The floor for one write to a vault of N values: serialises N names and
// values as a JSON object, encrypts it (AES-256-CBC), MACs it (HMAC-SHA256),
// and writes it durably: a temporary file, fsync, rename, fsync of the folder.
//   bench_durable_write N FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/crypto.hpp"
#include "util/codec.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_durable_write N FOLDER\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const std::string folder = argv[2];
    std::map<std::string, std::string> values;
    for (long i = 0; i < n; ++i) values.emplace("K" + std::to_string(i), "value-" + std::to_string(i * 7919));
    std::string plain = "{";
    for (const auto& [name, value] : values) {
        if (plain.size() > 1) plain += ',';
        plain.append("\"").append(name).append("\":\"").append(value).append("\"");
    }
    plain += '}';
    const qavix::Bytes key = qavix::crypto::random_bytes(32);
    const qavix::Bytes mac_key = qavix::crypto::random_bytes(32);
    qavix::Bytes blob = qavix::crypto::random_bytes(16);
    auto sealed = qavix::crypto::aes256_cbc_encrypt(key, blob,
                                                    {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    if (!sealed) return 1;
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    auto mac = qavix::crypto::hmac_sha256(mac_key, blob);
    if (!mac) return 1;
    const std::string text = "{\"data\":\"" + qavix::base64_encode(blob) + "\",\"mac\":\"" +
                             qavix::base64_encode(*mac) + "\"}";
    const std::string temp = folder + "/vault.tmp", path = folder + "/vault.json";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
        return 1;
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) return 1;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) return 1;
    ::close(dir);
    return 0;
}
