// The client's --output writer on Windows: a file (new or regular) is
// written owner-only through a temporary file and a rename; a console, a
// pipe or another device is written through; a link is refused.
#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/output_file.hpp"
#include "platform/private_files.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace fs = std::filesystem;

namespace {

// Turns an output path, or standard output, into an OutputTarget that holds either a sink or the
// kind and detail of a refusal. open_output inspects the path before the text is handed over, so
// most problems show early; the whole text goes to the sink's finish later. A disk path gets a
// FileSink, and another device gets a HandleSink, whose open handle write_handle fills piece by
// piece.
Status write_handle(HANDLE h, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // WriteFile counts in a DWORD, so a piece is capped at 1 GiB: 2.5 GiB goes out as 1, 1 and
        // 0.5.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return Err(win::last_error_text());
        // A success that wrote nothing would otherwise repeat forever.
        if (written == 0) return Err("failed to write whole buffer");
        p += written;
        left -= written;
    }
    return {};
}

class HandleSink final : public OutputSink {
public:
    // owned is true for a handle opened by open_output and false for standard output, which must
    // stay open for the process.
    HandleSink(HANDLE h, bool owned) : h_(h), owned_(owned) {}
    ~HandleSink() override {
        if (owned_) CloseHandle(h_);
    }
    Status finish(std::string_view content) override { return write_handle(h_, content); }

private:
    HANDLE h_;
    bool owned_;
};

// The folder is proven writable by an empty owner-only file made at once;
// the text itself goes through the atomic writer.
class FileSink final : public OutputSink {
public:
    FileSink(fs::path path, fs::path probe, bool replace)
        : path_(std::move(path)), probe_(std::move(probe)), replace_(replace) {}
    // Runs whether finish succeeded, failed or was never called, so the probe file goes with the
    // sink.
    ~FileSink() override { DeleteFileW(probe_.c_str()); }
    Status finish(std::string_view content) override {
        if (replace_) return write_file_atomic(path_, content);
        // The name was free at opening; a false result means it has been taken since, and that
        // file is left alone.
        auto made = write_new_file_atomic(path_, content);
        if (!made) return Err(made.error());
        if (!*made) return Err(path_.string() + " appeared while the answer was awaited; nothing was written there");
        return {};
    }

private:
    fs::path path_;
    fs::path probe_;
    bool replace_;
};

OutputTarget refused(OutputKind kind, std::string detail) {
    OutputTarget t;
    t.kind = kind;
    t.detail = std::move(detail);
    return t;
}

// Compares the last component without regard to case: nul and NUL.txt match, NULL does not.
bool names_null_device(const fs::path& path) {
    std::wstring name = path.filename().wstring();
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name == L"NUL" || name.starts_with(L"NUL.");
}

OutputTarget through(HANDLE h, bool owned, bool discarding) {
    OutputTarget t;
    DWORD mode = 0;
    // NUL is a character device too, so only a successful GetConsoleMode marks a terminal.
    t.terminal = GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
    t.kind = discarding ? OutputKind::Discarding : OutputKind::Stream;
    t.sink = std::make_unique<HandleSink>(h, owned);
    return t;
}

}  // namespace

OutputTarget open_output(const fs::path& path) {
    if (path.empty()) return refused(OutputKind::NotWritable, "an empty name");
    win::Handle probe(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) {
        const DWORD code = GetLastError();
        // Only a missing last component means a new file; a missing folder gives
        // ERROR_PATH_NOT_FOUND and is refused.
        if (code != ERROR_FILE_NOT_FOUND) return refused(OutputKind::Failed, win::error_text(code));
    } else {
        const DWORD type = GetFileType(probe.get());
        BY_HANDLE_FILE_INFORMATION info{};
        const bool disk = type == FILE_TYPE_DISK && GetFileInformationByHandle(probe.get(), &info);
        // Tested before the folder case, because a link to a folder carries both attributes.
        if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return refused(OutputKind::LinkToFile, path.string());
        if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return refused(OutputKind::NotWritable, "a folder");
        if (!disk) {
            // Closed first, since a pipe or device that admits one client could refuse the second
            // open.
            probe = win::Handle();
            HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return refused(OutputKind::Failed, win::last_error_text());
            return through(h, true, names_null_device(path));
        }
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + crypto::random_hex(8));
    if (auto made = write_new_private_file(temp, ""); !made) return refused(OutputKind::Failed, made.error());
    OutputTarget t;
    t.kind = probe ? OutputKind::RegularFile : OutputKind::NewFile;
    t.sink = std::make_unique<FileSink>(path, temp, static_cast<bool>(probe));
    return t;
}

OutputTarget open_standard_output() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    // GetStdHandle gives null when the process has no standard output.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return refused(OutputKind::Closed, "standard output");
    return through(h, false, false);
}

}  // namespace qavix::platform
