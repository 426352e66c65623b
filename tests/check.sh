# shellcheck shell=bash
# The pass/fail bookkeeping and bounded waits of the end-to-end scripts;
# sourced, not run.
passed=0
failed=0
check() {  # check NAME CONDITION-STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "ok   $1"
  else failed=$((failed + 1)); echo "FAIL $1 ${3:-}"; fi
}
# Every wait has an end: a command still running after SECONDS is killed and
# named. Answers the command's status (124 when it was killed).
bounded() {  # bounded SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  shift 2
  timeout -k 5 "$seconds" "$@"
  local status=$?
  [ $status -eq 124 ] && echo "TIMEOUT after $seconds s waiting for $what" >&2
  return $status
}
# Polls COMMAND ten times a second until it succeeds, for at most SECONDS;
# answers 124 and names WHAT when it never did.
wait_until() {  # wait_until SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  echo "TIMEOUT after $seconds s waiting for $what" >&2
  return 124
}
# The id of the first window titled like PATTERN, waiting up to SECONDS.
# Asks again and again rather than with --sync: a window that vanishes while
# xdotool reads it (wine makes and drops many) ends a synced search with an
# X error and no id.
find_window() {  # find_window SECONDS PATTERN [xdotool search options...]
  local seconds=$1 pattern=$2 wid
  shift 2
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    wid=$(xdotool search "$@" --name "$pattern" 2>/dev/null | head -n 1)
    [ -n "$wid" ] && { echo "$wid"; return 0; }
    sleep 0.2
  done
  return 1
}

# Runs a command with an X server of its own, started as start_xvfb starts
# one: a script, not a function, so that bounded's timeout can run it.
# shellcheck disable=SC2034
xvfb_session=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_session.sh

# An X server on a display number that the server itself picks: tests run
# side by side, and a number chosen by looking for a free lock file can be
# taken by another test's server between the look and the start (the other
# test then ends its server under this one's clients). Sets xpid and DISPLAY_N.
start_xvfb() {  # start_xvfb ERRFILE [Xvfb options...]
  local err=$1 fd_file
  shift
  fd_file=$(mktemp /tmp/trelk-xvfb-XXXXXX)
  Xvfb -displayfd 8 -screen 0 640x480x24 -nolisten tcp "$@" 8> "$fd_file" 2> "$err" &
  xpid=$!
  local end=$((SECONDS + 30))
  while [ ! -s "$fd_file" ] && [ $SECONDS -lt $end ] && kill -0 $xpid 2>/dev/null; do sleep 0.1; done
  DISPLAY_N=$(cat "$fd_file")
  rm -f "$fd_file"
  [ -n "$DISPLAY_N" ] && [ -S "/tmp/.X11-unix/X$DISPLAY_N" ]
}

# The end-to-end lab: two devices of type "a" (the first one --pump), a
# two-line pre-launch command, the type's config file. fitting is the
# script that fits it with "virtual" and "none".
# shellcheck disable=SC2034
fitting=$'cd /lab\nexport X=1\nprog main --pump virtual none\n'
write_lab() {  # write_lab DIR: launch.ini and a_config.ini
  mkdir -p "$1"
  printf '%s\n' '[Commands]' 'launch_command = prog' 'launch_file = main' 'num_devices = 2' \
    'device_arg_1 = --pump' 'device_type_1 = a' 'device_type_2 = a' 'pre_launch_command = cd /lab' \
    '    export X=1' > "$1/launch.ini"
  write_config "$1/a_config.ini"
}
# A type's config file for the stand-in's VolmiCtl, firmware 1.2.3 on
# library 01.02.03, with the USB ids given (2fe3:0100 unless told).
write_config() {  # write_config FILE [VID PID]
  printf '[Global]\nName = VolmiCtl\nvid = 0x%s\npid = 0x%s\n[01.02.03]\nfw = 1.2.3\n' "${2:-2fe3}" "${3:-0100}" > "$1"
}
