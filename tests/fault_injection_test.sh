#!/usr/bin/env bash
# The built launcher's writing runs, failed at each of their calls on lab
# files in turn (strace's fault injection: EIO, ENOSPC, and SIGKILL on
# entering the call), and on a full tmpfs, one without free inodes, one made
# read-only between the check and the write, and with every fsync failing.
# The runs: the devices of a fitting script learnt, a moved device followed,
# a changed pre_launch_command applied to a script the launcher wrote, and
# the window's write with real keys under Xvfb. After each case: the script
# is the old or the new one, bytes, mode and owner; launch_devices.ini old
# or new; no temporary file outlives the next run; status 0 only with the new
# script, durable; a failure names the file and the system's reason; the next
# runs end in a fitting script that is kept. Each case is fault_injection_case.sh.
#   fault_injection_test.sh BUILD_DIR [RUN...]   (default: learn follow changed window follow+inodes,
# the moved device followed on a tmpfs without free inodes, where the launcher writes in place)
# TRELK_FAULT_JOBS: cases run side by side (default: the number of cores).
set -u
build=$(cd "$1" && pwd)
shift
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(learn follow changed window follow+inodes)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skip: the lab's tmpfs and the serial ports need root and a private mount namespace"
  exit 77
fi
for tool in strace xdotool Xvfb; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/deps/linux.txt)"; exit 1; }
done
if [ ! -x "$build/bench/trelk-bench-ptys" ] || [ ! -x "$build/trelk-launcher" ]; then
  echo "skip: the serial ports need build/bench"
  exit 77
fi
jobs=${TRELK_FAULT_JOBS:-$(nproc)}
started=$SECONDS
work=$(mktemp -d /tmp/trelk-faults-XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
mkdir -p "$work/mnt" "$work/etc" "$work/cases"
# What the first runs record: every call that can name a file or take a
# descriptor of one.
echo "openat,open,creat,read,pread64,readv,preadv,write,pwrite64,writev,pwritev,lseek,close,fstat,newfstatat,statx,stat,lstat,fstatfs,statfs,fsync,fdatasync,sync_file_range,syncfs,ftruncate,truncate,fallocate,rename,renameat,renameat2,unlink,unlinkat,fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown,linkat,link,getdents64,access,faccessat,faccessat2,readlink,readlinkat,fgetxattr,flistxattr,fsetxattr,getxattr,lgetxattr,listxattr,llistxattr,mkdirat,mkdir,symlinkat,fcntl,flock,utimensat,fadvise64,copy_file_range,sendfile,ioctl,mmap,dup,dup2,dup3,name_to_handle_at,open_by_handle_at,mknodat,inotify_add_watch" \
  > "$work/syscalls"
case_script=$src/tests/fault_injection_case.sh

# The calls of each run, and what it writes, from a run without faults.
for r in "${runs[@]}"; do
  out=$(bash "$case_script" "$build" "$work" "$r" record)
  # RUN+inodes may refuse to write: its first run is a case like the others.
  if [ "$r" != "${r%+*}" ]; then
    echo "$out" >> "$work/records.txt"
  elif ! grep -qx 'case ok' <<<"$out"; then
    echo "$out"
    echo "the run $r fails without a fault: nothing to inject into"
    exit 1
  fi
  echo "$r: $(wc -l < "$work/calls/$r") calls on lab files"
done

# The cases: each call three times, then the file systems.
for r in "${runs[@]}"; do
  while read -r sc k names; do
    for fault in EIO ENOSPC KILL; do printf '%s\t%s\t%s\t%s\t%s\n' "$r" "$fault" "$sc" "$k" "$names"; done
  done < "$work/calls/$r"
  [ "$r" = "${r%+*}" ] && for fault in full inodes readonly fsync; do printf '%s\t%s\t-\t-\t\n' "$r" "$fault"; done
done > "$work/cases.txt"
count=$(($(wc -l < "$work/cases.txt") + $(cat "$work/records.txt" 2>/dev/null | grep -c '^case ')))
echo "$count cases in ${#runs[@]} runs, $jobs at a time"
# An X server for each slot of xargs, so that a window case does not start one.
source "$src/tests/check.sh"
xpids=()
displays=()
if [[ " ${runs[*]} " == *" window "* ]]; then
  for _ in $(seq "$jobs"); do
    start_xvfb /dev/null -noreset || { echo "Xvfb did not start"; exit 1; }
    xpids+=("$xpid")
    displays+=(":$DISPLAY_N")
  done
fi
trap 'kill "${xpids[@]}" 2>/dev/null; wait; rm -rf --one-file-system "$work"' EXIT
export build work case_script TRELK_FAULT_DISPLAYS="${displays[*]}"
tr '\n' '\0' < "$work/cases.txt" |
  xargs -0 -P "$jobs" --process-slot-var=TRELK_FAULT_SLOT -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r r f s k n <<<"$1"; bash "$case_script" "$build" "$work" "$r" "$f" "$s" "$k" "$n"' _ {} \
  > "$work/results.txt" 2>&1
[ -f "$work/records.txt" ] && cat "$work/records.txt" >> "$work/results.txt"
grep -E '^(FAIL|NOTREACHED|NOTE) ' "$work/results.txt" | sort
ok=$(grep -cx 'case ok' "$work/results.txt")
bad=$(grep -cx 'case failed' "$work/results.txt")
unreached=$(grep -c '^NOTREACHED ' "$work/results.txt")
echo "$count cases in ${#runs[@]} runs (${runs[*]}): $ok held, $bad failed, $unreached with the fault never reached; $((SECONDS - started)) s"
[ "$ok" -eq "$count" ] && [ "$unreached" -eq 0 ]
