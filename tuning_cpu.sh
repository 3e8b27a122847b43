#!/usr/bin/env bash
# Reserves the huge pages quenmar-miner needs for --large-pages, and undoes it.
# Run ./tuning_cpu.sh --help for the options and the exit statuses.
#
# Environment overrides, so the tests can run against fake files
# (each defaults to the real path shown):
#   QUENMAR_MEMINFO       /proc/meminfo
#   QUENMAR_NR_HUGEPAGES  /proc/sys/vm/nr_hugepages
#   QUENMAR_READBACK      file read after writing, to see how many pages the
#                         kernel really granted (default: QUENMAR_NR_HUGEPAGES)
#   QUENMAR_THP           /sys/kernel/mm/transparent_hugepage/enabled
#   QUENMAR_COMPACT       /proc/sys/vm/compact_memory (written once when the
#                         kernel grants too few pages, before a second try)
#   QUENMAR_STATE_DIR     /run/quenmar-miner (holds nr_hugepages.prev for --undo)
#   QUENMAR_SYSCTL_DIR    /etc/sysctl.d (only --persist writes there)
#   QUENMAR_EUID          effective user id (default: id -u)
#   QUENMAR_NODE_DIR      /sys/devices/system/node (NUMA nodes: one dataset each)
set -euo pipefail

meminfo=${QUENMAR_MEMINFO:-/proc/meminfo}
nr_file=${QUENMAR_NR_HUGEPAGES:-/proc/sys/vm/nr_hugepages}
readback_file=${QUENMAR_READBACK:-$nr_file}
thp_file=${QUENMAR_THP:-/sys/kernel/mm/transparent_hugepage/enabled}
compact_file=${QUENMAR_COMPACT:-/proc/sys/vm/compact_memory}
state_dir=${QUENMAR_STATE_DIR:-/run/quenmar-miner}
sysctl_dir=${QUENMAR_SYSCTL_DIR:-/etc/sysctl.d}
euid=${QUENMAR_EUID:-$(id -u)}
state_file=$state_dir/nr_hugepages.prev
sysctl_file=$sysctl_dir/90-quenmar-miner.conf
node_dir=${QUENMAR_NODE_DIR:-/sys/devices/system/node}

# What the miner allocates with --large-pages, in bytes.
readonly dataset_bytes=2181038016    # RandomX dataset, full-memory mode only
readonly cache_bytes=268435456       # RandomX cache; lives alongside the dataset while it is built
readonly scratchpad_bytes=2097152    # one per mining thread
readonly margin_bytes=8388608        # 4 pages of 2 MiB: slack for rounding and small allocations

readonly exit_root=1 exit_usage=2 exit_kernel=3

original_args=("$@")

show_help() {
  cat <<'EOF'
uso: ./tuning_cpu.sh [--threads N] [--light] [--dry-run] [--undo] [--persist] [--help]

Riserva le huge pages che servono a quenmar-miner con --large-pages
(senza huge pages l'hashrate cala del 20-30% circa).
Mostra sempre prima lo stato attuale e quante pagine servono.

  --threads N  thread di mining (predefinito: quanti ne riporta nproc)
  --light      calcola per la modalità light (--light del miner): niente dataset
  --dry-run    mostra soltanto cosa farebbe, senza modificare nulla (non serve root)
  --undo       ripristina il valore di vm.nr_hugepages salvato prima della modifica
  --persist    rende la prenotazione permanente ai riavvii, scrivendo
               /etc/sysctl.d/90-quenmar-miner.conf; con --undo rimuove quel file
  --help       mostra questo aiuto

Il valore originale di vm.nr_hugepages viene salvato in
/run/quenmar-miner/nr_hugepages.prev alla prima modifica; le esecuzioni
successive non lo sovrascrivono, così --undo torna sempre all'originale.
La prenotazione esistente non viene mai ridotta.

Codici di uscita:
  0  tutto a posto (anche: niente da fare, niente da annullare)
  1  servono i permessi di root, oppure la scrittura di un file non è riuscita
  2  uso errato (opzione sconosciuta o numero di thread non valido)
  3  il kernel ha concesso meno pagine del necessario (memoria frammentata)
     oppure non supporta le huge pages
EOF
}

usage_error() {
  printf 'Errore: %s\n' "$1" >&2
  printf 'Per l'\''aiuto: %s --help\n' "$0" >&2
  exit "$exit_usage"
}

fail() {
  local status=$1
  shift
  printf 'Errore: %s\n' "$@" >&2
  exit "$status"
}

threads=""
light=0
dry_run=0
undo=0
persist=0
while (($# > 0)); do
  case "$1" in
    --threads)
      (($# >= 2)) || usage_error "--threads vuole un numero"
      threads=$2
      shift 2
      ;;
    --threads=*)
      threads=${1#*=}
      shift
      ;;
    --light) light=1; shift ;;
    --dry-run) dry_run=1; shift ;;
    --undo) undo=1; shift ;;
    --persist) persist=1; shift ;;
    -h | --help) show_help; exit 0 ;;
    *) usage_error "opzione sconosciuta: $1" ;;
  esac
done

if [[ -z $threads ]]; then
  threads=$(nproc 2>/dev/null || echo 1)
elif ! [[ $threads =~ ^[1-9][0-9]{0,3}$ ]]; then
  usage_error "--threads: \"$threads\" non è un numero di thread valido (da 1 a 9999)"
fi

# Prints the number on the first line of a file; fails if missing or not a number.
read_number() {
  local value
  [[ -r $1 ]] || return 1
  value=$(head -n 1 -- "$1" 2>/dev/null) || return 1
  value=${value//[[:space:]]/}
  [[ $value =~ ^[0-9]+$ ]] || return 1
  printf '%s\n' "$((10#$value))"
}

# Prints the number of a /proc/meminfo field, or nothing.
meminfo_field() {
  [[ -r $meminfo ]] || return 0
  awk -v key="$1:" '$1 == key && $2 ~ /^[0-9]+$/ { print $2; exit }' "$meminfo"
}

ceil_div() {
  printf '%s\n' "$(((($1) + ($2) - 1) / ($2)))"
}

pages_word() {
  if (($1 == 1)); then printf '%s pagina' "$1"; else printf '%s pagine' "$1"; fi
}

# Writes a number to a file without letting the shell print its own error.
write_number() {
  { printf '%s\n' "$2" >"$1"; } 2>/dev/null
}

sudo_hint() {
  local hint
  hint="sudo $(printf '%q' "$0")"
  if ((${#original_args[@]} > 0)); then
    hint+=" $(printf '%q ' "${original_args[@]}")"
    hint=${hint% }
  fi
  printf '%s\n' "$hint"
}

# --- current state -----------------------------------------------------------

page_kb=$(meminfo_field Hugepagesize)
total_now=$(meminfo_field HugePages_Total)
free_now=$(meminfo_field HugePages_Free)
thp_mode=""
if [[ -r $thp_file ]]; then
  thp_mode=$(sed -n 's/.*\[\([^]]*\)\].*/\1/p' "$thp_file" 2>/dev/null | head -n 1) || thp_mode=""
fi
kernel_ok=1
current=""
if [[ -z $page_kb ]] || ((page_kb == 0)) || ! current=$(read_number "$nr_file"); then
  kernel_ok=0
fi

echo "Stato attuale delle huge pages"
if [[ -n $page_kb ]]; then
  printf '  dimensione pagina       : %s kB\n' "$page_kb"
else
  printf '  dimensione pagina       : non disponibile\n'
fi
printf '  riservate               : %s\n' "${total_now:-non disponibile}"
printf '  libere                  : %s\n' "${free_now:-non disponibile}"
printf '  transparent huge pages  : %s\n' "${thp_mode:-non disponibile}"

# Without a page size the plan is still shown, in the usual 2 MiB pages.
if [[ -z $page_kb ]] || ((page_kb == 0)); then
  page_bytes=2097152
else
  page_bytes=$((page_kb * 1024))
fi
mib() { printf '%s' "$(ceil_div "$1 * $page_bytes" 1048576)"; }

cache_pages=$(ceil_div "$cache_bytes" "$page_bytes")
scratch_pages=$(($(ceil_div "$scratchpad_bytes" "$page_bytes") * threads))
margin_pages=$(ceil_div "$margin_bytes" "$page_bytes")
if ((light)); then
  dataset_pages=0
  mode_name="light"
else
  dataset_pages=$(ceil_div "$dataset_bytes" "$page_bytes")
  mode_name="full-memory"
fi
# On a machine with several NUMA nodes the miner keeps one dataset per node
# (about 2.08 GiB each), in huge pages of that node.
nodes=0
for node in "$node_dir"/node[0-9]*; do [[ -d $node ]] && nodes=$((nodes + 1)); done
per_node_pages=$dataset_pages
((nodes > 1)) && dataset_pages=$((dataset_pages * nodes))
need=$((dataset_pages + cache_pages + scratch_pages + margin_pages))

echo
printf 'Fabbisogno del miner con --large-pages (%s thread, modalità %s)\n' "$threads" "$mode_name"
if ((light)); then
  printf '  dataset RandomX         : non serve in modalità light\n'
else
  printf '  dataset RandomX         : %s (%s MiB)\n' "$(pages_word "$dataset_pages")" "$(mib "$dataset_pages")"
fi
printf '  cache RandomX           : %s (%s MiB)\n' "$(pages_word "$cache_pages")" "$(mib "$cache_pages")"
printf '  scratchpad (1 a thread) : %s (%s MiB)\n' "$(pages_word "$scratch_pages")" "$(mib "$scratch_pages")"
printf '  margine                 : %s (%s MiB)\n' "$(pages_word "$margin_pages")" "$(mib "$margin_pages")"
printf '  totale                  : %s (%s MiB)\n' "$(pages_word "$need")" "$(mib "$need")"
if ((nodes > 1 && per_node_pages > 0)); then
  printf '  nota: %s nodi NUMA, un dataset per nodo: servono %s su ciascun nodo\n' "$nodes" "$(pages_word "$per_node_pages")"
  printf '        (%s/nodeK/hugepages/hugepages-%skB/nr_hugepages).\n' "$node_dir" "$((page_bytes / 1024))"
fi
if [[ -n $page_kb ]] && ((page_kb != 2048 && page_kb != 0)); then
  printf '  nota: questo kernel usa pagine da %s kB invece dei consueti 2048 kB; il calcolo sopra ne tiene già conto.\n' "$page_kb"
fi
if [[ -n $total_now && -n $free_now ]] && ((total_now > free_now)); then
  printf '  nota: %s già in uso. Se le usa un altro programma e non il miner,\n' "$(pages_word $((total_now - free_now)))"
  printf '        al miner ne resteranno meno di quelle calcolate qui.\n'
fi

echo
if ((!kernel_ok)); then
  printf 'Il kernel non offre huge pages: manca Hugepagesize in %s oppure %s non è leggibile.\n' "$meminfo" "$nr_file" >&2
  printf 'Senza supporto del kernel (CONFIG_HUGETLBFS) il miner va usato senza --large-pages.\n' >&2
  exit "$exit_kernel"
fi

# --- plan --------------------------------------------------------------------

saved=""
if [[ -e $state_file ]]; then
  saved=$(read_number "$state_file") ||
    fail "$exit_root" "$state_file non contiene un numero valido." \
      "Controllalo a mano: se non ti serve, cancellalo e rilancia lo script."
fi

change_nr=0
target=$current
persist_write=0
persist_remove=0
echo "Piano"
if ((undo)); then
  if [[ -n $saved ]]; then
    change_nr=1
    target=$saved
    printf '  - %s: da %s a %s (valore originale salvato in %s)\n' "$nr_file" "$current" "$saved" "$state_file"
    printf '  - rimozione di %s\n' "$state_file"
  else
    printf '  - niente da ripristinare: non esiste %s\n' "$state_file"
    printf '    (lo script non ha modificato nulla, oppure il sistema è stato riavviato)\n'
  fi
  if ((persist)); then
    if [[ -e $sysctl_file ]]; then
      persist_remove=1
      printf '  - rimozione di %s\n' "$sysctl_file"
    else
      printf '  - %s non esiste: niente da rimuovere\n' "$sysctl_file"
    fi
  fi
else
  if ((current >= need)); then
    printf '  - %s vale già %s, che basta (servono %s): nessuna modifica\n' "$nr_file" "$current" "$need"
  else
    change_nr=1
    target=$need
    printf '  - %s: da %s a %s\n' "$nr_file" "$current" "$need"
    if [[ -n $saved ]]; then
      printf '  - il valore originale (%s) è già salvato in %s: resta quello\n' "$saved" "$state_file"
    else
      printf '  - salvataggio del valore attuale (%s) in %s, per --undo\n' "$current" "$state_file"
    fi
  fi
  if ((persist)); then
    persist_line="vm.nr_hugepages = $target"
    if [[ -r $sysctl_file ]] && grep -qxF -- "$persist_line" "$sysctl_file"; then
      printf '  - %s contiene già "%s": nessuna modifica\n' "$sysctl_file" "$persist_line"
    else
      persist_write=1
      printf '  - scrittura di %s con "%s" (applicato a ogni avvio)\n' "$sysctl_file" "$persist_line"
    fi
    # A later file in sysctl.d would override ours at boot.
    if [[ -d $sysctl_dir ]]; then
      while IFS= read -r other; do
        [[ $other == "$sysctl_file" ]] && continue
        printf '    attenzione: anche %s imposta vm.nr_hugepages; all'\''avvio vince il file che viene dopo in ordine alfabetico\n' "$other"
      done < <(grep -lsE '^[[:space:]]*vm[./]nr_hugepages[[:space:]]*=' "$sysctl_dir"/*.conf 2>/dev/null || true)
    fi
  fi
fi
echo

if ((dry_run)); then
  echo "Simulazione (--dry-run): non ho modificato nulla."
  exit 0
fi

if ((!change_nr && !persist_write && !persist_remove)); then
  if ((undo)); then
    echo "Niente da annullare."
  else
    echo "Niente da fare: le huge pages riservate bastano già."
    echo "Avvia il miner con --large-pages."
  fi
  exit 0
fi

if ((euid != 0)); then
  printf 'Servono i permessi di root per applicare il piano.\n' >&2
  printf 'Rilancia con:  %s\n' "$(sudo_hint)" >&2
  printf 'Per vedere soltanto cosa farebbe, senza modificare nulla: --dry-run\n' >&2
  exit "$exit_root"
fi

# --- undo --------------------------------------------------------------------

if ((undo)); then
  if ((change_nr)); then
    write_number "$nr_file" "$saved" ||
      fail "$exit_root" "non riesco a scrivere $nr_file (è in sola lettura, per esempio in un container?)." \
        "Il file $state_file resta dov'è."
    granted=$(read_number "$readback_file") || granted="?"
    rm -f -- "$state_file"
    rmdir -- "$state_dir" 2>/dev/null || true
    printf 'Ripristinato il valore originale: %s vale di nuovo %s.\n' "$nr_file" "$saved"
    if [[ $granted != "$saved" ]]; then
      printf 'Nota: il kernel ora riporta %s invece di %s. Le pagine ancora in uso (il miner è in esecuzione?)\n' "$granted" "$saved"
      printf 'vengono liberate quando il programma che le usa termina.\n'
    fi
  fi
  if ((persist_remove)); then
    rm -f -- "$sysctl_file" ||
      fail "$exit_root" "non riesco a rimuovere $sysctl_file."
    printf 'Rimosso %s: dal prossimo avvio le huge pages non verranno più riservate.\n' "$sysctl_file"
    if ((!change_nr)); then
      printf 'Le pagine riservate adesso (%s) restano fino al riavvio; per liberarle subito:\n' "$current"
      printf '  echo 0 > %s\n' "$nr_file"
    fi
  fi
  exit 0
fi

# --- reserve -----------------------------------------------------------------

granted=$current
if ((change_nr)); then
  if [[ -z $saved ]]; then
    { mkdir -p -- "$state_dir" &&
      printf '%s\n' "$current" >"$state_file.tmp" &&
      mv -f -- "$state_file.tmp" "$state_file"; } 2>/dev/null ||
      fail "$exit_root" "non riesco a salvare il valore attuale in $state_file: non modifico nulla."
  fi
  if ! write_number "$nr_file" "$need"; then
    # Nothing changed, so a state file saved just now would only mislead --undo.
    [[ -n $saved ]] || rm -f -- "$state_file"
    fail "$exit_root" "non riesco a scrivere $nr_file (è in sola lettura, per esempio in un container?)."
  fi
  granted=$(read_number "$readback_file") ||
    fail "$exit_kernel" "dopo la scrittura non riesco a rileggere $readback_file."
  if ((granted < need)) && [[ -w $compact_file ]]; then
    # Free memory is often there but scattered in 4 KiB pieces: one compaction
    # usually gathers enough 2 MiB blocks for a second try.
    printf 'Il kernel ha concesso %s pagine su %s: compatto la memoria e riprovo.\n' "$granted" "$need"
    write_number "$compact_file" 1 || true
    write_number "$nr_file" "$need" || true
    granted=$(read_number "$readback_file") ||
      fail "$exit_kernel" "dopo la scrittura non riesco a rileggere $readback_file."
  fi
fi

if ((persist_write)); then
  {
    mkdir -p -- "$sysctl_dir" &&
      {
        printf '# Huge pages per quenmar-miner --large-pages (%s thread, modalità %s).\n' "$threads" "$mode_name"
        printf '# Scritto da tuning_cpu.sh --persist; si rimuove con: tuning_cpu.sh --undo --persist\n'
        printf '%s\n' "$persist_line"
      } >"$sysctl_file.tmp" &&
      mv -f -- "$sysctl_file.tmp" "$sysctl_file"
  } 2>/dev/null ||
    fail "$exit_root" "non riesco a scrivere $sysctl_file."
  printf 'Scritto %s: la prenotazione verrà rifatta a ogni avvio.\n' "$sysctl_file"
fi

if ((granted < target)); then
  missing=$((target - granted))
  {
    printf 'Il kernel ha concesso solo %s delle %s pagine richieste: ne mancano %s (%s MiB).\n' \
      "$granted" "$target" "$missing" "$(mib "$missing")"
    printf 'Di solito succede perché la memoria è frammentata. Cosa puoi fare:\n'
    printf '  - eseguire lo script subito dopo l'\''avvio, quando la memoria è ancora libera\n'
    printf '    (con --persist la prenotazione avviene a ogni avvio);\n'
    printf '  - liberare la cache e compattare la memoria, poi rilanciare lo script:\n'
    printf '      sync; echo 3 > /proc/sys/vm/drop_caches\n'
    printf '      echo 1 > /proc/sys/vm/compact_memory\n'
    printf 'Intanto il miner funziona lo stesso: dove le huge pages non bastano usa la memoria normale, più lenta.\n'
    if ((persist)); then
      printf 'Per tornare al valore originale: %s --undo --persist\n' "$0"
    else
      printf 'Per tornare al valore originale: %s --undo\n' "$0"
    fi
  } >&2
  exit "$exit_kernel"
fi

if ((change_nr)); then
  printf 'Fatto: %s vale ora %s (%s MiB in huge pages).\n' "$nr_file" "$granted" "$(mib "$granted")"
  printf 'Per tornare al valore originale: %s --undo\n' "$0"
fi
if ((persist_write)); then
  printf 'Per annullare anche la prenotazione permanente: %s --undo --persist\n' "$0"
fi
echo "Avvia il miner con --large-pages."
