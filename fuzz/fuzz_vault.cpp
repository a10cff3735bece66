// The vault file reader. Each input is used twice: as the file's text, and as
// the decrypted content of a well-formed file. Whatever loads must survive the
// way a save writes it back.
#include <cstdlib>

#include "json/value.hpp"
#include "keystore/paths.hpp"
#include "keystore/records.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "support.hpp"
#include "util/codec.hpp"

using namespace qavix;

namespace {

const Bytes kKey(32, 0x42);
const Bytes kIv(16, 0x24);
const std::string kMasterKey = base64_encode(kKey);

void load_and_check() {
    auto secrets = keystore::load_secrets(kMasterKey);
    if (!secrets) return;
    const std::string saved = json::to_compact(json::Value::from_map(*secrets));
    if (keystore::parse_vault_plaintext(saved) != *secrets) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = keystore::vault_file_path();
    fuzzing::put_file(path, fuzzing::as_text(data, size));
    load_and_check();

    auto sealed = crypto::aes256_cbc_encrypt(kKey, kIv, Bytes(data, data + size));
    if (!sealed) std::abort();
    Bytes blob = kIv;
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    const keystore::EncryptedEnv env{base64_encode(blob), std::nullopt, std::nullopt};
    fuzzing::put_file(path, keystore::to_compact_json(env));
    load_and_check();
    return 0;
}
