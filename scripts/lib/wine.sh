# shellcheck shell=bash
# wine as the legs run it; sourced, not run.
#   wine_env ROOT   the prefix in ROOT/build/wine, no display, no debug
#                   chatter, no offer to install Mono or Gecko, and the 64-bit
#                   loader (with wine32 installed, plain wine picks the 32-bit one)
#   wine_start      makes the prefix and starts one wineserver for every test
#                   that follows; it is stopped when the calling script ends
wine64=/usr/lib/wine/wine64
# shellcheck disable=SC2034  # for the scripts that source this
wine32=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

wine_env() {  # ROOT
  export WINEPREFIX=$1/build/wine
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINELOADER=$wine64
  unset DISPLAY WAYLAND_DISPLAY
}

wine_start() {
  trap '"$wineserver" -k 2>/dev/null || true' EXIT
  # Their own standard streams: a service holding a test's pipe would keep
  # ctest waiting for its end.
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$WINELOADER" wineboot -i </dev/null >/dev/null 2>&1 || true
}
