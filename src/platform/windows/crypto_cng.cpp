// The crypto primitives from Windows CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <memory>

#include "platform/crypto_backend.hpp"

namespace qavix::platform::crypto {

namespace {

constexpr std::size_t kTagSize = 16;

bool ok(NTSTATUS s) { return s >= 0; }

// An algorithm provider opened once per process; CNG lets every thread use it.
class Provider {
public:
    Provider(const wchar_t* algorithm, const wchar_t* chaining) {
        if (!ok(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
            handle_ = nullptr;
            return;
        }
        if (chaining &&
            !ok(BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE,
                                  reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining)),
                                  static_cast<ULONG>((wcslen(chaining) + 1) * sizeof(wchar_t)), 0))) {
            BCryptCloseAlgorithmProvider(handle_, 0);
            handle_ = nullptr;
        }
    }
    ~Provider() {
        if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

const Provider& aes_gcm() {
    static const Provider p(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
    return p;
}
const Provider& aes_cbc() {
    static const Provider p(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_CBC);
    return p;
}
const Provider& sha256_provider() {
    static const Provider p(BCRYPT_SHA256_ALGORITHM, nullptr);
    return p;
}

struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    Key(const Provider& p, const Bytes& key) {
        if (!p.get() || !ok(BCryptGenerateSymmetricKey(p.get(), &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                        static_cast<ULONG>(key.size()), 0))) {
            handle = nullptr;
        }
    }
    ~Key() {
        if (handle) BCryptDestroyKey(handle);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

// CNG takes ULONG lengths; nothing here comes near that, but refuse rather than wrap.
bool fits(std::size_t n) { return n <= 0x7fffffffu; }

PUCHAR in_ptr(const std::uint8_t* p) { return const_cast<PUCHAR>(p); }

Result<Bytes> cbc(const Bytes& key, const Bytes& iv, const Bytes& blocks, bool encrypt) {
    if (!fits(blocks.size())) return Err("input too long");
    Key k(aes_cbc(), key);
    if (!k.handle) return Err("cipher setup failed");
    Bytes chain = iv;  // CNG updates the IV in place
    Bytes out(blocks.size());
    ULONG written = 0;
    const auto size = static_cast<ULONG>(blocks.size());
    NTSTATUS s = encrypt ? BCryptEncrypt(k.handle, in_ptr(blocks.data()), size, nullptr, chain.data(),
                                         static_cast<ULONG>(chain.size()), out.data(), size, &written, 0)
                         : BCryptDecrypt(k.handle, in_ptr(blocks.data()), size, nullptr, chain.data(),
                                         static_cast<ULONG>(chain.size()), out.data(), size, &written, 0);
    if (!ok(s) || written != size) {
        cleanse(out.data(), out.size());
        return Err(encrypt ? "encryption failed" : "decryption failed");
    }
    return out;
}

}  // namespace

bool random_fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ULONG chunk = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
        if (!ok(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        n -= chunk;
    }
    return true;
}

Result<Bytes> gcm_seal(const Bytes& key, const Bytes& nonce, const std::uint8_t* plain, std::size_t size) {
    if (!fits(size)) return Err("input too long");
    Key k(aes_gcm(), key);
    if (!k.handle) return Err("cipher setup failed");
    Bytes out(size + kTagSize);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = out.data() + size;
    info.cbTag = kTagSize;
    ULONG written = 0;
    NTSTATUS s = BCryptEncrypt(k.handle, size ? in_ptr(plain) : nullptr, static_cast<ULONG>(size), &info, nullptr, 0,
                               size ? out.data() : nullptr, static_cast<ULONG>(size), &written, 0);
    if (!ok(s) || written != size) return Err("encryption failed");
    return out;
}

Result<Bytes> gcm_open(const Bytes& key, const Bytes& nonce, const std::uint8_t* cipher, std::size_t size,
                       const std::uint8_t* tag) {
    if (!fits(size)) return Err("authentication failed");
    Key k(aes_gcm(), key);
    if (!k.handle) return Err("cipher setup failed");
    Bytes out(size);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = in_ptr(tag);
    info.cbTag = kTagSize;
    ULONG written = 0;
    NTSTATUS s = BCryptDecrypt(k.handle, size ? in_ptr(cipher) : nullptr, static_cast<ULONG>(size), &info, nullptr, 0,
                               size ? out.data() : nullptr, static_cast<ULONG>(size), &written, 0);
    if (!ok(s) || written != size) {
        cleanse(out.data(), out.size());
        return Err("authentication failed");
    }
    return out;
}

Result<Bytes> cbc_encrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& blocks) {
    return cbc(key, iv, blocks, true);
}

Result<Bytes> cbc_decrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& blocks) {
    return cbc(key, iv, blocks, false);
}

bool sha256(std::string_view data, std::uint8_t* out) {
    const Provider& p = sha256_provider();
    if (!p.get() || !fits(data.size())) return false;
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!ok(BCryptCreateHash(p.get(), &h, nullptr, 0, nullptr, 0, 0))) return false;
    bool done = ok(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                  static_cast<ULONG>(data.size()), 0)) &&
                ok(BCryptFinishHash(h, out, 32, 0));
    BCryptDestroyHash(h);
    return done;
}

void cleanse(void* data, std::size_t size) {
    if (size > 0) SecureZeroMemory(data, size);
}

}  // namespace qavix::platform::crypto
