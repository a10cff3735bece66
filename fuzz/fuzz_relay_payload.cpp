// The encrypted payload a ceremony page sends through the relay. Each input is
// used twice: as the payload text, and as the JSON sealed inside a payload
// under the ceremony's wrapping key.
#include <cstdlib>

#include "platform/crypto.hpp"
#include "support.hpp"
#include "util/codec.hpp"
#include "webauthn/relay.hpp"

using namespace qavix;

namespace {

const Bytes kKey(32, 0x3c);
const std::string kKeyHex = hex_encode(kKey);
const Bytes kNonce(12, 0x01);

void complete(std::string_view payload) {
    (void)webauthn::complete_registration(keystore::KeySlot::Relay, payload, kKeyHex);
    (void)webauthn::complete_registration(keystore::KeySlot::Local, payload, kKeyHex);
    auto prf = webauthn::complete_authentication(payload, kKeyHex);
    if (prf && prf->prf_output.size() != 32) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    complete(fuzzing::as_text(data, size));

    auto sealed = crypto::aes256_gcm_encrypt(kKey, kNonce, Bytes(data, data + size));
    if (!sealed) std::abort();
    Bytes raw = kNonce;
    raw.insert(raw.end(), sealed->begin(), sealed->end());
    complete(base64_encode(raw));
    return 0;
}
