# Cross-building for Windows with MinGW-w64 (POSIX threads, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRELK_TRIPLE x86_64-w64-mingw32)
# wine64 itself: with wine32 installed, /usr/bin/wine would pick the 32-bit loader.
set(TRELK_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
