/*
 * Checks the crypto functions from the outside: a value is sealed and opened again, compared with
 * a fixed answer, or altered by a bit to see that it is refused. The tests share no state; random
 * keys serve the round trips, while fixed keys and signatures serve the cases that need a
 * repeatable result. Failures are read from the returned result, and in some tests its error text
 * is part of what is compared. The last test takes its cases from a table on disk and sends each
 * row to the operation it names, so new vectors need no new code.
 */
#include "platform/crypto.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "util/codec.hpp"

using namespace qavix;

namespace {
// Decrypted text comes back in another type than Bytes, so the tests copy it through here before
// comparing it with the plaintext.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
}  // namespace

TEST(Crypto, GcmRoundTripAndTamperDetection) {
    const Bytes key = crypto::random_bytes(32);
    const Bytes nonce = crypto::random_bytes(12);
    const Bytes plain = bytes_of("the master key text, 44 characters long....");
    auto sealed = crypto::aes256_gcm_encrypt(key, nonce, plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    // GCM does not pad: the ciphertext is as long as the plaintext, and the 16 extra bytes are the
    // authentication tag.
    ASSERT_EQ(sealed->size(), plain.size() + 16);

    auto opened = crypto::aes256_gcm_decrypt(key, nonce, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(bytes_of(*opened), plain);

    Bytes wrong_key = key;
    // XOR with a non-zero mask changes the byte whatever its value. Assigning a constant to a
    // random key could leave it the same once in 256 runs.
    wrong_key[31] ^= 0x01;
    Bytes flipped = *sealed;
    flipped[0] ^= 0x80;
    Bytes bad_tag = *sealed;
    // The tag sits at the end of the sealed bytes, so changing the last byte leaves the ciphertext
    // itself intact, and only the tag comparison can refuse it.
    bad_tag.back() ^= 0x01;
    EXPECT_FALSE(crypto::aes256_gcm_decrypt(wrong_key, nonce, *sealed).ok());
    EXPECT_FALSE(crypto::aes256_gcm_decrypt(key, nonce, flipped).ok());
    EXPECT_FALSE(crypto::aes256_gcm_decrypt(key, nonce, bad_tag).ok());
    // Fifteen bytes cannot hold even the 16-byte tag, so the length has to be checked before the
    // tag is split off; otherwise the subtraction 15 - 16 would wrap around in an unsigned size.
    EXPECT_FALSE(crypto::aes256_gcm_decrypt(key, nonce, Bytes(15, 0)).ok());
    EXPECT_FALSE(crypto::aes256_gcm_decrypt(key, nonce, Bytes{}).ok());
    // AES-256 takes exactly 32 key bytes. A shorter key must give an error result, not be padded
    // or read past its end.
    EXPECT_FALSE(crypto::aes256_gcm_encrypt(Bytes(31, 0), nonce, plain).ok());
}

TEST(Crypto, GcmKnownAnswer) {
    // All-zero key and nonce, one zero block (the classic GCM test case 2).
    auto sealed = crypto::aes256_gcm_encrypt(filled(32, 0), filled(12, 0), filled(16, 0));
    ASSERT_TRUE(sealed.ok());
    // The 64 hex digits are 32 bytes: 16 of ciphertext for the one block, then the 16-byte tag. A
    // change in the order of the two parts would still pass a round trip, but not this comparison.
    EXPECT_EQ(hex_encode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Crypto, CbcPaddingLengths) {
    const Bytes key = crypto::random_bytes(32);
    const Bytes iv = crypto::random_bytes(16);
    // plaintext length -> ciphertext length (PKCS#7 always adds 1..16 bytes)
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 16}, {2, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}};
    // A plaintext that already fills its last block gets a whole block of padding: 16 bytes become
    // 32, and 32 become 48. Without it, the decrypting side could not tell data from padding.
    for (auto [plain_len, ct_len] : cases) {
        Bytes plain(plain_len, 'a');
        auto ct = crypto::aes256_cbc_encrypt(key, iv, plain);
        ASSERT_TRUE(ct.ok());
        EXPECT_EQ(ct->size(), ct_len) << plain_len;
        auto back = crypto::aes256_cbc_decrypt(key, iv, *ct);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(bytes_of(*back), plain);
    }
}

// Every malformed input here must end in the same error text, whether the length or the padding is
// wrong, so a caller cannot tell the two apart from the message.
TEST(Crypto, CbcRejectsBadPaddingAndLengthsAsUnpadError) {
    const Bytes key = filled(32, 7);
    const Bytes iv = filled(16, 9);
    // Encrypt raw blocks without padding by encrypting a full block and
    // dropping the padding block: decrypting it exposes the block's last byte as padding.
    auto make_block = [&](Bytes block) {
        // A full block encrypts to 32 bytes, the second half being padding. In CBC the first
        // ciphertext block depends only on the key, the IV and the first plaintext block, so it
        // still decrypts correctly once the second is cut off.
        auto ct = crypto::aes256_cbc_encrypt(key, iv, block);
        // The ASSERT macros return without a value, which a lambda returning Bytes cannot do,
        // hence EXPECT here.
        EXPECT_TRUE(ct.ok());
        ct->resize(16);
        return *ct;
    };
    Bytes zero_pad(16, 'x');
    // Valid padding bytes run from 1 to 16. Zero would mean that nothing was added, which PKCS#7
    // never produces.
    zero_pad[15] = 0;
    Bytes too_big(16, 'x');
    // A value of 17 claims more padding than the block has bytes; subtracting it from the 16
    // available would underflow.
    too_big[15] = 17;
    Bytes uneven(16, 'x');
    // The last byte announces three bytes of padding, all of which must be 3. The third from the
    // end is 2, so a check of the last byte alone would wrongly accept the block.
    uneven[15] = 3;
    uneven[14] = 3;
    uneven[13] = 2;
    Bytes good(16, 'x');
    // The control case: two bytes of value 2 are proper padding, which leaves 16 - 2 = 14 bytes of
    // text. It shows that the refusals above come from the padding and not from the cut
    // ciphertext.
    good[15] = 2;
    good[14] = 2;

    for (const Bytes& block : {zero_pad, too_big, uneven}) {
        auto r = crypto::aes256_cbc_decrypt(key, iv, make_block(block));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "UnpadError");
    }
    auto ok = crypto::aes256_cbc_decrypt(key, iv, make_block(good));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 14u);

    // Ciphertext must be a non-empty multiple of 16. Even empty plaintext encrypts to one block,
    // so length 0 is an error and not an empty result.
    for (std::size_t len : {0, 15, 24}) {
        auto r = crypto::aes256_cbc_decrypt(key, iv, Bytes(len, 1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "UnpadError");
    }
}

TEST(Crypto, Sha256KnownAnswers) {
    // The digest of no input is a defined value, so an empty text has to be hashed like any other
    // and not treated as an error.
    EXPECT_EQ(hex_encode(crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_encode(crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Passkey signatures, with fixed keys and signatures made by OpenSSL: the
// same vectors pass through CNG in the Windows build.
TEST(Crypto, PasskeySignaturesVerifyOnlyWithTheirKeyAndMessage) {
    // The decoded value is taken without a check, so each literal passed in must be valid base64.
    const auto b64 = [](const char* t) { return *base64_decode(t); };
    const Bytes ec = b64("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf1/Yz9KNkCiIf44qRttBsQ/21OdQI/9WIMUgVzOHkotRwvSLIjPzmjo0LXmG3BQo4vlToVdfN79CFCGDMVup8g==");
    const Bytes ec_sig = b64("MEUCIHlWK5a/cSdzxSzeBnLkpnVG/q8jMN9QUGez8BMI1TuxAiEAkLkX7OSdCh4dDf0fCKoziQfm42RfFEpawfNiwBvQ6uY=");
    const Bytes rsa = b64("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAs6d0GetEGewI23hBSDMzC1ty2O0wVj2fUSWfSHoMBoyPG7PUUmo0qa6nu72BYWSQBTJPk3Ct9dE4zdO4+kJmhPPECO0r5LgspU9B4sLguUi7dHwoOhK7w674cLil8mSMUf/5jan6B5GT4jqf/VHpkZ29TI0EaCsYaC/rV5yStxLKpgvP6Twu0rJdvKmCJ0zdgwHrls+8hrjstu7aRo4GHmFI0Lgmp4Fbd1imQ6FB2LM1zyzxPX+Q6MKL+WmFdKnEDQWMTm3qTe0UbDM++gIy6UQurtM6vGyAg8AhY+EZi8BRnqSVgfnSkAr/txZGh9+MqW3rJATXGjGS/2DnbPXbLwIDAQAB");
    const Bytes rsa_sig = b64("TRqTHev00tG/6X6EdmSPmOUQlJ4NtZEx2gH3BFsy1nJ1zwUVP+F7TUdl+pxhrwxXN8UEYVIB3L4u78D4pH5PXvpown8eBqS1r4ZbQ3vdKpItHOz44Maldz6k1QCQ3LHtJUYpYyol0XXKPI4KwhcNqUBAxBA2mpLLcoONlKTfr2J9LhFlPKVtn4PbuIDJ6AD9FnTX9XBegocffxcBxv4k5yEIid8tmDR3qOr7mmyzBqKaUSXlhk1hk7Vn/K7qGeJ8oNUD6zN/YLEqlW3l+OmA75xRMnxbxCd/3OEbBduE3B/Mfweub3IPSY1vHbsvqZxaxp/F/Xdqwpf6uyL6ywmRPA==");
    const Bytes rsa_1024 = b64("MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDBKKtEO0x2eXykd5KLJC6id3srH4fP6SPyS1gkS+PSz7s1awzp/AXKoWKj9GEYAc96wzVH012PSN6Kwt4TBzNEdEK5SUcim25lUhKOJusdFBAPoeMeyqC3QaWnNx7EdsHQmucn8ucGEt2P/0uCv6E5snVHB0O48lXa1KpduVCDQwIDAQAB");
    const Bytes p384 = b64("MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEi9YJIQy2mwLfVqXBwpIpSRmWAIFBKJc6p4EJvOcgbnUFqMHUbC+e6PQY4GX8Is1pEpJbzOj00xhiBXexlLdtCoRMdBwQuR2qyX2o1iZAj3c5eMEu8oU1NwzPJfbYKMC8");
    const std::string text = "authenticator data and client hash";
    const Bytes msg(text.begin(), text.end());
    Bytes other = msg;
    // One changed bit gives a message of the same length that neither signature covers.
    other.back() ^= 1;

    EXPECT_TRUE(crypto::usable_public_key(ec));
    EXPECT_TRUE(crypto::usable_public_key(rsa));
    // Key blobs that are not accepted stand beside input far too short to hold a key. Each must
    // give a plain false, so callers can pass bytes they have not parsed.
    for (const Bytes& unusable : {rsa_1024, p384, Bytes(), Bytes{1, 2, 3}, b64("cHVibGljLWtleQ==")})
        EXPECT_FALSE(crypto::usable_public_key(unusable));

    EXPECT_TRUE(crypto::verify_signature(ec, msg, ec_sig));
    EXPECT_TRUE(crypto::verify_signature(rsa, msg, rsa_sig));
    EXPECT_FALSE(crypto::verify_signature(ec, other, ec_sig));
    EXPECT_FALSE(crypto::verify_signature(rsa, other, rsa_sig));
    // Here the message is right and the signature belongs to the other key. The mismatch of kinds
    // must come out as false as well.
    EXPECT_FALSE(crypto::verify_signature(rsa, msg, ec_sig));
    EXPECT_FALSE(crypto::verify_signature(ec, msg, rsa_sig));
    Bytes flipped = ec_sig;
    // The length stays the same, so a size check cannot catch this one; the signature's content
    // has to be judged.
    flipped[10] ^= 1;
    EXPECT_FALSE(crypto::verify_signature(ec, msg, flipped));
    EXPECT_FALSE(crypto::verify_signature(ec, msg, Bytes()));
}

// The same modulus under the exponents 1 and 3: under 1 the padded digest
// itself passes for a signature, made without any private key. Such keys
// are refused, and the forgery verifies under none.
TEST(Crypto, RsaKeysWithASmallExponentAreRefused) {
    const auto b64 = [](const char* t) { return *base64_decode(t); };
    const Bytes rsa = b64("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAs6d0GetEGewI23hBSDMzC1ty2O0wVj2fUSWfSHoMBoyPG7PUUmo0qa6nu72BYWSQBTJPk3Ct9dE4zdO4+kJmhPPECO0r5LgspU9B4sLguUi7dHwoOhK7w674cLil8mSMUf/5jan6B5GT4jqf/VHpkZ29TI0EaCsYaC/rV5yStxLKpgvP6Twu0rJdvKmCJ0zdgwHrls+8hrjstu7aRo4GHmFI0Lgmp4Fbd1imQ6FB2LM1zyzxPX+Q6MKL+WmFdKnEDQWMTm3qTe0UbDM++gIy6UQurtM6vGyAg8AhY+EZi8BRnqSVgfnSkAr/txZGh9+MqW3rJATXGjGS/2DnbPXbLwIDAQAB");
    const Bytes e1 = b64("MIIBIDANBgkqhkiG9w0BAQEFAAOCAQ0AMIIBCAKCAQEAs6d0GetEGewI23hBSDMzC1ty2O0wVj2fUSWfSHoMBoyPG7PUUmo0qa6nu72BYWSQBTJPk3Ct9dE4zdO4+kJmhPPECO0r5LgspU9B4sLguUi7dHwoOhK7w674cLil8mSMUf/5jan6B5GT4jqf/VHpkZ29TI0EaCsYaC/rV5yStxLKpgvP6Twu0rJdvKmCJ0zdgwHrls+8hrjstu7aRo4GHmFI0Lgmp4Fbd1imQ6FB2LM1zyzxPX+Q6MKL+WmFdKnEDQWMTm3qTe0UbDM++gIy6UQurtM6vGyAg8AhY+EZi8BRnqSVgfnSkAr/txZGh9+MqW3rJATXGjGS/2DnbPXbLwIBAQ==");
    const Bytes e3 = b64("MIIBIDANBgkqhkiG9w0BAQEFAAOCAQ0AMIIBCAKCAQEAs6d0GetEGewI23hBSDMzC1ty2O0wVj2fUSWfSHoMBoyPG7PUUmo0qa6nu72BYWSQBTJPk3Ct9dE4zdO4+kJmhPPECO0r5LgspU9B4sLguUi7dHwoOhK7w674cLil8mSMUf/5jan6B5GT4jqf/VHpkZ29TI0EaCsYaC/rV5yStxLKpgvP6Twu0rJdvKmCJ0zdgwHrls+8hrjstu7aRo4GHmFI0Lgmp4Fbd1imQ6FB2LM1zyzxPX+Q6MKL+WmFdKnEDQWMTm3qTe0UbDM++gIy6UQurtM6vGyAg8AhY+EZi8BRnqSVgfnSkAr/txZGh9+MqW3rJATXGjGS/2DnbPXbLwIBAw==");
    // 00 01 FF..FF 00 DigestInfo(SHA-256) SHA-256("authenticator data and client hash")
    const Bytes forged = b64("AAH/////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////////ADAxMA0GCWCGSAFlAwQCAQUABCDn8NR4YOxD5gArdvnnkVL/AzQnkWEh2+W1jWyDMmukUg==");
    const std::string text = "authenticator data and client hash";
    const Bytes msg(text.begin(), text.end());

    EXPECT_EQ(crypto::public_key_kind(rsa), crypto::PublicKeyKind::Usable);
    // Three answers are kept apart: a key that can be used, one that is understood but turned
    // down, and bytes that are no key at all. Merging the last two would lose the reason for a
    // refusal.
    EXPECT_EQ(crypto::public_key_kind(e1), crypto::PublicKeyKind::Refused);
    EXPECT_EQ(crypto::public_key_kind(e3), crypto::PublicKeyKind::Refused);
    EXPECT_EQ(crypto::public_key_kind(Bytes{1, 2, 3}), crypto::PublicKeyKind::NotAKey);
    // Raising a number to the power 1 gives it back unchanged, which is why the padded digest
    // would pass as its own signature under e1. The verification has to refuse such a key itself,
    // since nothing here makes a caller ask for the key's kind first.
    for (const Bytes* key : {&rsa, &e1, &e3}) EXPECT_FALSE(crypto::verify_signature(*key, msg, forged));
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(crypto::constant_time_equal("", ""));
    EXPECT_TRUE(crypto::constant_time_equal("123456", "123456"));
    EXPECT_FALSE(crypto::constant_time_equal("123456", "123457"));
    // A shorter text that matches as far as it goes is still unequal, so the lengths must count in
    // the comparison, and the longer text must not be read beyond the end of the shorter. These
    // cases check the answers, not the timing.
    EXPECT_FALSE(crypto::constant_time_equal("123456", "12345"));
    EXPECT_FALSE(crypto::constant_time_equal("", "0"));
}

TEST(Crypto, RandomValuesHaveTheirShapeAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        // The argument counts bytes, not digits: 32 random bytes are written as 64 hex characters.
        std::string h = crypto::random_hex(32);
        EXPECT_EQ(h.size(), 64u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(h);
    }
    // Two equal values among twenty draws of 32 random bytes are practically impossible, so a
    // repeat points to a generator that is stuck or reseeded.
    EXPECT_EQ(seen.size(), 20u);

    // Values stay below the bound and every value of a small range turns up.
    std::set<std::uint32_t> small;
    for (int i = 0; i < 2000; ++i) {
        auto v = crypto::random_below(7);
        ASSERT_LT(v, 7u);
        small.insert(v);
    }
    // With an even spread, the chance that a given value is missing after 2000 draws is
    // (6/7)^2000, about 1 in 10^134. A failure here therefore means a value that cannot occur, not
    // bad luck.
    EXPECT_EQ(small.size(), 7u);
    for (int i = 0; i < 1000; ++i) ASSERT_LT(crypto::random_below(1000000), 1000000u);
}

TEST(Crypto, WipeClears) {
    std::string s = "secret";
    Bytes b = {1, 2, 3};
    crypto::wipe(s);
    crypto::wipe(b);
    // Wiping also empties the container, so callers must not count on the old length afterwards.
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(b.empty());
}

// The shared vectors: every crypto library the program is built with gives
// these bytes and these failures.
TEST(Crypto, ReferenceVectors) {
    // The directory is a macro that the build must define. Binary mode keeps line ends as they
    // are, so a carriage return in the file would become part of a row's last cell.
    std::ifstream in(std::string(QAVIX_TEST_DATA_DIR) + "/conformance/crypto.tsv", std::ios::binary);
    ASSERT_TRUE(in) << "crypto.tsv missing";
    std::string line;
    std::getline(in, line);  // header
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        // An empty cell between two tabs is kept as an empty string, but one after the final tab
        // is not produced. The sixth column, a note, may therefore be absent.
        for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
        // Columns are operation, key, IV, input and expected outcome. Cells 0 to 4 are indexed
        // below, so a shorter row has to stop the test here.
        ASSERT_GE(cells.size(), 5u) << line;
        const std::string& op = cells[0];
        auto hex = [](const std::string& text) { return hex_decode(text).value(); };
        const Bytes key = hex(cells[1]);
        const Bytes iv = hex(cells[2]);
        const Bytes input = hex(cells[3]);
        // Brings the decrypting operations to the same result type as the others, passing an error
        // text through unchanged so that it can be compared.
        auto plain = [](Result<Secret> r) -> Result<Bytes> {
            if (!r) return Err(r.error());
            return bytes_of(*r);
        };
        // Starts as an error, so a misspelt operation in the table matches none of the branches
        // and shows up as a mismatch instead of being skipped.
        Result<Bytes> got = Err("unknown operation " + op);
        if (op == "gcm_seal") got = crypto::aes256_gcm_encrypt(key, iv, input);
        if (op == "gcm_open") got = plain(crypto::aes256_gcm_decrypt(key, iv, input));
        if (op == "cbc_encrypt") got = crypto::aes256_cbc_encrypt(key, iv, input);
        if (op == "cbc_decrypt") got = plain(crypto::aes256_cbc_decrypt(key, iv, input));
        if (op == "sha256") got = crypto::sha256(std::string(input.begin(), input.end()));
        if (op == "hmac_sha256") got = crypto::hmac_sha256(key, input);
        if (op == "hkdf_sha256") {
            // The output length is the expected one; the IV column holds the salt.
            const std::size_t n = cells[4].size() > 3 ? (cells[4].size() - 3) / 2 : 0;
            // An expected cell of "OK " and 64 hex digits has 67 characters, so n = (67 - 3) / 2 =
            // 32 bytes. A cell of three characters or fewer asks for 0 bytes.
            got = plain(crypto::hkdf_sha256(key, iv, std::string(input.begin(), input.end()), n));
        }
        // Success and failure are folded into one text, which lets the table prescribe the exact
        // error as well as the exact bytes.
        const std::string actual = got ? "OK " + hex_encode(*got) : "ERR " + got.error();
        EXPECT_EQ(actual, cells[4]) << op << " " << (cells.size() > 5 ? cells[5] : "");
        ++rows;
    }
    // Guards against a table that is cut short or empty, for which the loop would otherwise pass
    // without testing much. Removing vectors may require lowering this number.
    EXPECT_GE(rows, 32);
}
