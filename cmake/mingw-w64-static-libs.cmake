# Loaded after CMake's Windows platform files (see mingw-w64-x86_64.cmake):
# static archives only, so no DLL import library is ever linked.
set(CMAKE_FIND_LIBRARY_SUFFIXES ".a")
