#!/usr/bin/env bash
# The built launcher, run by root in a lab folder that belongs to nobody,
# while nobody re-points a link in it at a root-owned copy of /etc/passwd.
# The stand-in library holds the launcher in its first opening of a device
# (delay.open = hang) until the link has been re-pointed, so the swap always
# falls between the launcher's reading of its files and its writing of them.
# launch_devices.ini is the launcher's own: the link in its place becomes a
# plain file, and nothing is written through it. The script is the user's:
# the file the link led to when it was read is the one it may write, and a
# name that leads elsewhere by then is refused with status 1. Then what else
# nobody tries: a link to root's file with a digest that vouches for it, a
# chain of 40 links, a hard link to root's file, and lab files that are
# links to a FIFO, which root must not open.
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
  # In one step: a held opening reads the file again while it waits.
  { printf 'version = 01.02.03\n[device com:///dev/ttyPUMP0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n%s' "${1:-}"
    printf '[device com:///dev/ttyPUMP1]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n'; } > "$lab/sim.txt.new"
  mv -f "$lab/sim.txt.new" "$lab/sim.txt"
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

fnv() { python3 -c '
import sys
h = 0xcbf29ce484222325
for c in open(sys.argv[1], "rb").read(): h = ((h ^ c) * 0x100000001b3) & 0xffffffffffffffff
print("fnv1a64:%016x" % h)' "$1"; }
relab() {  # relab: nobody's lab as at the start, with no script and no memory
  rm -rf "$lab" "$theirs"
  mkdir -p "$lab" "$theirs"
  cp "$work/launch.ini" "$lab/launch.ini"
  printf '[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n' > "$lab/a_config.ini"
  sim
}
cp "$lab/launch.ini" "$work/launch.ini"
# plain NAME: the launcher as root, nothing held
plain() {
  (cd "$lab" && bounded 60 "the launcher ($1)" env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
    VOLMIBASE_SIM="$lab/sim.txt" "$build/trelk-launcher" 2> "$work/$1.err" < /dev/null)
  status=$?
}

# 3. The script a link to root's file, launch.ini and a digest of that file
# nobody's: the digest proves nothing about a file nobody could not write.
relab
cp /etc/passwd "$work/etc/passwd"
printf '[Commands]\nlaunch_command = %s\nnum_devices = 0\npre_launch_command = touch %s/owned\n' \
  "$(sed -n 2p "$work/etc/passwd" | cut -d' ' -f1)" "$work" > "$lab/launch.ini"
ln -s "$work/etc/passwd" "$lab/launch_command.sh"
printf '%s\n\n[launcher]\nformat = 1\nscript_digest = %s\n' "$header" "$(fnv "$work/etc/passwd")" \
  > "$lab/launch_devices.ini"
chown -R nobody:nogroup "$lab" "$theirs"
chown -h nobody:nogroup "$lab/launch_command.sh"
plain digest
! grep -q 'it is written again' "$work/digest.err"
check "digest: launch.ini's change is not written into root's file" $? "$(tail -n 3 "$work/digest.err")"
untouched digest

# 4. A chain of 40 links, as many as the kernel follows, to nobody's script
# whose pump moved; nobody points the first at root's file meanwhile.
relab
printf '\nprog --first com:///dev/ttyPUMP1\n' > "$theirs/script.sh"
ln -s "$theirs/script.sh" "$theirs/link39"
for i in $(seq 38 -1 1); do ln -s "$theirs/link$((i + 1))" "$theirs/link$i"; done
ln -s "$theirs/link1" "$lab/launch_command.sh"
printf '%s\n\n[launcher]\nformat = 1\n\n[device_1]\nurl = com:///dev/ttyPUMP1\ntype = a\nusb_serial = A1\n' \
  "$header" > "$lab/launch_devices.ini"
chown -R nobody:nogroup "$lab" "$theirs"
chown -h nobody:nogroup "$lab/launch_command.sh" "$theirs"/link*
run chain launch_command.sh
[ $status -eq 1 ]; check "chain: status 1" $? "status $status: $(tail -n 3 "$work/chain.err")"
grep -q ' - INFO - Device 1 (--first) moved from com:///dev/ttyPUMP1 to com:///dev/ttyPUMP0$' "$work/chain.err"
check "chain: the script was read through its 40 links" $? "$(grep -E "Command|WARN|ERROR|Device" "$work/chain.err")"
grep -qF "Cannot write launch_command.sh: it leads to another file ($work/etc/passwd) than when it was read ($theirs/script.sh)" \
  "$work/chain.err"
check "chain: the write refused, saying why" $? "$(tail -n 2 "$work/chain.err")"
untouched chain
[ "$(cat "$theirs/script.sh")" = $'\nprog --first com:///dev/ttyPUMP1' ]; check "chain: nobody's script untouched" $?

# 5. The script a hard link to a file of root's (as nobody can make one where
# fs.protected_hardlinks is 0), its pump moved: never written in place.
relab
printf '\nprog --first com:///dev/ttyPUMP1\n' > "$work/etc/roots.sh"
chmod 644 "$work/etc/roots.sh"
cp "$work/etc/roots.sh" "$work/roots.sh.before"
printf '%s\n\n[launcher]\nformat = 1\n\n[device_1]\nurl = com:///dev/ttyPUMP1\ntype = a\nusb_serial = A1\n' \
  "$header" > "$lab/launch_devices.ini"
chown -R nobody:nogroup "$lab" "$theirs"
ln "$work/etc/roots.sh" "$lab/launch_command.sh"
plain hardlink
[ $status -eq 1 ]; check "hard link: status 1" $? "status $status: $(tail -n 3 "$work/hardlink.err")"
grep -qF "Cannot write launch_command.sh: it has other hard links and belongs to root, not to nobody, who owns its folder" \
  "$work/hardlink.err"
check "hard link: the write refused, naming the owners" $? "$(tail -n 2 "$work/hardlink.err")"
cmp -s "$work/etc/roots.sh" "$work/roots.sh.before" && [ "$(stat -c %U "$work/etc/roots.sh")" = root ]
check "hard link: root's file untouched" $? "$(cat "$work/etc/roots.sh")"

# 6. Each lab file a link to a FIFO of nobody's whose writer waits for a
# reader: a name is learnt before it is opened, so the writer waits on.
for role in launch.ini a_config.ini launch_devices.ini launch_command.sh; do
  relab
  printf '\nprog --first com:///dev/ttyPUMP0\n' > "$lab/launch_command.sh"
  mkfifo "$theirs/fifo"
  rm -f "$lab/$role"
  ln -s "$theirs/fifo" "$lab/$role"
  chown -R nobody:nogroup "$lab" "$theirs"
  chown -h nobody:nogroup "$lab/$role"
  rm -f "$theirs/opened"
  as_nobody timeout 30 bash -c 'exec 3> "$1" && : > "$2"' _ "$theirs/fifo" "$theirs/opened" &
  writer=$!
  # The writer waits in its open for a reader before the launcher starts.
  waiting() {
    local pid
    for pid in $(pgrep -f -- "$theirs/fifo"); do grep -qx wait_for_partner /proc/$pid/wchan && return 0; done
    return 1
  }
  wait_until 10 "the FIFO's writer in its open" waiting
  check "$role a link to a FIFO: its writer waits for a reader" $?
  plain "fifo-$role"
  sleep 0.2
  kill $writer 2>/dev/null
  wait $writer 2>/dev/null
  [ ! -e "$theirs/opened" ]; check "$role a link to a FIFO: never opened" $? "$(tail -n 2 "$work/fifo-$role.err")"
  [ $status -lt 128 ]; check "$role a link to a FIFO: the run ends by itself" $? "status $status"
done

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
