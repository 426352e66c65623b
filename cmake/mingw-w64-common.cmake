# What both MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR,
# TRELK_TRIPLE and TRELK_WINE_NAMES first.
set(CMAKE_C_COMPILER ${TRELK_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRELK_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TRELK_TRIPLE}-windres)
# TRELK_WINDOWS_DEPS: prefixes of libraries built for this target.
set(CMAKE_FIND_ROOT_PATH /usr/${TRELK_TRIPLE} ${TRELK_WINDOWS_DEPS})
# pkg-config looks only there, never at the build machine's own libraries,
# also when the build runs cmake again by itself.
set(trelk_pc "")
foreach(prefix IN LISTS TRELK_WINDOWS_DEPS)
  list(APPEND trelk_pc ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" trelk_pc "${trelk_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${trelk_pc}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs, the window module and Qt pass C++ objects to each other, so
# they share one C++ runtime: the compiler's DLLs, shipped beside the programs
# (cmake/windows-runtime.cmake).
find_program(TRELK_WINE NAMES ${TRELK_WINE_NAMES} PATHS /usr/lib/wine)
if(TRELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRELK_WINE})
endif()
