#!/usr/bin/env bash
# The built programs as scripts and session managers run them: the log piped
# into head, left without a reader or a full FIFO nobody reads, standard error closed, trelk-ports
# piped into head, and a launch.ini that is there but cannot be read. Each
# run ends with the status it has when nothing is in its way.
#   launcher_pipes_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
work=$(mktemp -d /tmp/trelk-pipes-XXXXXX)
trap 'exec 8>&- 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
for var in $(compgen -e); do
  case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
done
launcher=$build/trelk-launcher
ports=$build/trelk-ports

lab=$work/lab
write_lab "$lab"
printf 'version = 01.02.03\nmessage.load = 3 stand-in ready\n' > "$lab/sim.txt"
export VOLMIBASE_SIM=$lab/sim.txt
stale=$'old\nscript\nother x\n'

# A pipe whose reader has gone before anything is written: every write to
# fd 8 fails, on the first record already.
mkfifo "$work/fifo"
# shellcheck disable=SC2094  # both ends of the one FIFO, on purpose
exec 7<> "$work/fifo" 8> "$work/fifo"
exec 7<&-

# run_with SCRIPT REDIRECTION: the launcher in the lab with that script and
# its stderr so redirected; answers its status.
run_with() {
  printf '%s' "$1" > "$lab/launch_command.sh"
  case $2 in
    null) bounded 30 "the launcher" env -C "$lab" "$launcher" 2> /dev/null ;;
    broken) bounded 30 "the launcher" env -C "$lab" "$launcher" 2>&8 ;;
    closed) bounded 30 "the launcher" env -C "$lab" "$launcher" 2>&- ;;
    head) bounded 30 "the launcher" env -C "$lab" "$launcher" 2>&1 | head -c 1 > /dev/null; return "${PIPESTATUS[0]}" ;;
  esac
}

# 1. The log's reader goes away, or standard error is closed: the same
# ending, the script as it would have been.
for script in fitting stale; do
  expect=0
  [ $script = stale ] && expect=1  # no display for the window
  run_with "${!script}" null
  want=$?
  [ $want -eq $expect ]; check "$script script, log to /dev/null: status $expect" $? "status $want"
  for how in head broken closed; do
    tries=1
    [ $how = head ] && tries=5
    for try in $(seq $tries); do
      run_with "${!script}" $how
      status=$?
      [ $status -eq $want ]; check "$script script, log $how ($try): status $want" $? "status $status"
      [ "$(cat "$lab/launch_command.sh")" = "${!script%$'\n'}" ]; check "$script script, log $how ($try): script untouched" $?
    done
  done
done

# 1b. The log a FIFO that is full and that nobody reads: the run ends as it
# would with the log read, also when the library hangs in a call and the
# deadline ends the run (its last words have nowhere to go either).
mkfifo "$work/full"
exec 5<> "$work/full"
timeout 2 cat /dev/zero >&5 2> /dev/null
cp "$lab/launch.ini" "$work/launch.ini.kept"
cp "$lab/sim.txt" "$work/sim.txt.kept"
printf 'device_timeout = 1\n' >> "$lab/launch.ini"
for hang in none set_logging_callback; do
  cp "$work/sim.txt.kept" "$lab/sim.txt"
  [ $hang = none ] || printf 'delay.%s = hang\n' $hang >> "$lab/sim.txt"
  expect=0
  [ $hang = none ] || expect=1
  printf '%s' "$fitting" > "$lab/launch_command.sh"
  start=$(date +%s%N)
  bounded 30 "the launcher with its log a full FIFO" env -C "$lab" bash -c 'exec "$0" 2>&5' "$launcher"
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [ $status -eq $expect ]; check "log a full FIFO, hang in $hang: status $expect" $? "status $status"
  [ $took -lt $((3000 + ${TRELK_E2E_SLACK_MS:-0})) ]; check "log a full FIFO, hang in $hang: ends within the deadline and 2 s" $? "$took ms"
  [ "$(cat "$lab/launch_command.sh")" = "${fitting%$'\n'}" ]; check "log a full FIFO, hang in $hang: script untouched" $?
done
# And a device on a serial port whose opening hangs (pseudo-terminals that
# libserialport lists as USB ports, in a private mount namespace): the
# search is given up at its deadline while the log cannot be written, and
# the run ends, without a display for the window.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null && [ -x "$build/bench/trelk-bench-ptys" ]; then
  hung=$work/hung
  mkdir -p "$hung/lab"
  printf '%s\n' '[Commands]' 'launch_command = prog' 'launch_file = main' 'num_devices = 1' \
    'device_arg_1 = --pump' 'device_type_1 = a' 'device_timeout = 1' 'pre_launch_command = cd /lab' > "$hung/lab/launch.ini"
  write_config "$hung/lab/a_config.ini" 2fe3 0100
  printf 'version = 01.02.03\n[device com:///dev/ttyHANG0]\ncontroller_name = VolmiCtl\ndelay.open = hang\n' > "$hung/sim.txt"
  printf 'cd /lab\nprog main --pump com:///dev/ttyHANG0\n' > "$hung/lab/launch_command.sh"
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cat > "$hung/scene.sh" <<SCENE
set -u
source "$src/bench/usb_ptys.sh"
trap 'exec 9>&-; umount "$hung/pts"' EXIT
usb_ptys "$build" "$hung" ttyHANG0:2fe3:0100
cd "$hung/lab"
start=\$(date +%s%N)
LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" VOLMIBASE_SIM="$hung/sim.txt" \
  VOLMIBASE_SIM_TRACE="$hung/trace.txt" timeout -k 5 30 "$launcher" 2>&5
echo "\$? \$((((\$(date +%s%N) - start) / 1000000)))" > "$hung/status"
SCENE
  bounded 60 "the hung device's scene" unshare --mount bash "$hung/scene.sh"
  read -r status took < "$hung/status"
  [ "${status:-}" = 1 ]; check "log a full FIFO, device hangs in open: status 1" $? "status ${status:-?}"
  [ "${took:-99999}" -lt $((3000 + ${TRELK_E2E_SLACK_MS:-0})) ]
  check "log a full FIFO, device hangs in open: ends within the deadline and 2 s" $? "${took:-?} ms"
  grep -q '^hang open com:///dev/ttyHANG0$' "$hung/trace.txt"; check "log a full FIFO, device hangs in open: the call hung" $?
  [ "$(cat "$hung/lab/launch_command.sh")" = $'cd /lab\nprog main --pump com:///dev/ttyHANG0' ]
  check "log a full FIFO, device hangs in open: script untouched" $?
else
  echo "skip the hung device with a full log (its serial port needs root, a private mount namespace and build/bench)"
fi
exec 5<&-
cp "$work/launch.ini.kept" "$lab/launch.ini"
cp "$work/sim.txt.kept" "$lab/sim.txt"

# 2. A window that waits with standard error closed: the log goes nowhere,
# not into a descriptor of the window's, and the choice is written.
if [ -e "$build/libtrelk-window.so" ] && command -v Xvfb > /dev/null && command -v xdotool > /dev/null; then
  printf '%s' "$stale" > "$lab/launch_command.sh"
  cat > "$work/click.sh" <<CLICK
cd "$lab"
"$launcher" 2>&- &
pid=\$!
wid=; for _ in \$(seq 300); do wid=\$(xdotool search --name "Trelk Launcher" 2>/dev/null | head -n 1); [ -n "\$wid" ] && break; sleep 0.2; done
[ -n "\$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill \$pid; exit 124; }
sleep 1
readlink /proc/\$pid/fd/2 > "$work/fd2"
xdotool mousemove --window "\$wid" 150 178 click 1
for i in \$(seq 200); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end" >&2; kill \$pid; }
wait \$pid
CLICK
  bounded 120 "the window session under Xvfb" bash "$xvfb_session" -screen 0 640x480x24 -- bash "$work/click.sh"
  status=$?
  check "closed stderr, window: the click ends with status 0" $status "status $status"
  [ "$(cat "$work/fd2" 2>/dev/null)" = /dev/null ]
  check "closed stderr, window: the log goes to no descriptor of the window's" $? "fd 2 is $(cat "$work/fd2" 2>/dev/null)"
  cmp -s "$lab/launch_command.sh" <(printf '%s' "$fitting"); check "closed stderr, window: the script written byte for byte" $?
else
  echo "skip the window with a closed stderr (no window module, Xvfb or xdotool)"
fi

# 3. trelk-ports into head, or into a pipe without reader: it stops without
# a word of it and ends with the report's status; a watch ends too.
printf '%s' "$fitting" > "$lab/launch_command.sh"
bounded 30 "trelk-ports" env -C "$lab" "$ports" > /dev/null 2> /dev/null
want=$?
[ $want -eq 0 ]; check "trelk-ports to /dev/null: status 0" $? "status $want"
quiet() { ! grep -qiE 'broken pipe|write error|Error' "$work/ports.err"; }
bounded 30 "trelk-ports" env -C "$lab" "$ports" 2> "$work/ports.err" | head -c 1 > /dev/null
status=${PIPESTATUS[0]}
[ "$status" -eq $want ]; check "trelk-ports | head -c 1: status $want" $? "status $status"
quiet; check "trelk-ports | head -c 1: nothing said of it" $? "$(cat "$work/ports.err")"
bounded 30 "trelk-ports" env -C "$lab" "$ports" >&8 2> "$work/ports.err"
status=$?
[ $status -eq $want ]; check "trelk-ports, no reader: status $want" $? "status $status"
quiet; check "trelk-ports, no reader: nothing said of it" $? "$(cat "$work/ports.err")"
for json in "" --json; do
  bounded 30 "trelk-ports --watch $json to end with its reader" env -C "$lab" "$ports" --watch $json 2> "$work/ports.err" |
    head -n 1 > /dev/null
  status=${PIPESTATUS[0]}
  [ "$status" -eq $want ]; check "trelk-ports --watch $json | head -n 1: ends, status $want" $? "status $status"
  bounded 30 "trelk-ports --watch $json to end without reader" env -C "$lab" "$ports" --watch $json >&8 2> "$work/ports.err"
  status=$?
  [ $status -eq $want ]; check "trelk-ports --watch $json, no reader: ends, status $want" $? "status $status"
  quiet; check "trelk-ports --watch $json, no reader: nothing said of it" $? "$(cat "$work/ports.err")"
done

# 4. launch.ini there but unreadable: the log says so, and the run goes on
# as without one.
# A user that a mode of 000 keeps out: this one, or nobody when root.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if setpriv --reuid=nobody --regid=nogroup --clear-groups true 2> /dev/null; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  elif runuser -u nobody -- true 2> /dev/null; then
    as_user=(runuser -u nobody --)
  else
    as_user=(none)
  fi
fi
other=$work/other
mkdir "$other"
printf '%s' "$stale" > "$other/launch_command.sh"
cp "$lab/sim.txt" "$other/sim.txt"
chmod -R a+rwX "$other"
export VOLMIBASE_SIM=$other/sim.txt
# unreadable_run NAME: the launcher in $other, its log in $work/NAME.err
unreadable_run() {
  bounded 30 "the launcher" "${as_user[@]}" env -C "$other" "$launcher" 2> "$work/$1.err"
}
rm -rf "$other/launch.ini"
bounded 30 "the launcher" env -C "$other" "$launcher" 2> /dev/null
want=$?
mkdir "$other/launch.ini"
bounded 30 "the launcher" env -C "$other" "$launcher" 2> "$work/folder.err"
status=$?
[ $status -eq $want ]; check "launch.ini a folder: status $want, as without one" $? "status $status"
grep -qx '.\{19\} - WARNING - launch.ini is a folder' "$work/folder.err"
check "launch.ini a folder: said so" $? "$(grep WARNING "$work/folder.err")"
! grep -q 'no launch.ini' "$work/folder.err"; check "launch.ini a folder: not said to be missing" $?
rm -rf "$other/launch.ini"
if [ "${as_user[*]}" != none ]; then
  unreadable_run missing
  want=$?
  printf '[Commands]\nnum_devices = 0\n' > "$other/launch.ini"
  chmod 000 "$other/launch.ini"
  unreadable_run denied
  status=$?
  [ $status -eq $want ]; check "launch.ini mode 000: status $want, as without one" $? "status $status"
  grep -qx '.\{19\} - WARNING - launch.ini cannot be read: Permission denied' "$work/denied.err"
  check "launch.ini mode 000: said so" $? "$(grep WARNING "$work/denied.err")"
  ! grep -q 'no \[Commands\] section' "$work/denied.err"; check "launch.ini mode 000: no word of a missing section" $?
else
  echo "skip launch.ini with mode 000: running as root, and neither setpriv nor runuser can become nobody"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
