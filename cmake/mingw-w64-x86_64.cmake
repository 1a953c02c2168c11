# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), tests run under Wine.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTROVALEN_WINDOWS_PREFIX=<folder with the cross-built GoogleTest>
#
# scripts/test-windows does all of this, GoogleTest included.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROVALEN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVALEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVALEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVALEN_MINGW_TRIPLET}-windres)

# The runtime (libgcc, libstdc++, winpthread) is linked in, so the executables, and the Qt
# libraries and plugins built with this file, run under Wine or on a bare Windows without any
# mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries and headers come from the mingw sysroot and from the prefix holding what was
# cross-built for this build; programs (the compiler's helpers, Wine) from the build machine.
# try_compile projects read this file again, so the prefix is handed on to them.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TROVALEN_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${TROVALEN_MINGW_TRIPLET})
if(TROVALEN_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TROVALEN_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${TROVALEN_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann/json is header-only and the same for every target: the package file beside this one
# offers the build machine's copy without putting the build machine's include folder on the path.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/nlohmann_json)

# Test executables run under Wine, through a wrapper that keeps Wine quiet and headless and
# hands the test its folders as Windows paths.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run)
