# The Windows executable, cross-built with mingw-w64 (cmake/mingw64.cmake) from
# the same core as the Linux build. OpenSSL, libzip and pugixml come from the
# prefix that scripts/build-win-deps.sh cross-builds (ORVN_WIN_DEPS).
if(NOT ORVN_WIN_DEPS)
  message(FATAL_ERROR "ORVN_WIN_DEPS must name the prefix made by scripts/build-win-deps.sh")
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
add_compile_options("SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/win32-compat.h")
# Beast translation units are large for the mingw assembler.
add_compile_options(-Wa,-mbig-obj)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(OPENSSL_ROOT_DIR ${ORVN_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# zlib1.dll is no system DLL: the executable carries zlib.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# The header-only libraries are Debian's; only their folders are exposed, not
# the host's /usr/include.
set(_hdr ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_hdr})
foreach(_d nlohmann boost)
  if(NOT EXISTS ${_hdr}/${_d})
    file(CREATE_LINK /usr/include/${_d} ${_hdr}/${_d} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${_hdr}/FreeImage.h)
  file(CREATE_LINK /usr/include/FreeImage.h ${_hdr}/FreeImage.h SYMBOLIC)
endif()
add_library(orvn_host_headers INTERFACE)
target_include_directories(orvn_host_headers SYSTEM INTERFACE ${_hdr})
add_library(nlohmann_json::nlohmann_json ALIAS orvn_host_headers)
add_library(Boost::headers ALIAS orvn_host_headers)

add_library(orvn_pugixml STATIC IMPORTED)
set_target_properties(orvn_pugixml PROPERTIES IMPORTED_LOCATION ${ORVN_WIN_DEPS}/lib/libpugixml.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORVN_WIN_DEPS}/include)
add_library(PkgConfig::PUGIXML ALIAS orvn_pugixml)
add_library(orvn_libzip STATIC IMPORTED)
set_target_properties(orvn_libzip PROPERTIES IMPORTED_LOCATION ${ORVN_WIN_DEPS}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORVN_WIN_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;bcrypt;advapi32")
add_library(PkgConfig::LIBZIP ALIAS orvn_libzip)

configure_file(cmake/Version.h.in ${CMAKE_BINARY_DIR}/generated/Version.h @ONLY)

# The same globs as the Linux build; platform siblings pick themselves by name:
# _win.cpp here, never _linux/_posix/_qt/_cups/_sane.
set(ORVN_PLATFORM_EXCLUDE "(_linux|_posix|_qt|_cups|_sane|_curl)\\.cpp$")
# Modules whose Linux body still lives in the shared file, or that only exist
# on Linux (the CUPS back end): left out of the Windows build, one per line.
set(ORVN_WIN_PENDING
  printing/CupsPrinter.cpp
  printing/CupsPrinterOutput.cpp
)
# One library per folder, as on Linux (cmake/Floors.cmake).
include(cmake/Floors.cmake)
set(_plat "${ORVN_PLATFORM_EXCLUDE}")
foreach(_p IN LISTS ORVN_WIN_PENDING)
  string(REPLACE "." "\\." _re "${_p}")
  string(APPEND _plat "|/${_re}$")
endforeach()
# The system libraries, for every folder: each links what its sources call.
add_library(orvn_win_system INTERFACE)
target_link_libraries(orvn_win_system INTERFACE crypt32 winhttp advapi32 iphlpapi userenv shell32 ole32 oleaut32
  winspool gdi32 bcrypt uuid wbemuuid shlwapi windowscodecs strmiids mfuuid)
orvn_floor_library(orvn_core core EXCLUDE "${_plat}"
  LIBS OpenSSL::SSL OpenSSL::Crypto PkgConfig::PUGIXML orvn_win_system)
orvn_floor_base(orvn_core)
target_link_libraries(orvn_core PUBLIC ws2_32 mswsock)
orvn_floor_library(orvn_server server EXCLUDE "${_plat}" FLOORS orvn_core
  LIBS OpenSSL::SSL OpenSSL::Crypto orvn_win_system)
orvn_floor_library(orvn_devices devices EXCLUDE "${_plat}" FLOORS orvn_server LIBS orvn_win_system)
orvn_floor_library(orvn_printing printing EXCLUDE "${_plat}" FLOORS orvn_server LIBS orvn_win_system)
orvn_floor_library(orvn_printing_jobs printing/jobs EXCLUDE "${_plat}" FLOORS orvn_printing orvn_devices
  LIBS PkgConfig::LIBZIP orvn_win_system)
orvn_floor_library(orvn_scanning scanning EXCLUDE "${_plat}" FLOORS orvn_printing
  LIBS ZLIB::ZLIB orvn_win_system)
orvn_floor_library(orvn_ui ui EXCLUDE "${_plat}|/ui/orvn(_win)?\\.cpp$"
  FLOORS orvn_printing_jobs orvn_scanning orvn_devices LIBS orvn_win_system)

# The Win32 desktop: tray, dialogs, the main thread over the message loop.
set(ORVN_STAGE ${CMAKE_BINARY_DIR}/stage)
# Test programs and stand-in DLLs that the end-to-end tests put into a Wine
# prefix: beside the stage, never in what a user installs.
set(ORVN_WIN_TESTBIN ${CMAKE_BINARY_DIR}/testbin)
add_custom_target(orvn_resources ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVN_STAGE}/share/orvn
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${ORVN_STAGE}/share/orvn
  COMMENT "Laying out the agent's resources")
# The document libraries beside orvn.exe, and the licence notices of all that
# the stage ships (the libraries linked into orvn.exe and those of the DLLs).
foreach(_dll img.dll pdf.dll)
  if(NOT EXISTS ${ORVN_WIN_DEPS}/bin/${_dll})
    message(FATAL_ERROR "${ORVN_WIN_DEPS}/bin/${_dll} is missing: run scripts/build-win-deps.sh")
  endif()
endforeach()
set(ORVN_WIN_LIBRARIES ${ORVN_WIN_DEPS}/bin/img.dll ${ORVN_WIN_DEPS}/bin/pdf.dll)
file(GLOB ORVN_WIN_NOTICES ${ORVN_WIN_DEPS}/licenses/*.txt)
find_program(ORVN_OBJCOPY x86_64-w64-mingw32-objcopy REQUIRED)
find_program(ORVN_STRIP x86_64-w64-mingw32-strip REQUIRED)
add_custom_target(orvn_stage_libraries ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVN_STAGE}/bin ${ORVN_STAGE}/licenses
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORVN_WIN_LIBRARIES} ${ORVN_STAGE}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORVN_WIN_NOTICES} ${ORVN_STAGE}/licenses
  COMMENT "Staging img.dll, pdf.dll and the licence notices")
orvn_floor_library(orvn_gui ui/win EXCLUDE "${_plat}" FLOORS orvn_ui
  user32 gdi32 comctl32 uxtheme shell32 comdlg32 ole32 windowscodecs uuid)
# orvn.exe links the whole core: it is made once nothing of the core is left
# out but the CUPS back end, which has no place on Windows.
set(_orvn_exe_ready TRUE)
foreach(_p IN LISTS ORVN_WIN_PENDING)
  if(NOT _p MATCHES "^printing/Cups")
    set(_orvn_exe_ready FALSE)
  endif()
endforeach()
if(_orvn_exe_ready AND EXISTS ${CMAKE_SOURCE_DIR}/ui/orvn_win.cpp)
  add_executable(orvn WIN32 ui/orvn_win.cpp ${CMAKE_SOURCE_DIR}/resources/win/orvn.rc)
  target_link_libraries(orvn PRIVATE orvn_gui)
  target_link_options(orvn PRIVATE -municode)
  set_target_properties(orvn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVN_STAGE}/bin)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/win/orvn.rc PROPERTIES OBJECT_DEPENDS
    "${CMAKE_SOURCE_DIR}/resources/win/orvn.exe.manifest;${CMAKE_SOURCE_DIR}/resources/win/orvn.ico")
  add_dependencies(orvn orvn_resources orvn_stage_libraries)
  # The stage is what a user installs: orvn.exe without its debug information,
  # which stays beside it in orvn.exe.debug (named by a debug link, where
  # debuggers look for it).
  add_custom_command(TARGET orvn POST_BUILD
    COMMAND ${ORVN_OBJCOPY} --only-keep-debug orvn.exe orvn.exe.debug
    COMMAND ${ORVN_STRIP} --strip-all orvn.exe
    COMMAND ${ORVN_OBJCOPY} --add-gnu-debuglink=orvn.exe.debug orvn.exe
    WORKING_DIRECTORY ${ORVN_STAGE}/bin
    COMMENT "Stripping orvn.exe (debug information in orvn.exe.debug)")
endif()

# googletest from Debian's sources, built for the target.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# googletest calls the A/W macros that the agent's compatibility header removes.
foreach(_t gtest gtest_main gmock gmock_main)
  set_target_properties(${_t} PROPERTIES COMPILE_OPTIONS "-Wa,-mbig-obj")
endforeach()

# Test folders of the shared core that the Windows build runs under Wine, and
# test files that still need a Linux service or body (one per line).
set(ORVN_TEST_DIRS "core;server;ui;printing;printing/jobs;scanning;devices" CACHE STRING "Test folders" FORCE)
set(ORVN_WIN_PENDING_TESTS
  printing/CupsPrinter_test
  printing/jobs/PrintJobHandler_test
  printing/PrintJobsWatcher_test
  printing/jobs/ClientPrintPrinterParser_test
  printing/jobs/FileGroup_test
  scanning/ScanJobHandler_test
  scanning/ScannerBackend_test
  scanning/ScannersWatcher_test
  ui/QtDesktop_test
  ui/QtPrintDialog_test
  ui/siteManager_test
  ui/viewlogs_test
)
