// The client's writer for a secret the user sends to a path (--output). Unlike
// the daemon's write_file_atomic, which always replaces, it replaces only a
// regular file (or makes a new one) and writes through what is not a file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qavix::platform {

enum class OutputKind {
    NewFile,      // nothing there: a new owner-only file, made atomically
    RegularFile,  // replaced atomically by an owner-only file
    Stream,       // a terminal, a pipe, a character device or an open descriptor: written through
    Discarding,   // the null device and its kind: written through, keeps nothing
    Closed,       // names a descriptor that is not open (/dev/stdout after >&-)
    LinkToFile,   // a symbolic link to a regular file: refused; `detail` is the file
    NotWritable,  // a folder, a block device, a socket, a dangling link: `detail` says which
    Failed,       // the system refused: `detail` is its text
};

// Where the text goes once the daemon has answered. Opened before anything is
// asked of the daemon, so a target that cannot take the text is known first.
class OutputSink {
public:
    virtual ~OutputSink() = default;  // a temporary file never finished is removed
    // Writes all of `content`; a file is flushed to disk and then renamed into
    // place. The error is the OS text.
    virtual Status finish(std::string_view content) = 0;
};

struct OutputTarget {
    OutputKind kind = OutputKind::Failed;
    std::unique_ptr<OutputSink> sink;  // for NewFile, RegularFile, Stream and Discarding
    std::string detail;
    bool terminal = false;  // a terminal: a line feed may follow the text
};

// Looks at `path` and readies it: for a file, the temporary file beside it is
// created now. /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (also
// reached through links) name the process's own descriptor, written as it is.
OutputTarget open_output(const std::filesystem::path& path);
// The process's standard output, classified the same way.
OutputTarget open_standard_output();

}  // namespace qavix::platform
