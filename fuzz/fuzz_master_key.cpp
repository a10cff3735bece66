// The wrapped master key file reader. Each input is used twice: as the file's
// text, and as the key wrapped inside a well-formed file.
#include <cstdlib>

#include "keystore/master_key.hpp"
#include "keystore/records.hpp"
#include "platform/crypto.hpp"
#include "support.hpp"
#include "util/codec.hpp"

using namespace qavix;

namespace {

const Bytes kPrf(32, 0x5a);
const Bytes kNonce(12, 0x11);

void read_both(keystore::KeySlot slot) {
    (void)keystore::unwrap_master_key(slot, kPrf);
    (void)keystore::load_prf_salt(slot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto slot = size % 2 == 0 ? keystore::KeySlot::Relay : keystore::KeySlot::Local;
    const auto path = keystore::master_key_path(slot);
    fuzzing::put_file(path, fuzzing::as_text(data, size));
    read_both(slot);

    auto sealed = crypto::aes256_gcm_encrypt(kPrf, kNonce, Bytes(data, data + size));
    if (!sealed) std::abort();
    keystore::MasterKeyFile record;
    record.salt = base64_encode(Bytes(32, 0x07));
    record.nonce = base64_encode(kNonce);
    record.ciphertext = base64_encode(*sealed);
    fuzzing::put_file(path, keystore::to_pretty_json(record));
    auto key = keystore::unwrap_master_key(slot, kPrf);
    // A key that unwraps is exactly the bytes that were wrapped.
    if (key && *key != fuzzing::as_text(data, size)) std::abort();
    return 0;
}
