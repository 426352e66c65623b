# shellcheck shell=bash
# What scripts/windows-deps and scripts/windows-qt share; sourced, not run.
# The libraries of the Windows build are built into a cache outside the
# clone, which every clone on this machine shares:
#   ${TRELK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trelk}/windows-deps/<triple>/<name>-<version>[-<key>]
# from sources unpacked once into its src/. A prefix holding .trelk-built is
# complete; anything else is rebuilt.
deps_cache=${TRELK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trelk}/windows-deps
deps_src=$deps_cache/src
# Debian's suites, in the order a source is looked for: a later one also
# serves the files that an earlier one's mirror no longer has.
deps_suites=(bookworm trixie)

log() { echo "${0##*/}: $*" >&2; }

# The version of a source package that apt-get source would fetch from the
# first suite that has it (read from the local package lists, no download).
source_version() {  # NAME -> "SUITE VERSION"
  local suite dsc version
  for suite in "${deps_suites[@]}"; do
    dsc=$(apt-get source --print-uris -qq "$1/$suite" 2>/dev/null | grep -o "'[^']*\.dsc'" | head -n 1 || true)
    [ -n "$dsc" ] || continue
    dsc=${dsc##*/}
    dsc=${dsc%.dsc\'}
    version=${dsc#*_}
    # The URI's %2b is a +.
    printf '%s %b\n' "$suite" "${version//%/\\x}"
    return 0
  done
  log "no source package $1 (is there a deb-src entry? scripts/setup windows adds one)"
  return 1
}

# Unpacks NAME at VERSION into $deps_src/NAME-VERSION, once, and prints that
# folder; fetched from SUITE, or from the next suite when SUITE's files cannot
# be. A subshell: the lock ends with it.
fetch_source() (  # NAME VERSION SUITE
  set -e  # a command substitution would leave it off
  name=$1 version=$2 suite=$3
  dir=$deps_src/$name-$version fetch=$deps_src/fetch-$name
  [ -f "$dir/.trelk-unpacked" ] && { echo "$dir"; exit 0; }
  mkdir -p "$deps_src"
  # One fetch of a source at a time: another run's would delete this one's files.
  exec {lock}>"$fetch.lock"
  flock "$lock"
  [ -f "$dir/.trelk-unpacked" ] && { echo "$dir"; exit 0; }
  log "fetching the source of $name $version"
  rm -rf "$dir" "$fetch"
  mkdir -p "$fetch"
  chmod 777 "$fetch"  # apt fetches as its own user where it can
  err="no suite $suite"
  from=""
  for s in "${deps_suites[@]}"; do
    [ "$s" = "$suite" ] && from=$s
    [ -n "$from" ] || continue
    if (cd "$fetch" && apt-get source -qq --download-only "$name/$s" >"$fetch.log" 2>&1); then
      err=""
      break
    fi
    err=$(grep -m1 . "$fetch.log" || echo "apt-get source failed")
    log "cannot fetch the source of $name from $s: $err"
  done
  [ -z "$err" ] || exit 1
  dsc=$(find "$fetch" -maxdepth 1 -name '*.dsc' | head -n 1)
  dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
  touch "$dir/.trelk-unpacked"
  # dpkg-source leaves a copy of the upstream tarball beside the folder.
  rm -rf "$fetch" "$deps_src/${name}_"*.orig.tar.* "$deps_src/${name}_"*.debian.tar.*
  echo "$dir"
)

is_built() { [ -f "$1/.trelk-built" ]; }

# Whether PREFIX is still to be built. One build of a prefix at a time: a
# second run (another clone, another leg) waits for the first instead of
# deleting its work, and then finds it built. When it answers yes it holds
# the prefix's lock until built_now.
must_build() {  # PREFIX WHAT
  is_built "$1" && return 1
  mkdir -p "$(dirname "$1")"
  exec {deps_lock}>"$1.lock"
  if ! flock -n "$deps_lock"; then
    log "another run is building $2; waiting for it"
    flock "$deps_lock"
  fi
  is_built "$1" || return 0
  exec {deps_lock}>&-
  return 1
}

built_now() {  # PREFIX: complete, for this run and every later one
  touch "$1/.trelk-built"
  exec {deps_lock}>&-
}
