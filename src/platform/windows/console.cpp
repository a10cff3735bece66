// The client's side of exec on Windows: pipes only. The daemon connection
// is a synchronous pipe handle, on which a blocked read would hold up every
// write, so one thread does all of its I/O, reading only what has arrived;
// standard input is read by a thread of its own and handed over.
#include "platform/console.hpp"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/windows/process_util.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

std::atomic<int> g_interrupts{0};

BOOL WINAPI note_interrupt(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    ++g_interrupts;
    return TRUE;
}

// Standard input, read ahead by a thread of its own (a console or pipe read
// cannot be waited on together with the daemon's pipe) and handed over in
// the amounts the relay asks for.
class InputReader {
public:
    InputReader() : thread_([this] { run(); }) {}
    ~InputReader() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // A read in progress cannot always be interrupted: the thread ends with the process.
        thread_.detach();
    }
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Up to `room` bytes read so far; ended once the input has ended and all was taken.
    std::string take(std::size_t room, bool& ended) {
        std::lock_guard lock(m_);
        const std::size_t n = std::min(room, data_.size());
        std::string out = data_.substr(0, n);
        data_.erase(0, n);
        ended = eof_ && data_.empty();
        cv_.notify_all();
        return out;
    }

private:
    void run() {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        std::string buf(64 * 1024, '\0');
        for (;;) {
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this, &buf] { return stop_ || data_.size() < buf.size(); });
                if (stop_) return;
            }
            DWORD n = 0;
            const bool ok = in && in != INVALID_HANDLE_VALUE &&
                            ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
            std::lock_guard lock(m_);
            if (!ok || n == 0) {
                eof_ = true;
                return;
            }
            data_.append(buf.data(), n);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::string data_;
    bool eof_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

Status relay_console(ClientConnection& conn, bool, const ConsoleHooks& hooks) {
    g_interrupts = 0;
    SetConsoleCtrlHandler(note_interrupt, TRUE);
    struct Restore {
        ~Restore() { SetConsoleCtrlHandler(note_interrupt, FALSE); }
    } restore;
    InputReader input;
    bool input_open = true;
    if (std::string early = conn.take_buffered(); !early.empty()) {
        if (Status st = hooks.from_daemon(early); !st) return st;
    }
    const HANDLE pipe = reinterpret_cast<HANDLE>(conn.native_handle());
    std::string buf(256 * 1024, '\0');
    int interrupts_seen = 0;
    while (!hooks.finished()) {
        bool busy = false;
        for (int now = g_interrupts; interrupts_seen < now; ++interrupts_seen) {
            if (Status st = hooks.on_signal(ProgramSignal::Interrupt); !st) return st;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return {};
            return Err(win::error_text(err));
        }
        if (available > 0) {
            auto got = conn.read_some(buf.data(), std::min<std::size_t>(available, buf.size()));
            if (!got) return Err(got.error());
            if (*got == 0) return {};
            if (Status st = hooks.from_daemon(std::string_view(buf.data(), *got)); !st) return st;
            busy = true;
        }
        if (input_open) {
            const std::size_t room = hooks.input_room();
            bool ended = false;
            std::string bytes = room > 0 ? input.take(room, ended) : std::string();
            if (!bytes.empty()) {
                if (Status st = hooks.from_input(bytes); !st) return st;
                busy = true;
            }
            if (ended) {
                input_open = false;
                if (Status st = hooks.from_input({}); !st) return st;
            }
        }
        if (!busy) Sleep(1);
    }
    return {};
}

std::optional<TerminalSize> terminal_size() { return std::nullopt; }

std::vector<std::string> terminal_modes() { return {}; }

void end_by_signal(ProgramSignal, bool) {}

void reset_screen() {}

Status write_standard(OutputStream which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which == OutputStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (win::is_console(h)) {
        // Shown as text, decoded from the code page the program wrote in; a
        // file or a pipe gets the program's bytes as they are.
        static OutputDecoder decoders[2];
        std::string text;
        return win::write_console(h, decoders[which == OutputStream::Out ? 0 : 1].feed(bytes, text));
    }
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return Err(win::last_error_text());
        bytes.remove_prefix(n);
    }
    return {};
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> out;
    wchar_t* env = GetEnvironmentStringsW();
    if (!env) return out;
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) out.push_back(win::narrow(e));
    FreeEnvironmentStringsW(env);
    return out;
}

Result<std::string> find_program(const std::string& name, const std::string& search_path) {
    (void)search_path;  // the search below reads PATH itself, as it does for every child
    // A batch file would be run by cmd, which parses its arguments anew.
    auto batch = [](const std::string& n) {
        const std::size_t dot = n.rfind('.');
        if (dot == std::string::npos) return false;
        std::string ext = n.substr(dot);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return ext == ".bat" || ext == ".cmd";
    };
    if (batch(name)) return Err("is a batch file: cmd would parse its arguments anew (run it with cmd /c yourself)");
    auto found = win::find_program(name);
    if (found) return win::narrow(*found);
    // A name that PATHEXT would complete to a batch file is refused as such.
    if (name.find_first_of("\\/:.") == std::string::npos) {
        const std::wstring dirs = win::widen(env("PATH").value_or(""));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = dirs.find(L';', start);
            std::wstring dir = dirs.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
            if (!dir.empty()) {
                if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
                for (const wchar_t* ext : {L".bat", L".cmd"}) {
                    const DWORD attrs = GetFileAttributesW((dir + win::widen(name) + ext).c_str());
                    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
                        return Err("is a batch file: cmd would parse its arguments anew (run it with cmd /c yourself)");
                }
            }
            if (end == std::wstring::npos) break;
            start = end + 1;
        }
    }
    return Err("not found");
}

}  // namespace qavix::platform
