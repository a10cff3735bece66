// What a passkey's answers must be before the daemon takes them: the
// authenticator data as long as its flags announce, client data read
// strictly, no RSA key that lets anyone sign, and a signature counter that
// grows. The payloads are made here with the test's own keys, as a process of
// the user (or a cloned authenticator) would make them.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "support/webauthn_fixture.hpp"
#include "webauthn/assertion.hpp"
#include "webauthn/authenticator_data.hpp"
#include "webauthn/credential.hpp"

namespace qavix::testing {
namespace {

using webauthn::AuthenticatorDataKind;
using webauthn::KeySlot;

// The left operand is taken by value, so a chain of + appends to a copy and leaves the named
// operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- authenticator data ----

TEST(AuthenticatorData, LengthComesFromTheFlags) {
    const std::string rp = "localhost";
    // The fixed part is 37 bytes: the 32-byte SHA-256 of the relying party id, one flags byte and
    // a four-byte counter. The counter is 7 here, which the accepted cases read back.
    const auto fixed = [&](std::uint8_t flags) { return TestAuthenticator::authenticator_data(rp, flags, 7); };
    // {"hmac-secret": 32 bytes}, as a security key returns its output.
    const Bytes hmac_secret = Bytes{0xa1, 0x6b} + text_bytes("hmac-secret") + Bytes{0x58, 0x20} + Bytes(32, 0xab);
    // The default flags 0x45 are user present (0x01), user verified (0x04) and attested data
    // (0x40). After the fixed part come a 16-byte AAGUID, a two-byte id length, the id and the
    // COSE key.
    const auto attested = [&](std::size_t id_size, const Bytes& key, std::uint8_t flags = 0x45) {
        Bytes d = fixed(flags) + Bytes(16, 0x01);
        // The length is big-endian: an id of 200 bytes gives 00 c8, and one of 1024 gives 04 00,
        // just past the limit of 1023.
        d.push_back(static_cast<std::uint8_t>(id_size >> 8));
        d.push_back(static_cast<std::uint8_t>(id_size));
        return d + Bytes(id_size, 0xc1) + key;
    };
    const Bytes cose = TestAuthenticator::kCoseKey;
    // An RS256 COSE key: its 256-byte modulus has a two-byte length.
    const Bytes cose_rsa = Bytes{0xa4, 0x01, 0x03, 0x03, 0x39, 0x01, 0x00, 0x20, 0x59, 0x01, 0x00} + Bytes(256, 0x77) +
                           Bytes{0x21, 0x43, 0x01, 0x00, 0x01};
    // Each 0x81 opens an array of one element, so this is 40 levels around a single 0. It is
    // well-formed CBOR, and the depth bound alone has to stop it.
    Bytes deep(40, 0x81);  // arrays in arrays
    deep.push_back(0x00);
    // The id starts at byte 55 (37 + 16 + 2). Cutting this to 80 bytes leaves 25 of the 40 id
    // bytes that the length announces.
    const Bytes long_id = attested(40, cose);
    const Bytes registration_fixed = fixed(0x45);

    struct Case {
        const char* what;
        AuthenticatorDataKind kind;
        Bytes data;
        std::string error;  // empty: accepted
    };
    const auto A = AuthenticatorDataKind::Assertion;
    const auto R = AuthenticatorDataKind::Registration;
    // Flags 0x85 and 0xc5 are 0x05 and 0x45 with the extensions bit 0x80 added. The hmac-secret
    // map is 47 bytes (2 + 11 + 2 + 32), which is the surplus reported when that bit is clear. The
    // map claiming 2^64 - 1 members must be refused from its count alone, since twice that number,
    // for keys and values, does not fit in 64 bits.
    const Case cases[] = {
        {"assertion, 37 bytes", A, fixed(0x05), ""},
        {"assertion, one byte more", A, fixed(0x05) + Bytes{0x00},
         "Authenticator data has 1 bytes more than its flags announce"},
        {"assertion with extensions", A, fixed(0x85) + hmac_secret, ""},
        {"assertion, empty extensions map", A, fixed(0x85) + Bytes{0xa0}, ""},
        {"extensions, then more", A, fixed(0x85) + hmac_secret + Bytes{0xa0},
         "Authenticator data has 1 bytes more than its flags announce"},
        {"extensions announced, none there", A, fixed(0x85), "Authenticator extensions is not a CBOR map"},
        {"extensions not a map", A, fixed(0x85) + Bytes{0x80}, "Authenticator extensions is not a CBOR map"},
        {"bytes after the counter, ED clear", A, fixed(0x05) + hmac_secret,
         "Authenticator data has " + std::to_string(hmac_secret.size()) + " bytes more than its flags announce"},
        {"extensions cut short", A, fixed(0x85) + Bytes(hmac_secret.begin(), hmac_secret.end() - 1),
         "Authenticator extensions: CBOR string runs past the end"},
        {"extensions of indefinite length", A, fixed(0x85) + Bytes{0xbf, 0x61, 0x61, 0x01, 0xff},
         "Authenticator extensions: CBOR item of indefinite length"},
        {"a map claiming 2^64 - 1 members", A,
         fixed(0x85) + Bytes{0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00},
         "Authenticator extensions: CBOR container runs past the end"},
        {"a length argument cut short", A, fixed(0x85) + Bytes{0xa1, 0x79, 0x01},
         "Authenticator extensions: CBOR item runs past the end"},
        {"a reserved length", A, fixed(0x85) + Bytes{0xa1, 0x1c, 0x00},
         "Authenticator extensions: CBOR item with a reserved length"},
        {"nested past the bound", A, fixed(0x85) + Bytes{0xa1, 0x00} + deep,
         "Authenticator extensions: CBOR nested too deeply"},
        {"assertion announcing a credential", A, attested(4, cose),
         "Authenticator data of an assertion announces attested credential data"},
        {"registration", R, attested(4, cose), ""},
        {"registration, long credential id", R, attested(200, cose), ""},
        {"registration, RSA key", R, attested(16, cose_rsa), ""},
        {"registration with extensions", R, attested(4, cose, 0xc5) + hmac_secret, ""},
        {"registration, extensions not announced", R, attested(4, cose) + hmac_secret,
         "Authenticator data has " + std::to_string(hmac_secret.size()) + " bytes more than its flags announce"},
        {"registration, byte after the key", R, attested(4, cose) + Bytes{0x00},
         "Authenticator data has 1 bytes more than its flags announce"},
        {"registration without AT", R, fixed(0x05),
         "Authenticator data of a registration lacks the attested credential data"},
        {"registration, id past the end", R, Bytes(long_id.begin(), long_id.begin() + 80),
         "Attested credential data is cut short"},
        {"registration, id over 1023 bytes", R, attested(1024, cose),
         "Attested credential id is longer than 1023 bytes"},
        {"registration, key not a map", R, attested(4, Bytes{0x82, 0x01, 0x02}),
         "Credential public key is not a CBOR map"},
        {"registration, key cut short", R, attested(4, Bytes(cose.begin(), cose.end() - 1)),
         "Credential public key: CBOR string runs past the end"},
        {"registration, 36 bytes", R, Bytes(registration_fixed.begin(), registration_fixed.end() - 1),
         "Missing or short authenticator_data"},
        {"another relying party", A, TestAuthenticator::authenticator_data("evil.example", 0x05, 7),
         "Authenticator data is for another relying party"},
        {"user not present", A, fixed(0x04), "Authenticator data shows no user presence"},
        {"user not verified", R, attested(4, cose, 0x41), "Authenticator data shows no user verification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected relying party stays "localhost", so the payload hashed for another name
        // differs from a valid assertion in its first 32 bytes alone.
        auto parsed = webauthn::parse_authenticator_data(c.data, c.kind, rp);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            EXPECT_EQ(parsed->sign_count, 7u);
        } else {
            // This must stop the case, because the next line reads an error that an accepted
            // payload does not have.
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// ---- client data ----

TEST(ClientData, IsReadStrictly) {
    // Bytes whose base64 holds "+", "/" and "=": the standard form differs
    // from base64url in every way it can.
    const std::string challenge = base64_encode(Bytes(31, 0xfb));
    // Three bytes of 0xfb encode as "+/v7", and the 31st byte as "+w==". These checks keep the two
    // encodings different; without such characters the standard base64 and padding cases below
    // would prove nothing.
    ASSERT_NE(challenge.find('+'), std::string::npos);
    ASSERT_NE(challenge.find('='), std::string::npos);
    // The issued challenge is held in padded standard base64, while the client data must carry it
    // as unpadded base64url. The check therefore has to bridge the two forms without accepting the
    // stored one literally.
    const webauthn::IssuedCeremony issued{challenge, "http://localhost:9474", "localhost"};
    std::string url = challenge;
    for (char& ch : url) {
        if (ch == '+') ch = '-';
        else if (ch == '/') ch = '_';
    }
    // Copied before the padding is stripped, so that this form differs from the accepted one by
    // its trailing "==" alone.
    const std::string padded_url = url;
    while (!url.empty() && url.back() == '=') url.pop_back();
    // Wraps members in an object whose type is already right. The case with another type has to
    // build its own object, since adding a second type here would be refused as a duplicate
    // instead.
    const auto cd = [](const std::string& members) { return R"({"type":"webauthn.get",)" + members + "}"; };
    const std::string origin = R"("origin":"http://localhost:9474")";
    const std::string good_challenge = R"("challenge":")" + url + R"(")";
    const std::string both = good_challenge + "," + origin;

    struct Case {
        const char* what;
        std::string json;
        std::string error;  // empty: accepted
    };
    // In the duplicate challenge case the right value comes last, so a parser that keeps the last
    // member would let it through. The tokenBinding case shows that duplicates are looked for in
    // nested objects too. Unknown members are accepted, but a crossOrigin that is present must be
    // the boolean false.
    const Case cases[] = {
        {"as a browser writes it", cd(both + R"(,"crossOrigin":false)"), ""},
        {"without crossOrigin", cd(both), ""},
        {"unknown members", cd(both + R"(,"other_keys_can_be_added_here":"x","topOrigin":"y")"), ""},
        {"challenge in padded standard base64", cd(R"("challenge":")" + challenge + R"(",)" + origin),
         "Client data names another challenge"},
        {"challenge in base64url with padding", cd(R"("challenge":")" + padded_url + R"(",)" + origin),
         "Client data names another challenge"},
        {"challenge twice, the last one right",
         cd(R"("challenge":"AAAA",)" + both), "Client data names a member twice"},
        {"origin twice", cd(both + R"(,"origin":"https://evil.example")"), "Client data names a member twice"},
        {"type twice", cd(both + R"(,"type":"webauthn.create")"), "Client data names a member twice"},
        {"a member twice further in", cd(both + R"(,"tokenBinding":{"status":"present","status":"x"})"),
         "Client data names a member twice"},
        {"crossOrigin as the string \"true\"", cd(both + R"(,"crossOrigin":"true")"),
         "Client data's crossOrigin is not a boolean"},
        {"crossOrigin null", cd(both + R"(,"crossOrigin":null)"), "Client data's crossOrigin is not a boolean"},
        {"crossOrigin true", cd(both + R"(,"crossOrigin":true)"), "Client data comes from a cross-origin frame"},
        {"trailing bytes", cd(both) + "x", "Invalid client data"},
        {"an array", "[" + cd(both) + "]", "Invalid client data"},
        {"another type", R"({"type":"webauthn.create",)" + both + "}", "Client data is not of type webauthn.get"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The type and the issued ceremony are the same for all cases, so the JSON text alone
        // decides the outcome.
        auto checked = webauthn::check_client_data(text_bytes(c.json), "webauthn.get", issued);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// ---- keys ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Encodes the public half of a key as DER SubjectPublicKeyInfo, the form the key checks take.
Bytes spki_of(EVP_PKEY* key) {
    // With a null pointer, i2d_PUBKEY allocates the buffer itself, and the caller must release it
    // with OPENSSL_free. If encoding fails, n is not positive and the result is empty.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// An RSA public key of a modulus of `bits` bits and the exponent `e`, as a
// page could send one: no private key behind it is needed.
Bytes rsa_spki(int bits, unsigned long e) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_new(), BN_free), exp(BN_new(), BN_free);
    // The set top bit makes the modulus exactly `bits` long, so 2048 never comes out as 2047, and
    // the low bit makes it odd as an RSA modulus is. It is a random number, not a product of
    // chosen primes.
    BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(exp.get(), e);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param copies them, so n
    // and exp must outlive that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, exp.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // The key takes its own copy of the parameters, which is why the context, the array and the
    // builder can be freed before the key is encoded.
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // Takes ownership so that the key is freed after spki_of has copied its encoding out.
    PkeyPtr owned(key, EVP_PKEY_free);
    return spki_of(key);
}

// Under the exponent 1 the "signature" is the padded digest itself:
// 00 01 FF.. 00 DigestInfo(SHA-256) hash, as long as the modulus.
Bytes forged_rs256(const Bytes& message, std::size_t modulus_bytes) {
    // The 19-byte DER prefix of a SHA-256 DigestInfo. Its last two bytes, 04 20, open the 32-byte
    // octet string that the hash fills.
    const Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes hash = crypto::sha256(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    Bytes em = {0x00, 0x01};
    // For a 256-byte modulus this is 256 - 3 - 19 - 32 = 202 bytes of ff, and the total comes to 2
    // + 202 + 1 + 19 + 32 = 256. The subtraction is unsigned, so modulus_bytes must be at least
    // 54.
    em.insert(em.end(), modulus_bytes - 3 - info.size() - hash.size(), 0xff);
    em.push_back(0x00);
    return em + info + hash;
}

TEST(PasskeyKeys, OnlyKeysWhoseSignaturesProveSomething) {
    // A sound EC key on a curve other than P-256, to show that the curve is checked and not just
    // the key type.
    PkeyPtr p384(EVP_EC_gen("P-384"), EVP_PKEY_free);
    using K = crypto::PublicKeyKind;
    struct Case {
        const char* what;
        Bytes spki;
        K kind;
    };
    const TestAuthenticator es256;
    // Refused means a key that parses but is not accepted, NotAKey means bytes that do not parse
    // as one. The exponent 2^32 + 1 has 1 as its low 32 bits, so a check that cuts the exponent to
    // 32 bits would mistake it for 1; it must be compared in full.
    const Case cases[] = {
        {"ES256 on P-256", *base64_decode(es256.public_key_b64()), K::Usable},
        {"RSA 2048, e = 65537", rsa_spki(2048, 65537), K::Usable},
        {"RSA 3072, e = 65537", rsa_spki(3072, 65537), K::Usable},
        {"RSA 2048, e = 1", rsa_spki(2048, 1), K::Refused},
        {"RSA 2048, e = 3", rsa_spki(2048, 3), K::Refused},
        {"RSA 2048, e = 2^32 + 1", rsa_spki(2048, 4294967297ul), K::Refused},
        {"RSA 1024, e = 65537", rsa_spki(1024, 65537), K::Refused},
        {"EC on P-384", spki_of(p384.get()), K::Refused},
        {"not a key", text_bytes("public-key"), K::NotAKey},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::public_key_kind(c.spki), c.kind) << c.what;
    // The forgery that e = 1 allows no longer verifies.
    const Bytes weak = rsa_spki(2048, 1);
    const Bytes message = text_bytes("authenticatorData || SHA-256(clientData)");
    // Raising a value to the power 1 leaves it as it is, and the leading 00 keeps it below the
    // modulus. Plain RSA verification would thus find exactly the padding it expects, so the
    // refusal has to come from the key check.
    EXPECT_FALSE(crypto::verify_signature(weak, message, forged_rs256(message, 256)));
}

// ECDSA signatures come in two forms, (r, s) and (r, n - s); authenticators
// produce both, and each challenge is used once, so both are taken.
TEST(PasskeyKeys, HighAndLowSEcdsaSignaturesBothVerify) {
    const TestAuthenticator es256;
    const Bytes spki = *base64_decode(es256.public_key_b64());
    const Bytes message = text_bytes("signed");
    const Bytes sig = es256.sign(message);
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and sig stays usable for
    // the comparison below.
    const unsigned char* p = sig.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())), ECDSA_SIG_free);
    ASSERT_TRUE(parsed);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> order(nullptr, BN_free);
    BIGNUM* raw_order = nullptr;
    // The order n of the P-256 group. BN_hex2bn allocates the number because raw_order is null,
    // and the next line hands it to its owner.
    BN_hex2bn(&raw_order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    order.reset(raw_order);
    BIGNUM* other_s = BN_new();
    // If (r, s) verifies, so does (r, n - s), because negating s negates a curve point and leaves
    // its x coordinate, the part compared with r, unchanged.
    BN_sub(other_s, order.get(), ECDSA_SIG_get0_s(parsed.get()));
    // ECDSA_SIG_set0 frees the old r and s and takes ownership of the new ones. r must therefore
    // be a duplicate, since the signature still owns the one that get0 returns, and other_s must
    // not be freed here.
    ECDSA_SIG_set0(parsed.get(), BN_dup(ECDSA_SIG_get0_r(parsed.get())), other_s);
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(parsed.get(), &der);
    const Bytes flipped(der, der + n);
    OPENSSL_free(der);
    // n is odd, so s and n - s can never be equal; this confirms that the second form really is
    // another signature.
    ASSERT_NE(flipped, sig);
    EXPECT_TRUE(crypto::verify_signature(spki, message, sig));
    EXPECT_TRUE(crypto::verify_signature(spki, message, flipped));
}

// ---- through the handlers ----

class PasskeyChecks : public WebauthnTest {
protected:
    // A phone registration whose page result `edit` may change.
    protocol::Response setup_with(const std::function<void(json::Value&, const std::string& challenge)>& edit) {
        // The first step issues the URL with its challenge, the wrapping key and the PRF salt. The
        // completion below has to send back values from this same call.
        const auto first = run(handlers::handle_setup_webauthn());
        auto v = json::Value::object();
        v.set("type", "register");
        v.set("credential_id", "Y3JlZA==");
        v.set("prf_output", base64_encode(prf_));
        // The genuine registration is filled in before `edit` runs, so a case can overwrite or
        // drop one member and leave the rest valid. A refusal then comes from that member alone.
        phone().register_into(v, value_of(data_string(first, "url"), "c"), relay_origin(), origin_host(relay_origin()));
        edit(v, value_of(data_string(first, "url"), "c"));
        protocol::SetupCompleteParams p;
        p.wrapping_key = data_string(first, "wrapping_key");
        p.prf_salt_b64 = data_string(first, "prf_salt_b64");
        // The page's result travels sealed under the wrapping key from the first step, so `edit`
        // has to change the JSON before this line.
        p.encrypted_payload = seal_payload(json::to_compact(v), p.wrapping_key);
        return run(handlers::handle_setup_webauthn_complete(p));
    }

    // Reads the record back from storage, so it shows what was saved and not what a handler holds
    // in memory. An unreadable record fails the test here, and the 0 returned then is not taken
    // for a real count.
    std::uint32_t stored_count() {
        auto c = webauthn::load_credential(KeySlot::Relay);
        EXPECT_TRUE(c.ok()) << c.error();
        return c ? c->sign_count : 0;
    }

    // Setup and unlock within a test must present the same PRF output, since the vault's key is
    // wrapped under it. GoogleTest builds a new fixture for each test, so the value is not shared
    // between tests.
    const Bytes prf_ = crypto::random_bytes(32);
};

// Registration takes neither a key that lets anyone sign, nor authenticator
// data for another site, without the user, or with bytes its flags do not
// announce; nothing is written then. The registration's count is kept.
TEST_F(PasskeyChecks, RegistrationRefusesWeakKeysAndForeignAuthenticatorData) {
    const std::string rp = origin_host(relay_origin());
    // The inner lambda captures the bytes by value because it is stored in the table and runs long
    // after this call has returned.
    const auto with_data = [](Bytes data) {
        return [data](json::Value& v, const std::string&) { v.set("authenticator_data", base64_encode(data)); };
    };
    struct Case {
        const char* what;
        std::function<void(json::Value&, const std::string&)> edit;
        std::string error;  // after "WebAuthn registration failed: "
    };
    const std::string refused_key =
        "Refused public key (ES256 on P-256, or RS256 of 2048 bits or more with the exponent 65537)";
    // The RSA cases replace the public key and keep valid authenticator data; the others do the
    // reverse. Flags 0x44 lack user presence (0x01), and 0x41 lacks user verification (0x04).
    const Case cases[] = {
        {"RSA e = 1", [](json::Value& v, const std::string&) { v.set("public_key", base64_encode(rsa_spki(2048, 1))); },
         refused_key},
        {"RSA 1024 bits",
         [](json::Value& v, const std::string&) { v.set("public_key", base64_encode(rsa_spki(1024, 65537))); },
         refused_key},
        {"another relying party", with_data(TestAuthenticator::registration_data("evil.example", 0)),
         "Authenticator data is for another relying party"},
        {"no user presence", with_data(TestAuthenticator::registration_data(rp, 0, 0x44)),
         "Authenticator data shows no user presence"},
        {"no user verification", with_data(TestAuthenticator::registration_data(rp, 0, 0x41)),
         "Authenticator data shows no user verification"},
        {"a byte more than announced", with_data(TestAuthenticator::registration_data(rp, 0) + Bytes{0x00}),
         "Authenticator data has 1 bytes more than its flags announce"},
        {"the assertion's 37 bytes", with_data(TestAuthenticator::authenticator_data(rp, 0x05, 0)),
         "Authenticator data of a registration lacks the attested credential data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(setup_with(c.edit).error, "WebAuthn registration failed: " + c.error);
        // Checked after each refusal, because the cases share one store: a record left by one of
        // them is caught at the case that wrote it.
        EXPECT_FALSE(webauthn::credential_exists(KeySlot::Relay));
    }
    // Without authenticator data (an older page) the registration stands, count 0.
    ASSERT_TRUE(setup_with([](json::Value& v, const std::string&) {
                    // The object is rebuilt without the member, because an absent member is a
                    // different input from an empty one.
                    json::Object kept;
                    for (auto& [k, m] : v.as_object())
                        if (k != "authenticator_data") kept.emplace_back(k, m);
                    v = json::Value(std::move(kept));
                }).success);
    EXPECT_EQ(stored_count(), 0u);
    // Registration reports the counter as it stands, so 41 is stored as 41, while an unlock counts
    // up first. This setup also runs over the record of the one before, whose count of 0 it
    // replaces.
    phone().set_count(41);
    ASSERT_TRUE(setup_with([](json::Value&, const std::string&) {}).success);
    EXPECT_EQ(stored_count(), 41u);
}

// A record of such a key, written before keys were checked, lets no forged
// signature through: an e = 1 key is refused at unlock, not let pass.
TEST_F(PasskeyChecks, AStoredWeakKeyOpensNothing) {
    // A normal setup comes first, so that the vault and the wrapped key are genuine and the
    // swapped public key is the one thing that differs.
    ASSERT_TRUE(phone_setup(prf_).success);
    auto cred = webauthn::load_credential(KeySlot::Relay);
    ASSERT_TRUE(cred.ok());
    cred->public_key = base64_encode(rsa_spki(2048, 1));
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, *cred).ok());

    const auto first = run(handlers::handle_unlock_webauthn({}));
    const std::string challenge = value_of(data_string(first, "url"), "c");
    const std::string client = TestAuthenticator::client_data("webauthn.get", challenge, relay_origin());
    // The count of 1000 is far above the stored one, and the flags, origin and challenge are
    // right, so that no other check can be the cause of the refusal.
    const Bytes data = TestAuthenticator::authenticator_data(origin_host(relay_origin()), 0x05, 1000);
    const Bytes hash = crypto::sha256(client);
    auto v = json::Value::object();
    v.set("prf_output", base64_encode(prf_));
    v.set("client_data_json", base64_encode(client));
    v.set("authenticator_data", base64_encode(data));
    // WebAuthn signs the authenticator data followed by the SHA-256 of the client data, so the
    // made-up signature covers that same concatenation.
    v.set("signature", base64_encode(forged_rs256(data + hash, 256)));
    protocol::UnlockCompleteParams p;
    p.wrapping_key = data_string(first, "wrapping_key");
    p.encrypted_payload = seal_payload(json::to_compact(v), p.wrapping_key);
    // The error names the key's kind, which shows that the key is rejected as such and not merely
    // that a signature failed to match.
    EXPECT_EQ(run(handlers::handle_unlock_webauthn_complete(p)).error,
              "WebAuthn auth failed: The registered passkey's key is of a kind refused for signatures; register the "
              "passkey again");
    EXPECT_FALSE(sess().is_active());
}

// Counts 100, then 5, then 5 again: the second and third may come from a
// copy of the authenticator. They are refused, audited, and change nothing;
// the real one's next count goes on from 100.
TEST_F(PasskeyChecks, ACountThatDoesNotGrowRefusesTheUnlock) {
    phone().set_count(0);
    ASSERT_TRUE(phone_setup(prf_).success);
    // The authenticator adds one before it signs, so a count set to 99 is sent as 100.
    phone().set_count(99);
    ASSERT_TRUE(phone_unlock(prf_).success);
    EXPECT_EQ(stored_count(), 100u);

    const std::string refusal =
        "WebAuthn auth failed: The phone passkey's signature count did not grow (5 after 100): it may have been "
        "cloned, so the unlock is refused. Unlock with this machine's passkey ('qavix unlock --local'), or register "
        "one with the backup key ('qavix setup --local --backup-key-file FILE'); registering the phone again ('qavix "
        "setup') starts a new vault and keeps the old one aside.";
    // The second round shows that the refusal did not store the lower count: had 5 been saved, the
    // message would read "5 after 5" instead of "5 after 100".
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The earlier unlock left a session open. Without clearing it, the check that no session
        // is active would say nothing about this attempt.
        sess().clear_session();
        audit_mark_ = audit_lines().size();
        // Set again in each round, because signing moves the counter from 4 to 5 and the second
        // attempt would otherwise send 6.
        phone().set_count(4);
        EXPECT_EQ(phone_unlock(prf_).error, refusal);
        EXPECT_FALSE(sess().is_active());
        EXPECT_EQ(stored_count(), 100u);
        // The audit mark was moved just before the attempt, so this is its whole trail: no success
        // entry, and one failure with both counts.
        EXPECT_EQ(event_summary(), (std::vector<std::string>{
                                       "auth_attempt/pending",
                                       "passkey_clone_suspected/failure/signature count 5 after 100 (phone passkey)"}));
    }
    phone().set_count(99);
    EXPECT_NE(phone_unlock(prf_).error.find("did not grow (100 after 100)"), std::string::npos)
        << "an equal count does not grow either";
    EXPECT_EQ(stored_count(), 100u);
    // Gaps are fine: 151 after 100 is accepted, because a count has to grow but not by exactly
    // one.
    phone().set_count(150);
    ASSERT_TRUE(phone_unlock(prf_).success);
    EXPECT_EQ(stored_count(), 151u);
}

// An authenticator that keeps no counter sends 0 each time: accepted while
// the record says 0 too, and nothing is written for it.
TEST_F(PasskeyChecks, ZeroCountsAreAnAuthenticatorWithoutACounter) {
    // The second argument turns the counter off, so this authenticator sends 0 at registration and
    // at each unlock.
    const TestAuthenticator synced(TestAuthenticator::Alg::Es256, false);
    ASSERT_TRUE(phone_setup(prf_, "Y3JlZA==", synced).success);
    const auto written = fs::last_write_time(keystore::credential_path(KeySlot::Relay));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(phone_unlock(prf_, std::nullopt, synced).success) << i;
    EXPECT_EQ(stored_count(), 0u);
    // The stored count would read 0 even after a rewrite, so the file's modification time is what
    // shows that nothing was written.
    EXPECT_EQ(fs::last_write_time(keystore::credential_path(KeySlot::Relay)), written);
    // Once a count was seen, 0 does not grow from it.
    auto cred = webauthn::load_credential(KeySlot::Relay);
    // Puts a count into the record by hand, as if the authenticator had once reported 3. From then
    // on the exception for zero no longer applies, since it needs 0 on both sides.
    cred->sign_count = 3;
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, *cred).ok());
    EXPECT_NE(phone_unlock(prf_, std::nullopt, synced).error.find("did not grow (0 after 3)"), std::string::npos);
}

// A count that cannot be saved refuses the unlock: the next clone could not
// be told apart. Nothing changes, and once it can be saved the unlock works.
TEST_F(PasskeyChecks, ACountThatCannotBeSavedRefusesTheUnlock) {
    phone().set_count(0);
    ASSERT_TRUE(phone_setup(prf_).success);
    phone().set_count(9);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the daemon's code can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Copied from the saved limits so that the hard limit stays as it was; lowering that as well
    // would keep an unprivileged process from raising the soft limit again.
    rlimit tiny = saved;
    tiny.rlim_cur = 64;  // the record is longer: writing it fails as on a full disk
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The result is kept and the limit restored before anything is checked, so that test output
    // and later file writes do not run into the 64 bytes.
    const auto refused = phone_unlock(prf_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // rfind with position 0 tests for a prefix. The text in parentheses after it is the cause of
    // the failed save, which the test leaves open.
    EXPECT_EQ(refused.error.rfind("WebAuthn auth failed: Failed to save the phone passkey's signature count (", 0), 0u)
        << refused.error;
    EXPECT_NE(refused.error.find("the unlock is refused"), std::string::npos) << refused.error;
    EXPECT_FALSE(sess().is_active());
    EXPECT_EQ(stored_count(), 0u);
    ASSERT_TRUE(phone_unlock(prf_).success);
    // The refused attempt used up count 10 on the authenticator, so the retry sends 11. The record
    // goes straight from 0 to 11.
    EXPECT_EQ(stored_count(), 11u);
}

// The local slot names its own way back.
TEST_F(PasskeyChecks, TheLocalPasskeysRefusalNamesItsWayBack) {
    // The last field is the signature count, 10. The public key is left empty because this test
    // calls advance_sign_count directly and no signature is verified.
    webauthn::WebAuthnCredential cred{"bG9jYWw=", "", "localhost", "unknown", "WebAuthn", "0Z", 10};
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Local, cred).ok());
    auto r = webauthn::advance_sign_count(KeySlot::Local, cred, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "The local passkey's signature count did not grow (10 after 10): it may have been cloned, so the unlock "
              "is refused. Unlock with the phone ('qavix unlock'), or register this passkey again with the backup key "
              "('qavix setup --local --backup-key-file FILE').");
    // One more than the stored 10 is enough, and the refusal just before did not stop the record
    // from moving on. The next line reads the file again to see the 11 saved there.
    EXPECT_TRUE(webauthn::advance_sign_count(KeySlot::Local, cred, 11).ok());
    EXPECT_EQ(webauthn::load_credential(KeySlot::Local)->sign_count, 11u);
}

}  // namespace
}  // namespace qavix::testing
