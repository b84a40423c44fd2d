# Cross-builds a 64-bit Windows console program with Debian's mingw-w64
# (package g++-mingw-w64-x86-64). scripts/build-windows uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZIPCGI_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZIPCGI_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZIPCGI_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${ZIPCGI_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw-w64 tree, programs from the
# build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZIPCGI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A single self-contained zipcgi.exe: the C and C++ runtimes and zlib are
# linked in, so IIS needs no DLL beside it. Besides -static,
# find_library must pick libz.a over the import library libz.dll.a; the
# platform files set the suffix order after this file, hence the override.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libs.cmake")
