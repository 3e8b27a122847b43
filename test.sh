#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests.
#   ./test.sh            Release build, every test but those labelled "full": the full-memory
#                        datasets, the huge-page reservations and the tests that run for minutes
#   ./test.sh --full     every test
#   ./test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build: unit, threading,
#                        end-to-end, hostile-pool and monitoring tests in light mode
#   ./test.sh --tsan     ThreadSanitizer build: the threading tests, and the end-to-end tests
#                        on the instrumented binary (the connection's threads)
#   ./test.sh --stress N the end-to-end, hostile-pool and monitoring tests N times over, while
#                        a CPU hog (stress-ng) keeps every core busy; each run's failures listed
set -euo pipefail
cd "$(dirname "$0")"
. tools/bootstrap.sh

usage() { echo "uso: ./test.sh [--full|--asan|--tsan|--stress N]" >&2; exit 2; }
mode=plain
rounds=0
while [ $# -gt 0 ]; do
  case "$1" in
    --full) mode=full ;;
    --quick) mode=plain ;;   # the old name of the default
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    --stress)
      mode=stress
      [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage
      rounds=$2
      shift ;;
    *) usage ;;
  esac
  shift
done

ensure_packages "${packages_needed[@]}" "${packages_for_tests[@]}"

case "$mode" in
  plain|full|stress) dir=build; options=(-DQUENMAR_TESTS=ON) ;;
  asan) dir='build-asan'; options=(-DQUENMAR_TESTS=ON -DQUENMAR_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  tsan) dir='build-tsan'; options=(-DQUENMAR_TESTS=ON -DQUENMAR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
esac
echo "[test] compilo in $dir…"
build_tree "$dir" "${options[@]}"

if [ -x tools/run_fuzzers.sh ] && { [ "$mode" = plain ] || [ "$mode" = full ]; }; then
  tools/run_fuzzers.sh --brief
fi

# A run that finds no test fails: a tree configured without tests must not pass.
ctest_args=(--test-dir "$dir" --output-on-failure --no-tests=error)
jobs=$((2 * $(nproc)))
case "$mode" in
  # Most of the tests' time is waits (reconnects, time-outs, a pool's silence), so
  # they run two per core; the harness holds at that load, as --stress shows with a
  # hog on every core. The full-memory and huge-page tests still run alone
  # (RUN_SERIAL).
  plain) ctest_args+=(-j"$jobs" -LE full) ;;
  full) ctest_args+=(-j"$jobs") ;;
  asan) ctest_args+=(-j"$jobs" -LE 'full|scripts|packaging') ;;
  tsan) ctest_args+=(-j"$jobs" -L 'threads|e2e' -LE full) ;;
  # The suites at the load they run at, and a hog on every core besides.
  stress) ctest_args+=(-j"$jobs" -L 'e2e|hostile|monitoring' -LE full) ;;
esac
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# print_suppressions=0: the summary of a suppressed library leak would land on the
# program's standard error, which the end-to-end tests compare byte for byte.
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

[ "$mode" = stress ] || exec ctest "${ctest_args[@]}"

# The hog runs beside the tests at their own priority, one worker per core, and is
# stopped by its PID however this script ends.
stress-ng --cpu 0 --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true' EXIT
echo "[stress] stress-ng --cpu 0 (pid $hog) su ogni core; $rounds giri"
failed_rounds=0
summary=()
for round in $(seq 1 "$rounds"); do
  log="$dir/stress-$round.log"
  echo "[stress] giro $round/$rounds…"
  if ctest "${ctest_args[@]}" >"$log" 2>&1; then
    summary+=("[stress] giro $round: nessun test fallito")
  else
    failed_rounds=$((failed_rounds + 1))
    failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
    summary+=("[stress] giro $round: falliti (log: $log)" "$failures")
  fi
  grep -E 'tests passed|Total Test time' "$log" || true
done
printf '%s\n' "${summary[@]}"
[ "$failed_rounds" -eq 0 ]
