#!/usr/bin/env bash
# trelk-launcher --help and --version, answered by the built program before
# it loads anything: run from a folder that has no device library beside it.
#   launcher_cli_test.sh LAUNCHER VERSION
set -u
. "$(dirname "$0")/check.sh"
launcher=$1
version=$2
alone=$(mktemp -d /tmp/trelk-cli-XXXXXX)
trap 'rm -rf "$alone"' EXIT
cp "$launcher" "$alone/trelk-launcher"
cd "$alone"

out=$(./trelk-launcher --version 2>&1); status=$?
check "--version answers without the device library" $((status != 0)) "status $status: $out"
[ "$out" = "trelk-launcher $version" ]; check "--version prints the version" $? "$out"

out=$(./trelk-launcher --help 2>&1); status=$?
check "--help answers without the device library" $((status != 0)) "status $status: $out"
grep -q '^Usage: trelk-launcher' <<<"$out"; check "--help prints the usage" $?
for word in "0 the script" "1 an error" "2 the setup was cancelled"; do
  grep -q "$word" <<<"$out"; check "--help lists exit status: $word" $?
done

out=$(./trelk-launcher -display :99 2>&1); status=$?
[ "$status" -eq 1 ] && grep -q "Cannot load the device library" <<<"$out"
check "other arguments still run the launcher" $? "status $status: $out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
