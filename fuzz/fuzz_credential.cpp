// The passkey record reader: a record that loads is written back and loads
// again unchanged.
#include <cstdlib>

#include "keystore/paths.hpp"
#include "support.hpp"
#include "webauthn/credential.hpp"

using namespace qavix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An odd length selects the Local slot and an even one Relay, so 3 bytes go to Local and 4 to
    // Relay.
    const auto slot = size % 2 == 0 ? keystore::KeySlot::Relay : keystore::KeySlot::Local;
    fuzzing::put_file(keystore::credential_path(slot), fuzzing::as_text(data, size));
    auto loaded = webauthn::load_credential(slot);
    if (!loaded) return 0;
    // Comparing the JSON text checks every field that is written out; a record refused at the
    // first load is an ordinary result.
    auto again = webauthn::parse_credential(webauthn::credential_to_json(*loaded));
    if (!again || webauthn::credential_to_json(*again) != webauthn::credential_to_json(*loaded)) std::abort();
    return 0;
}
