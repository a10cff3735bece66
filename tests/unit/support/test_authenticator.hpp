// A passkey authenticator for tests: a real ES256 or RS256 key pair (from
// OpenSSL), client data as browsers write it, authenticator data and the
// signature over both, so a test plays the page's part byte for byte.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/crypto.hpp"
#include "util/codec.hpp"

namespace qavix::testing {

class TestAuthenticator {
public:
    enum class Alg { Es256, Rs256 };

    // `counts`: false for an authenticator that keeps no signature counter
    // (every count 0), as many synced passkeys are.
    explicit TestAuthenticator(Alg alg = Alg::Es256, bool counts = true)
        : key_(alg == Alg::Es256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free), counts_(counts) {}

    // The key as the page sends it: base64 of the SubjectPublicKeyInfo.
    std::string public_key_b64() const {
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key_.get(), &der);
        std::string out = base64_encode(der, static_cast<std::size_t>(n));
        OPENSSL_free(der);
        return out;
    }

    // Client data as a browser writes it; the challenge in base64url without padding.
    static std::string client_data(std::string_view type, std::string_view challenge_b64, std::string_view origin) {
        std::string url(challenge_b64);
        for (char& c : url) {
            if (c == '+') c = '-';
            else if (c == '/') c = '_';
        }
        while (!url.empty() && url.back() == '=') url.pop_back();
        return R"({"type":")" + std::string(type) + R"(","challenge":")" + url + R"(","origin":")" +
               std::string(origin) + R"(","crossOrigin":false})";
    }

    // rpIdHash || flags || signature counter (big-endian).
    static Bytes authenticator_data(std::string_view rp_id, std::uint8_t flags, std::uint32_t count = 1) {
        Bytes data = crypto::sha256(rp_id);
        data.push_back(flags);
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(count >> shift));
        return data;
    }

    // A registration's: UP, UV and AT, then the attested credential data
    // (AAGUID, the identifier's length and bytes, a COSE EC2 key).
    static Bytes registration_data(std::string_view rp_id, std::uint32_t count, std::uint8_t flags = 0x45) {
        Bytes data = authenticator_data(rp_id, flags, count);
        for (int i = 0; i < 16; ++i) data.push_back(static_cast<std::uint8_t>(1 + i % 8));
        const Bytes id = {0xc1, 0xc2, 0xc3, 0xc4};
        data.push_back(0);
        data.push_back(static_cast<std::uint8_t>(id.size()));
        data.insert(data.end(), id.begin(), id.end());
        data.insert(data.end(), kCoseKey.begin(), kCoseKey.end());
        return data;
    }
    // {1: 2, 3: -7, -1: 1, -2: x, -3: y}, with 32-byte coordinates.
    static inline const Bytes kCoseKey = [] {
        Bytes k = {0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
        k.insert(k.end(), 32, 0x11);
        for (std::uint8_t b : {0x22, 0x58, 0x20}) k.push_back(b);
        k.insert(k.end(), 32, 0x22);
        return k;
    }();

    // The signature counter: every assertion counts one up, as an
    // authenticator's does; set_count(n) makes the next one n + 1.
    std::uint32_t count() const { return count_; }
    void set_count(std::uint32_t n) const { count_ = n; }

    Bytes sign(const Bytes& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size());
        Bytes sig(len);
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size());
        sig.resize(len);
        return sig;
    }

    // What the page adds to a registration result.
    void register_into(json::Value& result, std::string_view challenge_b64, std::string_view origin,
                       std::string_view rp_id) const {
        result.set("public_key", public_key_b64());
        result.set("client_data_json", base64_encode(client_data("webauthn.create", challenge_b64, origin)));
        result.set("authenticator_data", base64_encode(registration_data(rp_id, count_)));
    }

    // What the page adds to an authentication result: the signed assertion.
    struct Assertion {
        std::string client_data;
        Bytes authenticator_data;
        Bytes signature;
    };
    Assertion assert_for(std::string_view challenge_b64, std::string_view origin, std::string_view rp_id,
                         std::uint8_t flags = 0x05) const {
        Assertion a;
        a.client_data = client_data("webauthn.get", challenge_b64, origin);
        a.authenticator_data = authenticator_data(rp_id, flags, counts_ ? ++count_ : 0);
        Bytes message = a.authenticator_data;
        const Bytes hash = crypto::sha256(a.client_data);
        message.insert(message.end(), hash.begin(), hash.end());
        a.signature = sign(message);
        return a;
    }
    static void put(json::Value& result, const Assertion& a) {
        result.set("client_data_json", base64_encode(a.client_data));
        result.set("authenticator_data", base64_encode(a.authenticator_data));
        result.set("signature", base64_encode(a.signature));
    }
    void assert_into(json::Value& result, std::string_view challenge_b64, std::string_view origin,
                     std::string_view rp_id) const {
        put(result, assert_for(challenge_b64, origin, rp_id));
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    bool counts_ = true;
    mutable std::uint32_t count_ = 0;
};

}  // namespace qavix::testing
