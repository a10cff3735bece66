// The crypto primitives from OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "platform/crypto_backend.hpp"

namespace qavix::platform::crypto {

namespace {

// Encrypts, hashes, derives keys and checks signatures through OpenSSL. The GCM functions and
// cbc_blocks share run_cipher and differ in what follows: GCM still has a tag to fetch or check,
// while CBC is finished. DER public keys pass through parse_spki and kind_of, so public_key_kind
// and verify_signature judge a key by the same rules. Nothing is kept between calls, and the
// contexts and keys sit in smart pointers, so every early return frees them. Output buffers belong
// to the caller and must already be large enough.
constexpr std::size_t kTagSize = 16;

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

int as_int(std::size_t n) { return static_cast<int>(n); }

// Runs `cipher` over the whole input in one direction, with padding off,
// writing as many bytes as it reads into `out`.
bool run_cipher(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv,
                ByteView in, std::uint8_t* out) {
    // No lengths go along with these pointers: AES-256 reads 32 key bytes, and the IV is 12 bytes
    // for GCM by default and 16 for CBC. The caller must supply that many.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) return false;
    // With padding on, CBC would add a block when encrypting and hold back the last one when
    // decrypting. With it off, 32 bytes in give 32 out.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    if (!in.empty() && EVP_CipherUpdate(ctx, out, &len, in.data(), as_int(in.size())) != 1) return false;
    // CBC keeps an incomplete block inside the context: 20 bytes in give only 16 out, so the call
    // fails. GCM takes any length.
    return static_cast<std::size_t>(len) == in.size();
}

}  // namespace

bool random_fill(std::uint8_t* out, std::size_t n) { return n == 0 || RAND_bytes(out, as_int(n)) == 1; }

// Writes plain.size() bytes to `out` and 16 to `tag`. A nonce must not be used twice under one
// key, or GCM loses its protection.
bool gcm_seal(ByteView key, ByteView nonce, ByteView plain, std::uint8_t* out, std::uint8_t* tag) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !run_cipher(ctx.get(), EVP_aes_256_gcm(), true, key, nonce, plain, out)) return false;
    int fin = 0;
    std::uint8_t spare[16];
    // The tag exists only once the final step has run, so this order is fixed. GCM has no bytes
    // left to flush, hence fin must be 0.
    return EVP_EncryptFinal_ex(ctx.get(), spare, &fin) == 1 && fin == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kTagSize), tag) == 1;
}

// The decrypted bytes reach `out` before the tag is checked, so after a false result the caller
// must not use them.
bool gcm_open(ByteView key, ByteView nonce, ByteView cipher, ByteView tag, std::uint8_t* out) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || tag.size() != kTagSize || !run_cipher(ctx.get(), EVP_aes_256_gcm(), false, key, nonce, cipher, out))
        return false;
    // The control call takes a non-const pointer, hence the copy. The tag has to be set before the
    // final step, which compares it.
    std::uint8_t tag_copy[kTagSize];
    for (std::size_t i = 0; i < kTagSize; ++i) tag_copy[i] = tag[i];
    int fin = 0;
    std::uint8_t spare[16];
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kTagSize), tag_copy) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), spare, &fin) == 1;
}

bool cbc_blocks(bool encrypt, ByteView key, ByteView iv, ByteView blocks, std::uint8_t* out) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    return ctx && run_cipher(ctx.get(), EVP_aes_256_cbc(), encrypt, key, iv, blocks, out);
}

bool sha256(std::string_view data, std::uint8_t* out) {
    unsigned int len = 0;
    return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

bool hmac_sha256(ByteView key, ByteView data, std::uint8_t* out) {
    unsigned int len = 0;
    // Empty keys and messages are valid; OpenSSL wants non-null pointers for them.
    static const unsigned char kNone = 0;
    return HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), as_int(key.size()),
                data.empty() ? &kNone : data.data(), data.size(), out, &len) != nullptr &&
           len == 32;
}

bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out, std::size_t out_len) {
    // HKDF yields at most 255 blocks of one hash length, here 255 * 32 = 8160 bytes.
    if (out_len == 0 || out_len > 255 * 32) return false;
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // OpenSSL reads these buffers only; its parameter type is not const.
    auto raw = [](ByteView v) { return const_cast<unsigned char*>(v.data()); };
    // Four parameters at most plus the end marker; an empty salt or info is left out and the
    // marker moves up.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, raw(ikm), ikm.size());
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, raw(salt), salt.size());
    if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, raw(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out, out_len, params) == 1;
}

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

KeyPtr parse_spki(ByteView spki) {
    const unsigned char* p = spki.data();
    // d2i_PUBKEY moves p past what it parsed, which is how leftover bytes show.
    KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    // Trailing bytes make it something other than one key.
    if (key && p != spki.data() + spki.size()) key.reset();
    return key;
}

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// RS256 takes the exponent every authenticator uses, 65537: under the
// exponent 1 anyone can make a signature without the private key, and small
// ones invite forgeries wherever padding is checked loosely.
bool rsa_key_strong(EVP_PKEY* key) {
    if (EVP_PKEY_get_bits(key) < 2048) return false;
    BIGNUM* raw = nullptr;
    // As raw starts null, OpenSSL allocates the number, and it must be freed here.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return false;
    const std::unique_ptr<BIGNUM, BnDeleter> e(raw);
    return BN_is_word(e.get(), 65537) == 1;
}

KeyKind kind_of(EVP_PKEY* key) {
    if (key == nullptr) return KeyKind::NotAKey;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return rsa_key_strong(key) ? KeyKind::Rs256 : KeyKind::Refused;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        char group[64] = {};
        std::size_t len = 0;
        // The same curve goes by two names, OpenSSL's and NIST's; other curves fall through to
        // Refused.
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
            (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0))
            return KeyKind::Es256;
    }
    return KeyKind::Refused;
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

KeyKind public_key_kind(ByteView spki) { return kind_of(parse_spki(spki).get()); }

bool verify_signature(ByteView spki, ByteView message, ByteView signature) {
    KeyPtr key = parse_spki(spki);
    const KeyKind kind = kind_of(key.get());
    if (kind != KeyKind::Es256 && kind != KeyKind::Rs256) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // A mismatch gives 0 and a failure may give a negative value, so only exactly 1 counts as
    // verified.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace qavix::platform::crypto
