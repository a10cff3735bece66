// The encrypted-folder inventory reader: any file lists without failing, and
// a store that parses is written back and parses again to the same text.
#include <cstdlib>

#include "inventory/inventory.hpp"
#include "support.hpp"

using namespace qavix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    fuzzing::private_data_dir();
    std::filesystem::create_directories(inventory::inventory_path().parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::as_text(data, size);
    fuzzing::put_file(inventory::inventory_path(), text);
    (void)inventory::list_encrypted();
    auto store = inventory::parse_inventory(text);
    if (!store) return 0;
    const std::string written = inventory::inventory_to_text(*store);
    auto again = inventory::parse_inventory(written);
    if (!again || inventory::inventory_to_text(*again) != written) std::abort();
    return 0;
}
