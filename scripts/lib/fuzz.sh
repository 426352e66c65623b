# shellcheck shell=bash
# The fuzz build and how its targets run, for the fuzz leg and scripts/fuzz;
# sourced, not run, by a script that has set $root to the clone.
: "${root:?the clone, set by the script that sources this}"
fuzz_build=$root/build/fuzz
# A crash, a broken invariant, one input taking more than 2 s or more than
# 512 MB fails; an input that does is never merged into a corpus either.
fuzz_limits=(-timeout=2 -rss_limit_mb=512 -malloc_limit_mb=512)

configure_fuzz() {
  cmake -S "$root" -B "$fuzz_build" -DTRELK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
}

# The sanitizers the targets are built with: the caller's options first.
fuzz_env() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

# Fuzzes TARGET for SECONDS, from its corpus (fuzz/corpus/<target>/) and what
# earlier runs found (build/fuzz/found/<target>/, where new inputs go); a
# failing input is kept in build/fuzz/artifacts/.
fuzz_for() {  # TARGET SECONDS
  local target=$1 seconds=$2
  mkdir -p "$fuzz_build/found/$target" "$fuzz_build/artifacts"
  "$fuzz_build/fuzz_$target" -max_total_time="$seconds" -max_len=4096 "${fuzz_limits[@]}" \
    -dict="$root/fuzz/$target.dict" -artifact_prefix="$fuzz_build/artifacts/$target-" -print_final_stats=1 \
    "$fuzz_build/found/$target" "$root/fuzz/corpus/$target"
}
