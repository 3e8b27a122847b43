# Shared by miner.sh and test.sh: installs what the build needs and builds.
# Source it; it defines ensure_packages and build_tree.

packages_needed=(cmake g++ make pkg-config librandomx-dev nlohmann-json3-dev libfmt-dev libgtest-dev python3)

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
  if ! as_root apt-get install -y -q "${missing[@]}" >/tmp/quenmar-apt.log 2>&1; then
    as_root apt-get update -q >>/tmp/quenmar-apt.log 2>&1 || true
    if ! as_root apt-get install -y -q "${missing[@]}" >>/tmp/quenmar-apt.log 2>&1; then
      tail -n 20 /tmp/quenmar-apt.log >&2
      echo "[setup] installazione fallita: ${missing[*]}" >&2
      return 1
    fi
  fi
}

# build_tree DIR [cmake options...]: configures (Release unless told) and builds.
build_tree() {
  local dir=$1
  shift
  local log="$dir.log"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" &&
         cmake --build "$dir" -j"$(nproc)"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "[setup] compilazione fallita (log completo: $log)" >&2
    return 1
  fi
}
