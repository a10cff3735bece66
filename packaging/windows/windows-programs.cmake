# The Windows programs as shipped: each carries a version resource and a
# manifest (no activeCodePage), qavix-background.exe starts the daemon with
# no console window (the logon entry runs it), and the `windows-package`
# target makes the installer (NSIS) and the zip from stripped copies.
enable_language(RC)
set(QAVIX_RC_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/qavix.manifest")
function(qavix_windows_resources target description)
  set(QAVIX_RC_NAME ${target})
  set(QAVIX_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${QAVIX_RC_MANIFEST})
endfunction()

# A GUI-subsystem program: Windows gives it no console window.
add_executable(qavix-background WIN32 src/platform/windows/background_main.cpp)
target_link_options(qavix-background PRIVATE -municode)
target_link_libraries(qavix-background PRIVATE qavix_system_deps)
qavix_warnings(qavix-background)

qavix_windows_resources(qavix "Qavix client")
qavix_windows_resources(qavix-daemon "Qavix daemon")
qavix_windows_resources(qavix-relay "Qavix relay")
qavix_windows_resources(qavix-background "Starts the Qavix daemon without a console window")

find_program(QAVIX_MAKENSIS makensis)
find_program(QAVIX_ZIP zip)
find_program(QAVIX_STRIP NAMES x86_64-w64-mingw32-strip)
set(dist ${CMAKE_BINARY_DIR}/dist)
set(stage ${dist}/Qavix-${PROJECT_VERSION})
set(shipped qavix qavix-daemon qavix-background)
set(strip_commands "")
foreach(program ${shipped})
  list(APPEND strip_commands COMMAND ${QAVIX_STRIP} --strip-debug -o ${stage}/${program}.exe $<TARGET_FILE:${program}>)
endforeach()
add_custom_target(windows-package
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  ${strip_commands}
  COMMAND ${QAVIX_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage}
          -DOUTFILE=${dist}/qavix-${PROJECT_VERSION}-setup.exe ${CMAKE_CURRENT_LIST_DIR}/qavix.nsi
  COMMAND ${CMAKE_COMMAND} -E rm -f ${dist}/qavix-${PROJECT_VERSION}-windows.zip
  COMMAND ${CMAKE_COMMAND} -E chdir ${dist} ${QAVIX_ZIP} -q -r qavix-${PROJECT_VERSION}-windows.zip Qavix-${PROJECT_VERSION}
  DEPENDS ${shipped}
  COMMENT "Windows installer and zip in ${dist}"
  VERBATIM)
