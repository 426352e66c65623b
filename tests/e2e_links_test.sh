#!/usr/bin/env bash
# The built launcher, run by root in a lab folder that belongs to nobody,
# while nobody re-points a link in it at a root-owned copy of /etc/passwd.
# The stand-in library holds the launcher in its first opening of a device
# (delay.open = hang) until the link has been re-pointed, so the swap always
# falls between the launcher's reading of its files and its writing of them.
# launch_devices.ini is the launcher's own: the link in its place becomes a
# plain file, and nothing is written through it. The script is the user's:
# the file the link led to when it was read is the one it may write, and a
# name that leads elsewhere by then is refused with status 1.
#   e2e_links_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null || [ ! -x "$build/bench/trelk-bench-ptys" ] ||
  ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
  echo "skip: needs root, a private mount namespace, build/bench, the user nobody and setpriv"
  exit 0
fi
if [ -z "${TRELK_IN_OWN_MOUNTS:-}" ]; then
  TRELK_IN_OWN_MOUNTS=1 exec unshare --mount bash "${BASH_SOURCE[0]}" "$@"
fi
source "$src/tests/check.sh"
source "$src/bench/usb_ptys.sh"
work=$(mktemp -d /tmp/trelk-e2e-links-XXXXXX)
trap 'usb_ptys_close "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY
chmod 755 "$work"

usb_ptys "$build" "$work" ttyPUMP0:2fe3:0100 ttyPUMP1:2fe3:0100
echo A1 > "$work/sys/devices/usb1/1-0/serial"
echo B2 > "$work/sys/devices/usb1/1-1/serial"

# Root's file that nobody must never get written: a copy of /etc/passwd.
mkdir -p "$work/etc"
cp /etc/passwd "$work/etc/passwd"
chmod 644 "$work/etc/passwd"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

lab=$work/lab
theirs=$work/nobody
mkdir -p "$lab" "$theirs"
cat > "$lab/launch.ini" <<'INI'
[Commands]
launch_command = prog
num_devices = 1
device_arg_1 = --first
device_type_1 = a
follow_moved_devices = yes
INI
printf '[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n' > "$lab/a_config.ini"
sim() {  # sim [EXTRA]: the stand-in's devices, EXTRA in the first one's section
  printf 'version = 01.02.03\n[device com:///dev/ttyPUMP0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n%s' \
    "${1:-}" > "$lab/sim.txt"
  printf '[device com:///dev/ttyPUMP1]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' >> "$lab/sim.txt"
}
header='# trelk-launcher writes this file whenever it writes the launch script:'

# run NAME LINK: the launcher, as root; held in its first opening until
# nobody has pointed LINK (in the lab) at the copy of /etc/passwd.
run() {
  local name=$1 link=$2
  sim 'delay.open = hang
'
  : > "$work/$name.trace"
  (cd "$lab" && bounded 60 "the launcher ($name)" env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
    VOLMIBASE_SIM="$lab/sim.txt" VOLMIBASE_SIM_TRACE="$work/$name.trace" "$build/trelk-launcher" \
    2> "$work/$name.err" < /dev/null) &
  local pid=$!
  for _ in $(seq 300); do grep -q '^hang open' "$work/$name.trace" && break; sleep 0.02; done
  grep -q '^hang open' "$work/$name.trace"; check "$name: the launcher is held in its first opening" $?
  as_nobody ln -sfn "$work/etc/passwd" "$lab/$link"
  check "$name: nobody re-points $link meanwhile" $?
  sim
  wait $pid
  status=$?
}
untouched() {  # untouched NAME: root's copy of /etc/passwd as it was
  cmp -s /etc/passwd "$work/etc/passwd" && [ "$(stat -c %U:%a "$work/etc/passwd")" = root:644 ]
  check "$1: the copy of /etc/passwd untouched" $? "$(head -n 2 "$work/etc/passwd")"
}

# 1. launch_devices.ini a link to nobody's file, damaged; the script fits.
printf '\nprog --first com:///dev/ttyPUMP0\n' > "$lab/launch_command.sh"
printf '%s\n' "$header" > "$theirs/memory"
ln -s "$theirs/memory" "$lab/launch_devices.ini"
chown -R nobody:nogroup "$lab" "$theirs"
run memory launch_devices.ini
[ $status -eq 0 ]; check "memory: status 0" $? "status $status: $(tail -n 3 "$work/memory.err")"
grep -q ' - INFO - Everything is OK. Existing command can be launched.$' "$work/memory.err"
check "memory: the fast path" $? "$(tail -n 3 "$work/memory.err")"
untouched memory
[ -f "$lab/launch_devices.ini" ] && [ ! -L "$lab/launch_devices.ini" ] &&
  grep -qx 'usb_serial = A1' "$lab/launch_devices.ini"
check "memory: the link replaced by a plain file that remembers the pump" $? "$(ls -l "$lab")"
[ "$(cat "$theirs/memory")" = "$header" ]; check "memory: nobody's file untouched" $?

# 2. launch_command.sh a link to nobody's script, whose pump has moved:
# followed, so the launcher writes the script, but its link leads elsewhere now.
rm -f "$lab/launch_devices.ini" "$lab/launch_command.sh"
printf '\nprog --first com:///dev/ttyPUMP1\n' > "$theirs/script.sh"
ln -s "$theirs/script.sh" "$lab/launch_command.sh"
printf '%s\n\n[launcher]\nformat = 1\n\n[device_1]\nurl = com:///dev/ttyPUMP1\ntype = a\nusb_serial = A1\n' \
  "$header" > "$lab/launch_devices.ini"
chown -R nobody:nogroup "$lab" "$theirs"
run script launch_command.sh
[ $status -eq 1 ]; check "script: status 1" $? "status $status: $(tail -n 3 "$work/script.err")"
grep -q ' - INFO - Device 1 (--first) moved from com:///dev/ttyPUMP1 to com:///dev/ttyPUMP0$' "$work/script.err"
check "script: the move is followed" $? "$(tail -n 4 "$work/script.err")"
grep -qF "Cannot write launch_command.sh: it leads to another file ($work/etc/passwd) than when it was read ($theirs/script.sh); it is left as it is" \
  "$work/script.err"
check "script: the write refused, saying why" $? "$(tail -n 3 "$work/script.err")"
untouched script
[ "$(cat "$theirs/script.sh")" = $'\nprog --first com:///dev/ttyPUMP1' ]
check "script: the file the link led to untouched" $? "$(cat "$theirs/script.sh")"
[ "$(readlink "$lab/launch_command.sh")" = "$work/etc/passwd" ]; check "script: nobody's link left as it is" $?

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
