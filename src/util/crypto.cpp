/*
 * Wraps OpenSSL for random data, AES-256 in GCM and CBC mode, SHA-256, constant-time comparison
 * and wiping. Wrong sizes and failed cipher calls come back as an Err, while a failing random
 * generator or hash ends the process. Each cipher call makes its own context and shares no state
 * with others. Both decryptors wipe their output buffer before they report a failure that happens
 * once it may hold plaintext.
 */
#include "util/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/codec.hpp"

namespace qavix::crypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::size_t kBlock = 16;

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), as_int(n)) != 1) {
        // Without a working generator no key, nonce or code can be made safely.
        std::fputs("fatal: the system random generator failed\n", stderr);
        std::abort();
    }
    return out;
}

std::uint32_t random_below(std::uint32_t bound) {
    // With 0 or 1 the only result is 0; returning here also avoids a division by zero below.
    if (bound <= 1) return 0;
    // Largest multiple of bound that fits in 2^32; values at or above it are redrawn.
    const std::uint64_t zone = (std::uint64_t{1} << 32) / bound * bound;
    for (;;) {
        Bytes b = random_bytes(4);
        std::uint64_t v = (std::uint64_t(b[0]) << 24) | (std::uint64_t(b[1]) << 16) | (std::uint64_t(b[2]) << 8) | b[3];
        // Below `zone` each remainder is equally frequent. For a bound of 1000000 `zone` is
        // 4294000000, and the 967296 values from there up are drawn again, since they would favour
        // the low remainders.
        if (v < zone) return static_cast<std::uint32_t>(v % bound);
    }
}

// `n` counts random bytes, so the text has 2 * n characters.
std::string random_hex(std::size_t n) { return hex_encode(random_bytes(n)); }

namespace {

// Sets up `cipher` on `ctx` and encrypts the whole plaintext; the result is
// the ciphertext (padding included), without any tag.
Result<Bytes> encrypt_all(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
                          const Bytes& plaintext) {
    // OpenSSL reads the key and IV through bare pointers, in the lengths the cipher implies, so
    // both callers check the sizes first. GCM's default IV length is 12, which is why none is set.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) != 1) return Err("cipher setup failed");
    Bytes out(plaintext.size() + kBlock);
    int len = 0;
    // Empty input skips the update, but the final call still runs: in CBC it adds a whole block of
    // padding, in GCM it completes the tag.
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), as_int(plaintext.size())) != 1)
        return Err("encryption failed");
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1) return Err("encryption failed");
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

}  // namespace

// Returns the ciphertext with the 16-byte tag behind it, the layout aes256_gcm_decrypt takes
// apart. A nonce must not be used twice with one key, or GCM loses both secrecy and authenticity.
Result<Bytes> aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (nonce.size() != kGcmNonceSize) return Err("invalid nonce length");
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    auto out = encrypt_all(ctx.get(), EVP_aes_256_gcm(), key, nonce, plaintext);
    if (!out) return out;
    const std::size_t ct_len = out->size();
    out->resize(ct_len + kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kGcmTagSize), out->data() + ct_len) != 1)
        return Err("encryption failed");
    return out;
}

Result<Bytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext_and_tag) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (nonce.size() != kGcmNonceSize) return Err("invalid nonce length");
    // Exactly 16 bytes is allowed: a tag alone is the encryption of empty plaintext.
    if (ciphertext_and_tag.size() < kGcmTagSize) return Err("authentication failed");
    const std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagSize;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return Err("cipher setup failed");
    Bytes out(ct_len + kBlock);
    int len = 0;
    if (ct_len > 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(), as_int(ct_len)) != 1) {
        wipe(out);
        return Err("authentication failed");
    }
    Bytes tag(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(ct_len), ciphertext_and_tag.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kGcmTagSize), tag.data()) != 1) {
        wipe(out);
        return Err("authentication failed");
    }
    int fin = 0;
    // The final call compares the tag, which must have been set before it. Until it succeeds `out`
    // holds unauthenticated plaintext, so a failure wipes it and returns none of it.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        wipe(out);
        return Err("authentication failed");
    }
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

Result<Bytes> aes256_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plaintext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (iv.size() != kBlock) return Err("invalid IV length");
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    // OpenSSL's own padding is PKCS#7: 1 to 16 bytes, a whole block for aligned input.
    return encrypt_all(ctx.get(), EVP_aes_256_cbc(), key, iv, plaintext);
}

Result<Bytes> aes256_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ciphertext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (iv.size() != kBlock) return Err("invalid IV length");
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) return Err("UnpadError");
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        return Err("cipher setup failed");
    // Padding is checked here rather than by OpenSSL so that every failure
    // has the same name.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(ciphertext.size() + kBlock);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(ciphertext.size())) != 1) {
        wipe(out);
        return Err("UnpadError");
    }
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        wipe(out);
        return Err("UnpadError");
    }
    std::size_t total = static_cast<std::size_t>(len + fin);
    std::uint8_t pad = total > 0 ? out[total - 1] : 0;
    // The last byte gives the padding length: 5 at the end of a 32-byte result leaves 27 bytes, if
    // the last five are all 5. The check against `total` keeps the indexes below from wrapping.
    bool bad = pad == 0 || pad > kBlock || pad > total;
    for (std::size_t i = 0; !bad && i < pad; ++i) bad = out[total - 1 - i] != pad;
    if (bad) {
        wipe(out);
        return Err("UnpadError");
    }
    // Clear the tail (padding and spare room) before shrinking.
    for (std::size_t i = total - pad; i < out.size(); ++i) out[i] = 0;
    // Shrinking a vector keeps its storage, so bytes not cleared above would remain there.
    out.resize(total - pad);
    return out;
}

Bytes sha256(std::string_view data) {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        std::fputs("fatal: SHA-256 failed\n", stderr);
        std::abort();
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so the time can reveal a length mismatch but not where the
    // contents differ.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
    // Must come before clear, which leaves the old characters in the buffer; OPENSSL_cleanse is
    // not optimised away. Copies left by an earlier reallocation are out of reach.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void wipe(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace qavix::crypto
