#!/usr/bin/env bash
# The dump tool on one fixture, plus its exit statuses. TRELK_RUN names what
# runs the tool (wine for a Windows build), if anything.
set -u
read -r -a run <<<"${TRELK_RUN:-}"
tool() { "${run[@]}" "$tool" "$@"; }
tool=$1
fixtures=$2
version=$3
work=$(mktemp -d /tmp/trelk-ini-dump-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
# The fixture breaks the file on one line and a value on another: the whole
# document, indented, and status 1.
out=$(tool "$fixtures/dump.ini")
status=$?
out=${out//$'\r'/}  # a Windows console line ends in CR LF
[ "$status" -eq 1 ] || { echo "the fixture: exit status $status, expected 1"; fail=1; }
if [ "$out" != "$(cat "$fixtures/dump.expected.json")" ]; then
  echo "output differs:"; diff <(echo "$out") "$fixtures/dump.expected.json"; fail=1
fi

# Each file: the status expected, its text. A file that keeps the rules is 0;
# one that the launcher would warn about, or fail on a value of, is 1.
cases=(
  "0|[Commands]\nlaunch_command = prog\n[DEFAULT]\nroot = /opt\n"
  "0|"
  "0|[a]\nk = 100%%\nref = %(k)s\n"
  "1|[a]\nthis line breaks the file\n"
  "1|k = before any section\n"
  "1|[a]\nk = 1\nk = 2\n"
  "1|[a]\nk = 5%\n"
  "1|[a]\nk = %(missing)s\n"
  "1|[DEFAULT]\nk = 5%\n[a]\n"
)
n=0
for case in "${cases[@]}"; do
  n=$((n + 1))
  expected=${case%%|*}
  printf '%b' "${case#*|}" > "$work/case$n.ini"
  tool "$work/case$n.ini" > "$work/case$n.json" 2>/dev/null
  status=$?
  [ "$status" -eq "$expected" ] || { echo "case $n (${case#*|}): exit status $status, expected $expected"; fail=1; }
  [ "$(sed -n 2p "$work/case$n.json" | tr -d '\r' | cut -c1-10)" = '  "error":' ] ||
    { echo "case $n: not indented: $(cat "$work/case$n.json")"; fail=1; }
done
# Indented, and still one JSON document each.
if command -v python3 >/dev/null; then
  python3 -c 'import json, sys
for name in sys.argv[1:]:
    try:
        json.load(open(name, encoding="utf-8"))
    except ValueError as e:
        print(name, "is not JSON:", e)
        sys.exit(1)' "$work"/case*.json || fail=1
fi

tool >/dev/null 2>&1; [ $? -eq 2 ] || { echo "no argument: expected status 2"; fail=1; }
tool a b >/dev/null 2>&1; [ $? -eq 2 ] || { echo "two arguments: expected status 2"; fail=1; }
# A file that cannot be opened: status 1, and the error says why, in the
# system's words where the system has them.
mkdir "$work/folder"
unreadable=(
  "missing file|$work/missing.ini|no such file"
  "a folder|$work/folder|it is a folder"
)
for case in "${unreadable[@]}"; do
  IFS='|' read -r name file why <<<"$case"
  out=$(tool "$file" 2>/dev/null); status=$?
  out=${out//$'\r'/}
  [ "$status" -eq 1 ] || { echo "$name: exit status $status, expected 1"; fail=1; }
  # wine words a missing file its own way: only that some reason follows.
  [ -n "${TRELK_RUN:-}" ] && [ "$name" = "missing file" ] && why=''
  sed -n 2p <<<"$out" | grep -qiE "^  \"error\": \"cannot open .*$(basename "$file"): .*$why" ||
    { echo "$name: the error does not say why: $(sed -n 2p <<<"$out")"; fail=1; }
done
[ "$(tool --version | tr -d '\r')" = "trelk-ini-dump $version" ] || { echo "--version: expected trelk-ini-dump $version"; fail=1; }
help=$(tool --help | tr -d '\r')
grep -q '^usage: trelk-ini-dump FILE$' <<<"$help" || { echo "--help: no usage line"; fail=1; }
grep -q '1 it breaks them' <<<"$help" || { echo "--help: no exit status for a file that breaks the rules"; fail=1; }
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
