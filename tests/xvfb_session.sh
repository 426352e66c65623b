#!/usr/bin/env bash
# COMMAND with an X server of its own in DISPLAY, on a number the server
# picks itself (start_xvfb): tests run side by side, and a number found free
# by looking for lock files can be taken before the server starts. The
# server never resets (-noreset): one that resets when its last client
# leaves refuses a client that connects meanwhile, and a test's short-lived
# xdotool calls come and go beside the window's own first connection. The
# server ends with the command, also when a timeout kills this script, and
# the command's status is answered.
#   xvfb_session.sh [Xvfb options...] -- COMMAND...
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
if [ $# -lt 2 ]; then
  echo "usage: xvfb_session.sh [Xvfb options...] -- COMMAND..." >&2
  exit 2
fi
shift
err=$(mktemp /tmp/trelk-xvfb-err-XXXXXX)
xpid='' cpid=''
stop() {
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
  fi
  rm -f "$err"
}
trap stop EXIT
# A signal ends the script, and with it (EXIT) the command and the server.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if ! start_xvfb "$err" -noreset "${options[@]}"; then
  echo "xvfb_session.sh: Xvfb did not start: $(tail -n 3 "$err")" >&2
  exit 1
fi
export DISPLAY=:$DISPLAY_N
# In the background, so that a signal is handled at once rather than after
# the command; <&0 keeps its standard input, which & alone would take away.
"$@" <&0 &
cpid=$!
wait "$cpid"
status=$?
cpid=''
exit $status
