# shellcheck shell=bash
# Shared by miner.sh and test.sh: installs what the build needs and builds.
# Source it; it defines ensure_packages and build_tree.

# What the build needs, the tests included (both scripts configure one tree).
# shellcheck disable=SC2034 # used by miner.sh and test.sh, which source this file
packages_needed=(cmake g++ make pkg-config librandomx-dev nlohmann-json3-dev libfmt-dev libmicrohttpd-dev
                 libsystemd-dev libssl-dev libhwloc-dev ca-certificates libgtest-dev python3)
# What only the tests use.
# shellcheck disable=SC2034 # used by test.sh, which sources this file
packages_for_tests=(lintian curl prometheus prometheus-alertmanager chromium openssl microsocks tmux stress-ng)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the listed Debian packages that are missing; runs apt-get update
# first only when a package cannot be found.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "[setup] installo: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/quenmar-apt.XXXXXX")
  if ! as_root apt-get install -y -q "${missing[@]}" >"$log" 2>&1; then
    as_root apt-get update -q >>"$log" 2>&1 || true
    if ! as_root apt-get install -y -q "${missing[@]}" >>"$log" 2>&1; then
      tail -n 20 "$log" >&2
      echo "[setup] installazione fallita: ${missing[*]} (log completo: $log)" >&2
      return 1
    fi
  fi
  rm -f -- "$log"
}

# build_tree DIR [cmake options...]: configures (Release unless told) and builds
# every target, or only those named after "--target".
build_tree() {
  local dir=$1
  shift
  local configure=() build=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then build+=(--target "$2"); shift 2; else configure+=("$1"); shift; fi
  done
  local log="$dir.log"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${configure[@]}" &&
         cmake --build "$dir" -j"$(nproc)" "${build[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "[setup] compilazione fallita (log completo: $log)" >&2
    return 1
  fi
}
