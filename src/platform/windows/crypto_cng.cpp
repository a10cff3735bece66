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
    Key(const Provider& p, ByteView key) {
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

bool gcm_seal(ByteView key, ByteView nonce, ByteView plain, std::uint8_t* out, std::uint8_t* tag) {
    if (!fits(plain.size())) return false;
    Key k(aes_gcm(), key);
    if (!k.handle) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = in_ptr(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = tag;
    info.cbTag = kTagSize;
    ULONG written = 0;
    const auto size = static_cast<ULONG>(plain.size());
    NTSTATUS s = BCryptEncrypt(k.handle, size ? in_ptr(plain.data()) : nullptr, size, &info, nullptr, 0,
                               size ? out : nullptr, size, &written, 0);
    return ok(s) && written == size;
}

bool gcm_open(ByteView key, ByteView nonce, ByteView cipher, ByteView tag, std::uint8_t* out) {
    if (!fits(cipher.size()) || tag.size() != kTagSize) return false;
    Key k(aes_gcm(), key);
    if (!k.handle) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = in_ptr(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = in_ptr(tag.data());
    info.cbTag = kTagSize;
    ULONG written = 0;
    const auto size = static_cast<ULONG>(cipher.size());
    NTSTATUS s = BCryptDecrypt(k.handle, size ? in_ptr(cipher.data()) : nullptr, size, &info, nullptr, 0,
                               size ? out : nullptr, size, &written, 0);
    return ok(s) && written == size;
}

bool cbc_blocks(bool encrypt, ByteView key, ByteView iv, ByteView blocks, std::uint8_t* out) {
    if (!fits(blocks.size())) return false;
    Key k(aes_cbc(), key);
    if (!k.handle) return false;
    Bytes chain(iv.begin(), iv.end());  // CNG updates the IV in place
    ULONG written = 0;
    const auto size = static_cast<ULONG>(blocks.size());
    NTSTATUS s = encrypt ? BCryptEncrypt(k.handle, in_ptr(blocks.data()), size, nullptr, chain.data(),
                                         static_cast<ULONG>(chain.size()), out, size, &written, 0)
                         : BCryptDecrypt(k.handle, in_ptr(blocks.data()), size, nullptr, chain.data(),
                                         static_cast<ULONG>(chain.size()), out, size, &written, 0);
    return ok(s) && written == size;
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
