// Child processes and the command interpreter. Children get exactly the
// handles meant for them: inheritable handles exist only while the spawn
// lock is held, and the child's handle list names them. No console window
// opens for a child of the daemon.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/process_util.hpp"
#include "platform/windows/win_util.hpp"
#include "util/codec.hpp"

namespace qavix::platform {

namespace asio = boost::asio;

namespace win {

void append_quoted(std::wstring& out, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        out.append(arg);
        return;
    }
    out.push_back(L'"');
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');  // they precede the closing quote
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(*it);
        }
    }
    out.push_back(L'"');
}

Result<std::wstring> command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) return Err(error_text(ERROR_INVALID_PARAMETER));
    for (const auto& a : argv) {
        // An argument cannot carry a NUL; cutting it short would run a different command.
        if (a.find('\0') != std::string::npos) return Err(error_text(ERROR_INVALID_PARAMETER));
    }
    std::wstring line;
    if (argv.size() >= 3 && argv[0] == "cmd" && argv[argv.size() - 2] == "/c") {
        // cmd reads its command text itself, by its own rules. With /s it
        // drops the first and the last double quote of what follows /c and
        // runs the rest as it is, whatever the text begins or ends with.
        line = L"cmd";
        for (std::size_t i = 1; i + 2 < argv.size(); ++i) {
            if (argv[i] == "/s" || argv[i] == "/S") continue;
            line += L" " + widen(argv[i]);
        }
        line += L" /s /c \"";
        line += widen(argv.back());
        line += L"\"";
        return line;
    }
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line.push_back(L' ');
        append_quoted(line, widen(argv[i]));
    }
    return line;
}

namespace {

bool is_file(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ends_with_ci(const std::wstring& s, std::wstring_view suffix) {
    if (s.size() < suffix.size()) return false;
    return CompareStringOrdinal(s.data() + (s.size() - suffix.size()), static_cast<int>(suffix.size()), suffix.data(),
                                static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// The candidates for one name: as given when it is a program file, then with ".exe".
std::optional<std::wstring> program_in(const std::wstring& base) {
    // Batch files would be run through cmd, which parses their arguments anew: never run them.
    if ((ends_with_ci(base, L".exe") || ends_with_ci(base, L".com")) && is_file(base)) return base;
    if (is_file(base + L".exe")) return base + L".exe";
    return std::nullopt;
}

}  // namespace

std::optional<std::wstring> find_program(const std::string& name) {
    const std::wstring wide = widen(name);
    if (wide.empty()) return std::nullopt;
    if (wide.find_first_of(L"\\/:") != std::wstring::npos) return program_in(wide);
    // The running program's own folder, then the executable search path; the
    // current folder is not searched.
    if (auto own = executable_dir()) {
        if (auto found = program_in((*own / wide).wstring())) return found;
    }
    auto path = env("PATH");
    if (!path) return std::nullopt;
    const std::wstring dirs = widen(*path);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(L';', start);
        std::wstring dir = dirs.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
            if (auto found = program_in(dir + wide)) return found;
        }
        if (end == std::wstring::npos) return std::nullopt;
        start = end + 1;
    }
}

std::mutex& spawn_mutex() {
    static std::mutex m;
    return m;
}

Handle inheritable_copy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE) return Handle();
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return Handle();
    return Handle(copy);
}

Result<PROCESS_INFORMATION> spawn(const SpawnSpec& s) {
    auto program = s.program ? std::optional<std::wstring>(*s.program)
                             : find_program(s.argv.empty() ? std::string() : s.argv[0]);
    if (!program) return Err(error_text(ERROR_FILE_NOT_FOUND));
    auto line = command_line(s.argv);
    if (!line) return Err(line.error());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = s.in;
    si.StartupInfo.hStdOutput = s.out;
    si.StartupInfo.hStdError = s.err;

    HANDLE list[3];
    DWORD count = 0;
    for (HANDLE h : {s.in, s.out, s.err}) {
        bool seen = !h;
        for (DWORD i = 0; i < count && !seen; ++i) seen = list[i] == h;
        if (!seen) list[count++] = h;
    }
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size > 0 ? attr_size : 1);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_list = attr_size > 0 && count > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
    if (have_list &&
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE), nullptr,
                                   nullptr)) {
        DeleteProcThreadAttributeList(attrs);
        have_list = false;
    }
    DWORD flags = s.flags | CREATE_UNICODE_ENVIRONMENT;
    if (have_list) {
        si.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::wstring cwd = s.cwd ? s.cwd->wstring() : std::wstring();
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, count > 0 ? TRUE : FALSE, flags,
                             const_cast<wchar_t*>(s.environment), s.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
    DWORD err = GetLastError();
    if (have_list) DeleteProcThreadAttributeList(attrs);
    if (!ok) return Err(error_text(err));
    return pi;
}

}  // namespace win

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kCaptureLimit = std::size_t{64} * 1024 * 1024;

enum class Flow { FromChild, ToChild };

// A pipe between the daemon and a child: the daemon's end supports
// overlapped I/O (anonymous pipes do not), the child's end is inheritable.
// Called under the spawn lock.
Status make_child_pipe(Flow flow, win::Handle& ours, win::Handle& theirs) {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\qavix-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
    const bool from_child = flow == Flow::FromChild;
    HANDLE h = CreateNamedPipeW(name.c_str(),
                                (from_child ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                                    FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                static_cast<DWORD>(kChunk), static_cast<DWORD>(kChunk), 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Err(win::last_error_text());
    ours = win::Handle(h);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE other = CreateFileW(name.c_str(), from_child ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return Err(win::last_error_text());
    theirs = win::Handle(other);
    return {};
}

win::Handle open_null_input() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return win::Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct PipedChild {
    win::Handle job;
    win::Handle process;
    win::Handle out;
    win::Handle err;
};

// A job object that ends every process in it when its last handle closes:
// when the run is over, or with the daemon, however it ends.
Result<win::Handle> make_job() {
    win::Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return Err(win::last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return Err(win::last_error_text());
    }
    return job;
}

// Our environment without the names in `remove`, as a block for CreateProcessW.
std::wstring environment_without(const std::vector<std::string>& remove) {
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    if (!env) return block;
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
        std::wstring_view entry(e);
        std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
        bool dropped = false;
        for (const auto& r : remove) {
            const std::wstring wide = win::widen(r);
            dropped = dropped || (name.size() == wide.size() &&
                                  CompareStringOrdinal(name.data(), static_cast<int>(name.size()), wide.data(),
                                                       static_cast<int>(wide.size()), TRUE) == CSTR_EQUAL);
        }
        if (dropped) continue;
        block.append(entry);
        block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
    block.push_back(L'\0');
    return block;
}

// Starts the child without a window, suspended until it is in `job` (so
// nothing it starts can escape the job), then lets it run; its process.
Result<win::Handle> spawn_in_job(win::SpawnSpec& how, HANDLE job) {
    how.flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    auto pi = win::spawn(how);
    if (!pi) return Err(pi.error());
    win::Handle thread(pi->hThread);
    win::Handle process(pi->hProcess);
    if (!AssignProcessToJobObject(job, process.get())) {
        const DWORD err = GetLastError();
        TerminateProcess(process.get(), 1);
        return Err(win::error_text(err));
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD err = GetLastError();
        TerminateJobObject(job, 1);
        return Err(win::error_text(err));
    }
    return process;
}

Result<PipedChild> start_piped(const ChildLaunch& child) {
    const std::wstring environment = environment_without(child.env_remove);
    PipedChild st;
    auto job = make_job();
    if (!job) return Err(job.error());
    st.job = std::move(*job);
    std::lock_guard<std::mutex> lock(win::spawn_mutex());
    win::Handle out_w, err_w;
    if (auto s = make_child_pipe(Flow::FromChild, st.out, out_w); !s) return Err(s.error());
    if (auto s = make_child_pipe(Flow::FromChild, st.err, err_w); !s) return Err(s.error());
    win::Handle in = open_null_input();
    if (!in) return Err(win::last_error_text());
    win::SpawnSpec how{child.argv};
    how.in = in.get();
    how.out = out_w.get();
    how.err = err_w.get();
    how.cwd = child.working_dir ? &*child.working_dir : nullptr;
    how.environment = environment.c_str();
    auto process = spawn_in_job(how, st.job.get());
    if (!process) return Err(process.error());
    st.process = std::move(*process);
    return st;
}

// Ends the processes of a run that was abandoned (its task was cancelled).
struct ChildGuard {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    ~ChildGuard() {
        if (job) {
            TerminateJobObject(job, 1);
            WaitForSingleObject(process, 5000);
        }
    }
};

struct Collector {
    OutputSink& sink;
    HANDLE job;
    bool stopped = false;
    std::string error;
};

// Hands each piece of one pipe's output to the sink. The connection's strand
// keeps the two pipes' calls apart.
asio::awaitable<void> collect(asio::windows::stream_handle& pipe, OutputStream which, Collector& c) {
    auto state = co_await asio::this_coro::cancellation_state;
    Secret chunk;  // raw output, secret values unmasked: wiped when freed
    chunk.resize(kChunk);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk.data(), chunk.size()), kAwait);
        if (state.cancelled() != asio::cancellation_type::none) {
            c.stopped = true;
            TerminateJobObject(c.job, 1);
            co_return;
        }
        if (ec) {
            if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return;
            if (ec.category() == boost::system::system_category()) {
                if (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED) co_return;
                c.error = win::error_text(static_cast<DWORD>(ec.value()));
            } else {
                c.error = ec.message();
            }
            co_return;
        }
        if (c.stopped) continue;  // drained until the ended child's pipes break
        Status st = co_await c.sink(which, std::string_view(chunk.data(), n));
        if (!st) {
            c.stopped = true;
            TerminateJobObject(c.job, 1);
        }
    }
}

asio::awaitable<void> collect_both(asio::windows::stream_handle& out, asio::windows::stream_handle& err,
                                   Collector& c) {
    using namespace asio::experimental::awaitable_operators;
    co_await (collect(out, OutputStream::Out, c) && collect(err, OutputStream::Err, c));
}

Result<int> exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return Err(win::last_error_text());
    return static_cast<int>(static_cast<std::int32_t>(code));
}

// While a foreground child runs, Ctrl-C is the child's to handle.
BOOL WINAPI swallow_interrupt(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

}  // namespace

// Another user cannot read a process's command line here, so the values are
// placed in it (see cmd_line.cpp).
namespace {

// The longest command line cmd runs, in characters.
constexpr std::size_t kCmdLineLimit = 8191;

// Forms shorter than this are not given: the client warns that a value this
// short masks unrelated text, and a short form would do the same.
constexpr std::size_t kShortForm = 4;

// The code pages a console program can switch to with chcp or
// SetConsoleOutputCP: the OEM and ANSI pages Windows ships for its locales.
// UTF-8 (65001) is the value itself.
constexpr UINT kCodePages[] = {437,  850,  852,  855,  857,  866,  932,  936,  949,  950,  1250,
                               1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// `wide` as a program writes it in code page `cp`: each character in its
// own form there, else in a best-fit letter or as "?", as the system
// converts it. A lossy form would mask unrelated text ("??x" for "日本x"), so
// none is given that is all "?", that lost most of its characters, or that
// is shorter than kShortForm.
std::optional<Secret> in_code_page(UINT cp, const std::wstring& wide) {
    const int size =
        WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    Secret out;
    out.resize(static_cast<std::size_t>(size));
    if (WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr) !=
        size)
        return std::nullopt;
    const std::string_view v = out.view();
    if (v.size() < kShortForm || v.find_first_not_of('?') == std::string_view::npos) return std::nullopt;
    const auto marks = static_cast<std::size_t>(std::count(v.begin(), v.end(), '?'));
    const auto own_marks = static_cast<std::size_t>(std::count(wide.begin(), wide.end(), L'?'));
    const std::size_t lost = marks > own_marks ? marks - own_marks : 0;
    if (2 * lost > wide.size()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::string> caller_attributes() { return {}; }

std::vector<Secret> output_encodings(std::string_view text) {
    // The forms cmd passes the value on in (a quote or a percent sign in it
    // is written with quotes around it), then each of them in the code pages.
    std::vector<Secret> forms = win::cmd_forms(text);
    auto seen = [&](std::string_view form) {
        return form == text || std::any_of(forms.begin(), forms.end(), [&](const Secret& f) { return f == form; });
    };
    std::vector<UINT> pages(std::begin(kCodePages), std::end(kCodePages));
    for (const UINT cp : {GetOEMCP(), GetACP(), GetConsoleOutputCP()}) {
        if (cp != 0 && cp != CP_UTF8 && std::find(pages.begin(), pages.end(), cp) == pages.end()) pages.push_back(cp);
    }
    const std::size_t written = forms.size();
    for (std::size_t i = 0; i <= written; ++i) {
        const std::string_view form = i < written ? forms[i].view() : text;
        const bool ascii =
            std::all_of(form.begin(), form.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) continue;
        std::wstring wide = win::widen(form);
        for (const UINT cp : pages) {
            auto encoded = in_code_page(cp, wide);
            if (encoded && !seen(encoded->view())) forms.push_back(std::move(*encoded));
        }
        wipe_memory(wide.data(), wide.size() * sizeof(wchar_t));
    }
    return forms;
}

namespace {

std::wstring decoded(UINT cp, std::string_view bytes) {
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return wide;
}

// How many of the characters outside ASCII are letters: text read in the
// code page it was written in is mostly letters there ("naïve"), read in the
// other one mostly box drawing, symbols and punctuation ("na∩ve").
std::size_t letters(const std::wstring& text) {
    std::size_t n = 0;
    for (const wchar_t c : text) n += c >= 0x80 && c != 0xFFFD && IsCharAlphaW(c) ? 1 : 0;
    return n;
}

// A line that is not UTF-8, in the code page it was written in: the OEM one
// (cmd's own commands and console programs writing to a pipe), or the ANSI
// one (programs that write with the C runtime or Python, or after chcp 1252)
// where that reads as more letters.
std::string from_code_page(std::string_view line) {
    std::wstring oem = decoded(CP_OEMCP, line);
    if (GetACP() != GetOEMCP()) {
        std::wstring ansi = decoded(CP_ACP, line);
        if (letters(ansi) > letters(oem)) oem.swap(ansi);
    }
    return win::narrow(oem);
}

}  // namespace

std::string output_text(std::string bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    // Line by line: a program that writes UTF-8 may share the output with
    // one that writes in a code page.
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 2);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        end = end == std::string::npos ? bytes.size() : end + 1;
        const std::string_view line(bytes.data() + pos, end - pos);
        if (is_valid_utf8(line)) {
            text.append(line);
        } else {
            text += from_code_page(line);
        }
        pos = end;
    }
    return text;
}

std::string_view OutputDecoder::feed(std::string_view bytes, std::string& out) {
    held_.append(bytes);
    const std::size_t whole = win::whole_utf8_prefix(held_);
    out = output_text(held_.substr(0, whole));
    held_.erase(0, whole);
    return out;
}

void OutputDecoder::finish(std::string& out) {
    out = held_.empty() ? std::string() : output_text(std::move(held_));
    held_.clear();
}

Result<ShellCommand> shell_command(std::string_view text, const std::vector<ShellSlot>& slots,
                                   const std::vector<std::string_view>& values) {
    auto line = win::cmd_text(text, slots, values);
    if (!line) return Err(line.error());
    // cmd runs nothing longer: refused here, before cmd would fail or crash on it.
    const std::string prefix = "cmd /v:off /c ";
    const int wide = MultiByteToWideChar(CP_UTF8, 0, line->data(), static_cast<int>(line->size()), nullptr, 0);
    const std::size_t length = prefix.size() + static_cast<std::size_t>(wide > 0 ? wide : 0);
    if (length > kCmdLineLimit) {
        wipe_memory(line->data(), line->size());
        return Err("The command line is too long: " + std::to_string(length) + " characters once the values are in, "
                   "and cmd takes at most " + std::to_string(kCmdLineLimit));
    }
    ShellCommand cmd;
    // Delayed expansion off, whatever the registry says: ! stays literal.
    cmd.argv = {"cmd", "/v:off", "/c", std::move(*line)};
    return cmd;
}

asio::awaitable<Result<ChildExit>> run_child(const ChildLaunch& launch, OutputSink sink) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    // Values reach cmd on its command line; nothing is added to the environment.
    auto started = start_piped(launch);
    if (!started) co_return Err(started.error());
    ChildGuard guard{started->job.get(), started->process.get()};
    if (launch.started) launch.started(platform::Started{static_cast<std::int64_t>(GetProcessId(started->process.get()))});

    asio::windows::stream_handle out(ex, started->out.release());
    asio::windows::stream_handle err(ex, started->err.release());
    Collector collector{sink, started->job.get(), false, {}};
    co_await collect_both(out, err, collector);

    HANDLE waitable = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), started->process.get(), GetCurrentProcess(), &waitable, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        co_return Err(win::last_error_text());
    }
    asio::windows::object_handle proc(ex, waitable);
    auto [wait_ec] = co_await proc.async_wait(kAwait);
    if (wait_ec) co_return Err(wait_ec.message());
    auto code = exit_code_of(started->process.get());
    // What the command left running ends with it, when the job closes.
    guard.job = nullptr;
    if (!code) co_return Err(code.error());
    if (!collector.error.empty()) co_return Err(collector.error);

    ChildExit result;
    result.exit_code = *code;
    result.stopped = collector.stopped;
    co_return result;
}

Result<int> run_foreground(const std::vector<std::string>& argv) {
    win::Handle process;
    {
        std::lock_guard<std::mutex> lock(win::spawn_mutex());
        win::Handle in = win::inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
        win::Handle out = win::inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
        win::Handle err = win::inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
        win::SpawnSpec spawn_spec{argv};
        spawn_spec.in = in.get();
        spawn_spec.out = out.get();
        spawn_spec.err = err.get();
        auto pi = win::spawn(spawn_spec);
        if (!pi) return Err(pi.error());
        CloseHandle(pi->hThread);
        process = win::Handle(pi->hProcess);
    }
    SetConsoleCtrlHandler(swallow_interrupt, TRUE);
    DWORD waited = WaitForSingleObject(process.get(), INFINITE);
    DWORD wait_err = GetLastError();
    SetConsoleCtrlHandler(swallow_interrupt, FALSE);
    if (waited != WAIT_OBJECT_0) return Err(win::error_text(wait_err));
    return exit_code_of(process.get());
}

Result<std::string> run_capture(const std::vector<std::string>& argv, int* exit_status) {
    win::Handle read_end;
    win::Handle process;
    {
        std::lock_guard<std::mutex> lock(win::spawn_mutex());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) return Err(win::last_error_text());
        read_end = win::Handle(r);
        win::Handle write_end(w);
        SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
        win::Handle in = open_null_input();
        win::Handle err = win::inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
        win::SpawnSpec spawn_spec{argv};
        spawn_spec.in = in.get();
        spawn_spec.out = write_end.get();
        spawn_spec.err = err ? err.get() : write_end.get();
        spawn_spec.flags = CREATE_NO_WINDOW;
        auto pi = win::spawn(spawn_spec);
        if (!pi) return Err(pi.error());
        CloseHandle(pi->hThread);
        process = win::Handle(pi->hProcess);
    }
    std::string out;
    DWORD read_error = 0;
    char chunk[kChunk];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(read_end.get(), chunk, sizeof chunk, &n, nullptr)) {
            DWORD e = GetLastError();
            if (e != ERROR_BROKEN_PIPE) read_error = e;
            break;
        }
        if (n == 0) break;
        std::size_t keep = std::min<std::size_t>(n, kCaptureLimit - out.size());
        out.append(chunk, keep);
    }
    read_end.reset();
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return Err(win::last_error_text());
    if (read_error != 0) return Err(win::error_text(read_error));
    auto code = exit_code_of(process.get());
    if (!code) return Err(code.error());
    if (exit_status) *exit_status = *code;
    return out;
}

}  // namespace qavix::platform

namespace qavix::platform {

namespace {

// The NAME=value entries, each ended by a NUL byte, as the wide block
// CreateProcessW takes (ended by one more NUL); wiped by the caller.
std::wstring wide_environment(const Secret& block) {
    std::wstring wide = win::widen(block.view());
    wide.push_back(L'\0');
    return wide;
}

bool pipe_ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::broken_pipe ||
           (ec.category() == boost::system::system_category() &&
            (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED));
}

// The exit status Ctrl-C gives a console program.
constexpr UINT kInterrupted = 0xC000013A;

class WindowsProgram final : public Program {
public:
    WindowsProgram(const asio::any_io_executor& ex, win::Handle job, win::Handle process, win::Handle in,
                   win::Handle out, win::Handle err)
        : job_(std::move(job)), process_(std::move(process)), in_(ex, in.release()), out_(ex, out.release()),
          err_(ex, err.release()) {}

    ~WindowsProgram() override {
        boost::system::error_code ignored;
        in_.close(ignored);
        out_.close(ignored);
        err_.close(ignored);
        if (!ended_) {
            TerminateJobObject(job_.get(), 1);
            WaitForSingleObject(process_.get(), 5000);
        }
    }

    bool has_terminal() const override { return false; }
    platform::Started started() const override {
        return platform::Started{static_cast<std::int64_t>(GetProcessId(process_.get()))};
    }

    asio::awaitable<Result<std::size_t>> read(OutputStream which, char* data, std::size_t size) override {
        auto& pipe = which == OutputStream::Out ? out_ : err_;
        if (!pipe.is_open()) co_return std::size_t{0};
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(data, size), kAwait);
        if (!ec) co_return n;
        if (pipe_ended(ec)) co_return std::size_t{0};
        co_return Err(ec.category() == boost::system::system_category() ? win::error_text(static_cast<DWORD>(ec.value()))
                                                                        : ec.message());
    }

    asio::awaitable<Status> write_input(std::string_view bytes) override {
        if (!in_.is_open()) co_return Err(win::error_text(ERROR_BROKEN_PIPE));
        auto [ec, n] = co_await asio::async_write(in_, asio::buffer(bytes.data(), bytes.size()), kAwait);
        (void)n;
        if (ec) co_return Err(ec.message());
        co_return Status{};
    }

    void end_input() override {
        boost::system::error_code ignored;
        in_.close(ignored);
    }

    void resize(TerminalSize) override {}

    void cancel_io() override {
        boost::system::error_code ignored;
        in_.cancel(ignored);
        out_.cancel(ignored);
        err_.cancel(ignored);
    }

    // A program without a console of its own cannot be sent Ctrl-C: it is
    // ended, with the status Ctrl-C would give it.
    void resume() override {}
    std::optional<ProgramSignal> killed_by() const override { return std::nullopt; }
    asio::awaitable<ProgramChange> next_change() override {
        co_await wait();
        co_return ProgramChange::Ended;
    }

    void signal(ProgramSignal sig) override {
        if (sig == ProgramSignal::Stop) return;  // no such thing here
        if (!ended_) TerminateJobObject(job_.get(), sig == ProgramSignal::Interrupt ? kInterrupted : 1);
    }

    asio::awaitable<int> wait() override {
        HANDLE waitable = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), process_.get(), GetCurrentProcess(), &waitable, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            asio::windows::object_handle proc(co_await asio::this_coro::executor, waitable);
            auto [ec] = co_await proc.async_wait(kAwait);
            (void)ec;
        }
        ended_ = true;
        auto code = exit_code_of(process_.get());
        co_return code ? *code : -1;
    }

    asio::awaitable<int> stop() override {
        TerminateJobObject(job_.get(), 1);
        co_return co_await wait();
    }

private:
    win::Handle job_;
    win::Handle process_;
    asio::windows::stream_handle in_;
    asio::windows::stream_handle out_;
    asio::windows::stream_handle err_;
    bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<Program>> Program::start(const boost::asio::any_io_executor& ex, const ProgramLaunch& launch) {
    std::wstring environment = wide_environment(launch.environment);
    const std::wstring program = win::widen(launch.path);
    auto job = make_job();
    if (!job) return Err(job.error());
    win::Handle in_w, in_r, out_r, out_w, err_r, err_w;
    win::Handle process;
    {
        std::lock_guard<std::mutex> lock(win::spawn_mutex());
        if (auto s = make_child_pipe(Flow::ToChild, in_w, in_r); !s) return Err(s.error());
        if (auto s = make_child_pipe(Flow::FromChild, out_r, out_w); !s) return Err(s.error());
        if (auto s = make_child_pipe(Flow::FromChild, err_r, err_w); !s) return Err(s.error());
        win::SpawnSpec how{launch.argv};
        how.program = &program;
        how.in = in_r.get();
        how.out = out_w.get();
        how.err = err_w.get();
        how.cwd = launch.working_dir ? &*launch.working_dir : nullptr;
        how.environment = environment.c_str();
        auto started = spawn_in_job(how, job->get());
        SecureZeroMemory(environment.data(), environment.size() * sizeof(wchar_t));
        if (!started) return Err(started.error());
        process = std::move(*started);
    }
    return std::unique_ptr<Program>(new WindowsProgram(ex, std::move(*job), std::move(process), std::move(in_w),
                                                       std::move(out_r), std::move(err_r)));
}

}  // namespace qavix::platform
