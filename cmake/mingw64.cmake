# Cross build of the Windows executable with mingw-w64 (posix thread model:
# std::thread and std::mutex exist only there), tested under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_cross x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_cross}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_cross}-g++-posix)
set(CMAKE_RC_COMPILER ${_cross}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_cross})
if(ORVN_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVN_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
