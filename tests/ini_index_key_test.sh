#!/usr/bin/env bash
# The INI index's key differs from run to run, with the system's random
# source and with getrandom failing (then /dev/urandom is read).
#   ini_index_key_test.sh INI_INDEX_TEST
set -u
test_exe=$1
# LeakSanitizer cannot work under strace.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
hash_of() { "$@" --gtest_also_run_disabled_tests --gtest_filter=IniIndex.DISABLED_PrintsItsHash | grep '^hash '; }
status=0
check() {  # check WHAT FIRST SECOND
  if [ -n "$2" ] && [ -n "$3" ] && [ "$2" != "$3" ]; then
    echo "ok   $1: $2, then $3"
  else
    echo "FAIL $1: '$2', then '$3'"
    status=1
  fi
}
check "two runs" "$(hash_of "$test_exe")" "$(hash_of "$test_exe")"
if command -v strace >/dev/null; then
  fail_getrandom=(strace -f -qq -o /dev/null -e inject=getrandom:error=ENOSYS)
  check "two runs without getrandom" "$(hash_of "${fail_getrandom[@]}" "$test_exe")" \
    "$(hash_of "${fail_getrandom[@]}" "$test_exe")"
  # With no source at all the key is made of clocks and addresses: the unit test.
  calls=$(strace -f -qq -e trace=getrandom "$test_exe" --gtest_also_run_disabled_tests \
    --gtest_filter=IniIndex.DISABLED_PrintsItsHash 2>&1 >/dev/null | grep -c 'getrandom(.*16, GRND_NONBLOCK) = 16')
  if [ "$calls" -ge 1 ]; then echo "ok   the key comes from getrandom"; else echo "FAIL no getrandom of 16 bytes"; status=1; fi
else
  echo "FAIL strace is missing"
  status=1
fi
exit $status
