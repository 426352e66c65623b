# The demo's lab application: it says which port it was given for each
# device, where a real one would open them, and ends. launch_command.sh, which
# trelk-launcher writes, starts it as
#   python3 lab_app.py --pump URL --valve URL --log-level info
import os
import sys

MEANINGS = {
    "virtual": "simulated by the application",
    "none": "not used",
}


def main(args):
    devices = []
    log_level = "info"
    i = 0
    while i < len(args):
        option = args[i]
        if not option.startswith("--") or i + 1 >= len(args):
            print(f"lab_app.py: expected --DEVICE URL pairs, got {' '.join(args[i:])!r}", file=sys.stderr)
            return 2
        if option == "--log-level":
            log_level = args[i + 1]
        else:
            devices.append((option[2:], args[i + 1]))
        i += 2
    print(f"Demo lab application (LAB_MODE={os.environ.get('LAB_MODE', 'unset')}, log level {log_level})")
    if not devices:
        print("  no devices")
    for name, url in devices:
        meaning = MEANINGS.get(url, "the device's port")
        print(f"  {name}: {url} ({meaning})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
