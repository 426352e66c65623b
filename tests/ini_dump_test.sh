#!/usr/bin/env bash
# The dump tool on one fixture, plus its exit statuses. TRELK_RUN names what
# runs the tool (wine for a Windows build), if anything.
set -u
read -r -a run <<<"${TRELK_RUN:-}"
tool() { "${run[@]}" "$tool" "$@"; }
tool=$1
fixtures=$2
version=$3
fail=0
out=$(tool "$fixtures/dump.ini")
status=$?
out=${out//$'\r'/}  # a Windows console line ends in CR LF
[ "$status" -eq 0 ] || { echo "exit status $status, expected 0"; fail=1; }
if [ "$out" != "$(cat "$fixtures/dump.expected.json")" ]; then
  echo "output differs:"; diff <(echo "$out") "$fixtures/dump.expected.json"; fail=1
fi
tool >/dev/null 2>&1; [ $? -eq 2 ] || { echo "no argument: expected status 2"; fail=1; }
tool a b >/dev/null 2>&1; [ $? -eq 2 ] || { echo "two arguments: expected status 2"; fail=1; }
tool /nonexistent/x.ini >/dev/null 2>&1; [ $? -eq 1 ] || { echo "missing file: expected status 1"; fail=1; }
tool "$fixtures" >/dev/null 2>&1; [ $? -eq 1 ] || { echo "a directory: expected status 1"; fail=1; }
[ "$(tool --version | tr -d '\r')" = "trelk-ini-dump $version" ] || { echo "--version: expected trelk-ini-dump $version"; fail=1; }
tool --help | tr -d '\r' | grep -q '^usage: trelk-ini-dump FILE$' || { echo "--help: no usage line"; fail=1; }
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
