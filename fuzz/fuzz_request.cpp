// The request decoder: any text either decodes or gives an error; a decoded
// request written back compactly decodes again to the same request.
#include <cstdlib>

#include "protocol/request.hpp"
#include "support.hpp"

using namespace qavix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto request = protocol::decode_request(fuzzing::as_text(data, size));
    if (!request) return 0;
    const std::string compact = protocol::request_to_compact(*request);
    auto again = protocol::decode_request(compact);
    if (!again || protocol::request_to_compact(*again) != compact) std::abort();
    return 0;
}
