#!/usr/bin/env bash
# Runs a command on the X server of $DISPLAY with Xft.dpi set as a desktop
# at that scale sets it (96: 100 %, 144: 150 %, 192: 200 %).
#   with_xft_dpi.sh DPI COMMAND...
set -euo pipefail
dpi=$1
shift
# What xrdb would write; Qt reads it from the root window. The server must
# not reset when xprop leaves (Xvfb -noreset), or it forgets it.
xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$dpi")"
TRELK_XFT_DPI=$dpi exec "$@"
