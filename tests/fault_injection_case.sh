#!/usr/bin/env bash
# One case of fault_injection_test.sh, in a mount namespace of its own: a
# writing run of the launcher in a lab folder on a fresh tmpfs, with one fault,
# then the checks of what it left, then two runs without faults.
#   fault_injection_case.sh BUILD WORK RUN FAULT [SYSCALL K NAMES]
# RUN: learn, follow, changed or window. FAULT: record (no fault: the run's
# calls on lab files, into WORK/calls/RUN, and its results, into WORK/ref/RUN),
# EIO, ENOSPC or KILL (SYSCALL's K-th call in a thread), full, inodes,
# readonly (the lab remounted read-only between the check and the write) or
# fsync (every fsync failing). NAMES: the lab files that call was on.
# Prints one FAIL line for a case that broke (every check that did, after
# "RUN SYSCALL K FAULT:"), and "case ok" or "case failed".
set -u
build=$(cd "$1" && pwd) work=$2 run_kind=$3 fault=$4 sc=${5:--} k=${6:--} names=${7:-}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${TRELK_IN_OWN_MOUNTS:-}" ]; then
  TRELK_IN_OWN_MOUNTS=1 exec unshare --mount bash "${BASH_SOURCE[0]}" "$@"
fi
source "$src/tests/check.sh"
source "$src/bench/usb_ptys.sh"
id="$run_kind $sc $k $fault"
# RUN+inodes: the same run on a tmpfs without free inodes, for its calls there.
kind=${run_kind%+inodes} fill=$fault
[ "$kind" != "$run_kind" ] && fill=inodes
cw=$work/cases/$run_kind-$fault-$sc-$k
rm -rf "$cw"
mkdir -p "$cw"
bad=0
broken=()
broke() { bad=$((bad + 1)); local what="$*"; broken+=("${what:0:200}"); }
# The same paths in every case, so that the calls counted once are the calls of each.
mnt=$work/mnt lab=$work/mnt/lab etc=$work/etc
mount --make-rprivate / 2>/dev/null
mount -t tmpfs -o size=8m trelk-etc "$etc"
tmpfs_opts=size=8m
[ "$fill" = full ] && tmpfs_opts=size=1m
[ "$fill" = inodes ] && tmpfs_opts=size=8m,nr_inodes=64
mount -t tmpfs -o "$tmpfs_opts,mode=755" trelk-lab "$mnt"

xpid=""
display=""
if [ "$kind" = window ]; then
  # The X server of this slot of the test's, or one of the case's own,
  # started before the private /dev: the server keeps what it opened there.
  read -r -a displays <<<"${TRELK_FAULT_DISPLAYS:-}"
  display=${displays[${TRELK_FAULT_SLOT:-0}]:-}
  if [ -z "$display" ]; then
    start_xvfb "$cw/xvfb.err" -noreset || { echo "FAIL $id: Xvfb did not start"; echo "case failed"; exit 1; }
    display=:$DISPLAY_N
  fi
fi
finish() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  usb_ptys_close "$cw/pty"
}
trap finish EXIT
mkdir -p "$cw/pty"
# A third pump on a port of a longer name: the device that moves off it
# makes the script shorter, so that a text written in place can tear.
usb_ptys "$build" "$cw/pty" ttyPUMP0:2fe3:0100 ttyPUMP1:2fe3:0100 ttyLONGPUMP2:2fe3:0100 >/dev/null ||
  { echo "FAIL $id: no pseudo-terminals"; echo "case failed"; exit 1; }
usb_serial() { echo "$2" > "$cw/pty/sys/devices/usb1/1-$1/serial"; }
usb_serial 0 A1
usb_serial 1 C3
usb_serial 2 B2
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

chmod 755 "$work" "$mnt"
mkdir -p "$lab"
cat > "$lab/launch.ini" <<'INI'
[Commands]
launch_command = prog
num_devices = 2
device_arg_1 = --first
device_type_1 = a
device_arg_2 = --second
device_type_2 = a
additional_args = --log-level info
pre_launch_command = cd /lab
    export LAB_MODE=demo
INI
[ "$kind" = follow ] || [ "$kind" = changed ] && printf 'follow_moved_devices = yes\n' >> "$lab/launch.ini"
write_config "$lab/a_config.ini"
sim() {  # sim [EXTRA]: the stand-in's two pumps, EXTRA in the first one's section
  # In one step: a held opening reads the file again while it waits.
  { printf 'version = 01.02.03\n[device com:///dev/ttyPUMP0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n%s' "${1:-}"
    printf '[device com:///dev/%s]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' ttyPUMP1 ttyLONGPUMP2; } > "$etc/sim.txt.new"
  mv -f "$etc/sim.txt.new" "$etc/sim.txt"
}
sim
script() {  # script FIRST SECOND [MODE]
  printf 'cd /lab\nexport LAB_MODE=%s\nprog --first com:///dev/%s --second com:///dev/%s --log-level info\n' \
    "${3:-demo}" "$1" "$2"
}
launcher() {  # launcher NAME [PREFIX...]: the launcher in the lab, its log in NAME.err
  local name=$1
  shift
  (cd "$lab" && bounded 60 "the launcher ($name)" "$@" env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    VOLMIBASE_SIM="$etc/sim.txt" VOLMIBASE_SIM_TRACE="$etc/$name.trace" "$build/trelk-launcher" \
    2> "$cw/$name.err" < /dev/null)
}
fast_path() { [ "$(tail -n 1 "$cw/$1.err" | sed -E 's/^.{19} - //')" = "INFO - Everything is OK. Existing command can be launched." ]; }

# The lab as the run meets it: a script of the user's, 0754, and for the
# later runs the devices it remembers, learnt by the launcher itself.
script ttyPUMP0 ttyLONGPUMP2 > "$lab/launch_command.sh"
own=root:root
if id nobody >/dev/null 2>&1; then own=nobody:$(id -gn nobody); fi
chown "$own" "$lab" "$lab"/*
chmod 0754 "$lab/launch_command.sh"
if [ "$kind" != learn ]; then
  launcher stage-learn
  [ $? -eq 0 ] && [ -f "$lab/launch_devices.ini" ] || broke "staging: the devices not learnt: $(tail -n 2 "$cw/stage-learn.err")"
  # The second pump moved to the shorter name.
  usb_serial 1 B2
  usb_serial 2 C3
fi
if [ "$kind" = changed ]; then
  launcher stage-follow
  [ $? -eq 0 ] && cmp -s "$lab/launch_command.sh" <(script ttyPUMP0 ttyPUMP1) ||
    broke "staging: the launcher did not write the script: $(tail -n 2 "$cw/stage-follow.err")"
  sed -i 's/LAB_MODE=demo/LAB_MODE=production/' "$lab/launch.ini"
fi
# The devices' file given to the user too: its mode and owner are kept.
[ -f "$lab/launch_devices.ini" ] && chown "$own" "$lab/launch_devices.ini" && chmod 0640 "$lab/launch_devices.ini"
# Files of the user's that look like ours: no run may remove or change them.
# One has the name of a temporary file of ours, but another owner.
decoys=(.launch_command.sh.swp launch_command.sh~ .launch_devices.ini.KEEPME .launch_command.sh.0a1b2c)
for d in "${decoys[@]}"; do printf 'the user%s\n' "$d" > "$lab/$d"; done
chown "$own" "${decoys[@]/#/$lab/}"
id daemon >/dev/null 2>&1 && chown daemon "$lab/.launch_command.sh.0a1b2c"
known=" launch.ini a_config.ini launch_command.sh launch_devices.ini ${decoys[*]} "
# snap: the state of every entry of the lab in st[NAME], "DIGEST MODE
# OWNER TYPE", in two processes (they are many, and cases run by hundreds).
declare -A st
snap() {
  local name digest rest
  st=()
  while IFS=' ' read -r name rest; do st[$name]="- $rest"; done < <(cd "$lab" && stat -c '%n %a %U:%G %F' -- * .[!.]* 2>/dev/null)
  while read -r digest name; do [ -n "${st[$name]:-}" ] && st[$name]="${digest:0:16} ${st[$name]#- }"; done \
    < <(cd "$lab" && sha256sum -- * .[!.]* 2>/dev/null)
}
state() { echo "${st[$1]:-absent}"; }
decoys_state() { local d; for d in "${decoys[@]}"; do echo "$d $(state "$d")"; done; }
snap
old_script=$(state launch_command.sh)
old_devices=$(state launch_devices.ini)
decoy_state=$(decoys_state)
if [ "$fill" = full ]; then
  # Every block taken, each file of the lab as it was.
  # (The private /dev has no zero.)
  cat /dev/urandom > "$mnt/filler" 2>/dev/null
  : 2>/dev/null > "$mnt/filler2" && printf x 2>/dev/null >> "$mnt/filler2"
  [ -s "$mnt/filler2" ] && broke "the tmpfs is not full"
elif [ "$fill" = inodes ]; then
  mkdir -p "$mnt/filler"
  for i in $(seq 100); do : 2>/dev/null > "$mnt/filler/$i" || break; done
fi

traced="fsync,fdatasync"
strace_opts=()
case $fault in
  record) strace_opts=(-e trace="$(cat "$work/syscalls")") ;;
  EIO | ENOSPC) strace_opts=(-e trace="$sc,$traced" -e inject="$sc:error=$fault:when=$k") ;;
  KILL) strace_opts=(-e trace="$sc,$traced" -e inject="$sc:signal=KILL:when=$k") ;;
  fsync) strace_opts=(-e trace="$traced" -e inject=fsync:error=EIO -e inject=fdatasync:error=EIO) ;;
  *) strace_opts=(-e trace="$traced") ;;
esac
[ "$fault" = readonly ] && [ "$kind" != window ] && sim 'delay.open = hang
'
: > "$etc/faulty.trace"
# The window's user: Tab, Tab to its button and Return take what it
# proposes. In the read-only case the lab is made read-only before the keys.
drive() {  # drive PID [readonly]: the window's keys, if it opens before PID ends
  local pid=$1 ro=${2:-} wid=""
  while kill -0 "$pid" 2>/dev/null; do
    wid=$(DISPLAY=$display xdotool search --onlyvisible --name '^Trelk Launcher' 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || return 1
  [ "$ro" = readonly ] && mount -o remount,ro "$mnt"
  # As the other end-to-end tests: a window just mapped may not take keys yet.
  sleep 1
  DISPLAY=$display xdotool windowfocus --sync "$wid" key --delay 100 Tab Tab Return 2>/dev/null
  return 0
}
window_env=()
[ "$kind" = window ] && window_env=(env DISPLAY="$display")
launcher faulty strace -f -qq -y -o "$cw/faulty.strace" "${strace_opts[@]}" "${window_env[@]}" &
pid=$!
if [ "$kind" = window ]; then
  drive $pid "$fault" || [ "$fault" != record ] || broke "no window opened: $(tail -n 2 "$cw/faulty.err")"
elif [ "$fault" = readonly ]; then
  wait_until 30 "the launcher's first opening" grep -q '^hang open' "$etc/faulty.trace"
  mount -o remount,ro "$mnt"
  sim
fi
wait $pid
status=$?
[ "$fault" = readonly ] && mount -o remount,rw "$mnt"
rm -rf "$mnt/filler" "$mnt/filler2" "$mnt/filler3"
snap
[ $status -eq 124 ] && broke "the run did not end in 60 s"

if [ "$fault" = record ]; then
  # The calls on lab files: a path in the lab (relative ones are: the run
  # starts there) or a descriptor of one; K counts the call among its
  # thread's calls of that name.
  mkdir -p "$work/calls" "$work/ref"
  awk -v lab="$lab" '
    function leaf(p) { return p == lab ? "." : substr(p, length(lab) + 2) }
    match($0, /^[0-9]+ +[a-z0-9_]+\(/) {
      split($0, f, /[ (]+/); tid = f[1]; s = f[2]; n = ++count[tid " " s]
      if (main == "") main = tid
      args = substr($0, RSTART + RLENGTH)
      gsub(/AT_FDCWD<[^>]*>/, "AT_FDCWD", args)
      names = ""; hit = 0; rest = args
      while (match(rest, "<" lab "(/[^>]*)?>")) {
        names = names " " leaf(substr(rest, RSTART + 1, RLENGTH - 2)); hit = 1; rest = substr(rest, RSTART + RLENGTH)
      }
      if (match(args, /^"[^"\/]+"/)) { names = names " " substr(args, 2, RLENGTH - 2); hit = 1 }
      if (match(args, /AT_FDCWD, "[^"\/]+"/)) { names = names " " substr(args, RSTART + 11, RLENGTH - 12); hit = 1 }
      if (s ~ /(at2?|statx)$/) {
        rest = args
        while (match(rest, "<" lab "(/[^>]*)?>, \"[^\"/]+\"")) {
          m = substr(rest, RSTART, RLENGTH); sub(/^.*, "/, "", m); sub(/"$/, "", m); names = names " " m
          rest = substr(rest, RSTART + RLENGTH)
        }
      }
      # K counts in one thread: a call of another would aim at the main thread too.
      if (hit && tid == main) print s, n, names
      else if (hit) print "not counted: " $0 > "/dev/stderr"
    }' "$cw/faulty.strace" > "$work/calls/$run_kind" 2> "$work/calls/$run_kind.others"
  # Without free inodes the run may refuse to write: its new texts are the
  # run's on a file system with room, recorded before it.
  if [ "$kind" = "$run_kind" ]; then
    state launch_command.sh > "$work/ref/$run_kind.script"
    state launch_devices.ini > "$work/ref/$run_kind.devices"
    [ $status -eq 0 ] || broke "status $status without a fault: $(tail -n 2 "$cw/faulty.err")"
  fi
  cp "$cw/faulty.strace" "$work/ref/$run_kind.strace"
  cp "$cw/faulty.err" "$work/ref/$run_kind.err"
fi
# The new texts are the run's without faults; their modes and owners the old files'.
new_script="$(cut -d' ' -f1 "$work/ref/$kind.script") ${old_script#* }"
new_devices=$(cat "$work/ref/$kind.devices")
[ "$old_devices" != absent ] && new_devices="${new_devices%% *} ${old_devices#* }"

# What the faulty run left.
s=$(state launch_command.sh)
[ "$s" = "$old_script" ] || [ "$s" = "$new_script" ] ||
  broke "the script is neither the old one ($old_script) nor the new one ($new_script): $s"
s=$(state launch_devices.ini)
[ "$s" = "$old_devices" ] || [ "$s" = "$new_devices" ] ||
  broke "launch_devices.ini is neither the old one ($old_devices) nor the new one ($new_devices): $s"
[ "$(decoys_state)" = "$decoy_state" ] || broke "a file of the user's changed: $(ls -la "$lab")"
left=()
for f in "$lab"/.[!.]* "$lab"/*; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  case $known in *" ${f##*/} "*) ;; *) left+=("${f##*/}") ;; esac
done

reason=""
case $fault in
  EIO | fsync) reason="Input/output error" ;;
  ENOSPC | full | inodes) reason="No space left on device" ;;
  readonly) reason="Read-only file system" ;;
  record) [ "$fill" = inodes ] && reason="No space left on device" ;;
esac
failed_fsyncs=$(grep -E "^[0-9]+ +f(data)?sync\([0-9]+<$lab[/>].* = -1 " "$cw/faulty.strace" 2>/dev/null)
if [ "$fault" = KILL ]; then
  [ $status -ne 0 ] || grep -q 'killed by SIGKILL' "$cw/faulty.strace" || echo "NOTREACHED $id"
elif [ $status -eq 0 ]; then
  [ "$(state launch_command.sh)" = "$new_script" ] || broke "status 0 without the new script"
  if [ -n "$failed_fsyncs" ]; then
    if [ "$kind" = learn ]; then
      grep -F "$reason" "$cw/faulty.err" >/dev/null ||
        broke "status 0 after a failed fsync, and nothing said: $(head -n 1 <<<"$failed_fsyncs")"
    else
      # The script is written and flushed first: a failed flush of
      # launch_devices.ini after it (its own, or the folder's once its write
      # began) may end in a warning that names it; any other fails the run.
      other_fsyncs=$(grep -E "^[0-9]+ +f(data)?sync\([0-9]+<$lab[/>]" "$cw/faulty.strace" | awk -v lab="$lab" '
        { devices = index($0, "<" lab "/launch_devices.ini>") || index($0, "<" lab "/.launch_devices.ini.") }
        devices { begun = 1 }
        / = -1 / && !devices && !(begun && index($0, "<" lab ">")) { print }')
      if [ -n "$other_fsyncs" ]; then
        broke "status 0 after a failed fsync: $(head -n 1 <<<"$other_fsyncs")"
      else
        grep -F "$reason" "$cw/faulty.err" | grep -qF launch_devices.ini ||
          broke "status 0 after a failed fsync of launch_devices.ini, and nothing said: $(head -n 1 <<<"$failed_fsyncs")"
      fi
    fi
  fi
else
  # The file: the one the failed call was on (a temporary file's is its
  # target's), or the folder; the reason: the system's words.
  files=""
  for n in $names; do
    n=${n#.}
    # A call on the folder serves one of its files: either may be named, the
    # folder by its path or as the run was told it, ".".
    case $n in launch_command.sh.* | launch_devices.ini.*) n=${n%.*} ;; "") n="$lab|launch_command.sh|launch_devices.ini|(^|[ (])\.[ :)]" ;; esac
    files="$files|$n"
  done
  [ -n "$files" ] || files="|launch_command.sh|launch_devices.ini|launch.ini|a_config.ini|$lab"
  # Without free inodes the run may stop for the file system's own reason,
  # past a fault it could ignore (a failed close of a file it only read).
  { grep -F "$reason" "$cw/faulty.err" | grep -qE "(${files#|})" ||
    { [ "$fill" = inodes ] && grep -F "No space left on device" "$cw/faulty.err" | grep -qE "launch_command.sh|launch_devices.ini"; }; } ||
    broke "status $status, and the log does not name the file (${files#|}) and \"$reason\": $(tail -n 1 "$cw/faulty.err")"
fi
if [ "$fault" != record ] && [ "$fault" != KILL ] && [ -n "$sc" ] && [ "$sc" != - ]; then
  grep -q '(INJECTED)' "$cw/faulty.strace" || echo "NOTREACHED $id"
  grep '(INJECTED)' "$cw/faulty.strace" | grep -vE "<$lab[/>]|^[0-9]+ +[a-z0-9_]+\((AT_FDCWD<[^>]*>, )?\"[^/]" | head -n 1 |
    sed "s/^/MISAIMED $id: /"
fi

# The runs after it, without faults: the first ends in a fitting script,
# the second keeps it; what the faulty run left is gone.
next_env=()
[ "$kind" = window ] && next_env=(env DISPLAY="$display")
launcher next "${next_env[@]}" &
pid=$!
[ "$kind" = window ] && drive $pid
wait $pid
status=$?
[ $status -eq 0 ] || broke "the next run: status $status: $(tail -n 1 "$cw/next.err")"
launcher after
status=$?
{ [ $status -eq 0 ] && fast_path after; } || broke "the run after the next does not keep the script: status $status: $(tail -n 1 "$cw/after.err")"
snap
s=$(state launch_command.sh)
[ "$s" = "$new_script" ] || broke "after the next run the script is not the new one: $s"
[ "$(decoys_state)" = "$decoy_state" ] || broke "a file of the user's changed by the next run: $(ls -la "$lab")"
for f in "$lab"/.[!.]* "$lab"/*; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  case $known in *" ${f##*/} "*) ;; *) broke "a temporary file is left after the next runs: ${f##*/} $(stat -c '%a %U:%G %s bytes' "$f")" ;; esac
done
[ ${#left[@]} -gt 0 ] && [ $bad -eq 0 ] && echo "NOTE $id: left ${left[*]}, removed by the next run"
if [ $bad -eq 0 ]; then
  echo "case ok"
else
  msg=""
  for what in "${broken[@]}"; do msg+="${msg:+; }$what"; done
  echo "FAIL $id: $msg"
  echo "case failed"
fi
