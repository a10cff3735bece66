// The real qavix-daemon.exe and qavix.exe over the named pipe: the main job
// with masking through cmd, a second client while the first waits, and the
// request decoder's reference table through the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <aclapi.h>
#include <sddl.h>

#include "json/value.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"
#include "util/codec.hpp"
#include "win_test_support.hpp"

namespace {

using namespace qavix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wintest::Child;

fs::path program(const std::string& name) { return *platform::executable_dir() / (name + ".exe"); }

// Paths baked in at build time are host paths; under Wine they live on Z:.
std::string data_file(const std::string& name) {
    std::string dir = QAVIX_TEST_DATA_DIR;
    if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
    return dir + "/conformance/" + name;
}

struct CliResult {
    int status = -1;
    std::string out;
};

// Runs qavix.exe; standard output and error together, as written.
CliResult cli(const std::vector<std::string>& args) {
    static wintest::TempDir outputs;
    static int count = 0;
    std::vector<std::string> argv{program("qavix").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    wintest::Child child(argv, outputs.path / ("cli-" + std::to_string(count++) + ".txt"));
    CliResult r;
    if (auto status = child.wait(60s)) r.status = *status;
    r.out = child.output();
    return r;
}

// A daemon on a pipe of its own, with its data in a temporary folder.
// (`data`: a data folder of the caller's, which outlives the daemon.)
class Daemon {
public:
    explicit Daemon(bool dev_mode, const std::optional<fs::path>& data = std::nullopt) {
        pipe_ = "qavix-test-" + std::to_string(std::random_device{}());
        wintest::set_env("QAVIX_PIPE_NAME", pipe_);
        wintest::set_env("QAVIX_CONFIG_DIR", (data ? *data : dir_.path / "data").string());
        wintest::set_env("QAVIX_DEV_MODE", dev_mode ? std::optional<std::string>("1") : std::nullopt);
        wintest::set_env("NO_COLOR", "1");
        child_ = std::make_unique<Child>(std::vector<std::string>{program("qavix-daemon").string()},
                                         dir_.path / "daemon.log");
    }

    // Waits until the pipe answers.
    bool ready() {
        for (int i = 0; i < 300; ++i) {
            if (!child_->running()) return false;
            if (platform::connect_endpoint(path())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The pipe takes clients a moment before the line that says so reaches
    // the log: the line is awaited, not read once.
    bool logged(const std::string& text) const {
        for (int i = 0; i < 200; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string path() const { return "\\\\.\\pipe\\" + pipe_; }
    std::string log() const { return child_->output(); }
    Child& child() { return *child_; }

private:
    wintest::TempDir dir_;
    std::string pipe_;
    std::unique_ptr<Child> child_;
};

std::string round_trip(platform::ClientConnection& conn, const std::string& line) {
    if (!conn.write_all(line)) return "<write failed>";
    auto got = conn.read_line();
    return got ? *got : "<read failed: " + got.error() + ">";
}

TEST(WindowsDaemon, MainJobThroughThePipe) {
    Daemon d(true);
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(d.logged("Daemon listening on " + d.path())) << d.log();

    auto add = cli({"add", "API_KEY=s3cr3t"});
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(add.out, "Unlocked (1 secrets)\n");

    auto list = cli({"list"});
    EXPECT_EQ(list.out, "1 secret(s):\n  API_KEY\n");

    // The value reaches cmd framed in double quotes and comes back masked.
    auto run = cli({"run", "echo $env[API_KEY]"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("[REDACTED:API_KEY]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("s3cr3t"), std::string::npos) << run.out;

    // cmd sees one quoted word. The count is that of the secrets just added.
    EXPECT_EQ(cli({"add", "SPACED=one two"}).out, "Unlocked (1 secrets)\n");
    EXPECT_EQ(cli({"list"}).out, "2 secret(s):\n  API_KEY\n  SPACED\n");
    auto same = cli({"run", "if $env[SPACED]==\"one two\" (echo same) else (echo differs)"});
    EXPECT_EQ(same.out.substr(0, 4), "same") << same.out;

    auto failing = cli({"run", "exit 3"});
    EXPECT_EQ(failing.status, 3);
    auto missing = cli({"run", "echo $env[NOPE]"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Secret not found: NOPE"), std::string::npos) << missing.out;

    // The usage speaks of cmd's quotes and PowerShell's.
    auto usage = cli({"run"});
    EXPECT_NE(usage.out.find("Usage: qavix run \"command with $env[NAME]\""), std::string::npos) << usage.out;
    EXPECT_NE(usage.out.find("In PowerShell quote the command with single quotes"), std::string::npos) << usage.out;

    EXPECT_EQ(cli({"status"}).out.rfind("Session active", 0), 0u);
    EXPECT_EQ(cli({"clear"}).status, 0);
    EXPECT_EQ(cli({"status"}).out, "No active session\n");
}

TEST(WindowsDaemon, SecondClientWhileTheFirstWaits) {
    Daemon d(true);
    ASSERT_TRUE(d.ready()) << d.log();
    auto first = platform::connect_endpoint(d.path());
    ASSERT_TRUE(first) << first.error();
    // The first client holds its connection without a request; others are served meanwhile.
    auto second = platform::connect_endpoint(d.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(round_trip(**second, "{\"method\":\"status\"}\n").find("\"success\":true"), std::string::npos);
    EXPECT_EQ(cli({"status"}).status, 0);
    // Two requests on one connection, answered in order.
    EXPECT_NE(round_trip(**first, "{\"method\":\"list\"}\n").find("\"names\""), std::string::npos);
    EXPECT_NE(round_trip(**first, "{\"method\":\"status\"}\n").find("\"active\""), std::string::npos);
}

// Programs that write UTF-16 to a pipe (cmd /u) show a value in that form:
// masked there by a marker in UTF-16 too, and what exec writes to a pipe or
// a file stays in the program's encoding (here: UTF-16LE, not transcoded).
TEST(WindowsDaemon, WideOutputIsMaskedInItsOwnEncoding) {
    Daemon d(true);
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(cli({"add", "WK=wide-s3cret"}).status, 0);
    auto utf16le = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    auto exec = cli({"exec", "--env", "WK", "--", "cmd", "/u", "/c", "set WK"});
    EXPECT_EQ(exec.status, 0) << exec.out;
    EXPECT_NE(exec.out.find(utf16le("WK=[REDACTED:WK]")), std::string::npos) << exec.out;
    EXPECT_EQ(exec.out.find(utf16le("s3cret")), std::string::npos);
    auto run = cli({"run", "cmd /u /c echo $env[WK]"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(utf16le("[REDACTED:WK]")), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(utf16le("s3cret")), std::string::npos);
}

// Another program of the user serves a pipe the client is pointed at (or a
// second instance of the daemon's own): the client sees that its server is
// not the process that holds the daemon's lock, and sends it nothing.
TEST(WindowsDaemon, ClientTalksOnlyToTheDaemonThatHoldsTheLock) {
    Daemon d(true);
    ASSERT_TRUE(d.ready()) << d.log();
    const std::string spoof = "\\\\.\\pipe\\qavix-spoof-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide(spoof.begin(), spoof.end());
    HANDLE pipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string received;
    bool connected = false;
    std::thread server([&] {
        connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        char buf[4096];
        DWORD n = 0;
        while (connected && ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) received.append(buf, n);
    });
    wintest::set_env("QAVIX_PIPE_NAME", spoof);
    auto add = cli({"add", "NEWKEY2=captured-value"});
    wintest::set_env("QAVIX_PIPE_NAME", d.path());
    // Whatever the client did, the spoof's wait ends.
    HANDLE unblock = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (unblock != INVALID_HANDLE_VALUE) CloseHandle(unblock);
    server.join();
    CloseHandle(pipe);

    EXPECT_TRUE(connected);
    EXPECT_EQ(received, "");
    EXPECT_NE(add.status, 0);
    EXPECT_NE(add.out.find("(process " + std::to_string(GetCurrentProcessId()) + ") is not the qavix-daemon that holds"),
              std::string::npos)
        << add.out;
    EXPECT_EQ(add.out.find("NEWKEY2' set"), std::string::npos) << add.out;
    // A second instance of the daemon's own pipe: whichever instance a client
    // reaches, the spoof gets nothing, and a client that reached it says so.
    const std::string own_name = d.path();
    const std::wstring own(own_name.begin(), own_name.end());
    HANDLE second = CreateNamedPipeW(own.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (second != INVALID_HANDLE_VALUE) {
        std::string got;
        std::atomic<bool> reached{false};
        std::thread spoofer([&] {
            reached = ConnectNamedPipe(second, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            char buf[4096];
            DWORD n = 0;
            while (reached && ReadFile(second, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
        });
        for (int i = 0; i < 10 && !reached; ++i) {
            auto status = cli({"add", "NEWKEY3=captured-value"});
            if (status.status != 0) {
                EXPECT_NE(status.out.find("is not the qavix-daemon that holds"), std::string::npos) << status.out;
            }
        }
        const bool by_client = reached;
        if (!reached) {
            HANDLE h = CreateFileW(own.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        spoofer.join();
        CloseHandle(second);
        EXPECT_EQ(got, "");
        if (by_client) std::cout << "[ a client reached the second instance and refused it ]\n";
    }

    // The daemon itself is served as before, and records which process connected.
    EXPECT_EQ(cli({"status"}).status, 0);
    ASSERT_TRUE(d.logged("client_connect")) << d.log();
    const auto profile = platform::profile_dir();
    ASSERT_TRUE(profile);
    std::string audit;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(*profile / ".qavix-dev" / "audit", ec)) {
        if (f.is_regular_file(ec)) audit += wintest::read_file(f.path());
    }
    const auto last = audit.rfind("\"event_type\":\"client_connect\"");
    ASSERT_NE(last, std::string::npos) << audit;
    const std::string line = audit.substr(last, audit.find('\n', last) - last);
    EXPECT_NE(line.find("\"client_pid\":"), std::string::npos) << line;
    EXPECT_NE(line.find("qavix.exe\""), std::string::npos) << line;
}

// Starts `qavix run` with a command whose grandchild runs for 40 seconds,
// and opens that grandchild once it runs.
struct RunWithGrandchild {
    std::unique_ptr<Child> client;
    std::vector<HANDLE> grandchildren;

    RunWithGrandchild(Daemon& d, const fs::path& out) {
        client = std::make_unique<Child>(
            std::vector<std::string>{program("qavix").string(), "run", "ping -n 40 127.0.0.1 >nul & echo finished"},
            out);
        for (int i = 0; i < 300 && grandchildren.empty(); ++i) {
            for (DWORD pid : wintest::descendants_named(d.child().pid(), L"ping.exe")) {
                if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) grandchildren.push_back(h);
            }
            if (grandchildren.empty()) std::this_thread::sleep_for(50ms);
        }
    }
    ~RunWithGrandchild() {
        for (HANDLE h : grandchildren) CloseHandle(h);
    }
    // Whether every grandchild has ended, waiting up to 20 seconds (of its 40).
    bool all_ended() const {
        for (HANDLE h : grandchildren) {
            if (WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) return false;
        }
        return true;
    }
};

// Whatever a run started ends with it: when its client goes away, and when
// the daemon ends (here killed outright; Ctrl-C is checked by scripts/test.sh).
TEST(WindowsDaemon, CancelledRunLeavesNoProcess) {
    {
        Daemon d(true);
        ASSERT_TRUE(d.ready()) << d.log();
        wintest::TempDir out;
        RunWithGrandchild run(d, out.path / "client.txt");
        ASSERT_FALSE(run.grandchildren.empty()) << "ping never ran:\n" << run.client->output() << d.log();
        run.client->kill();
        EXPECT_TRUE(run.all_ended()) << d.log();
        EXPECT_TRUE(d.child().running());
        auto next = cli({"run", "echo next"});
        EXPECT_EQ(next.out.substr(0, 4), "next") << next.out;
    }
    {
        Daemon d(true);
        ASSERT_TRUE(d.ready()) << d.log();
        wintest::TempDir out;
        RunWithGrandchild run(d, out.path / "client.txt");
        ASSERT_FALSE(run.grandchildren.empty()) << "ping never ran:\n" << run.client->output() << d.log();
        d.child().kill();
        EXPECT_TRUE(run.all_ended());
        EXPECT_TRUE(run.client->wait(20s).has_value());
    }
}

// The arguments argdump.exe printed as the C runtime split them.
std::vector<std::string> c_runtime_arguments(const std::string& output) {
    std::vector<std::string> args;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2 || line[0] != 'C' || line[1] != ' ') continue;
        std::string arg;
        for (std::size_t i = 2; i + 1 < line.size(); i += 2)
            arg.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        args.push_back(arg);
    }
    return args;
}

// exec with pipes: the program receives exactly its arguments (no cmd in
// between), a secret arrives as a variable and is masked in what cmd prints,
// the status is the program's, and a batch file is refused.
TEST(WindowsDaemon, ExecWithPipes) {
    Daemon d(true);
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(cli({"add", "TOKEN=s3cr3t-win-value"}).status, 0);

    const std::vector<std::string> args = {"a b", "x\"y", "p%OS%q", "& echo INJECTED", "tail\\", ""};
    std::vector<std::string> exec_args = {"exec", "--", program("argdump").string()};
    exec_args.insert(exec_args.end(), args.begin(), args.end());
    auto dumped = cli(exec_args);
    EXPECT_EQ(dumped.status, 0) << dumped.out;
    EXPECT_EQ(c_runtime_arguments(dumped.out), args) << dumped.out;
    EXPECT_EQ(dumped.out.find("INJECTED\r\n"), std::string::npos);

    auto echoed = cli({"exec", "--env", "TOKEN", "--", "cmd", "/c", "echo [%TOKEN%]"});
    EXPECT_EQ(echoed.status, 0) << echoed.out;
    EXPECT_NE(echoed.out.find("[[REDACTED:TOKEN]]"), std::string::npos) << echoed.out;
    EXPECT_EQ(echoed.out.find("s3cr3t"), std::string::npos) << echoed.out;

    EXPECT_EQ(cli({"exec", "--", "cmd", "/c", "exit 7"}).status, 7);

    wintest::TempDir dir;
    std::ofstream(dir.path / "tool.cmd") << "@echo batch ran\r\n";
    auto batch = cli({"exec", "--", (dir.path / "tool.cmd").string()});
    EXPECT_EQ(batch.status, 126) << batch.out;
    EXPECT_NE(batch.out.find("batch file"), std::string::npos) << batch.out;
    EXPECT_EQ(batch.out.find("batch ran"), std::string::npos) << batch.out;

    // Variable names ignore case here: --all refuses two secrets that would be one variable.
    ASSERT_EQ(cli({"add", "Api_Key=first-value-1", "API_KEY=second-value-2"}).status, 0);
    auto clash = cli({"exec", "--all", "--", "cmd", "/c", "exit 0"});
    EXPECT_EQ(clash.status, 1) << clash.out;
    EXPECT_NE(clash.out.find("would be the same variable"), std::string::npos) << clash.out;
}

// The secret files in a data folder's `secret-files`, waiting up to 10 s
// for there to be `count` of them.
std::vector<fs::path> secret_files(const fs::path& data, std::size_t count) {
    std::vector<fs::path> found;
    for (int i = 0; i < 200; ++i) {
        found.clear();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data / "secret-files", ec))
            if (entry.path().extension() == ".secret") found.push_back(entry.path());
        if (found.size() == count) break;
        std::this_thread::sleep_for(50ms);
    }
    return found;
}

// The path a command printed after "PATH=", without cmd's quotes and the
// blanks Wine's echo keeps.
fs::path printed_path(const std::string& out) {
    const auto at = out.find("PATH=");
    if (at == std::string::npos) return {};
    std::string text = out.substr(at + 5, out.find_first_of("\r\n", at) - at - 5);
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The DACL of a file in SDDL.
std::string dacl_of_file(const fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "<unreadable>";
    wchar_t* text = nullptr;
    std::string out = "<unconvertible>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = platform::win::narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// Wine shows Unix modes as a DACL: an owner-only file reads back as the
// user and SYSTEM; Windows keeps the protected DACL it was made with.
std::string owner_only_dacl(const std::string& sid, bool folder) {
    const std::string inherit = folder ? "OICI" : "";
    if (wintest::under_wine()) return "D:(A;" + inherit + ";FA;;;SY)(A;" + inherit + ";FA;;;" + sid + ")";
    return "D:P(A;" + inherit + ";FA;;;" + sid + ")";
}

// exec --file and $file[NAME] in run: the program reads the value from a file
// in the data folder's secret-files (what it prints is masked), and the file
// is gone once the program has ended.
TEST(WindowsDaemon, SecretFilesGoWithTheProgram) {
    wintest::TempDir dir;
    const fs::path data = dir.path / "data";
    Daemon d(true, data);
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_EQ(cli({"add", "KEY=file-s3cret-value"}).status, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"exec", "--file", "K=KEY", "--", "cmd", "/c", "echo PATH=%K%& type %K%"},
        {"run", "echo PATH=$file[KEY]& type $file[KEY]"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        auto r = cli(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("[REDACTED:KEY]"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
        const fs::path path = printed_path(r.out);
        ASSERT_FALSE(path.empty()) << r.out;
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(path.parent_path(), data / "secret-files", ec)) << path.string();
        EXPECT_FALSE(fs::exists(path)) << path.string();
    }
    EXPECT_TRUE(secret_files(data, 0).empty());
    auto unknown = cli({"exec", "--file", "K=NOPE", "--", "cmd", "/c", "echo started"});
    EXPECT_NE(unknown.status, 0) << unknown.out;
    EXPECT_EQ(unknown.out.find("started"), std::string::npos) << unknown.out;
}

// While the program runs: the file holds the template rendered exactly and
// is owner-only, as its folder is; one that a killed daemon left goes at
// the daemon's next start.
TEST(WindowsDaemon, SecretFileWhileTheProgramRuns) {
    auto sid = platform::win::user_sid_string();
    ASSERT_TRUE(sid) << sid.error();
    wintest::TempDir dir;
    const fs::path data = dir.path / "data";
    const fs::path tmpl = dir.path / "app.tmpl";
    std::ofstream(tmpl, std::ios::binary) << "user: $env[USER_A]\npass=$env[PASS_B];\n";
    const std::string rendered = "user: alice-on-win\npass=p@ss word%x;\n";
    const std::vector<std::string> exec = {
        program("qavix").string(), "exec", "--file", "CFG=@" + tmpl.string(), "--", "cmd", "/c",
        "ping -n 8 127.0.0.1 >nul"};
    {
        Daemon d(true, data);
        ASSERT_TRUE(d.ready()) << d.log();
        ASSERT_EQ(cli({"add", "USER_A=alice-on-win", "PASS_B=p@ss word%x"}).status, 0);
        Child client(exec, dir.path / "client.txt");
        const auto files = secret_files(data, 1);
        ASSERT_EQ(files.size(), 1u) << client.output() << d.log();
        EXPECT_EQ(wintest::read_file(files[0]), rendered);
        EXPECT_EQ(dacl_of_file(files[0]), owner_only_dacl(*sid, false));
        EXPECT_EQ(dacl_of_file(data / "secret-files"), owner_only_dacl(*sid, true));
        // A killed daemon leaves the file behind (on Windows it is on the disk).
        // Under Wine the program may outlive it: ended here, so that none
        // holds the test's output open.
        std::vector<DWORD> program_pids = wintest::descendants_named(d.child().pid(), L"cmd.exe");
        for (DWORD pid : wintest::descendants_named(d.child().pid(), L"ping.exe")) program_pids.push_back(pid);
        d.child().kill();
        EXPECT_TRUE(client.wait(20s).has_value());
        for (DWORD pid : program_pids) {
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                TerminateProcess(h, 1);
                CloseHandle(h);
            }
        }
        EXPECT_EQ(secret_files(data, 1).size(), 1u);
        EXPECT_EQ(d.log().find("alice-on-win"), std::string::npos) << d.log();
    }
    Daemon next(true, data);
    ASSERT_TRUE(next.ready()) << next.log();
    EXPECT_TRUE(secret_files(data, 0).empty());
}

// The data folder's lock file is held open without sharing: a second daemon
// on the same folders stops before it touches anything, naming the first.
TEST(WindowsDaemon, SecondDaemonOnTheSameFoldersGivesUp) {
    Daemon d(true);
    ASSERT_TRUE(d.ready()) << d.log();
    wintest::TempDir other;
    Child second({program("qavix-daemon").string()}, other.path / "second.log");
    auto status = second.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.output().find("Another qavix-daemon (pid "), std::string::npos) << second.output();
    EXPECT_TRUE(d.child().running());
    EXPECT_EQ(cli({"status"}).status, 0);
}

// Whether the reference decoder reported `message` where `input` ends. Such a
// row, sent with the line feed the pipe needs, fails at that line feed
// instead: the same fault, one position later.
bool error_at_end_of_input(const std::string& input, const std::string& message) {
    const auto at = message.rfind(" at line ");
    if (at == std::string::npos) return false;
    unsigned long line = 0, column = 0;
    if (std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column) != 2) return false;
    const auto last_lf = input.rfind('\n');
    const std::size_t last_line = last_lf == std::string::npos ? input.size() : input.size() - last_lf - 1;
    return line == static_cast<unsigned long>(std::count(input.begin(), input.end(), '\n')) + 1 && column == last_line;
}

std::vector<std::vector<std::string>> load_table(const std::string& name) {
    std::ifstream in(data_file(name), std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) {
            auto v = json::parse(cell);
            cells.push_back(v && v->is_string() ? v->as_string() : cell);
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Every row of the decoder table, sent to a locked daemon: a refused request
// gets exactly the decoder's message; an accepted one is never called
// invalid. Rows the pipe cannot carry as one request are counted apart.
TEST(WindowsDaemon, RequestDecoderTableThroughThePipe) {
    Daemon d(false);
    ASSERT_TRUE(d.ready()) << d.log();
    const auto rows = load_table("request-decoding.tsv");
    ASSERT_GT(rows.size(), 600u);
    auto conn = platform::connect_endpoint(d.path());
    ASSERT_TRUE(conn) << conn.error();
    int sent = 0, skipped = 0, failures = 0, at_end = 0;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 3u);
        std::string input = row[1];
        const std::string& expected = row[2];
        const bool inner_lf = input.find('\n') < input.size() - 1;
        // Local ceremonies would wait for a browser.
        const bool ceremony = expected.rfind("OK ", 0) == 0 && expected.find("_local") != std::string::npos;
        if (inner_lf || ceremony) {
            ++skipped;
            continue;
        }
        const bool lf_added = input.empty() || input.back() != '\n';
        if (lf_added) input.push_back('\n');
        std::string reply;
        if (!is_valid_utf8(input)) {
            // Not text: the daemon closes the connection without an answer.
            auto c = platform::connect_endpoint(d.path());
            ASSERT_TRUE(c);
            reply = round_trip(**c, input);
            if (!reply.empty()) {
                ++failures;
                ADD_FAILURE() << "answered non-UTF-8 input: " << reply;
            }
            ++sent;
            continue;
        }
        reply = round_trip(**conn, input);
        auto v = json::parse(reply);
        std::string error;
        if (v && v->is_object()) {
            if (const json::Value* e = v->find("error"); e && e->is_string()) error = e->as_string();
        }
        bool ok;
        if (expected.rfind("ERR ", 0) == 0) {
            ok = error == "Invalid request: " + expected.substr(4);
            const std::string sent_text = input.substr(0, input.size() - 1);
            if (!ok && lf_added && error_at_end_of_input(sent_text, expected)) {
                const std::string at_lf =
                    " at line " + std::to_string(std::count(input.begin(), input.end(), '\n') + 1) + " column 0";
                ok = error.rfind("Invalid request: ", 0) == 0 && error.size() >= at_lf.size() &&
                     error.compare(error.size() - at_lf.size(), at_lf.size(), at_lf) == 0;
                if (ok) ++at_end;
            }
        } else {
            ok = v.ok() && error.rfind("Invalid request", 0) != 0;
        }
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "[" << row[0] << "] input: " << input.substr(0, 200) << "\n  expected: " << expected
                          << "\n  reply: " << reply;
        }
        ++sent;
    }
    EXPECT_EQ(failures, 0);
    std::cout << "[ decoder rows through the pipe: " << sent << " sent (" << at_end
              << " of them failing at the added line feed, where the input ended), " << skipped
              << " not sendable as one request ]\n";
    EXPECT_GT(sent, 550);
}

}  // namespace
