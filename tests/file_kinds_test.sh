#!/usr/bin/env bash
# The built program with each file it reads replaced by something that is
# not a regular file, or by one too large to read: it must neither hang nor
# read without end, and must read the file as the launcher reads a file that
# cannot be opened. The time-out belongs to this harness: a run it stops
# counts as a hang.
set -u
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/trelk-kinds-XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"


# make_kind KIND PATH: puts a thing of that kind at PATH
make_kind() {
  case $1 in
    fifo) mkfifo "$2" ;;
    device) mknod "$2" c 1 3 2>/dev/null || ln -s /dev/null "$2" ;;
    socket) perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 1) or die "$!\n"' "$2" ;;
    zero-link) ln -s /dev/zero "$2" ;;
    directory) mkdir "$2" ;;
    too-large) { printf '[Commands]\nk = v\n'; head -c $((16 * 1024 * 1024)) /dev/zero | tr '\0' '#'; } > "$2" ;;
  esac
}

# A runaway read shows as memory; AddressSanitizer's shadow needs far more
# address space than any limit that would catch it, so it goes without.
vlimit=4000000
[ -n "${ASAN_OPTIONS:-}" ] && vlimit=unlimited

# run_in LAB: the launcher without a display, stopped after 10 s
run_in() {
  (cd "$1" && ulimit -v $vlimit && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    VOLMIBASE_SIM="$1/sim.txt" timeout 10 "$build/trelk-launcher" > /dev/null 2> "$1/err")
}

n=0
for role in launch.ini launch_command.sh a_config.ini; do
  for kind in fifo device socket zero-link directory too-large; do
    n=$((n + 1))
    lab=$work/lab$n
    mkdir "$lab"
    printf 'version = 01.02.03\n' > "$lab/sim.txt"
    printf '%s' "$fitting" > "$lab/launch_command.sh"
    write_lab "$lab"
    rm -f "$lab/$role"
    make_kind "$kind" "$lab/$role"
    run_in "$lab"
    status=$?
    name="$role as $kind"
    [ $status -ne 124 ] && [ $status -lt 128 ]; check "$name: ends by itself" $? "status $status"
    err=$lab/err
    case $role in
      launch.ini)
        # Read as an empty file: no template, no devices; too large is an
        # error of the file, which is the fixed warning.
        grep -qx '.\{19\} - INFO - Command template: ' "$err"; check "$name: read as empty" $? "$(grep template "$err")"
        if [ $kind = too-large ]; then
          grep -q 'WARNING - Failed to read file launch.ini' "$err"; check "$name: the file's warning" $?
        else
          # What is there is said, not that nothing is.
          said='launch.ini is not a regular file'
          [ $kind = directory ] && said='launch.ini is a folder'
          [ "$(grep WARNING "$err")" = "$(grep -x ".\{19\} - WARNING - $said" "$err")" ] &&
            grep -q "WARNING - $said" "$err"
          check "$name: only the warning that it is no file to read" $? "$(grep WARNING "$err")"
        fi
        ;;
      launch_command.sh)
        # An empty command that fits no template: the user is asked.
        grep -q "INFO - Command: \[''\]" "$err" && grep -q 'INFO - Ask user for device URLs' "$err"
        check "$name: read as an empty command" $? "$(tail -n 2 "$err")"
        if [ $kind = too-large ]; then
          grep -q 'WARNING - launch_command.sh: .*16 MiB' "$err"; check "$name: says it is too large" $? "$(grep WARNING "$err")"
        fi
        ;;
      a_config.ini)
        if [ $kind = too-large ]; then
          # A device config file that breaks the rules fails the search.
          grep -q 'INFO - Could not find ports for a: .*a_config.ini.*16 MiB' "$err"
          check "$name: the search fails, naming the file and the limit" $? "$(grep -i 'could not' "$err")"
        else
          # Read as empty: no ids, which is no error of the file. (What the
          # search then finds depends on the machine's serial ports.)
          grep -q "ERROR - Failed to read 'vid' and 'pid' fields from a_config.ini" "$err" &&
            ! grep -q 'Could not find ports for a: .*a_config.ini' "$err"
          check "$name: read as empty" $? "$(grep -i 'a_config' "$err")"
        fi
        ;;
    esac
    # Nothing was written: the window could not open.
    if [ $role != launch_command.sh ]; then
      [ "$(cat "$lab/launch_command.sh")" = "${fitting%$'\n'}" ]; check "$name: script untouched" $?
    elif [ $kind != too-large ] && [ $kind != directory ]; then
      [ ! -f "$lab/launch_command.sh" ]; check "$name: left as it was" $?
    fi
  done
done

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
