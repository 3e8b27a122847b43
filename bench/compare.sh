#!/usr/bin/env bash
# Runs the miner and the bare RandomX loop (bench/bare-randomx) alternately,
# then prints medians and the miner/bare ratio per configuration.
#
#   bench/compare.sh [--rounds R] [--secs S] [--threads N] [--light|--full] [--large-pages] [--rows LIST]
#
# Without --rows: the miner's --benchmark against the bare loop in the mode given.
# --rows takes a comma-separated list of: light, full, hugepages (reserves huge
# pages with tuning_cpu.sh for the row, as root, and gives them back), thp
# (--large-pages with no pages reserved: the transparent-huge-page fallback),
# pool (pool mode against tools/testpool, rate from the status lines).
# To add a configuration: write a runner_* function that prints
# "rate init_seconds peak_rss_kb other_cores" (see timed) and add a row to row_spec.
set -euo pipefail

rounds=5 secs=10 threads=1 light=1 large_pages=0 rows=""
usage() { sed -n '5p' "$0" | sed 's/^# *//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --rounds) rounds=${2:?}; shift ;;
    --secs) secs=${2:?}; shift ;;
    --threads) threads=${2:?}; shift ;;
    --light) light=1 ;;
    --full) light=0 ;;
    --large-pages) large_pages=1 ;;
    --rows) rows=${2:?}; shift ;;
    *) usage ;;
  esac
  shift
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
bare=$build/bench/bare-randomx
miner=$build/miner/quenmar-miner
tmp=$(mktemp -d)

# Each row: "label|runner A and its arguments|runner B (the reference) and its arguments|set-up".
row_spec() {
  case $1 in
    benchmark) echo "benchmark|runner_miner_benchmark $(mode_args)|runner_bare_hash $(mode_args)|" ;;
    light) echo "light|runner_miner_benchmark --light|runner_bare_hash --light|" ;;
    full) echo "full|runner_miner_benchmark|runner_bare_hash|" ;;
    hugepages) echo "hugepages|runner_miner_benchmark --large-pages|runner_bare_hash --large-pages|reserve" ;;
    thp) echo "thp|runner_miner_benchmark --large-pages|runner_miner_benchmark|release" ;;
    pool) echo "pool|runner_miner_pool $(mode_args)|runner_bare_pipeline $(mode_args)|" ;;
    *) echo "unknown row: $1" >&2; exit 2 ;;
  esac
}

build_if_needed() {
  # A fresh tree, a non-Release cache or one made before bench/ existed needs configuring.
  if [[ ! -d $build/bench ]] || ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" -j2 --target quenmar-miner bare-randomx >/dev/null
}

# Huge pages for one row: "reserve" asks tuning_cpu.sh for what the mode needs
# (both runs of a round use them one after the other), "release" makes sure
# none are reserved; the original reservation comes back afterwards.
original_pages=""
# pages_setup SETUP RUNNER...: the reservation follows the row's own mode (its
# runner's --light), not the options, since rows such as hugepages fix their mode.
pages_setup() {
  [[ -z $1 ]] && return 0
  local row_light=0
  [[ " ${*:2} " == *" --light "* ]] && row_light=1
  if [[ $(id -u) -ne 0 ]]; then echo "the $1 row needs root (huge-page reservation)" >&2; exit 1; fi
  [[ -n $original_pages ]] || original_pages=$(cat /proc/sys/vm/nr_hugepages)
  if [[ $1 == reserve ]]; then
    QUENMAR_STATE_DIR=$tmp/state "$root/tuning_cpu.sh" --threads "$threads" $( ((row_light)) && echo --light) >"$tmp/tuning.log" 2>&1 ||
      { cat "$tmp/tuning.log" >&2; exit 1; }
  else
    echo 0 >/proc/sys/vm/nr_hugepages
  fi
}
pages_restore() { [[ -n $original_pages ]] && echo "$original_pages" >/proc/sys/vm/nr_hugepages; true; }
trap 'pages_restore; rm -rf "$tmp"' EXIT

have_time=0
[[ -x /usr/bin/time ]] && have_time=1

# Busy CPU seconds of the whole host so far, steal included.
host_busy() { awk '$1 == "cpu" { print ($2 + $3 + $4 + $7 + $8 + $9) / '"$(getconf CLK_TCK)"' }' /proc/stat; }

# timed LOG cmd...: runs cmd with stdout into LOG, stderr into LOG.err, and
# writes "peak_rss_kb other_cores" into LOG.res: other_cores is the CPU other
# processes (or the hypervisor) took meanwhile, in cores; > 0.2 means a noisy run.
timed() {
  local log=$1; shift
  local rc=0 before
  before=$(host_busy)
  if ((have_time)); then
    /usr/bin/time -f '%M %U %S %e' -o "$log.time" "$@" >"$log" 2>"$log.err" || rc=$?
  else
    "$@" >"$log" 2>"$log.err" || rc=$?
  fi
  if ((rc)); then
    echo "failed ($rc): $*" >&2
    cat "$log" "$log.err" >&2
    exit 1
  fi
  if [[ -s $log.err ]]; then sed 's/^/  stderr: /' "$log.err" >&2; fi
  if ((have_time)); then
    tail -n1 "$log.time" | awk -v busy="$(host_busy)" -v before="$before" '
      { printf "%s %.2f\n", $1, ($4 > 0 && busy - before > $2 + $3 ? (busy - before - $2 - $3) / $4 : 0) }' >"$log.res"
  else
    echo "- -" >"$log.res"
  fi
}

mode_args() { ((light)) && echo --light; ((large_pages)) && echo --large-pages; true; }

runner_miner_benchmark() {
  local log=$tmp/miner.log
  timed "$log" "$miner" --benchmark "$secs" --threads "$threads" "$@"
  awk -v res="$(cat "$log.res")" '
    /H\/s totali/ { rate = $1 }
    /inizializzo RandomX/ { init = $NF; sub(/s$/, "", init) }
    END { print rate, init, res }' "$log"
}

run_bare() {
  local log=$tmp/bare.log
  timed "$log" "$bare" --secs "$secs" --threads "$threads" "$@"
  awk -v res="$(cat "$log.res")" '
    $1 == "rate" { rate = $2 } $1 == "init_seconds" { init = $2 }
    END { print rate, init, res }' "$log"
}
runner_bare_hash() { run_bare --loop hash "$@"; }
runner_bare_pipeline() { run_bare --loop pipeline "$@"; }

# Pool mode against the test pool with a target no hash meets: the rate is the
# mean of the status lines after the context is ready, skipping the first
# (partial) period; at least secs/10 full periods are waited for.
runner_miner_pool() {
  local log=$tmp/pool-miner.log periods=$(( (secs + 9) / 10 )) port pool_pid
  "$root/tools/testpool/testpool.py" --port 0 --job-interval 0 --target "$(printf '0%.0s' {1..64})" \
    >"$tmp/testpool.log" 2>&1 &
  pool_pid=$!
  for _ in $(seq 100); do port=$(sed -n 's/^listening 127.0.0.1://p' "$tmp/testpool.log"); [[ -n $port ]] && break; sleep 0.1; done
  ( "$miner" --pool "127.0.0.1:$port" --threads "$threads" "$@" >"$log" 2>&1 &
    miner_pid=$!
    # Enough status lines: the context is ready, one partial period, then the full ones.
    deadline=$((SECONDS + 600))
    until [[ $(awk '/\[seme\] pronto/ { ready = 1; next } ready && /H\/s/ { n++ } END { print n + 0 }' "$log") -ge $((periods + 1)) ]]; do
      ((SECONDS < deadline)) || { echo "pool mode gave no status lines: $(tail -n 3 "$log")" >&2; break; }
      sleep 1
    done
    peak=$(awk '/VmHWM/ { print $2 }' "/proc/$miner_pid/status")
    kill "$miner_pid"; wait "$miner_pid" 2>/dev/null
    echo "$peak" >"$log.peak" )
  kill "$pool_pid"; wait "$pool_pid" 2>/dev/null || true
  awk -v peak="$(cat "$log.peak")" -v periods="$periods" '
    /\[seme\] pronto in/ { init = $4; sub(/s$/, "", init); ready = 1; next }
    ready && /H\/s/ { if (seen++ == 0) next; if (n < periods) { sub(/^\[ *[0-9]+s\] */, ""); sum += $1; n++ } }
    END { printf "%.1f %s %s -\n", (n ? sum / n : 0), init, peak }' "$log"
}

# stats VALUES...: median min max (or "- - -" when a value is missing).
stats() {
  printf '%s\n' "$@" | sort -g | awk '
    $1 == "-" || $1 == "" { missing = 1 } { v[NR] = $1 }
    END {
      if (missing || NR == 0) { print "- - -"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}

ROWS=()
for name in ${rows//,/ }; do ROWS+=("$(row_spec "$name")"); done
((${#ROWS[@]})) || ROWS=("$(row_spec benchmark)")

build_if_needed
# The light, full, hugepages and thp rows fix their own mode; the others follow the options.
echo "mode $( ((light)) && echo light || echo full)$( ((large_pages)) && echo ' +large-pages')${rows:+ (rows light/full/hugepages/thp set their own)}," \
  "threads $threads, $secs s per run, $rounds rounds; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
((have_time)) || echo "note: /usr/bin/time not found, peak memory and other load not measured"

summary=()
for row in "${ROWS[@]}"; do
  IFS='|' read -r label run_a run_b setup <<<"$row"
  pages_setup "$setup" $run_a
  name_a=${run_a#runner_} name_b=${run_b#runner_}
  name_a=${name_a// /} name_b=${name_b// /}
  rate_a=() rate_b=() init_a=() init_b=() rss_a=() rss_b=() ratio=() others=() clean=()
  for ((r = 1; r <= rounds; r++)); do
    # Swapping who goes first each round spreads slow stretches of the host over both.
    if ((r % 2)); then b=$($run_b); a=$($run_a); else a=$($run_a); b=$($run_b); fi
    if [[ $setup == reserve ]] && grep -q ripiego "$tmp"/*.err 2>/dev/null; then
      echo "$label round $r: a huge-page fallback notice appeared although pages were reserved" >&2
    fi
    read -r ra ia sa oa <<<"$a"
    read -r rb ib sb ob <<<"$b"
    q=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    rate_a+=("$ra") rate_b+=("$rb") init_a+=("$ia") init_b+=("$ib") rss_a+=("$sa") rss_b+=("$sb") ratio+=("$q") others+=("$oa" "$ob")
    # A round is clean when neither run shared the host with other work.
    if awk -v a="$oa" -v b="$ob" 'BEGIN { exit !(a != "-" && b != "-" && a < 0.2 && b < 0.2) }'; then clean+=("$q"); fi
    printf '%-10s round %d: %s %s H/s (init %ss, %s KB, others %s)  %s %s H/s (init %ss, %s KB, others %s)  ratio %s\n' \
      "$label" "$r" "$name_a" "$ra" "$ia" "$sa" "$oa" "$name_b" "$rb" "$ib" "$sb" "$ob" "$q"
  done
  read -r ma _ ba <<<"$(stats "${rate_a[@]}")"
  read -r mb _ bb <<<"$(stats "${rate_b[@]}")"
  read -r _ qmin qmax <<<"$(stats "${ratio[@]}")"
  read -r ia _ <<<"$(stats "${init_a[@]}")"
  read -r ib _ <<<"$(stats "${init_b[@]}")"
  read -r xa _ <<<"$(stats "${rss_a[@]}")"
  read -r xb _ <<<"$(stats "${rss_b[@]}")"
  read -r _ _ omax <<<"$(stats "${others[@]}")"
  qclean=-
  ((${#clean[@]})) && read -r qclean _ <<<"$(stats "${clean[@]}")"
  summary+=("$label ${name_a}:$name_b $ma $mb $qmin $qmax $ba $bb $qclean ${#clean[@]} $omax $ia $ib $xa $xb")
done

echo
printf '%s\n' "${summary[@]}" | awk '
  function mb(kb) { return kb == "-" ? "-" : sprintf("%.0f", kb / 1024) }
  function sec(x) { return x == "-" ? "-" : sprintf("%.1f", x) }
  function div(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "-" }
  BEGIN {
    f = "%-10s %-28s %8s %8s %6s %12s %6s %9s %6s %11s %11s\n"
    printf f, "config", "A vs B", "med A", "med B", "A/B", "min..max", "best", "clean(n)", "others", "init s A/B", "peak MB A/B"
  }
  {
    printf f, $1, $2, sprintf("%.2f", $3), sprintf("%.2f", $4), div($3, $4), $5 ".." $6, div($7, $8), $9 "(" $10 ")", $11,
      sec($12) "/" sec($13), mb($14) "/" mb($15)
  }'
cat <<'EOF'
med A, med B: median H/s over rounds; A/B: their ratio; min..max: range of the per-round
ratios; best: ratio of the fastest runs (noise only slows runs down); clean(n): median
per-round ratio over the n rounds where both runs had others < 0.2; others: most cores
other processes took during any run (> 0.2: busy host); init, peak memory: medians.
EOF
