# shellcheck shell=bash
# Build folders that more than one script uses, each set up one way; sourced,
# not run, by a script that has set $root to the clone.
#   configure_build DIR   the program and its tests (build/, or bench-files' own)
#   windows_build         the Windows leg's MinGW build tree, which the zip is
#                         packed from (TRELK_WINDOWS_BUILD names another)
: "${root:?the clone, set by the script that sources this}"
configure_build() {  # DIR
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
# shellcheck disable=SC2034  # for the scripts that source this
windows_build=${TRELK_WINDOWS_BUILD:-$root/build/windows-x64}
