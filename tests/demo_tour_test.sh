#!/usr/bin/env bash
# scripts/demo --tour end to end, as a user without root runs it where the
# system allows user namespaces: its own Xvfb, real keys into the real
# window, the demo's devices on simulated USB ports. Each step's outcome is
# read from what the tour prints; the clone's demo and the machine's ports
# are left as they were, and the lab copy is gone.
#   demo_tour_test.sh BUILD
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$src/tests/check.sh"
source "$src/scripts/lib/display.sh"
if [ ! -x "$build/bench/trelk-bench-ptys" ] || ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  echo "skip: needs build/bench, Xvfb and xdotool"
  exit 0
fi
as=()
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
if ! "${as[@]}" unshare --user --map-root-user --mount true 2>/dev/null; then
  # No user namespace here: the tour takes root's mount namespace instead.
  as=()
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skip: neither a user namespace nor root's mount namespace can be made here"
    exit 0
  fi
fi
work=$(mktemp -d /tmp/trelk-demo-tour-XXXXXX)
trap 'rm -rf "$work"' EXIT
forget_display
demo_files() { find "$src/examples/demo" -type f -exec cksum {} + | sort; }
demo_files > "$work/demo.before"
ls /dev /sys/class/tty > "$work/ports.before"

bounded 240 "scripts/demo --tour" "${as[@]}" env HOME=/tmp bash "$src/scripts/demo" --tour --build "$build" \
  > "$work/tour.out" 2>&1
status=$?
check "the tour ends with status 0" $status "$(tail -n 5 "$work/tour.out")"

# step N: what the tour printed for step N.
step() { awk -v n="$1" '/^== / { in_step = index($0, "== " n ".") == 1 } in_step' "$work/tour.out"; }
script_of() { step "$1" | grep -x '  python3 lab_app.py .*'; }
line() { printf '  python3 lab_app.py --pump com:///dev/%s --valve com:///dev/%s --log-level info' "$1" "$2"; }
says() { step "$1" | grep -qF -- "$2"; }
window_steps=""
for n in 1 2 3 4 5; do says $n "(the window opens; the tour presses" && window_steps+="$n"; done
[ "$window_steps" = 134 ]; check "the window opens in steps 1, 3 and 4 only" $? "in steps $window_steps"
[ "$(step 1 | grep -c ' (status 0)$')" = 1 ] && [ "$(step 3 | grep -c ' (status 0)$')" = 1 ] &&
  [ "$(step 4 | grep -c ' (status 0)$')" = 1 ]
check "each window ends with status 0: the keys pressed its button" $? "$(grep -E 'status|window' "$work/tour.out")"

[ "$(script_of 1)" = "$(line ttyACM0 ttyACM1)" ]
check "first run: both devices found, each on its port" $? "$(script_of 1)"
says 1 "  pump: com:///dev/ttyACM0 (the device's port)" && says 1 "  valve: com:///dev/ttyACM1 (the device's port)"
check "first run: the lab application gets both ports" $? "$(step 1 | tail -n 4)"

says 2 "  INFO - Everything is OK. Existing command can be launched." && says 2 "(status 0)"
check "the fast path" $? "$(step 2)"

says 3 "identity: chosen with serial number 1002 on com:///dev/ttyACM1; now on com:///dev/ttyACM2: it moved"
check "moved: trelk-ports tells where the valve went" $? "$(step 3 | grep identity)"
says 3 "  INFO - com:///dev/ttyACM1 not found on local machine"; check "moved: the launcher asks why" $?
[ "$(script_of 3)" = "$(line ttyACM0 ttyACM2)" ]
check "moved: the window proposed the valve's new port" $? "$(script_of 3)"

says 4 "it swapped ports with device 2 (--valve), so each would be driven in the other's role"
check "swapped: trelk-ports tells the swap" $? "$(step 4 | grep identity)"
says 4 "  INFO - Device 1 (--pump) on com:///dev/ttyACM0 is serial number 1002, not the one it was given, serial number 1001"
check "swapped: caught, by serial number" $? "$(step 4 | grep INFO | tail -n 4)"
[ "$(script_of 4)" = "$(line ttyACM2 ttyACM0)" ]
check "swapped: the window proposed each device where it is now" $? "$(script_of 4)"

says 5 "  INFO - Device 1 (--pump) moved from com:///dev/ttyACM2 to com:///dev/ttyACM0" &&
  says 5 "  INFO - Device 2 (--valve) moved from com:///dev/ttyACM0 to com:///dev/ttyACM2"
check "followed: each move logged" $? "$(step 5 | grep INFO | tail -n 4)"
[ "$(script_of 5)" = "$(line ttyACM0 ttyACM2)" ]; check "followed: the script put right" $? "$(script_of 5)"

lab=$(sed -n 's/^The demo lab, copied to \(.*\), with .*/\1/p' "$work/tour.out")
[ -n "$lab" ] && [ ! -e "$lab" ]; check "the lab copy is removed" $? "${lab:-no lab named}"
demo_files | cmp -s - "$work/demo.before"; check "the clone's demo is as it was" $? "$(demo_files | diff - "$work/demo.before")"
ls /dev /sys/class/tty | cmp -s - "$work/ports.before"
check "the machine's ports are as they were" $? "$(ls /dev /sys/class/tty | diff - "$work/ports.before")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
