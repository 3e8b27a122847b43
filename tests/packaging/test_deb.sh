#!/usr/bin/env bash
# Builds the .deb with cpack into a scratch directory, checks its contents,
# control fields and copyright file, runs lintian on it, extracts it and runs
# the miner's quick benchmark from there.
# Usage: test_deb.sh CPACK CPACK_CONFIG VERSION
# Exit 77 (skipped) when the Debian tools are missing.
set -euo pipefail
export LC_ALL=C.UTF-8

cpack=${1:?cpack path} config=${2:?CPackConfig.cmake path} version=${3:?project version}

skip() { echo "SKIP: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

[[ -x $cpack ]] || cpack=$(command -v cpack) || skip "cpack not found"
command -v dpkg-deb >/dev/null || skip "dpkg-deb not found (package dpkg)"
command -v dpkg >/dev/null || skip "dpkg not found"
[[ -f $config ]] || { echo "FAIL: $config missing: configure the build tree first" >&2; exit 1; }
build_dir=$(cd "$(dirname "$config")" && pwd)
config=$build_dir/$(basename "$config")

work=$(mktemp -d "${TMPDIR:-/tmp}/quenmar-deb.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# --- build -------------------------------------------------------------------
if ! (cd "$build_dir" && "$cpack" -G DEB --config "$config" -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
  cat "$work/cpack.log" >&2
  echo "FAIL: expected one .deb in $work/out, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "quenmar-miner_${version}_${arch}.deb" ]] ||
  fail "file name $(basename "$deb"), expected quenmar-miner_${version}_${arch}.deb"
ok "built $(basename "$deb")"

# --- contents ----------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
echo "dpkg-deb -c:"
sed 's/^/  /' "$work/contents"
# mode, owner and path of each entry (the path is the last field: no spaces in ours)
awk '{ print $1, $2, $NF }' "$work/contents" >"$work/entries"

expect_entry() {
  local mode=$1 path=$2
  if grep -qxF -- "$mode root/root ./$path" "$work/entries"; then
    ok "$path ($mode)"
  else
    fail "no $mode root/root ./$path in the package"
  fi
}
expect_entry -rwxr-xr-x usr/bin/quenmar-miner
expect_entry -rwxr-xr-x usr/share/quenmar-miner/tuning_cpu.sh
expect_entry -rw-r--r-- usr/share/man/man1/quenmar-miner.1.gz
expect_entry -rw-r--r-- usr/lib/systemd/system/quenmar-miner@.service
expect_entry -rw-r--r-- usr/lib/systemd/system/quenmar-miner-hugepages.service
expect_entry -rw-r--r-- usr/share/doc/quenmar-miner/example.json
expect_entry -rw-r--r-- usr/share/doc/quenmar-miner/example.conf
expect_entry -rw-r--r-- usr/share/doc/quenmar-miner/hugepages.conf
expect_entry -rw-r--r-- usr/share/doc/quenmar-miner/changelog.gz
expect_entry -rw-r--r-- usr/share/doc/quenmar-miner/copyright
expect_entry -rw-r--r-- usr/share/lintian/overrides/quenmar-miner
for file in quenmar-rules.yml quenmar-rules.test.yml quenmar-dashboard.json prometheus.yml quenmar-rigs.yml \
            alertmanager.yml; do
  expect_entry -rw-r--r-- "usr/share/quenmar-miner/monitoring/$file"
done
# Nothing in /etc (no conffiles to handle) and nothing outside /usr.
if stray=$(awk '$3 != "./" && $3 != "./usr/" && $3 !~ /^\.\/usr\//' "$work/entries" | grep .); then
  fail "entries outside /usr: $stray"
fi
if grep -q ' \./usr/local/' "$work/entries"; then fail "entries under /usr/local"; fi

# --- control -----------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
echo "dpkg-deb -f Depends: $(field Depends)"
[[ $(field Package) == quenmar-miner ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture), expected $arch"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
# The package names in Depends, one a line, without versions.
depends=$(field Depends | sed 's/[,|]/\n/g' | sed 's/^ *//; s/[ (].*//')
for pkg in librandomx0 libfmt9 libc6 libstdc++6; do
  if grep -qxF -- "$pkg" <<<"$depends"; then
    ok "Depends names $pkg"
  else
    fail "Depends does not name $pkg"
  fi
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  if [[ -x $work/control/$script ]] && sh -n "$work/control/$script"; then
    ok "maintainer script $script"
  else
    fail "maintainer script $script missing, not executable or not valid sh"
  fi
done
[[ ! -e $work/control/conffiles ]] || fail "the package has conffiles: $(cat "$work/control/conffiles")"

# --- extracted copy ----------------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"

# --- copyright ---------------------------------------------------------------
# Debian's machine-readable format: the Format line first, every file under
# GPL-3+, and the licence text pointed to rather than copied.
copyright=$root/usr/share/doc/quenmar-miner/copyright
before=$failures
if [[ ! -f $copyright ]]; then
  fail "no usr/share/doc/quenmar-miner/copyright"
else
  [[ $(head -n 1 "$copyright") == 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]] ||
    fail "copyright does not start with the machine-readable Format: line: $(head -n 1 "$copyright")"
  grep -qx 'Upstream-Name: quenmar-miner' "$copyright" || fail "copyright has no Upstream-Name: quenmar-miner"
  # The paragraph for every file: Files: *, then a Copyright: and a License: GPL-3+.
  awk '/^Files: \*$/ { f = 1; next } f && /^$/ { exit } f && /^Copyright: ./ { c = 1 } f && /^License: GPL-3\+$/ { l = 1 }
       END { exit !(f && c && l) }' "$copyright" ||
    fail "copyright has no 'Files: *' paragraph with Copyright: and License: GPL-3+"
  # The stand-alone License: paragraph with the notice, pointing at the full text.
  if ! grep -qx 'License: GPL-3+' "$copyright" || ! grep -qF '/usr/share/common-licenses/GPL-3' "$copyright"; then
    fail "copyright does not point to /usr/share/common-licenses/GPL-3"
  fi
fi
((failures == before)) && ok "copyright is machine-readable, GPL-3+"

# --- lintian -----------------------------------------------------------------
# Every error and warning fails, and so does an override that no longer
# matches anything (an info tag, hence --display-info); the deliberate
# exceptions are in the package's overrides.
if command -v lintian >/dev/null; then
  lintian_args=(--fail-on "error,warning" --display-info --tag-display-limit 0)
  (($(id -u) == 0)) && lintian_args+=(--allow-root)
  status=0
  lintian "${lintian_args[@]}" "$deb" >"$work/lintian.out" 2>&1 || status=$?
  if ((status == 0)) && ! grep -qE '^[EW]: |unused-override' "$work/lintian.out"; then
    ok "lintian: no errors or warnings"
  else
    sed 's/^/  /' "$work/lintian.out" >&2
    fail "lintian: status $status"
  fi
else
  echo "skipped: lintian not found (package lintian), the .deb was not checked with it"
fi

# The units must name the installed paths, not the build's or /usr/local.
miner_unit=$root/usr/lib/systemd/system/quenmar-miner@.service
pages_unit=$root/usr/lib/systemd/system/quenmar-miner-hugepages.service
grep -q "' %n /usr/bin/quenmar-miner\$" "$miner_unit" || fail "quenmar-miner@.service does not run /usr/bin/quenmar-miner"
# shellcheck disable=SC2016 # the unit's own $$json, matched literally
grep -qF -- '--config "$$json"' "$miner_unit" || fail "quenmar-miner@.service does not pass --config"
# shellcheck disable=SC2016 # the unit's own $MAINPID, matched literally
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$miner_unit" || fail "quenmar-miner@.service does not reload with SIGHUP"
# shellcheck disable=SC2016 # the unit's own $HUGEPAGES_ARGS, matched literally
grep -qx 'ExecStart=/usr/share/quenmar-miner/tuning_cpu.sh $HUGEPAGES_ARGS' "$pages_unit" ||
  fail "quenmar-miner-hugepages.service does not run /usr/share/quenmar-miner/tuning_cpu.sh"
grep -qx 'ExecStop=/usr/share/quenmar-miner/tuning_cpu.sh --undo' "$pages_unit" ||
  fail "quenmar-miner-hugepages.service does not stop with tuning_cpu.sh --undo"

out=$work/benchmark.out
status=0
# With the shipped example configuration: the miner takes every key of it.
example=$root/usr/share/doc/quenmar-miner/example.json
timeout 120 "$root/usr/bin/quenmar-miner" --config "$example" --benchmark 0 --light --threads 1 >"$out" 2>&1 || status=$?
if ((status == 0)) && grep -qF '── RISULTATO ──' "$out"; then
  ok "extracted quenmar-miner --config example.json --benchmark 0 --light --threads 1"
else
  sed 's/^/  /' "$out" >&2
  fail "extracted quenmar-miner --config example.json --benchmark 0 --light --threads 1: status $status"
fi
# The shipped rules' unit tests pass where the package puts them.
if command -v promtool >/dev/null; then
  status=0
  (cd "$root/usr/share/quenmar-miner/monitoring" && promtool test rules quenmar-rules.test.yml) \
    >"$work/promtool.out" 2>&1 || status=$?
  if ((status == 0)); then
    ok "extracted promtool test rules quenmar-rules.test.yml"
  else
    sed 's/^/  /' "$work/promtool.out" >&2
    fail "extracted promtool test rules quenmar-rules.test.yml: status $status"
  fi
else
  echo "skipped: promtool not found (package prometheus), the rules were not run from the package"
fi
status=0
"$root/usr/share/quenmar-miner/tuning_cpu.sh" --help >"$work/tuning.out" 2>&1 || status=$?
if ((status == 0)); then ok "extracted tuning_cpu.sh --help"; else fail "extracted tuning_cpu.sh --help: status $status"; fi

# --- manual page -------------------------------------------------------------
manpage=$root/usr/share/man/man1/quenmar-miner.1.gz
# gzip -n: flags byte and time stamp all zero, so builds are reproducible
header=$(od -An -tx1 -j3 -N5 "$manpage" | tr -d ' \n')
if [[ $header == 0000000000 ]]; then
  ok "manual page gzipped without name and time stamp"
else
  fail "manual page gzip header carries a name or time stamp ($header)"
fi
if command -v man >/dev/null; then
  MANWIDTH=80 man --warnings -l "$manpage" >"$work/man.out" 2>"$work/man.err" || fail "man -l failed"
  manner="man"
elif command -v groff >/dev/null; then
  gzip -dc "$manpage" | groff -man -Tutf8 -ww >"$work/man.out" 2>"$work/man.err" || fail "groff failed"
  manner="groff"
else
  manner=""
  echo "skipped: neither man nor groff to render the manual page"
fi
if [[ -n $manner ]]; then
  if [[ -s $work/man.err ]]; then
    fail "$manner warns about the manual page: $(cat "$work/man.err")"
  elif ! grep -q 'EXIT STATUS' "$work/man.out"; then
    fail "manual page rendered without its EXIT STATUS section"
  else
    ok "manual page renders without warnings ($manner)"
  fi
fi

# --- systemd units -----------------------------------------------------------
# Checked on copies whose paths point into the extracted root: the units name
# /usr/bin and /usr/share, where this machine has nothing installed, and
# verify fails on an ExecStart= that is missing. MANPATH lets it find the
# page named in Documentation=.
if command -v systemd-analyze >/dev/null; then
  units=$work/units
  mkdir -p "$units"
  for unit in quenmar-miner@.service quenmar-miner-hugepages.service; do
    sed -e "s#/usr/bin/quenmar-miner#$root/usr/bin/quenmar-miner#g" \
        -e "s#/usr/share/quenmar-miner/#$root/usr/share/quenmar-miner/#g" \
        "$root/usr/lib/systemd/system/$unit" >"$units/$unit"
  done
  status=0
  MANPATH=$root/usr/share/man SYSTEMD_LOG_LEVEL=notice \
    systemd-analyze verify "$units/quenmar-miner@.service" "$units/quenmar-miner-hugepages.service" \
    >"$work/verify.out" 2>&1 || status=$?
  # It also only warns (status 0) about unknown keys: any output is a failure.
  if ((status == 0)) && [[ ! -s $work/verify.out ]]; then
    ok "systemd-analyze verify"
  else
    sed 's/^/  /' "$work/verify.out" >&2
    fail "systemd-analyze verify: status $status"
  fi
else
  echo "skipped: systemd-analyze not found, units not verified"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
