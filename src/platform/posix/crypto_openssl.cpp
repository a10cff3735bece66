// The crypto primitives from OpenSSL.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/crypto_backend.hpp"

namespace qavix::platform::crypto {

namespace {

constexpr std::size_t kTagSize = 16;

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

int as_int(std::size_t n) { return static_cast<int>(n); }

// Runs `cipher` over the whole input in one direction, with padding off;
// the output has the input's length.
Result<Bytes> run_cipher(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, bool encrypt, const Bytes& key,
                         const Bytes& iv, const std::uint8_t* in, std::size_t size) {
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return Err("cipher setup failed");
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(size + 16);
    int len = 0;
    if (size > 0 && EVP_CipherUpdate(ctx, out.data(), &len, in, as_int(size)) != 1) {
        cleanse(out.data(), out.size());
        return Err(encrypt ? "encryption failed" : "decryption failed");
    }
    out.resize(static_cast<std::size_t>(len));
    return out;
}

}  // namespace

bool random_fill(std::uint8_t* out, std::size_t n) { return n == 0 || RAND_bytes(out, as_int(n)) == 1; }

Result<Bytes> gcm_seal(const Bytes& key, const Bytes& nonce, const std::uint8_t* plain, std::size_t size) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    auto out = run_cipher(ctx.get(), EVP_aes_256_gcm(), true, key, nonce, plain, size);
    if (!out) return out;
    int fin = 0;
    std::uint8_t spare[16];
    if (EVP_EncryptFinal_ex(ctx.get(), spare, &fin) != 1 || fin != 0) return Err("encryption failed");
    const std::size_t ct_len = out->size();
    out->resize(ct_len + kTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kTagSize), out->data() + ct_len) != 1)
        return Err("encryption failed");
    return out;
}

Result<Bytes> gcm_open(const Bytes& key, const Bytes& nonce, const std::uint8_t* cipher, std::size_t size,
                       const std::uint8_t* tag) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    auto out = run_cipher(ctx.get(), EVP_aes_256_gcm(), false, key, nonce, cipher, size);
    if (!out) return Err("authentication failed");
    std::uint8_t tag_copy[kTagSize];
    for (std::size_t i = 0; i < kTagSize; ++i) tag_copy[i] = tag[i];
    int fin = 0;
    std::uint8_t spare[16];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kTagSize), tag_copy) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), spare, &fin) != 1) {
        cleanse(out->data(), out->size());
        return Err("authentication failed");
    }
    return out;
}

Result<Bytes> cbc_encrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& blocks) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    return run_cipher(ctx.get(), EVP_aes_256_cbc(), true, key, iv, blocks.data(), blocks.size());
}

Result<Bytes> cbc_decrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& blocks) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Err("cipher context allocation failed");
    return run_cipher(ctx.get(), EVP_aes_256_cbc(), false, key, iv, blocks.data(), blocks.size());
}

bool sha256(std::string_view data, std::uint8_t* out) {
    unsigned int len = 0;
    return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

void cleanse(void* data, std::size_t size) {
    if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace qavix::platform::crypto
