// The entry of the Windows test programs. Under Wine a crashing test could
// end with status 0: an unhandled exception ends the process with status 3.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "fatal: unhandled exception 0x%08lx\n",
                 info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0UL);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(on_crash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const auto* unit = testing::UnitTest::GetInstance();
    std::printf("[ summary: %d passed, %d failed, %d skipped ]\n", unit->successful_test_count(),
                unit->failed_test_count(), unit->skipped_test_count());
    return rc;
}
