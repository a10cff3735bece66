/*
 * Puts length checks, fixed error texts and wiped buffers around the platform's crypto backend.
 * The ciphers and HKDF check sizes first, hand the backend an output buffer already sized, and
 * turn its bool into a Result; random generation and SHA-256 abort the process on failure, since
 * their return types carry no error. Decrypted text and derived keys live in Secret, ciphertext
 * and digests in Bytes. No state is kept between calls, so nonces and IVs are the caller's to
 * supply.
 */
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

// Lets the backend write straight into a Secret, which must already have its final size.
std::uint8_t* writable(Secret& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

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

// Redraws instead of taking a plain remainder, which would favour small results. For bound 10 the
// zone is 4294967290, so the top six values are redrawn. Returning early for 0 also avoids a
// division by zero.
std::uint32_t random_below(std::uint32_t bound) {
    if (bound <= 1) return 0;
    // Largest multiple of bound that fits in 2^32; values at or above it are redrawn.
    const std::uint64_t zone = (std::uint64_t{1} << 32) / bound * bound;
    // For a power of two the zone is 2^32 itself, which needs the 64-bit type, and no draw is
    // refused.
    for (;;) {
        Bytes b = random_bytes(4);
        std::uint64_t v = (std::uint64_t(b[0]) << 24) | (std::uint64_t(b[1]) << 16) | (std::uint64_t(b[2]) << 8) | b[3];
        if (v < zone) return static_cast<std::uint32_t>(v % bound);
    }
}

// `n` counts random bytes, not characters: 16 gives 32 hex digits.
std::string random_hex(std::size_t n) {
    Bytes raw = random_bytes(n);
    std::string out = hex_encode(raw);
    wipe(raw);
    return out;
}

Secret random_secret(std::size_t n) {
    Secret out;
    out.resize(n);
    // Filled in place, so no copy is left behind in an ordinary buffer.
    if (!backend::random_fill(reinterpret_cast<std::uint8_t*>(out.data()), n)) {
        std::fputs("fatal: the system random generator failed\n", stderr);
        std::abort();
    }
    return out;
}

Result<Bytes> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (nonce.size() != kGcmNonceSize) return Err("invalid nonce length");
    // The tag follows the ciphertext: 20 bytes of plaintext give 36, with the tag at offset 20.
    // The nonce is not included, so the caller must keep it, and must not use it twice with one
    // key.
    Bytes out(plaintext.size() + kGcmTagSize);
    if (!backend::gcm_seal(key, nonce, plaintext, out.data(), out.data() + plaintext.size()))
        return Err("encryption failed");
    return out;
}

Result<Secret> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (nonce.size() != kGcmNonceSize) return Err("invalid nonce length");
    // Keeps the subtraction below from wrapping. Exactly 16 bytes is allowed and stands for an
    // empty plaintext.
    if (ciphertext_and_tag.size() < kGcmTagSize) return Err("authentication failed");
    const std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagSize;
    Secret plain;
    plain.resize(ct_len);
    if (!backend::gcm_open(key, nonce, ciphertext_and_tag.first(ct_len), ciphertext_and_tag.subspan(ct_len),
                           writable(plain)))
        return Err("authentication failed");  // `plain` wipes what was written
    return plain;
}

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (iv.size() != kBlock) return Err("invalid IV length");
    // PKCS#7: 1 to 16 bytes of the pad length, a whole block for aligned input.
    const std::size_t pad = kBlock - plaintext.size() % kBlock;
    Secret padded;
    // Room for text and padding at once, so that appending need not move the plaintext.
    padded.reserve(plaintext.size() + pad);
    padded.append(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    padded.append(std::string(pad, static_cast<char>(pad)));
    Bytes out(padded.size());
    if (!backend::cbc_blocks(true, key, iv, padded.span(), out.data())) return Err("encryption failed");
    return out;
}

Result<Secret> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    if (key.size() != kKeySize) return Err("Invalid Length");
    if (iv.size() != kBlock) return Err("invalid IV length");
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) return Err("UnpadError");
    // The padding is checked here, not by the library (some accept bad
    // padding), so every failure has the same name on every system.
    Secret plain;
    plain.resize(ciphertext.size());
    if (!backend::cbc_blocks(false, key, iv, ciphertext, writable(plain))) return Err("UnpadError");
    const std::size_t total = plain.size();
    // The last byte tells the pad length, and that many bytes at the end must all hold it. The
    // input is at least one block and pad at most 16, so the index stays in range.
    const auto pad = static_cast<std::uint8_t>(plain.data()[total - 1]);
    bool bad = pad == 0 || pad > kBlock;
    for (std::size_t i = 0; !bad && i < pad; ++i) bad = static_cast<std::uint8_t>(plain.data()[total - 1 - i]) != pad;
    if (bad) return Err("UnpadError");
    plain.resize(total - pad);  // wipes the padding
    return plain;
}

Bytes sha256(std::string_view data) {
    Bytes out(32);
    if (!backend::sha256(data, out.data())) {
        std::fputs("fatal: SHA-256 failed\n", stderr);
        std::abort();
    }
    return out;
}

Result<Bytes> hmac_sha256(ByteView key, ByteView data) {
    Bytes out(32);
    if (!backend::hmac_sha256(key, data, out.data())) return Err("HMAC failed");
    return out;
}

Result<Secret> hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t n) {
    // HKDF with SHA-256 can give at most 255 blocks of 32 bytes, 8160 in all.
    if (n == 0 || n > 255 * 32) return Err("invalid HKDF output length");
    Secret out;
    out.resize(n);
    const ByteView info_bytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
    if (!backend::hkdf_sha256(ikm, salt, info_bytes, writable(out), n)) return Err("HKDF failed");
    return out;
}

PublicKeyKind public_key_kind(ByteView spki) {
    switch (backend::public_key_kind(spki)) {
        case backend::KeyKind::NotAKey:
            return PublicKeyKind::NotAKey;
        case backend::KeyKind::Refused:
            return PublicKeyKind::Refused;
        // Both signature kinds count as usable. A kind without a case would also leave the switch
        // as Usable, so a new one needs its own case here.
        case backend::KeyKind::Es256:
        case backend::KeyKind::Rs256:
            break;
    }
    return PublicKeyKind::Usable;
}

bool usable_public_key(ByteView spki) { return public_key_kind(spki) == PublicKeyKind::Usable; }

bool verify_signature(ByteView spki, ByteView message, ByteView signature) {
    return backend::verify_signature(spki, message, signature);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Different lengths return at once, so the time taken can show the length but not where the
    // contents differ.
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

void wipe(std::string& s) {
    // Before clear, which sets the size to 0 and would leave nothing to overwrite.
    backend::cleanse(s.data(), s.size());
    s.clear();
}

void wipe(Bytes& b) {
    backend::cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace qavix::crypto
