#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh          Release build, every test (slow ones included)
#   ./test.sh --quick  the same without the tests labelled slow
#   ./test.sh --asan   AddressSanitizer + UndefinedBehaviorSanitizer build: unit, threading,
#                      end-to-end and hostile-pool tests in light mode
#   ./test.sh --tsan   ThreadSanitizer build: the threading tests, and the end-to-end tests
#                      on the instrumented binary (the connection's threads)
set -euo pipefail
cd "$(dirname "$0")"
. tools/bootstrap.sh

mode=plain
for arg in "$@"; do
  case "$arg" in
    --quick) mode=quick ;;
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    *) echo "uso: ./test.sh [--quick|--asan|--tsan]" >&2; exit 2 ;;
  esac
done

ensure_packages "${packages_needed[@]}" "${packages_for_tests[@]}"

case "$mode" in
  plain|quick) dir=build; options=(-DQUENMAR_TESTS=ON) ;;
  asan) dir='build-asan'; options=(-DQUENMAR_TESTS=ON -DQUENMAR_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  tsan) dir='build-tsan'; options=(-DQUENMAR_TESTS=ON -DQUENMAR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
esac
echo "[test] compilo in $dir…"
build_tree "$dir" "${options[@]}"

if [ -x tools/run_fuzzers.sh ] && [ "$mode" = plain ]; then
  tools/run_fuzzers.sh --brief
fi

# A run that finds no test fails: a tree configured without tests must not pass.
ctest_args=(--test-dir "$dir" --output-on-failure --no-tests=error -j2)
case "$mode" in
  quick) ctest_args+=(-LE slow) ;;
  asan) ctest_args+=(-LE 'slow|fullmem|scripts|packaging') ;;
  tsan) ctest_args+=(-L 'threads|e2e') ;;
esac
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# print_suppressions=0: the summary of a suppressed library leak would land on the
# program's standard error, which the end-to-end tests compare byte for byte.
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
exec ctest "${ctest_args[@]}"
