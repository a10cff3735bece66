// Child processes for commands that hold secret values, and the watch on a
// client while its request is answered. Implemented beside platform.hpp for
// each operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "platform/secret.hpp"
#include "util/result.hpp"

namespace qavix::platform {

// ---- command interpreter ----
// A place in a command text, the bytes [begin, end), where a secret value is
// to stand; `value` indexes the values handed over with it.
struct ShellSlot {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t value = 0;
};
// What starts the interpreter for one command text.
struct ShellCommand {
    std::vector<std::string> argv;
    // Variables given to the interpreter on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Descriptors it keeps at their numbers (POSIX: its secret files).
    std::vector<int> keep;
};
// Builds the interpreter's invocation for `text` with each slot standing for
// exactly its value, as one word or in place, wherever it stands. On POSIX
// the values never enter the arguments (any local user can read those): the
// shell receives them in its environment, takes them out of it before the
// command runs and puts a variable reference, quoted to fit its place, in
// each slot. On Windows each slot holds the value itself, quoted to fit its
// place for cmd and for the C runtime of the program that receives it.
// Fails when a slot stands where no value can be given.
Result<ShellCommand> shell_command(std::string_view text, const std::vector<ShellSlot>& slots,
                                   const std::vector<std::string_view>& values);

// Other byte forms in which a command may print `text` (UTF-8), to be masked
// as well. On Windows: the forms in which cmd passes a value with a double
// quote or a percent sign on (as echo prints them), and since console
// programs may write in the OEM or the ANSI code page, each of these in those
// code pages as the system converts it there (best-fit letters and "?" for
// characters the code page lacks). On POSIX, where a command prints the bytes
// it was given: the form a terminal shows a value with line feeds in, each
// line feed turned into carriage return and line feed.
std::vector<Secret> output_encodings(std::string_view text);

// A command's output as text. On POSIX: UTF-8, with each invalid sequence
// replaced by U+FFFD. On Windows, output that is not valid UTF-8 was written
// in the OEM code page (as cmd and console programs write) and is decoded
// from it.
std::string output_text(std::string bytes);

// The same for output that goes on piece by piece (`run --live`). On Windows
// each piece is decoded as output_text does, an incomplete UTF-8 sequence at
// its end held back for the next piece; on POSIX the bytes pass unchanged (a
// live run may print binary data, which its client writes out as it is).
class OutputDecoder {
public:
    // The text of `bytes` so far: `bytes` itself on POSIX, else the text
    // written into `out` (replaced).
    std::string_view feed(std::string_view bytes, std::string& out);
    // What was held back, at the end of the output.
    void finish(std::string& out);

private:
    std::string held_;
};

// ---- child processes ----
// The caller's process attributes that a program it asks for inherits, as
// "umask=OCTAL", "nice=N" and "limit.NAME=SOFT:HARD" ("-" for unlimited),
// NAME one of core, cpu, data, fsize, nofile, stack, as, nproc, memlock,
// locks, sigpending, msgqueue, nice, rtprio, rttime. Empty on Windows.
std::vector<std::string> caller_attributes();

// Every program started for a client (a command or an exec) runs under a
// supervisor of its own, started before it; `supervisor` is that process
// (on Windows, the program itself). Programs started on a peer's behalf are
// its descendants.
struct Started {
    std::int64_t supervisor = 0;
};

// Terminal: a program's terminal whose output is not its standard output
// (that one is redirected); for a client, the terminal it was started on.
enum class OutputStream { Out, Err, Terminal };
// Receives output as it arrives; a failure stops the child.
using OutputSink = std::function<boost::asio::awaitable<Status>(OutputStream, std::string_view)>;
struct ChildLaunch {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    std::vector<std::string> env_remove;                   // taken out of it
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::string> attributes;  // the caller's, as caller_attributes() gives them
    // POSIX: descriptors the child keeps at their numbers (secret files).
    std::vector<int> keep;
    // Told once the child runs, before any output.
    std::function<void(const Started&)> started;
};
struct ChildExit {
    std::int32_t exit_code = 0;  // a signal-killed child maps to 128 + signal
    // The child was ended early: the sink failed or the calling task was cancelled.
    bool stopped = false;
};
// Starts argv[0] (a full path) in its own process group, with `attributes`
// applied, with stdin from
// the null device, both outputs piped and none of the caller's descriptors,
// hands each piece of output to `sink` (one call at a time) until both
// outputs end, and waits for the child. When the sink fails or the calling
// task is cancelled, the child's whole process group is ended: a polite
// request first, a forced end after a short grace. The error is the OS text.
// On Windows the child's arguments are quoted for the C runtime (cmd gets
// its text as it is, see shell_command), and the child and everything it
// starts live in a job object of their own: ended at once when the sink
// fails or the task is cancelled, and whatever is left when the run is over
// (or when the daemon ends, however it ends) goes with the job.
boost::asio::awaitable<Result<ChildExit>> run_child(const ChildLaunch& launch, OutputSink sink);

// ---- programs run for a client ----
// The most one NAME=value entry of a program's environment may hold, its
// ending NUL included: Linux's limit on one argument or variable (32 pages),
// Windows' on one variable (32767 characters, counted here as bytes).
#ifdef _WIN32
inline constexpr std::size_t kVariableLimit = 32767;
#else
inline constexpr std::size_t kVariableLimit = 131072;
#endif

// Whether environment variable names ignore case (Windows).
#ifdef _WIN32
inline constexpr bool kVariableNamesIgnoreCase = true;
#else
inline constexpr bool kVariableNamesIgnoreCase = false;
#endif

// Stop: the terminal's stop key, as SIGTSTP (POSIX only).
enum class ProgramSignal { Interrupt, Terminate, Hangup, Quit, Stop };
// What became of a running program.
enum class ProgramChange { Stopped, Continued, Ended, Cancelled };
struct TerminalSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};
struct ProgramLaunch {
    std::string path;                // the file to start
    std::vector<std::string> argv;   // its arguments, argv[0] included
    // Its whole environment: NAME=value entries, each ended by a NUL byte,
    // in one buffer.
    Secret environment;
    std::optional<std::filesystem::path> working_dir;
    std::optional<TerminalSize> terminal;  // set: a pseudo-terminal of this size
    // With a terminal, POSIX: which of stdin, stdout, stderr are pipes
    // instead (the caller redirected them); the terminal's own output is
    // then read as Terminal when stdout is one of them.
    std::array<bool, 3> piped{};
    std::vector<std::string> attributes;   // the caller's, as caller_attributes() gives them
    std::vector<int> keep;                 // POSIX: descriptors it keeps at their numbers
};
// A program started for a client: its own process group (on a terminal, its
// session's foreground group with the terminal as its controlling one),
// every signal at its default, none of the daemon's descriptors, the
// caller's attributes. It and everything it starts end with the daemon,
// however the daemon ends. Its input, output and error are
// pipes, or the terminal but for those in `piped` (what the terminal shows
// comes as Out, or as Terminal when stdout is piped; Err ends at once unless
// stderr is piped). Dropping a Program that still runs ends its whole group.
class Program {
public:
    // The error is the OS text. Windows: pipes only.
    static Result<std::unique_ptr<Program>> start(const boost::asio::any_io_executor& ex,
                                                  const ProgramLaunch& launch);
    virtual ~Program() = default;
    virtual bool has_terminal() const = 0;
    virtual Started started() const = 0;
    // Up to `size` bytes of what the program wrote on `which`; 0 at the end.
    virtual boost::asio::awaitable<Result<std::size_t>> read(OutputStream which, char* data, std::size_t size) = 0;
    // All of `bytes` to the program's input; fails once the program closed it.
    virtual boost::asio::awaitable<Status> write_input(std::string_view bytes) = 0;
    // Typed on the program's terminal when its input is not the terminal
    // (the caller redirected stdin); otherwise the same as write_input.
    virtual boost::asio::awaitable<Status> write_terminal(std::string_view bytes) { return write_input(bytes); }
    // No more input: the program reads end of file (not on a terminal).
    virtual void end_input() = 0;
    virtual void resize(TerminalSize size) = 0;
    // Ends every read and write in progress, each with an error.
    virtual void cancel_io() = 0;
    // Sends the signal to the program's process group (or its nearest form).
    virtual void signal(ProgramSignal sig) = 0;
    // Continues a stopped program.
    virtual void resume() = 0;
    // The next change of the program's state; Cancelled by cancel_io().
    virtual boost::asio::awaitable<ProgramChange> next_change() = 0;
    // Waits for the program to end: its status, 128 + N when signal N ended it.
    virtual boost::asio::awaitable<int> wait() = 0;
    // The signal that ended the program, when it was one of ProgramSignal's.
    virtual std::optional<ProgramSignal> killed_by() const = 0;
    // Ends the whole group, a polite request first and a forced end after a
    // short grace, and waits for the program: its status.
    virtual boost::asio::awaitable<int> stop() = 0;
};

// ---- where a caller comes from ----
// Process `pid` and its parents, nearest first, up to the calling process
// (left out) or the system's first process, each followed by its process
// group when that is another id; at most 256 processes. Empty where the
// system does not tell (Windows: a program's own processes are told apart
// by its job object instead, see the README). A process that has left its
// parent shows the one that adopted it (the nearest subreaper, else the
// first process), and keeps its process group unless it started a session.
std::vector<std::int64_t> process_lineage(std::int64_t pid);

// ---- clients ----
// Completes once the peer of `stream` has gone away entirely (a peer that
// only ended its sending may still read an answer), or when the caller
// cancels it. Lets a request in progress be abandoned when nobody waits.
boost::asio::awaitable<void> wait_closed(Stream& stream);

}  // namespace qavix::platform
