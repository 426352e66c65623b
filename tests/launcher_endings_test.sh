#!/usr/bin/env bash
# The built program's own endings: --help and --version, answered before it
# loads anything (run from a folder with no device library beside it), and a
# window answered with no devices under Xvfb, which is a cancelled setup.
#   launcher_endings_test.sh LAUNCHER VERSION
set -u
. "$(dirname "$0")/check.sh"
launcher=$1
version=$2
alone=$(mktemp -d /tmp/trelk-endings-XXXXXX)
trap 'rm -rf "$alone"' EXIT
cp "$launcher" "$alone/trelk-launcher"
cd "$alone"

out=$(./trelk-launcher --version 2>&1); status=$?
check "--version answers without the device library" $((status != 0)) "status $status: $out"
[ "$out" = "trelk-launcher $version" ]; check "--version prints the version" $? "$out"

out=$(./trelk-launcher --help 2>&1); status=$?
check "--help answers without the device library" $((status != 0)) "status $status: $out"
grep -q '^Usage: trelk-launcher' <<<"$out"; check "--help prints the usage" $?
for word in "0 the script" "1 an error" "2 the setup was cancelled"; do
  grep -q "$word" <<<"$out"; check "--help lists exit status: $word" $?
done

out=$(./trelk-launcher -display :99 2>&1); status=$?
[ "$status" -eq 1 ] && grep -q "Cannot load the device library" <<<"$out"
check "other arguments still run the launcher" $? "status $status: $out"

# No devices and a script that does not fit: the window holds only its
# button, and pressing it answers nothing, which ends as a cancel does.
if [ -e "$(dirname "$launcher")/libtrelk-window.so" ] && command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
  for var in $(compgen -e); do
    case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
  done
  lab=$alone/lab
  mkdir "$lab"
  printf '[Commands]\nlaunch_command = prog\nnum_devices = 0\n' >"$lab/launch.ini"
  printf 'other\n' >"$lab/launch_command.sh"
  cat >"$alone/press.sh" <<PRESS
cd "$lab"
"$launcher" 2> "$alone/press.err" &
pid=\$!
wid=\$(timeout 60 xdotool search --sync --name "Trelk Launcher" | head -n 1)
[ -n "\$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill \$pid; exit 124; }
sleep 1
xdotool mousemove --window "\$wid" 150 178 click 1
for i in \$(seq 200); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end" >&2; kill \$pid; }
wait \$pid
PRESS
  timeout -k 5 120 xvfb-run -a -s "-screen 0 640x480x24" bash "$alone/press.sh"
  status=$?
  last=$(tail -n 1 "$alone/press.err" 2>/dev/null | sed -E 's/^.{19} - //')
  [ "$status" -eq 2 ]; check "a cancelled setup ends with status 2" $? "status $status, last line: $last"
  [ "$last" = "INFO - Incorrect manual device setup. Exiting..." ]; check "a cancelled setup: last line" $? "$last"
  [ "$(cat "$lab/launch_command.sh")" = other ]; check "a cancelled setup: the script untouched" $?
else
  echo "skip the cancelled window (no window module, xvfb-run or xdotool)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
