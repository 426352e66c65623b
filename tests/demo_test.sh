#!/usr/bin/env bash
# examples/demo on a copy, as scripts/run meets it without devices: the
# window answered from the keyboard under Xvfb, the launch script it writes
# starting the demo's lab_app.py, which prints the ports, then the next run
# keeping the script and trelk-ports agreeing.
#   demo_test.sh BUILD DEMO_FOLDER
set -u
build=$(cd "$1" && pwd)
demo=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/trelk-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
# The display and the window's platform are the ones set up here, never the caller's.
for var in $(compgen -e); do
  case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
done

# A user's own run of scripts/run may have left a script in the source's demo.
lab=$work/demo
cp -r "$demo" "$lab"
rm -f "$lab"/launch_command.*
export VOLMIBASE_SIM=$lab/volmibase_sim.txt

# No such devices here: the pump's list proposes "virtual", the valve's
# "none". Down, Tab, Up, Tab, Return turns them round, so the script shows
# that every key arrived.
cat > "$work/keys.sh" <<KEYS
cd "$lab"
"$build/trelk-launcher" 2> "$work/window.err" &
pid=\$!
# Asked again and again, not with --sync: a window that vanishes while xdotool
# reads it ends a synced search with an X error and no id.
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check.sh"
wid=\$(find_window 60 "Trelk Launcher")
[ -n "\$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill \$pid; exit 124; }
# No window manager gives it the keyboard; it takes it itself, or is given it here.
for i in \$(seq 50); do [ "\$(xdotool getwindowfocus 2>/dev/null)" = "\$wid" ] && break; sleep 0.1; done
[ "\$(xdotool getwindowfocus 2>/dev/null)" = "\$wid" ] || xdotool windowfocus --sync "\$wid"
sleep 0.3
for key in Down Tab Up Tab Return; do xdotool key \$key; sleep 0.2; done
for i in \$(seq 200); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end after Return" >&2; kill \$pid; }
wait \$pid
KEYS
bounded 120 "the demo's window under Xvfb" bash "$xvfb_session" -screen 0 640x480x24 -- bash "$work/keys.sh"
check "the window: the launcher exits 0" $? "$(tail -n 3 "$work/window.err" 2>/dev/null)"
written=$'cd "$(dirname "$0")"\nexport LAB_MODE=demo\npython3 lab_app.py --pump none --valve virtual --log-level info'
[ "$(cat "$lab/launch_command.sh" 2>/dev/null)" = "$written" ]
check "the window: the script holds the keys' choice" $? "$(cat "$lab/launch_command.sh" 2>/dev/null)"

# The application starts from the script, as the README runs it.
bounded 30 "the demo's lab application" env -C "$lab" sh launch_command.sh > "$work/app.out" 2> "$work/app.err"
status=$?
check "sh launch_command.sh: lab_app.py exits 0" $status "status $status: $(cat "$work/app.err")"
grep -qx '  pump: none (not used)' "$work/app.out"; check "lab_app.py prints the pump's port" $? "$(cat "$work/app.out")"
grep -qx '  valve: virtual (simulated by the application)' "$work/app.out"
check "lab_app.py prints the valve's port" $? "$(cat "$work/app.out")"
grep -q 'LAB_MODE=demo' "$work/app.out"; check "lab_app.py runs after the pre-launch lines" $? "$(cat "$work/app.out")"

# The next run keeps the script; trelk-ports says the same by its status.
bounded 30 "the second run" env -C "$lab" "$build/trelk-launcher" 2> "$work/again.err"
check "the next run exits 0" $? "$(tail -n 2 "$work/again.err")"
tail -n 1 "$work/again.err" | grep -q "Everything is OK. Existing command can be launched."
check "the next run keeps the script" $? "$(tail -n 1 "$work/again.err")"
bounded 30 "trelk-ports" env -C "$lab" "$build/trelk-ports" > "$work/ports.out" 2> "$work/ports.err"
status=$?
[ $status -eq 0 ]; check "trelk-ports: the script would be kept (status 0)" $? "status $status: $(cat "$work/ports.out")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
