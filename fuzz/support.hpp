// Shared by the fuzz programs: silence the diagnostic log and give file
// readers a private data folder of their own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace qavix::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Turns the diagnostic log off: a fuzz run calls the readers millions of times.
inline void quiet() { (void)log::set_filter("off"); }

// A fresh folder used as the data folder (QAVIX_CONFIG_DIR) and the home
// (HOME) for the rest of the run; removed at exit.
inline const std::filesystem::path& private_data_dir() {
    static const std::filesystem::path dir = [] {
        // TMPDIR when set (fuzz/run.sh points it at its own folder, which it
        // removes afterwards: libFuzzer may end without running exit
        // handlers), else memory-backed when the system has it: a disk file
        // system may flush a file rewritten from empty, which costs
        // milliseconds per input.
        std::error_code ec;
        const char* tmpdir = std::getenv("TMPDIR");
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (tmpdir != nullptr && *tmpdir != '\0')
            base = tmpdir;
        else if (std::filesystem::is_directory("/dev/shm", ec))
            base = "/dev/shm";
        std::string pattern = (base / "qavix-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::filesystem::path d(pattern);
        ::setenv("HOME", d.c_str(), 1);
        ::setenv("QAVIX_CONFIG_DIR", (d / "data").c_str(), 1);
        ::unsetenv("QAVIX_DEV_MODE");
        std::filesystem::create_directories(d / "data" / "vault");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(private_data_dir(), ec);
        });
        return d;
    }();
    return dir;
}

// Replaces a file's content in place (no temporary file, no flush to disk:
// speed matters here, not crash safety).
inline void put_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) std::abort();
}

}  // namespace qavix::fuzzing
