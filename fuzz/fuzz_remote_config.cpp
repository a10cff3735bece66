// The remote listener's configuration file: any file gives a configuration
// (the defaults when it cannot be used), never a crash.
#include "remote/remote.hpp"
#include "support.hpp"

using namespace qavix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    std::filesystem::create_directories(remote::remote_config_path().parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::put_file(remote::remote_config_path(), fuzzing::as_text(data, size));
    (void)remote::load_remote_config();
    return 0;
}
