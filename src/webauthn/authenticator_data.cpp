/*
 * Walks authenticator data front to back with one offset, refusing at the first rule it breaks.
 * The fixed head is checked first: its size, the RP id hash, then the two user flags. The
 * remaining flags decide which variable parts the offset must step over, and it has to land
 * exactly on the end. CborWalk serves only to find where a CBOR map stops: the contents of the key
 * and of the extensions are neither interpreted nor returned, so a caller gets just the flags and
 * the counter.
 */
#include "webauthn/authenticator_data.hpp"

#include <optional>
#include <string>

#include "platform/crypto.hpp"

namespace qavix::webauthn {

namespace {

constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttestedData = 0x40;
constexpr std::uint8_t kExtensions = 0x80;

constexpr std::size_t kRpIdHashSize = 32;
constexpr std::size_t kFixedSize = kRpIdHashSize + 1 + 4;  // hash, flags, counter
constexpr std::size_t kAaguidSize = 16;
constexpr std::size_t kMaxCredentialIdSize = 1023;
// A COSE key or an extensions map nests two or three levels; anything
// deeper is not an authenticator's.
constexpr int kMaxCborDepth = 16;

constexpr std::uint8_t kMajorMap = 5;

// A walk over CBOR items with definite lengths, each bounded by the bytes
// that are there.
class CborWalk {
public:
    // `at` must not exceed the data's size, because the bounds checks subtract it from that size
    // without a sign. Each read keeps this true by testing what is left before it moves.
    explicit CborWalk(ByteView data, std::size_t at) : data_(data), at_(at) {}
    std::size_t at() const { return at_; }

    // Steps over one whole item; false with the reason in error().
    bool skip(int depth) {
        // Input decides how deep the recursion goes, so this bound protects the stack. The
        // outermost item is depth 0, which lets depth 16 through and refuses 17.
        if (depth > kMaxCborDepth) return fail("CBOR nested too deeply");
        std::uint8_t major = 0;
        std::uint64_t arg = 0;
        if (!head(major, arg)) return false;
        switch (major) {
            case 0:
            case 1:
            case 7:
                // For integers and simple values or floats the argument is the whole item, and
                // head() has already stepped over it.
                return true;
            case 2:
            case 3:
                // Compared with what is left rather than added to at_: a 64-bit length near the
                // maximum would wrap the sum and seem to fit.
                if (arg > data_.size() - at_) return fail("CBOR string runs past the end");
                at_ += static_cast<std::size_t>(arg);
                return true;
            case 4:
            case 5: {
                // Every item takes at least one byte: a count larger than
                // what is left cannot be met, and is refused before looping.
                const std::uint64_t left = data_.size() - at_;
                // A map entry is two items, so with 5 bytes left a map of 3 entries is refused (3
                // > 5 / 2 = 2). The same test keeps arg * 2 below from overflowing.
                if (arg > left || (major == 5 && arg > left / 2)) return fail("CBOR container runs past the end");
                const std::uint64_t items = major == 5 ? arg * 2 : arg;
                for (std::uint64_t i = 0; i < items; ++i)
                    if (!skip(depth + 1)) return false;
                return true;
            }
            default:  // 6: a tag, then the item it tags
                // A tag counts as a level, so a long chain of tags meets the depth limit too.
                return skip(depth + 1);
        }
    }

    // The next item's major type, without moving.
    std::optional<std::uint8_t> peek_major() const {
        if (at_ >= data_.size()) return std::nullopt;
        return static_cast<std::uint8_t>(data_[at_] >> 5);
    }

    const std::string& error() const { return error_; }

private:
    // The initial byte and its argument (the value, length or count).
    bool head(std::uint8_t& major, std::uint64_t& arg) {
        if (at_ >= data_.size()) return fail("CBOR item missing");
        const std::uint8_t initial = data_[at_++];
        major = static_cast<std::uint8_t>(initial >> 5);
        const std::uint8_t info = initial & 0x1f;
        // Values below 24 sit in the initial byte itself; 24 to 27 say how many bytes of argument
        // follow, most significant first. For example 0x19 0x01 0x00 has info 25, so 2 bytes
        // follow and the argument is 256.
        if (info < 24) {
            arg = info;
            return true;
        }
        if (info == 31) return fail("CBOR item of indefinite length");
        if (info > 27) return fail("CBOR item with a reserved length");
        const std::size_t size = std::size_t{1} << (info - 24);  // 1, 2, 4 or 8 bytes
        if (size > data_.size() - at_) return fail("CBOR item runs past the end");
        arg = 0;
        for (std::size_t i = 0; i < size; ++i) arg = (arg << 8) | data_[at_++];
        return true;
    }

    bool fail(const char* why) {
        error_ = why;
        return false;
    }

    ByteView data_;
    std::size_t at_;
    std::string error_;
};

// One CBOR map starting at `at`; the offset just past it.
Result<std::size_t> cbor_map_end(ByteView data, std::size_t at, const char* what) {
    CborWalk walk(data, at);
    // At the end of the data peek_major() is empty, which compares unequal to the map type, so a
    // missing map gets this message as well.
    if (walk.peek_major() != kMajorMap) return Err(std::string(what) + " is not a CBOR map");
    if (!walk.skip(0)) return Err(std::string(what) + ": " + walk.error());
    return walk.at();
}

}  // namespace

Result<AuthenticatorData> parse_authenticator_data(ByteView data, AuthenticatorDataKind kind,
                                                   std::string_view rp_id) {
    // Every fixed offset read below, up to the last counter byte at index 36, relies on this
    // check.
    if (data.size() < kFixedSize) return Err("Missing or short authenticator_data");
    const Bytes rp_hash = crypto::sha256(rp_id);
    const auto as_text = [](ByteView b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
    if (!crypto::constant_time_equal(as_text(rp_hash), as_text(data.first(kRpIdHashSize))))
        return Err("Authenticator data is for another relying party");

    AuthenticatorData out;
    out.flags = data[kRpIdHashSize];
    if ((out.flags & kUserPresent) == 0) return Err("Authenticator data shows no user presence");
    if ((out.flags & kUserVerified) == 0) return Err("Authenticator data shows no user verification");
    // Big-endian: the bytes 00 00 01 02 give 258.
    for (std::size_t i = 0; i < 4; ++i) out.sign_count = (out.sign_count << 8) | data[kRpIdHashSize + 1 + i];

    std::size_t at = kFixedSize;
    const bool attested = (out.flags & kAttestedData) != 0;
    if (kind == AuthenticatorDataKind::Registration && !attested)
        return Err("Authenticator data of a registration lacks the attested credential data");
    if (kind == AuthenticatorDataKind::Assertion && attested)
        return Err("Authenticator data of an assertion announces attested credential data");
    if (attested) {
        // The id's two length bytes are counted in, so both can be read once the AAGUID is
        // skipped.
        if (data.size() - at < kAaguidSize + 2) return Err("Attested credential data is cut short");
        at += kAaguidSize;
        // Big-endian as well: 0x01 0x00 is an id of 256 bytes.
        const std::size_t id_size = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (id_size > kMaxCredentialIdSize) return Err("Attested credential id is longer than 1023 bytes");
        if (id_size > data.size() - at) return Err("Attested credential data is cut short");
        at += id_size;
        auto end = cbor_map_end(data, at, "Credential public key");
        if (!end) return Err(end.error());
        at = *end;
    }
    // Extensions come after any attested data, so this must follow that block: `at` is either
    // still 37 or just past the public key.
    if ((out.flags & kExtensions) != 0) {
        auto end = cbor_map_end(data, at, "Authenticator extensions");
        if (!end) return Err(end.error());
        at = *end;
    }
    if (at != data.size())
        return Err("Authenticator data has " + std::to_string(data.size() - at) +
                   " bytes more than its flags announce");
    return out;
}

}  // namespace qavix::webauthn
