// The signed parts of a passkey's answer, as a page sends them: the bytes
// are read as authenticator data of a registration and of an assertion, and
// as client data. A parse that succeeds accounts for every byte.
#include <cstdlib>

#include "support.hpp"
#include "webauthn/assertion.hpp"
#include "webauthn/authenticator_data.hpp"

using namespace qavix;

namespace {

const webauthn::IssuedCeremony kIssued{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "http://localhost:9474",
                                       "localhost"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    for (auto kind : {webauthn::AuthenticatorDataKind::Registration, webauthn::AuthenticatorDataKind::Assertion}) {
        auto parsed = webauthn::parse_authenticator_data(bytes, kind, "localhost");
        // 37 bytes at least; a registration carries its credential data.
        if (parsed && (size < 37 || (kind == webauthn::AuthenticatorDataKind::Registration && size < 37 + 18 + 1)))
            std::abort();
    }
    (void)webauthn::check_client_data(bytes, "webauthn.get", kIssued);
    return 0;
}
