// Masks a file with a list of secret values (one per line), as `qavix run`
// masks a command's output, and prints the number of markers written.
//   bench_mask DATA_FILE SECRETS_FILE
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "runner/runner.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_mask DATA_FILE SECRETS_FILE\n";
        return 2;
    }
    // Read in one piece, as grep reads its input: the figure is the masking's,
    // not that of a growing stream buffer and its copies.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(argv[1], ec);  // fails for what is not a file
    std::ifstream data_in(argv[1], std::ios::binary);
    auto data = std::make_unique_for_overwrite<char[]>(ec ? 0 : size);
    if (ec || !data_in || !data_in.read(data.get(), static_cast<std::streamsize>(size))) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    qavix::SecretMap secrets;
    std::ifstream sec_in(argv[2]);
    std::string line;
    int i = 0;
    while (std::getline(sec_in, line)) {
        if (!line.empty()) secrets["SECRET_" + std::to_string(i++)] = line;
    }
    std::string out = qavix::runner::redact_output(std::string_view(data.get(), size), secrets);
    std::size_t markers = 0;
    for (std::size_t p = out.find("[REDACTED:"); p != std::string::npos; p = out.find("[REDACTED:", p + 1)) ++markers;
    std::printf("%zu\n", markers);
    return 0;
}
