// The crypto primitives from Windows CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crypto_backend.hpp"

namespace qavix::platform::crypto {

namespace {

// Length in bytes of the GCM tag: gcm_seal writes this many bytes to its tag pointer, and gcm_open
// refuses a tag of another length.
constexpr std::size_t kTagSize = 16;

// NTSTATUS carries its severity in the top bits, so warnings and errors are negative as a signed
// number, while success and informational codes are zero or above.
bool ok(NTSTATUS s) { return s >= 0; }

// An algorithm provider opened once per process; CNG lets every thread use it.
class Provider {
public:
    // A null chaining leaves the mode unset, as the hash provider needs. The constructor reports
    // failure through a null handle, so users test get() before passing it on.
    Provider(const wchar_t* algorithm, const wchar_t* chaining) {
        if (!ok(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
            handle_ = nullptr;
            return;
        }
        // The property is a wide string whose size is given in bytes with its terminator: the 15
        // characters of ChainingModeGCM make (15 + 1) * 2 = 32.
        if (chaining &&
            !ok(BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE,
                                  reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining)),
                                  static_cast<ULONG>((wcslen(chaining) + 1) * sizeof(wchar_t)), 0))) {
            // A provider without the requested mode must not stay usable, since its keys would run
            // in CNG's default mode. Closing it and nulling the handle turns this into an ordinary
            // open failure.
            BCryptCloseAlgorithmProvider(handle_, 0);
            handle_ = nullptr;
        }
    }
    ~Provider() {
        if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    // A copy would close the same handle a second time.
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Opened on the first call; C++ makes that initialization safe between threads. A failed open is
// kept too, so from then on Key finds a null handle and the GCM calls return false.
const Provider& aes_gcm() {
    static const Provider p(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
    return p;
}
// Kept apart from aes_gcm because the chaining mode is set on the provider and its keys inherit
// it.
const Provider& aes_cbc() {
    static const Provider p(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_CBC);
    return p;
}
const Provider& sha256_provider() {
    static const Provider p(BCRYPT_SHA256_ALGORITHM, nullptr);
    return p;
}

// SHA-256 opened for HMAC: each hash object made from it takes its own key.
class HmacProvider {
public:
    HmacProvider() {
        // The HMAC flag is what lets BCryptCreateHash accept a key, so this provider cannot be
        // shared with the plain SHA-256 one.
        if (!ok(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            handle_ = nullptr;
    }
    ~HmacProvider() {
        if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    HmacProvider(const HmacProvider&) = delete;
    HmacProvider& operator=(const HmacProvider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A symmetric key for the length of one call. It takes its chaining mode from the provider; a
// provider that failed to open, or a key CNG rejects, leaves handle null, which callers check
// before use.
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

// CNG declares its input buffers non-const. Use this just for buffers that the call reads, never
// for an output.
PUCHAR in_ptr(const std::uint8_t* p) { return const_cast<PUCHAR>(p); }

}  // namespace

// Fills in pieces of at most 0x10000000 bytes so that each length fits a ULONG: n = 0x18000000
// takes one full piece and one of 0x08000000. For n = 0 it succeeds without touching out. After a
// failure out may be partly filled and must not be used.
bool random_fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ULONG chunk = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
        if (!ok(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        n -= chunk;
    }
    return true;
}

// Writes plain.size() bytes to out and kTagSize bytes to tag. The caller must never repeat a nonce
// under one key, as that breaks GCM. An empty plain is valid and yields just a tag.
bool gcm_seal(ByteView key, ByteView nonce, ByteView plain, std::uint8_t* out, std::uint8_t* tag) {
    if (!fits(plain.size())) return false;
    Key k(aes_gcm(), key);
    if (!k.handle) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The macro clears the structure and sets its size and version, so it has to come before the
    // fields are filled. The additional data stays unset: nothing but the ciphertext is
    // authenticated.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = in_ptr(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = tag;
    info.cbTag = kTagSize;
    ULONG written = 0;
    const auto size = static_cast<ULONG>(plain.size());
    // The IV arguments are null because GCM takes its nonce from info. Without a padding flag the
    // output is as long as the input, which the check on written confirms.
    NTSTATUS s = BCryptEncrypt(k.handle, size ? in_ptr(plain.data()) : nullptr, size, &info, nullptr, 0,
                               size ? out : nullptr, size, &written, 0);
    return ok(s) && written == size;
}

bool gcm_open(ByteView key, ByteView nonce, ByteView cipher, ByteView tag, std::uint8_t* out) {
    // The tag length is fixed here, since CNG also accepts shorter GCM tags, which are easier to
    // forge.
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
    // Decryption checks the tag as well: a mismatch comes back as a negative status and so as
    // false. The contents of out count only when the result is true.
    NTSTATUS s = BCryptDecrypt(k.handle, size ? in_ptr(cipher.data()) : nullptr, size, &info, nullptr, 0,
                               size ? out : nullptr, size, &written, 0);
    return ok(s) && written == size;
}

// No padding is added or removed, so blocks must be a whole number of 16-byte AES blocks, and out
// needs the same size. Padding is the caller's business, and nothing here authenticates the data.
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
    // Finishing is skipped when hashing fails. Either way control reaches BCryptDestroyHash below,
    // so the handle is not leaked.
    bool done = ok(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                  static_cast<ULONG>(data.size()), 0)) &&
                ok(BCryptFinishHash(h, out, 32, 0));
    BCryptDestroyHash(h);
    return done;
}

bool hmac_sha256(ByteView key, ByteView data, std::uint8_t* out) {
    static const HmacProvider p;
    if (!p.get() || !fits(key.size()) || !fits(data.size())) return false;
    // CNG takes an empty key only with a non-null pointer.
    UCHAR none = 0;
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!ok(BCryptCreateHash(p.get(), &h, nullptr, 0, key.empty() ? &none : in_ptr(key.data()),
                             static_cast<ULONG>(key.size()), 0)))
        return false;
    // Empty data skips the hashing call and goes straight to the finish, which gives the HMAC of
    // an empty message.
    bool done = (data.empty() || ok(BCryptHashData(h, in_ptr(data.data()), static_cast<ULONG>(data.size()), 0))) &&
                ok(BCryptFinishHash(h, out, 32, 0));
    BCryptDestroyHash(h);
    return done;
}

// RFC 5869 over the HMAC above, so that the result does not depend on
// whether this Windows (or Wine) has CNG's own HKDF.
bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out, std::size_t out_len) {
    // The block counter is a single byte starting at 1, which limits the output to 255 blocks of
    // 32 bytes, 8160 in all.
    if (out_len == 0 || out_len > 255 * 32) return false;
    static const std::uint8_t kZeros[32] = {};
    std::uint8_t prk[32];
    // The extract step: the salt is the HMAC key and ikm the message. HMAC pads a short key with
    // zeros, so the 32 zero bytes give the same result as an empty salt.
    if (!hmac_sha256(salt.empty() ? ByteView(kZeros, sizeof kZeros) : salt, ikm, prk)) return false;
    std::vector<std::uint8_t> block;
    std::uint8_t t[32];
    std::size_t t_len = 0;
    bool done = true;
    // The expand step: each block is the HMAC under prk of the previous block, info and the
    // counter. For out_len = 80 it runs three times and copies 32, 32 and 16 bytes.
    for (std::size_t written = 0, i = 1; done && written < out_len; ++i) {
        // In the first round t_len is 0, so the uninitialized t is not read and the block starts
        // with info.
        block.assign(t, t + t_len);
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(static_cast<std::uint8_t>(i));
        done = hmac_sha256(ByteView(prk, sizeof prk), block, t);
        t_len = sizeof t;
        const std::size_t n = std::min(out_len - written, t_len);
        if (done) std::memcpy(out + written, t, n);
        written += n;
    }
    // prk and the last t are key material from which output could be derived, so they are wiped
    // whether or not the loop succeeded.
    cleanse(block.data(), block.size());
    cleanse(t, sizeof t);
    cleanse(prk, sizeof prk);
    return done;
}

// SecureZeroMemory is not optimized away, as a memset on a buffer about to die may be. A size of 0
// is skipped, so the null data() of an empty vector is fine.
void cleanse(void* data, std::size_t size) {
    if (size > 0) SecureZeroMemory(data, size);
}

namespace {

// The decoded SubjectPublicKeyInfo, freed with LocalFree.
struct KeyInfo {
    // Null when the input could not be decoded, which kind_of reports as NotAKey. The decoder
    // allocates the structure and what it points to as one block, so a single LocalFree releases
    // it.
    CERT_PUBLIC_KEY_INFO* info = nullptr;
    explicit KeyInfo(ByteView spki) {
        DWORD size = 0;
        if (!fits(spki.size()) ||
            !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, spki.data(), static_cast<DWORD>(spki.size()),
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
            info = nullptr;
    }
    ~KeyInfo() {
        if (info) LocalFree(info);
    }
    KeyInfo(const KeyInfo&) = delete;
    KeyInfo& operator=(const KeyInfo&) = delete;
};

bool is_oid(const char* have, const char* want) { return have != nullptr && std::strcmp(have, want) == 0; }

// The curve OID of an EC key is its algorithm parameter, DER-encoded.
bool on_p256(const CERT_PUBLIC_KEY_INFO& info) {
    static const unsigned char kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    const CRYPT_OBJID_BLOB& p = info.Algorithm.Parameters;
    // The length is compared first, so absent or shorter parameters are refused without reading
    // past them.
    return p.cbData == sizeof kP256 && std::memcmp(p.pbData, kP256, sizeof kP256) == 0;
}

// Owns the handle that kind_of fills in, so that each return path of a caller destroys it.
struct ImportedKey {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~ImportedKey() {
        if (handle) BCryptDestroyKey(handle);
    }
};

// The modulus size and public exponent of an RSA key: the size from the
// key's strength where CNG tells it, else (as for the exponent) from the
// public key blob CNG exports (Wine answers only that), else from the
// certificate decoder's reading of the key itself. 0 for what none of them
// gives (an exponent longer than 64 bits included).
struct RsaNumbers {
    DWORD bits = 0;
    std::uint64_t exponent = 0;
};

// Tries the sources in turn, each filling just what is still 0. The handle must have been imported
// from k, because the last source decodes k again.
RsaNumbers rsa_numbers(const KeyInfo& k, BCRYPT_KEY_HANDLE handle) {
    RsaNumbers out;
    ULONG got = 0;
    DWORD strength = 0;
    if (ok(BCryptGetProperty(handle, BCRYPT_KEY_STRENGTH, reinterpret_cast<PUCHAR>(&strength), sizeof strength, &got,
                             0)))
        out.bits = strength;
    ULONG size = 0;
    // The first export, without a buffer, asks for the size; the second fills the blob.
    if (ok(BCryptExportKey(handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0)) &&
        size >= sizeof(BCRYPT_RSAKEY_BLOB)) {
        std::vector<UCHAR> blob(size);
        if (ok(BCryptExportKey(handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), size, &size, 0))) {
            const auto* head = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(blob.data());
            if (out.bits == 0) out.bits = head->BitLength;
            // The exponent follows the header, most significant byte first: 01 00 01 builds up as
            // 1, 0x100, 0x10001 = 65537. The size check keeps the loop inside the blob.
            if (head->cbPublicExp <= 8 && sizeof(BCRYPT_RSAKEY_BLOB) + head->cbPublicExp <= size)
                for (ULONG i = 0; i < head->cbPublicExp; ++i)
                    out.exponent = (out.exponent << 8) | blob[sizeof(BCRYPT_RSAKEY_BLOB) + i];
        }
    }
    if (out.bits != 0 && out.exponent != 0) return out;
    BYTE* decoded = nullptr;
    DWORD decoded_size = 0;
    const CRYPT_BIT_BLOB& key = k.info->PublicKey;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, key.pbData, key.cbData, CRYPT_DECODE_ALLOC_FLAG,
                            nullptr, &decoded, &decoded_size)) {
        // The decoded blob is a BLOBHEADER, then an RSAPUBKEY, then the modulus. The size is
        // checked before the first two are read.
        if (decoded_size >= sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
            const auto* pub = reinterpret_cast<const RSAPUBKEY*>(decoded + sizeof(BLOBHEADER));
            if (out.bits == 0) out.bits = pub->bitlen;
            if (out.exponent == 0) out.exponent = pub->pubexp;
        }
        LocalFree(decoded);
    }
    return out;
}

// The one gate for keys, shared by public_key_kind and verify_signature, so a key refused by the
// first cannot verify in the second. With imported given, the caller owns the handle, which may be
// set even when the result is Refused; otherwise local destroys it on return.
KeyKind kind_of(const KeyInfo& k, ImportedKey* imported) {
    if (k.info == nullptr) return KeyKind::NotAKey;
    KeyKind kind = KeyKind::Refused;
    if (is_oid(k.info->Algorithm.pszObjId, "1.2.840.10045.2.1") && on_p256(*k.info)) kind = KeyKind::Es256;
    if (is_oid(k.info->Algorithm.pszObjId, "1.2.840.113549.1.1.1")) kind = KeyKind::Rs256;
    if (kind == KeyKind::Refused) return kind;
    ImportedKey local;
    ImportedKey& key = imported != nullptr ? *imported : local;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, k.info, 0, nullptr, &key.handle)) return KeyKind::Refused;
    if (kind == KeyKind::Rs256) {
        // 65537 only: under the exponent 1 anyone can make a signature without the private key.
        const RsaNumbers rsa = rsa_numbers(k, key.handle);
        // A number that rsa_numbers could not find is 0 and fails here, so an unreadable key is
        // refused.
        if (rsa.bits < 2048 || rsa.exponent != 65537) return KeyKind::Refused;
    }
    return kind;
}

// An ECDSA signature from its DER form SEQUENCE { INTEGER r, INTEGER s }
// into the 64 bytes r || s that CNG checks.
bool ecdsa_raw(ByteView der, std::uint8_t* out) {
    std::size_t i = 0;
    // Reads a DER length at i and moves past it. A byte of 0x81 means the length is in the next
    // byte; larger prefixes are refused, as a P-256 signature takes at most 72 bytes.
    const auto length = [&](std::size_t& len) {
        if (i >= der.size()) return false;
        len = der[i++];
        if (len == 0x81) {
            if (i >= der.size()) return false;
            len = der[i++];
        } else if (len > 0x80) {
            return false;
        }
        return true;
    };
    std::size_t total = 0;
    // The order matters, since each test moves i for the next. The sequence must end exactly where
    // the input does.
    if (der.size() < 2 || der[i++] != 0x30 || !length(total) || i + total != der.size()) return false;
    for (int part = 0; part < 2; ++part) {
        std::size_t len = 0;
        if (i >= der.size() || der[i++] != 0x02 || !length(len) || len == 0 || i + len > der.size()) return false;
        const std::uint8_t* p = der.data() + i;
        i += len;
        // DER puts a zero before an integer whose top bit is set, so a 32-byte value may arrive as
        // 33 bytes.
        while (len > 32 && *p == 0) {
            ++p;
            --len;
        }
        if (len > 32) return false;
        // Shorter values are padded on the left: a 31-byte s gives a zero at out[32] and its bytes
        // from out[33].
        std::memset(out + part * 32, 0, 32 - len);
        std::memcpy(out + part * 32 + (32 - len), p, len);
    }
    return i == der.size();
}

}  // namespace

KeyKind public_key_kind(ByteView spki) {
    KeyInfo info(spki);
    return kind_of(info, nullptr);
}

bool verify_signature(ByteView spki, ByteView message, ByteView signature) {
    KeyInfo info(spki);
    ImportedKey key;
    const KeyKind kind = kind_of(info, &key);
    if ((kind != KeyKind::Es256 && kind != KeyKind::Rs256) || !fits(signature.size())) return false;
    // CNG checks a signature against the digest, not the message, so both key kinds hash first.
    std::uint8_t digest[32];
    if (!sha256(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()), digest)) return false;
    if (kind == KeyKind::Es256) {
        std::uint8_t raw[64];
        if (!ecdsa_raw(signature, raw)) return false;
        return ok(BCryptVerifySignature(key.handle, nullptr, digest, sizeof digest, raw, sizeof raw, 0));
    }
    // PKCS #1 v1.5 padding names its hash algorithm, so CNG must be told which one made the
    // digest.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    return ok(BCryptVerifySignature(key.handle, &padding, digest, sizeof digest, in_ptr(signature.data()),
                                    static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1));
}

}  // namespace qavix::platform::crypto
