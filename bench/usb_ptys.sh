# shellcheck shell=bash
# Serial ports that libserialport lists as USB ports: pseudo-terminals, each
# bound to /dev/NAME, with a /sys/class/tty entry that carries its ids.
# Sourced, not run, inside a private mount namespace (`unshare --mount`, or
# `unshare --user --map-root-user --mount` without root), by bench/port_scene,
# the end-to-end tests and scripts/demo.
#   usb_ptys BUILD WORK NAME:VID:PID[:PRODUCT]...  (VID "-": a built-in port, without USB ids)
# or, for ports plugged in later, the two steps it takes:
#   usb_ptys_open BUILD WORK COUNT   COUNT pseudo-terminals and the private /dev and /sys/class/tty
#   usb_pty_plug WORK NAME VID PID [PRODUCT]   the next of them appears as NAME
# A helper (BUILD/bench/trelk-bench-ptys) holds the masters open while file
# descriptor 9 of the calling shell is open; close it to end them. Their
# programs need BUILD/bench/libtrelk-bench-modem-shim.so in LD_PRELOAD to
# open the ports. WORK/pts is a bind mount: unmount it before removing WORK.
# Ends what usb_ptys made in WORK and removes WORK: the helper holding the
# masters, then the bound devpts (never recursed into), then the folder.
usb_ptys_close() {  # usb_ptys_close WORK
  exec 9>&- 2>/dev/null
  wait 2>/dev/null
  umount "$1/pts" 2>/dev/null
  rm -rf --one-file-system "$1" 2>/dev/null
  return 0
}

usb_ptys_open() {
  local build=$1 work=$2 n=$3
  mkfifo "$work/holder.in"
  "$build/bench/trelk-bench-ptys" "$n" <"$work/holder.in" >"$work/pts.txt" &
  exec 9>"$work/holder.in"
  for _ in $(seq 100); do [ "$(wc -l <"$work/pts.txt")" -ge "$n" ] && break; sleep 0.05; done
  [ "$(wc -l <"$work/pts.txt")" -ge "$n" ] || { echo "the pseudo-terminals did not open" >&2; return 1; }
  mapfile -t usb_ptys_slaves <"$work/pts.txt"
  usb_ptys_plugged=0

  # What libserialport reads: /sys/class/tty/NAME is a link into a device tree
  # whose path holds "usb"; NAME/device/../ has busnum, devnum, idVendor, idProduct.
  mkdir -p "$work/pts" "$work/sys/devices/usb1"
  mount --bind /dev/pts "$work/pts"
  mount -t tmpfs trelk-tty /sys/class/tty
  # A user namespace may make no device node: the system's /dev/null and
  # /dev/urandom are bound over empty files instead, reached through
  # descriptors. Mode 755: in a sticky folder, as tmpfs makes it, writing to
  # such a node is refused.
  local null random
  exec {null}<>/dev/null {random}</dev/urandom
  mount -t tmpfs -o mode=755 trelk-dev /dev
  : >/dev/null
  : >/dev/urandom
  mount --no-canonicalize --bind "/proc/self/fd/$null" /dev/null
  mount --no-canonicalize --bind "/proc/self/fd/$random" /dev/urandom
  exec {null}>&- {random}<&-
  ln -s /proc/self/fd /dev/fd
}

usb_pty_plug() {
  local work=$1 name=$2 vid=$3 pid=$4 product=${5:-} k=$usb_ptys_plugged usb tty
  if [ "$vid" = - ]; then
    # A built-in port: no "usb" in its device path, and no USB ids.
    tty=$work/sys/devices/platform/serial$k/tty/$name
    mkdir -p "$tty"
    ln -s ../.. "$tty/device"
  else
    usb=$work/sys/devices/usb1/1-$k
    tty=$usb/1-$k:1.0/tty/$name
    mkdir -p "$tty"
    echo 1 >"$usb/busnum"
    echo $((k + 2)) >"$usb/devnum"
    echo "$vid" >"$usb/idVendor"
    echo "$pid" >"$usb/idProduct"
    [ -n "$product" ] && echo "$product" >"$usb/product"
    ln -s ../.. "$tty/device"
  fi
  : >"/dev/$name"
  mount --bind "$work/pts/${usb_ptys_slaves[k]#/dev/pts/}" "/dev/$name"
  # Listed from here on: the port is whole by then.
  ln -s "$tty" "/sys/class/tty/$name"
  usb_ptys_plugged=$((k + 1))
}

usb_ptys() {
  local build=$1 work=$2 entry name vid pid product
  shift 2
  usb_ptys_open "$build" "$work" $# || return 1
  for entry in "$@"; do
    IFS=: read -r name vid pid product <<<"$entry"
    usb_pty_plug "$work" "$name" "$vid" "$pid" "$product"
  done
}
