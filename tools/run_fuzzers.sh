#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus.
#   tools/run_fuzzers.sh --brief        a fixed 20,000 inputs each from a fixed seed (test.sh runs
#                                       this): the same inputs on every machine, so a test run never
#                                       fails on what an earlier one did not try
#   tools/run_fuzzers.sh --minutes M    M minutes each, from a random seed, with a summary of
#                                       executions and coverage: this is the search for new faults
# Does nothing, successfully, when clang is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=(-runs=20000 -seed=1)
label="20000 input, seme 1"
case "${1:---brief}" in
  --brief) ;;
  --minutes) budget=(-max_total_time=$(( ${2:?minutes} * 60 ))); label="${2} min" ;;
  *) echo "uso: tools/run_fuzzers.sh [--brief | --minutes M]" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null 2>&1; then
  echo "[fuzz] clang++ non trovato: salto i fuzzer"
  exit 0
fi

dir=build-fuzz
if ! { CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMAR_TESTS=OFF -DQUENMAR_FUZZ=ON &&
       cmake --build "$dir" -j"$(nproc)" --target fuzz_pool_line fuzz_hex fuzz_args; } >"$dir.log" 2>&1; then
  tail -n 30 "$dir.log" >&2
  echo "[fuzz] compilazione fallita (log: $dir.log)" >&2
  exit 1
fi

status=0
for target in pool_line hex args; do
  work=$(mktemp -d)
  log="$dir/fuzz_$target.log"
  # New inputs go to the scratch folder; the checked-in corpus is only read.
  if "$dir/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" "${budget[@]}" -timeout=10 \
       -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)
    echo "[fuzz] $target: $label, $runs esecuzioni, $cov"
  else
    tail -n 40 "$log" >&2
    echo "[fuzz] $target: FALLITO (log: $log; input in $dir/)" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
