// The two second-factor switch files: any content reads as on or off, and
// only "disabled" (surrounding white space aside) reads as off.
#include <cstdlib>

#include "keystore/paths.hpp"
#include "support.hpp"
#include "webauthn/credential.hpp"

using namespace qavix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    // The switches count only once a relay passkey is registered.
    fuzzing::put_file(keystore::credential_path(keystore::KeySlot::Relay), "{}");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::as_text(data, size);
    fuzzing::put_file(keystore::wa_state_path(), text);
    fuzzing::put_file(keystore::wa_unlock_state_path(), text);
    const bool reveal = webauthn::wa_state_enabled();
    const bool unlock = webauthn::wa_unlock_enabled();
    if (reveal != unlock) std::abort();
    if (!reveal && text.find("disabled") == std::string_view::npos) std::abort();
    return 0;
}
