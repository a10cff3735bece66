# The Windows build (cross-built with mingw-w64 by scripts/build-windows.sh,
# which prepares QAVIX_WINDOWS_DEPS): Boost, spdlog and fmt header-only,
# libqrencode built from source, CNG for crypto, everything linked statically
# so each program needs only system DLLs.
set(QAVIX_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Folder with include/ (boost, spdlog, fmt) and qrencode/ (a static libqrencode)")
if(NOT EXISTS "${QAVIX_WINDOWS_DEPS}/include/boost")
  message(FATAL_ERROR "No Boost headers under ${QAVIX_WINDOWS_DEPS}/include: run scripts/build-windows.sh")
endif()

add_library(qavix_system_deps INTERFACE)
target_include_directories(qavix_system_deps SYSTEM INTERFACE
  "${QAVIX_WINDOWS_DEPS}/include" "${QAVIX_WINDOWS_DEPS}/qrencode/include")
target_compile_definitions(qavix_system_deps INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
  FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(qavix_system_deps INTERFACE
  bcrypt crypt32 ws2_32 mswsock advapi32 shell32 ole32 uuid iphlpapi)

add_library(qavix_qrencode STATIC IMPORTED)
set_target_properties(qavix_qrencode PROPERTIES
  IMPORTED_LOCATION "${QAVIX_WINDOWS_DEPS}/qrencode/lib/libqrencode.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QAVIX_WINDOWS_DEPS}/qrencode/include")

# Big objects (coroutines and Asio) exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)

set(QAVIX_COMMON_DEPS qavix_system_deps)
set(QAVIX_QRENCODE_LIB qavix_qrencode)
