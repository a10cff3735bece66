// Windows: the process DACL keeps other processes of the same user from
// reading the daemon's memory; a folder's owner and DACL say who may change it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>

#include "platform/hardening.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

bool g_hardened = false;

std::string last_error_text(const char* what) {
    return std::string(what) + " failed (os error " + std::to_string(GetLastError()) + ")";
}

// The current user's SID as text ("S-1-5-21-..."), empty when unknown.
std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size ? size : 1]);
    std::wstring out;
    if (GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

}  // namespace

std::vector<std::string> harden_process() {
    std::vector<std::string> failed;
    const std::wstring sid = user_sid();
    if (sid.empty()) {
        failed.push_back(last_error_text("Reading the process user"));
        return failed;
    }
    // The user keeps query, wait and terminate (0x00101001); no memory reads,
    // no writes, no thread injection. SYSTEM keeps everything. The owner of
    // an object is implicitly granted READ_CONTROL and WRITE_DAC (and could
    // then write itself a DACL that allows everything) unless an OWNER RIGHTS
    // entry says what the owner gets: the same three rights.
    const std::wstring sddl = L"D:P(A;;0x00101001;;;OW)(A;;0x00101001;;;" + sid + L")(A;;GA;;;SY)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        failed.push_back(last_error_text("Building the process DACL"));
        return failed;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
        failed.push_back(last_error_text("Reading the process DACL"));
    } else {
        const DWORD rc = SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS)
            failed.push_back("Setting the process DACL failed (os error " + std::to_string(rc) + ")");
        else
            g_hardened = true;
    }
    LocalFree(sd);
    return failed;
}

bool process_hardened() { return g_hardened; }

// Windows has no per-process descriptor limit to raise (sockets and handles
// are bounded by memory).
Result<std::string> raise_descriptor_limit() { return std::string(); }

void protect_secret_memory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) (void)VirtualLock(data, size);
}

namespace {

// An account's name as Windows shows it (DOMAIN\user), else its SID text.
std::string account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_len = 256;
    DWORD domain_len = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) {
        std::wstring full = domain_len > 0 ? std::wstring(domain, domain_len) + L"\\" : std::wstring();
        full.append(name, name_len);
        return win::narrow(full);
    }
    LPWSTR text = nullptr;
    std::string out = "an unknown account";
    if (ConvertSidToStringSidW(sid, &text)) {
        out = win::narrow(text);
        LocalFree(text);
    }
    return out;
}

bool same_sid(PSID a, WELL_KNOWN_SID_TYPE type) {
    unsigned char known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(a, known);
}

// Accounts that may change any folder anyway: the system and the administrators.
bool is_system_or_admins(PSID sid) {
    return same_sid(sid, WinLocalSystemSid) || same_sid(sid, WinBuiltinAdministratorsSid);
}

// Rights that let a holder add, remove or replace what the folder holds, or
// take the folder over.
constexpr ACCESS_MASK kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_DATA |
                                      FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

const char* other_writers() { return "other accounts"; }

FolderAccess folder_access(const std::filesystem::path& dir) {
    FolderAccess a;
    auto own_sid = win::user_sid_string();
    PSID own = nullptr;
    if (own_sid) ConvertStringSidToSidW(win::widen(*own_sid).c_str(), &own);
    a.user = own ? account_name(own) : user_name();

    const DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (own) LocalFree(own);
        return a;
    }
    a.exists = true;
    a.is_directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS || !own) {
        // What cannot be read cannot be trusted.
        a.owned_by_us = false;
        a.owner = "an owner that cannot be read (os error " + std::to_string(rc != ERROR_SUCCESS ? rc : GetLastError()) + ")";
        if (sd) LocalFree(sd);
        if (own) LocalFree(own);
        return a;
    }
    a.owner = owner ? account_name(owner) : "no owner";
    a.owned_by_us = owner && (EqualSid(owner, own) || same_sid(owner, WinBuiltinAdministratorsSid));

    // A missing DACL lets everyone do everything.
    a.writable_by_others = dacl == nullptr;
    for (DWORD i = 0; !a.writable_by_others && dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that apply only to what is created inside are not the folder's own.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChangeRights) == 0) continue;
        PSID who = &allowed->SidStart;
        if (EqualSid(who, own) || is_system_or_admins(who) || same_sid(who, WinCreatorOwnerRightsSid)) continue;
        a.writable_by_others = true;
    }
    LocalFree(sd);
    LocalFree(own);
    return a;
}

std::string close_folder_command(const std::filesystem::path& dir) {
    return "icacls \"" + dir.string() + "\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\"";
}

std::string take_folder_command(const std::filesystem::path& dir, const std::string& user) {
    return "icacls \"" + dir.string() + "\" /setowner \"" + user + "\"";
}

}  // namespace qavix::platform
