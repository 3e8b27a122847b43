#!/usr/bin/env bash
# Installs what is missing, builds Release and runs quenmar-miner with the
# arguments given, e.g.  ./miner.sh --benchmark 10
set -euo pipefail
cd "$(dirname "$0")"
. tools/bootstrap.sh

ensure_packages "${packages_needed[@]}"
echo "[setup] compilo (Release)…"
# The tree is the one test.sh uses: only the miner is built here, the tests stay
# configured, so either script may run first.
build_tree build --target quenmar-miner
exec ./build/miner/quenmar-miner "$@"
