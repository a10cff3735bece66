// Windows: the process DACL keeps other processes of the same user from
// reading the daemon's memory; folder checks are left to the folder ACLs.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>

#include "platform/hardening.hpp"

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
    // no writes, no thread injection. SYSTEM keeps everything.
    const std::wstring sddl = L"D:P(A;;0x00101001;;;" + sid + L")(A;;GA;;;SY)";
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

void protect_secret_memory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) (void)VirtualLock(data, size);
}

FolderAccess folder_access(const std::filesystem::path& dir) {
    // The folder's ACL is what guards it on Windows; the owner and write
    // checks are not made here.
    FolderAccess a;
    std::error_code ec;
    a.exists = std::filesystem::exists(dir, ec);
    a.is_directory = a.exists && std::filesystem::is_directory(dir, ec);
    return a;
}

std::string close_folder_command(const std::filesystem::path& dir) {
    return "icacls \"" + dir.string() + "\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\"";
}

std::string take_folder_command(const std::filesystem::path& dir, const std::string& user) {
    return "icacls \"" + dir.string() + "\" /setowner \"" + user + "\"";
}

}  // namespace qavix::platform
