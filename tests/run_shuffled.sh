#!/usr/bin/env bash
# Runs each test executable as a single process with its tests in a random
# order, twice over, so that a test leaning on what another left behind, or
# on what it left behind itself (a count never reset), shows up. ctest runs
# every test alone; this is the other half.
#   tests/run_shuffled.sh BUILD_DIR [NAME...]   (default: every BUILD_DIR/tests/*_test)
set -uo pipefail
build=$(cd "$1" && pwd)
shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/tests/*_test; do names+=("$(basename "$exe")"); done
fi
seconds=${TRELK_SHUFFLED_SECONDS:-300}
failed=0
for name in "${names[@]}"; do
  exe=$build/tests/$name
  seed=$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))
  log=$build/tests/$name.shuffled.log
  timeout "$seconds" "$exe" --gtest_shuffle --gtest_repeat=2 --gtest_random_seed="$seed" >"$log" 2>&1
  status=$?
  if [ $status -eq 0 ]; then
    echo "ok   $name as one process, shuffled and repeated (seed $seed)"
    continue
  fi
  failed=1
  [ $status -eq 124 ] && echo "FAIL $name: still running after $seconds s"
  echo "FAIL $name as one process, status $status; again: $exe --gtest_shuffle --gtest_repeat=2 --gtest_random_seed=$seed"
  grep -qE '^\[  FAILED  \]' "$log" && grep -E '^\[  FAILED  \]' "$log" | sort -u || tail -n 20 "$log"
done
exit $failed
