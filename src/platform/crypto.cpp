#include "platform/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/crypto_backend.hpp"
#include "util/codec.hpp"

namespace qavix::crypto {

namespace backend = platform::crypto;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::size_t kBlock = 16;

}  // namespace

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (!backend::random_fill(out.data(), n)) {
        // Without a working generator no key, nonce or code can be made safely.
        std::fputs("fatal: the system random generator failed\n", stderr);
        std::abort();
    }
    return out;
}

std::uint32_t random_below(std::uint32_t bound) {
    if (bound <= 1) return 0;
    // Largest multiple of bound that fits in 2^32; values at or above it are redrawn.
    const std::uint64_t zone = (std::uint64_t{1} << 32) / bound * bound;
    for (;;) {
        Bytes b = random_bytes(4);
        std::uint64_t v = (std::uint64_t(b[0]) << 24) | (std::uint64_t(b[1]) << 16) | (std::uint64_t(b[2]) << 8) | b[3];
        if (v < zone) return static_cast<std::uint32_t>(v % bound);
    }
}

std::string random_hex(std::size_t n) { return hex_encode(random_bytes(n)); }

Result<Bytes> aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (nonce.size() != kGcmNonceSize) return Err("invalid nonce length");
    return backend::gcm_seal(key, nonce, plaintext.data(), plaintext.size());
}

Result<Bytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext_and_tag) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (nonce.size() != kGcmNonceSize) return Err("invalid nonce length");
    if (ciphertext_and_tag.size() < kGcmTagSize) return Err("authentication failed");
    const std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagSize;
    return backend::gcm_open(key, nonce, ciphertext_and_tag.data(), ct_len, ciphertext_and_tag.data() + ct_len);
}

Result<Bytes> aes256_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plaintext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (iv.size() != kBlock) return Err("invalid IV length");
    // PKCS#7: 1 to 16 bytes of the pad length, a whole block for aligned input.
    const std::size_t pad = kBlock - plaintext.size() % kBlock;
    Bytes padded;
    padded.reserve(plaintext.size() + pad);
    padded.assign(plaintext.begin(), plaintext.end());
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    auto out = backend::cbc_encrypt_blocks(key, iv, padded);
    wipe(padded);
    return out;
}

Result<Bytes> aes256_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ciphertext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (iv.size() != kBlock) return Err("invalid IV length");
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) return Err("UnpadError");
    // The padding is checked here, not by the library (some accept bad
    // padding), so every failure has the same name on every system.
    auto out = backend::cbc_decrypt_blocks(key, iv, ciphertext);
    if (!out || out->size() != ciphertext.size()) {
        if (out) wipe(*out);
        return Err("UnpadError");
    }
    Bytes& plain = *out;
    const std::size_t total = plain.size();
    const std::uint8_t pad = plain[total - 1];
    bool bad = pad == 0 || pad > kBlock;
    for (std::size_t i = 0; !bad && i < pad; ++i) bad = plain[total - 1 - i] != pad;
    if (bad) {
        wipe(plain);
        return Err("UnpadError");
    }
    // Clear the padding before shrinking.
    backend::cleanse(plain.data() + (total - pad), pad);
    plain.resize(total - pad);
    return out;
}

Bytes sha256(std::string_view data) {
    Bytes out(32);
    if (!backend::sha256(data, out.data())) {
        std::fputs("fatal: SHA-256 failed\n", stderr);
        std::abort();
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

void wipe(std::string& s) {
    backend::cleanse(s.data(), s.size());
    s.clear();
}

void wipe(Bytes& b) {
    backend::cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace qavix::crypto
