#!/usr/bin/env bash
# Installs what is missing, builds Release and runs quenmar-miner with the
# arguments given, e.g.  ./miner.sh --benchmark 10
set -euo pipefail
cd "$(dirname "$0")"
. tools/bootstrap.sh

ensure_packages "${packages_needed[@]}"
echo "[setup] compilo (Release)…"
build_tree build -DQUENMAR_TESTS=OFF
exec ./build/miner/quenmar-miner "$@"
