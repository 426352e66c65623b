# shellcheck shell=bash
# Build folders that more than one script uses, each set up one way; sourced,
# not run, by a script that has set $root to the clone.
#   configure_build DIR   the program and its tests (build/, or bench-files' own)
#   build_programs NAME TARGET...  those targets in build/, NAME saying so first
#   windows_build         the Windows leg's MinGW build tree, which the zip is
#                         packed from (TRELK_WINDOWS_BUILD names another)
: "${root:?the clone, set by the script that sources this}"
configure_build() {  # DIR
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
# The first build takes minutes, which would otherwise pass in silence.
build_programs() {
  echo "$1: building… about two minutes the first time"
  shift
  configure_build "$root/build" >/dev/null
  cmake --build "$root/build" -j "$(nproc)" --target "$@" >/dev/null
}
# shellcheck disable=SC2034  # for the scripts that source this
windows_build=${TRELK_WINDOWS_BUILD:-$root/build/windows-x64}
