// Ctrl-C, the browser opener and file access checks.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace asio = boost::asio;

namespace {

// Set by the console control handler; a manual-reset event, so every waiter sees it.
HANDLE interrupt_event() {
    // Made on the first call and never closed, because the console handler and the stop callback
    // may signal it at any time from threads of their own. Nothing here resets it, so once it is
    // set, later waits end at once.
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            SetEvent(interrupt_event());
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns: give the orderly stop a moment.
            SetEvent(interrupt_event());
            Sleep(2000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

asio::awaitable<void> wait_for_interrupt() {
    auto ex = co_await asio::this_coro::executor;
    // The handler is installed once per process, however many coroutines wait. A failed
    // installation clears the flag, so a later call can try again.
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true) && !SetConsoleCtrlHandler(on_console_event, TRUE)) {
        installed = false;
        co_return;
    }
    // The object_handle below owns and closes the handle it is given. It gets a duplicate, so that
    // the end of one wait does not close the event the others share.
    HANDLE copy = nullptr;
    if (!interrupt_event() || !DuplicateHandle(GetCurrentProcess(), interrupt_event(), GetCurrentProcess(), &copy, 0,
                                               FALSE, DUPLICATE_SAME_ACCESS)) {
        co_return;
    }
    asio::windows::object_handle waiter(ex, copy);
    // as_tuple delivers an error such as a cancelled wait as a value, where plain use_awaitable
    // would throw it.
    auto [ec] = co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// accept_stop_requests and stop_daemon both take the event's name from here, so they meet only
// when endpoint_path gives both the same answer. After "Local\" an object name may hold no further
// backslash, so the pipe prefix is dropped and the rest are replaced: "\\.\pipe\a\b" becomes
// "Local\a_b-stop".
std::wstring stop_event_name() {
    auto path = endpoint_path();
    std::string name = path ? *path : "qavix";
    if (name.rfind(kPipePrefix, 0) == 0) name.erase(0, kPipePrefix.size());
    for (char& c : name) {
        if (c == '\\') c = '_';
    }
    return L"Local\\" + win::widen(name) + L"-stop";
}

// Runs on a thread of the system's pool and sets the same event as Ctrl-C, so both kinds of stop
// wake wait_for_interrupt.
VOID CALLBACK on_stop_request(PVOID, BOOLEAN) { SetEvent(interrupt_event()); }

}  // namespace

const Wording& wording() {
    static const Wording w{
        "\"command\"",
        "  In PowerShell quote the command with single quotes: qavix run 'echo $env[NAME]'\n"
        "  (inside double quotes PowerShell expands $env[NAME] itself).\n",
        " (qavix-daemon --stop): every daemon of yours holds the lock in your profile folder",
        "the system names no profile folder for this user (FOLDERID_Profile)",
    };
    return w;
}

void accept_stop_requests() {
    auto sa = win::owner_only(false);
    // Kept open, and watched, for the life of the process.
    HANDLE event = CreateEventW(sa ? sa->get() : nullptr, TRUE, FALSE, stop_event_name().c_str());
    if (!event) return;
    HANDLE wait = nullptr;
    // The event is manual-reset and stays set, so without WT_EXECUTEONLYONCE the callback would be
    // queued again and again. If the registration fails, the handle is closed so that this process
    // does not offer a stop event it is not watching.
    if (!RegisterWaitForSingleObject(&wait, event, on_stop_request, nullptr, INFINITE, WT_EXECUTEONLYONCE))
        CloseHandle(event);
}

Status stop_daemon() {
    const std::wstring name = stop_event_name();
    const auto path = endpoint_path();
    const std::string shown = path ? *path : std::string("its pipe");
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event) return Err("No qavix-daemon is running on " + shown);
    const BOOL set = SetEvent(event);
    // Read before CloseHandle, which may overwrite the last error.
    const DWORD set_error = GetLastError();
    // A named event exists as long as any handle to it is open, so this one must be closed before
    // the polling, or the loop would wait for an event it keeps alive itself. Each probe below
    // closes its handle for the same reason. 300 rounds of 100 ms make the 30 seconds in the
    // message.
    CloseHandle(event);
    if (!set) return Err("Cannot ask the daemon on " + shown + " to stop: " + win::error_text(set_error));
    // The event goes when the daemon's process ends.
    for (int i = 0; i < 300; ++i) {
        HANDLE still = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (!still) return {};
        CloseHandle(still);
        Sleep(100);
    }
    return Err("The qavix-daemon on " + shown + " was asked to stop and still runs after 30 seconds");
}

bool open_browser(const std::string& url) {
    // Only web addresses: ShellExecute would run a program named by anything else.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    const std::wstring wide = win::widen(url);
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number dressed as a handle: above 32 means success, anything else is
    // an error code.
    return rc > 32;
}

bool readable_by_others(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    // owner and dacl point into sd, so the check has to finish before sd is freed.
    const bool open = win::readable_by_others(owner, dacl);
    LocalFree(sd);
    return open;
}

}  // namespace qavix::platform
