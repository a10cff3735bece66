/*
 * Converts text between UTF-8 and UTF-16, writes it to a console, words system errors, and builds
 * and inspects Windows access rights. Text is held as UTF-8 and becomes UTF-16 around the wide
 * system calls, so most functions here pass through widen or narrow. For access rights, the
 * process token yields a SID, owner_only puts it into an SDDL string, and from_sddl turns that
 * into a descriptor its object owns. No state is kept between calls.
 */
#include "platform/windows/win_util.hpp"

#include <sddl.h>

#include <vector>

namespace qavix::platform::win {

std::wstring widen(std::string_view utf8) {
    // The conversion call fails for a length of zero, so empty text returns early.
    if (utf8.empty()) return {};
    // The first call only measures. With an explicit length no terminator is counted, and with
    // flags 0 malformed bytes do not make the call fail.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::size_t whole_utf8_prefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        // The lead byte tells the sequence's length. For 61 E2 82, back is 2 at E2 and 3 bytes are
        // needed, so the result is 1; once AC follows, back is 3 and all 4 bytes count.
        const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return needed > back ? n - back : n;
    }
    // Reached for empty input or three trailing continuation bytes, as in F0 9F 98 80, which is
    // complete.
    return n;
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

Status write_console(HANDLE h, std::string_view utf8) {
    const std::wstring wide = widen(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        const DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
        DWORD n = 0;
        if (!WriteConsoleW(h, rest.data(), chunk, &n, nullptr)) return Err(last_error_text());
        // Without this, a successful write of zero characters would repeat forever.
        if (n == 0) return Err("the console took nothing");
        rest.remove_prefix(n);
    }
    return {};
}

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the text, so the buffer argument is really the address of the pointer.
    // Inserts are ignored because no arguments are passed for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) {
        text = narrow(std::wstring_view(buf, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (buf) LocalFree(buf);
    if (text.empty()) text = "Unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

Result<std::string> user_sid_string() { return process_user_sid_string(GetCurrentProcess()); }

Result<std::string> process_user_sid_string(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return Err("OpenProcessToken failed");
    Handle token(raw);
    DWORD size = 0;
    // Expected to fail: it is called only for the size.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return Err("GetTokenInformation size query failed");
    // Holds the TOKEN_USER and also the SID it points to, so it must outlive the conversion below.
    std::vector<unsigned char> buf(size, 0);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return Err("GetTokenInformation failed");
    token.reset();
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &sid) || !sid) return Err("ConvertSidToStringSidW failed");
    std::string text = narrow(sid);
    LocalFree(sid);
    return text;
}

Result<SecurityAttributes> SecurityAttributes::from_sddl(const std::string& sddl) {
    std::wstring wide = widen(sddl);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd, nullptr) || !sd) {
        return Err("Failed to build security descriptor from SDDL: " + sddl);
    }
    SecurityAttributes sa;
    // From here the object frees the descriptor.
    sa.sa_.lpSecurityDescriptor = sd;
    return sa;
}

Result<SecurityAttributes> owner_only(bool container) {
    auto sid = user_sid_string();
    if (!sid) return Err(sid.error());
    // P blocks inherited entries, and the single entry grants FA, full access, to this SID alone.
    return SecurityAttributes::from_sddl(std::string(container ? "D:P(A;OICI;FA;;;" : "D:P(A;;FA;;;") + *sid + ")");
}

bool readable_by_others(PSID owner, PACL dacl) {
    // A missing DACL grants everyone everything.
    bool open = dacl == nullptr;
    PSID system = nullptr;
    PSID admins = nullptr;
    // If a conversion fails, its pointer stays null and that account counts as another reader.
    ConvertStringSidToSidW(L"S-1-5-18", &system);
    ConvertStringSidToSidW(L"S-1-5-32-544", &admins);
    constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; !open && dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // Deny entries are not weighed, and an inherit-only entry applies to children, not to this
        // object.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kRead) == 0) continue;
        // The SID lies inside the entry itself, so it is not freed.
        PSID who = &allowed->SidStart;
        if ((owner && EqualSid(who, owner)) || (system && EqualSid(who, system)) || (admins && EqualSid(who, admins)))
            continue;
        open = true;
    }
    if (system) LocalFree(system);
    if (admins) LocalFree(admins);
    return open;
}

}  // namespace qavix::platform::win
