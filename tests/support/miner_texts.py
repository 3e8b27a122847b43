"""What quenmar-miner prints, as the tests and bench/compare.py expect it.

Every console line and error text that the end-to-end tests, the hostile-pool
tests, their harness and bench/compare.py look for is written here once, byte
for byte as the miner prints it. This is the Python side's own record of the
texts, kept by hand and compared byte for byte with what the real binary
prints: change a text here only when the miner's text changes on purpose.

- A text without values is a plain string.
- A text with values is a template in str.format syntax ("{}", "{:.1f}",
  "{:>5}"), the same syntax and specs as the fmt strings the miner prints
  with; TEMPLATE.format(...) gives the line for given values.
- A line with figures that a test cannot know (times, rates) is matched with
  a compiled regex made from its template by line_re().
- The *_TAG constants are the first word of each kind of line, for checks
  that count or exclude a whole kind ("no [seme] line").
The lines have no line feed: the miner ends each one with "\\n".
"""

import re

# ---- Kinds of line: the word each starts with
SEED_TAG = "[seme]"
JOB_TAG = "[job]"
ERROR_TAG = "[!!]"
FALLBACK_TAG = "[ripiego]"

# ---- Command line (standard error; a bad command line ends with status 2)
USAGE = "uso: quenmar-miner --pool <host:porta> [--worker nome] [--threads N] [--light] [--large-pages]"
# --help (standard output, status 0): USAGE, then HELP; --version: VERSION first
HELP = ("     quenmar-miner --benchmark [secondi] [--threads N] [--light] [--large-pages]\n"
        "\n"
        "  --pool host:porta          la pool su cui minare; tls://host:porta la raggiunge in TLS\n"
        "  --backup-pool host:porta   pool di riserva, nell'ordine dato, dopo tre errori di fila (ripetibile)\n"
        "  --failback S               secondi su una riserva prima di riprovare --pool (0: mai; 600)\n"
        "  --worker nome              nome del worker per la pool (predefinito: il nome della macchina)\n"
        "  --address qnm1...          indirizzo del portafoglio mandato al login\n"
        "  --threads N                thread di hashing (predefinito: i processori disponibili)\n"
        "  --cpu-priority N           priorita' dei thread di hashing e del dataset: 0 (idle) .. 5 (nice -10)\n"
        "  --cpu-affinity ELENCO      CPU dei thread di hashing, una per thread a turno (es. 0,2,4-7)\n"
        "  --light                    modo light: ~256 MB invece di ~2 GB, ~10x piu' lento\n"
        "  --large-pages              usa le huge pages riservate (vedi tuning_cpu.sh)\n"
        "  --idle-timeout S           lascia una pool muta da S secondi (0: mai; 0)\n"
        "  --connect-timeout S        limite di ogni tentativo di connessione (0: quello del sistema; 10)\n"
        "  --tls                      TLS verso tutte le pool\n"
        "  --tls-ca FILE              autorita' (PEM) di cui fidarsi invece di quelle del sistema\n"
        "  --tls-fingerprint IMPRONTA accetta il certificato con questa impronta SHA-256 (ripetibile)\n"
        "  --proxy host:porta         passa da un proxy SOCKS5 (anche socks5://utente:password@host:porta)\n"
        "  --http host:porta          stato via HTTP; pausa e ripresa via POST con QUENMAR_HTTP_TOKEN (che serve anche fuori dal loopback)\n"
        "  --config FILE              opzioni da un file JSON (la riga di comando vince); SIGHUP lo rilegge\n"
        "  --benchmark [S]            misura l'hashrate per S secondi (30), senza pool\n"
        "  --help                     questo aiuto\n"
        "  --version                  versione e dettagli di compilazione\n"
        "\n"
        "--help e --version valgono ovunque compaiano e prima di ogni altro controllo.")
VERSION = "quenmar-miner {}"
VERSION_BUILD = "compilato con {}, OpenSSL {}, libmicrohttpd {}, fmt {}"   # --version's second line
ARGUMENT_NOT_UTF8 = "argomento {} non valido: non e' testo UTF-8"   # its position, from 1
MISSING_POOL = "manca --pool <host:porta>"
POOL_NEEDS_VALUE = "--pool vuole host:porta"
WORKER_NEEDS_VALUE = "--worker vuole un nome"
ADDRESS_NEEDS_VALUE = "--address vuole un indirizzo qnm1..."
THREADS_NEEDS_VALUE = "--threads vuole un numero"
THREADS_NOT_A_NUMBER = "--threads: numero non valido"
UNKNOWN_OPTION = "opzione sconosciuta: {}"
CPU_PRIORITY_NEEDS_VALUE = "--cpu-priority vuole un livello da 0 a 5"
CPU_PRIORITY_INVALID = "--cpu-priority: livello non valido (da 0 a 5): {}"
CPU_AFFINITY_NEEDS_VALUE = "--cpu-affinity vuole un elenco di CPU (es. 0,2,4-7)"
CPU_AFFINITY_INVALID = "--cpu-affinity: elenco non valido: {}"
CPU_AFFINITY_UNAVAILABLE = "--cpu-affinity: CPU {} non disponibile per il processo (disponibili: {})"
BACKUP_POOL_NEEDS_VALUE = "--backup-pool vuole host:porta"
BACKUP_POOL_INVALID = "--backup-pool: indirizzo non valido: {}"
OPTION_NEEDS_NUMBER = "{} vuole un numero"           # --failback, --idle-timeout, --connect-timeout
OPTION_NOT_A_NUMBER = "{}: numero non valido"
HTTP_NEEDS_VALUE = "--http vuole host:porta"
HTTP_INVALID = "--http: indirizzo non valido: {}"
HTTP_WITH_BENCHMARK = "--http non e' disponibile con --benchmark"
HTTP_NOT_LOOPBACK = "--http {}: fuori dal loopback serve QUENMAR_HTTP_TOKEN (Authorization: Bearer <token>)"
HTTP_BIND_FAILED = "[!!] --http {}: impossibile mettersi in ascolto: {}"
TLS_POOL_NEEDS_PORT = "{} {}: serve tls://host:porta"          # option, pool as given
TLS_CA_NEEDS_VALUE = "--tls-ca vuole un file"
TLS_CA_UNREADABLE = "--tls-ca {}: file non leggibile: {}"
TLS_CA_NO_CERTIFICATE = "--tls-ca {}: nessun certificato PEM nel file"
FINGERPRINT_NEEDS_VALUE = "--tls-fingerprint vuole un'impronta SHA-256"
FINGERPRINT_INVALID = "--tls-fingerprint: impronta non valida (servono 64 cifre esadecimali): {}"
FINGERPRINT_POOL_INVALID = "--tls-fingerprint: pool non valida (host:porta=impronta): {}"
PROXY_NEEDS_VALUE = "--proxy vuole host:porta"
PROXY_INVALID = "--proxy: indirizzo non valido (host:porta o socks5://utente:password@host:porta)"
PROXY_LOGIN_INVALID = "--proxy: indirizzo non valido: {}"    # one of the reasons below
PROXY_USER_EMPTY = "utente vuoto"
PROXY_PASSWORD_EMPTY = "password vuota"
PROXY_PASSWORD_MISSING = "utente senza password (socks5://utente:password@host:porta)"
PROXY_USER_TOO_LONG = "utente oltre 255 byte"
PROXY_PASSWORD_TOO_LONG = "password oltre 255 byte"

CONFIG_NEEDS_VALUE = "--config vuole un file"
CONFIG_FILE_ERROR = "--config {}: {}"                # file as given, one of the reasons below
CONFIG_UNREADABLE = "file non leggibile: {}"
CONFIG_TOO_BIG = "file oltre 1048576 byte"
CONFIG_NOT_JSON = "JSON non valido (riga {}, colonna {})"
CONFIG_NUMBER_OUT_OF_RANGE = "JSON non valido: numero fuori dai limiti"
CONFIG_TOO_DEEP = "JSON annidato oltre {} livelli"
CONFIG_NOT_REGULAR = "non è un file regolare"
CONFIG_REPEATED_KEY = "chiave ripetuta: {}"
CONFIG_NOT_OBJECT = "serve un oggetto JSON"
CONFIG_UNKNOWN_KEY = "chiave sconosciuta: {}"
CONFIG_WANTS_TEXT = "{}: serve una stringa"
CONFIG_WANTS_INTEGER = "{}: serve un numero intero"
CONFIG_WANTS_FLAG = "{}: serve true o false"
CONFIG_WANTS_TEXTS = "{}: serve una stringa o un elenco di stringhe"

# ---- SIGHUP (the reread: standard output; a file that cannot be used: standard error)
CONFIG_RELOADED = "[config] riletto {}: valido dalla prossima connessione"
CONFIG_NEEDS_RESTART = "[config] {}: serve un riavvio, resta {}"
CONFIG_RELOAD_FAILED = "[!!] config {}: {} — tengo le impostazioni correnti"
CONFIG_NOTHING_TO_RELOAD = "[config] SIGHUP senza --config: nessun file da rileggere, proseguo"

# ---- The console
# On standard output, once a console that did not read takes lines again: how many it lost meanwhile
CONSOLE_LINES_LOST = "[console] {} righe perse: la console non leggeva"
# A standard descriptor closed at start and no /dev/null to put in its place (status 1)
STANDARD_STREAMS_UNAVAILABLE = "[!!] descrittori standard chiusi e /dev/null non apribile: {}"

# ---- Threads
FAILED_SPAWN = "[!!] failed to spawn thread: {}"

# ---- System errors: the C library's description and the error number
SYSTEM_ERROR = "{} (os error {})"
CONNECTION_REFUSED = SYSTEM_ERROR.format("Connection refused", 111)
CONNECTION_RESET = SYSTEM_ERROR.format("Connection reset by peer", 104)
WOULD_BLOCK = SYSTEM_ERROR.format("Resource temporarily unavailable", 11)
CONNECTION_TIMED_OUT = SYSTEM_ERROR.format("Connection timed out", 110)
ADDRESS_IN_USE = SYSTEM_ERROR.format("Address already in use", 98)
NO_SUCH_FILE = SYSTEM_ERROR.format("No such file or directory", 2)

# ---- Hex fields of a job
ODD_HEX_LENGTH = "hex di lunghezza dispari ({})"
NOT_HEX_DIGIT = "carattere non esadecimale"
NOT_32_BYTES = "attesi 32 byte, trovati {}"

# ---- RandomX
CACHE_ALLOC_FAILED = "randomx_alloc_cache ha restituito NULL (RAM insufficiente?)"
DATASET_ALLOC_FAILED = "randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)"
CACHE_FALLBACK = ("[ripiego] huge pages non disponibili: proseguo senza huge pages "
                  "(~20-30% di hashrate in meno, ma mina)")
PRIORITY_FALLBACK = "[ripiego] priorita' {} rifiutata dal sistema: proseguo con la priorita' {}"
AFFINITY_FALLBACK = "[ripiego] thread {} non legato alla CPU {}: {}"
DATASET_FALLBACK = "[ripiego] huge pages insufficienti per i 2 GB del dataset: proseguo senza"
NUMA_SIMULATED = "macchina simulata"
TOPOLOGY_UNREADABLE = "topologia hwloc non leggibile: {}"
RANDOMX_CHECK_FAILED = "verifica RandomX fallita: atteso {}, ottenuto {}"
STARTUP_CHECK_FAILED = "[!!] {}"
STARTUP_CHECK_NOT_RUN = "[!!] verifica RandomX non eseguita: {} — proseguo senza"   # an allocation error

# ---- Benchmark mode (standard output)
BENCH_TITLE = "== Benchmark RandomX =="
BENCH_THREADS = "  thread  : {}"
BENCH_MODE = "  modo    : {}{}"
BENCH_MODE_LIGHT = "light (~256 MB)"
BENCH_MODE_FULL = "full-mem (~2 GB)"
BENCH_MODE_HUGE_PAGES = " + huge pages"
BENCH_DURATION = "  durata  : {}s"
BENCH_BUILDING = "  inizializzo RandomX… "      # no line feed: the build time ends the line
BENCH_BUILT = "{:.1f}s"
BENCH_FAILED = "[!!] {}"
BENCH_LARGE_PAGES_ADVICE = "     Prova senza --large-pages, o configurale (tuning_cpu.sh)."
BENCH_PROGRESS = "\r  {}/{}s…    "               # once a second, no line feed
BENCH_PROGRESS_END = "\r" + " " * 20              # blanks the progress, then a line feed
BENCH_RESULT_TITLE = "  ── RISULTATO ──"
BENCH_TOTAL = "  {:.1f} H/s totali"
BENCH_PER_THREAD = "  {:.1f} H/s per thread"
BENCH_ADVICE = (
    "  Rilancia con --threads diverso e confronta il TOTALE.",
    "  Il numero per-thread cala sempre aumentando i thread: quello",
    "  che conta e' il totale.",
)

# ---- Pool mode: the banner (standard output)
BANNER_TITLE = "== Orvex miner (OVX) =="
BANNER_POOL = "  pool    : {}"
BANNER_BACKUP = "  backup  : {}"                 # one per --backup-pool
BANNER_WORKER = "  worker  : {}"
BANNER_THREADS = "  thread  : {}"
BANNER_RANDOMX = "  RandomX : {}"
BANNER_RANDOMX_LIGHT = "light (~256 MB, ~10x piu' lento)"
BANNER_RANDOMX_FULL = "full-mem (~2 GB, veloce)"
BANNER_RAM = "  RAM     : servono ~2 GB liberi per il dataset (condiviso fra tutti i thread)"
BANNER_NUMA = "  numa    : {} nodi"
NUMA_BINDING_FALLBACK = "[ripiego] il sistema rifiuta di legare thread e memoria ai nodi NUMA ({}): proseguo senza"
L3_ADVICE = "  nota    : la cache L3 regge {} thread; prova --threads auto"
BANNER_HUGE_PAGES_ADVICE = "  nota    : senza huge pages perdi ~20-30%. Vedi tuning_cpu.sh"
BANNER_HTTP = "  http    : http://{}/"          # with --http
BANNER_PROXY = "  proxy   : socks5://{}"        # with --proxy: its host:port
TLS_SCHEME = "tls://{}"                         # a pool shown with TLS on (--tls)
BANNER_TLS_UNUSED = "  nota    : {} senza effetto su {} (pool senza TLS)"   # options, the plain pools

# ---- Ends of a connection: an orderly close on standard output, anything else
# as RETRY on standard error with one of the texts below and the wait in seconds
CLOSED = "[pool] connessione chiusa dal server, riprovo…"
RETRY = "[!!] {} — riprovo fra {}s"
FAILBACK = "[pool] {}s sulla pool di riserva {}: torno a {}…"   # --failback seconds on a backup
UNREACHABLE = "pool irraggiungibile ({}): {}"
READ_FAILED = "lettura dalla pool: {}"
SEND_FAILED = "invio alla pool fallito: {}"
LOGIN_SEND_FAILED = "invio del login fallito ({}): {}"   # pool as given, the reason
POOL_SILENT = "nessuna riga dalla pool da {}s"        # --idle-timeout
INVALID_SOCKET_ADDRESS = "invalid socket address"
INVALID_PORT = "invalid port value"
LOOKUP_FAILED = "failed to lookup address information: {}"   # the C library's gai_strerror text
LOOKUP_TIMED_OUT = "Temporary failure in name resolution"      # also a lookup that runs out of --connect-timeout
NOT_UTF8_STREAM = "stream did not contain valid UTF-8"
LINE_TOO_LONG = "riga della pool oltre 1048576 byte"

# ---- TLS and the SOCKS5 proxy: reasons inside UNREACHABLE
TLS_FAILED = "TLS: {}"
TLS_HOST_MISMATCH = "host name mismatch"
TLS_IP_MISMATCH = "IP address mismatch"
TLS_FINGERPRINT_MISMATCH = "fingerprint mismatch"
TLS_VERIFY_FAILED = "certificate verify failed ({})"       # OpenSSL's text of the verify error
TLS_CLOSED_IN_HANDSHAKE = "the pool closed the connection during the handshake"
TLS_HANDSHAKE_TOO_BIG = "handshake della pool oltre {} byte"   # what a handshake may read
HANDSHAKE_READ_LIMIT = 262144
TLS_REASON_EXPLAINED = "{} ({})"                           # OpenSSL's reason, what it means
TLS_MEANS_OLD_VERSIONS = "la pool parla solo TLS 1.0/1.1, che il miner rifiuta"
TLS_MEANS_CLIENT_CERTIFICATE = "la pool vuole un certificato client"
TLS_MEANS_CERTIFICATE_OR_CIPHER = "la pool vuole un certificato client, o non ha cifrari in comune col miner"
PROXY_FAILED = "proxy {}: {}"                             # the proxy's host:port, the reason
SOCKS_REFUSED = "connection refused"                      # reply 5
SOCKS_AUTH_REFUSED = "username/password refused (stato {:#04x})"   # the proxy's status

# ---- Seeds and jobs
SEED_START = "[seme] nuova epoca RandomX — inizializzo{}…"
SEED_START_DATASET = " il dataset (~2 GB, ci vuole qualche decina di secondi)"
SEED_READY = "[seme] pronto in {:.1f}s"
# The old context still held once its release wait ran out; the new one is built anyway.
CONTEXT_STILL_HELD = "[!!] il contesto RandomX precedente è ancora in uso dopo {}s: costruisco il nuovo comunque"
JOB_REJECTED = "[!!] job scartato: {}"
JOB_BUILD_FAILED = "RandomX: {}"              # a context that could not be built, in JOB_REJECTED
NEW_BLOCK = "[job] nuovo blocco: altezza {}"
JOB_WITHOUT_ID = "job senza job_id"
JOB_WITHOUT_SEED = "job senza seed"
HEADER_SIZE_WRONG = "header di {} byte invece di {}"
NONCE_OFFSET_WRONG = "la pool dichiara nonce_offset={}, questo miner assume {}"
TARGET_SIZE_WRONG = "share_target di {} byte invece di 32"

# ---- The pool's other lines
NOT_JSON = "[!!] messaggio non JSON dalla pool: {}"
# What NOT_JSON says: the JSON reader's description of a syntax error (column,
# reason, the text read), or a text of the miner's own.
JSON_SYNTAX_ERROR = ("[json.exception.parse_error.101] parse error at line 1, column {}: "
                     "syntax error while parsing value - {}; last read: '{}'")
JSON_INVALID_LITERAL = "invalid literal"
JSON_MISSING_QUOTE = "invalid string: missing closing quote"
BYTE_ORDER_MARK = JSON_SYNTAX_ERROR.format(1, JSON_INVALID_LITERAL, "<U+FEFF>")   # the miner's own
NESTING_TOO_DEEP = "nesting deeper than {} levels"
SHARE_REJECTED = "[share] {}"
SHARE_REJECTED_REASON = "[share] {} — {}"
BLOCK_FOUND = "\n★★★ BLOCCO {} — {} ★★★\n"   # one line between two empty ones
LOGIN_ACCEPTED = "[pool] login accettato (extranonce {})"
POOL_SAYS = "[pool] {}"
UNKNOWN = "?"                                   # a value the pool left out
CUT = "… [tagliati {} caratteri]"              # after the first 1000 characters of a pool text

# ---- Mining
SHARE_SEND_FAILED = "[!!] invio share fallito: {}"
SHARES_UNANSWERED = "[share] {} share senza risposta dalla pool"
STATUS = "[{:>5}s] {:>8.1f} H/s · share {}/{} · altezza {}"   # every 10 s
SERVICE_STATUS = "{:.1f} H/s · share {}/{} · altezza {} · pool {}"   # STATUS= for systemd, at each report

# ---- Pause and the terminal's keys
HASHING_PAUSED = "[pausa] hashing in pausa"
HASHING_RESUMED = "[pausa] hashing ripreso"
KEY_THREAD_RATE = "[tasti] thread {}: {:.1f} H/s"          # key h, one per worker
KEY_SHARES = "[tasti] share inviate {} · accettate {} · rifiutate {} · senza risposta {}"   # key s
KEY_CONNECTION = "[tasti] pool {} · {} · altezza {}"       # key c
KEY_CONNECTED = "connesso"
KEY_DISCONNECTED = "non connesso"


def line_re(template, *fields):
    """A compiled regex for a whole line printed with template: one group per
    field, holding the regex given for it in fields; a field with a width may
    be preceded by the spaces that right-align it. Use it with fullmatch."""
    pieces = re.split(r"\{([^{}]*)\}", template)
    if len(pieces) // 2 != len(fields):
        raise ValueError("%r has %d fields, %d regexes given" % (template, len(pieces) // 2, len(fields)))
    parts = [re.escape(pieces[0])]
    for spec, field, literal in zip(pieces[1::2], fields, pieces[2::2]):
        width = re.match(r":[<>^]?([0-9]+)", spec)
        parts.append("%s(%s)%s" % (" *" if width else "", field, re.escape(literal)))
    return re.compile("".join(parts))


def prefix(template):
    """The fixed start of every line printed with template (up to its first field)."""
    return template[:template.index("{")]


# ---- Derived: the texts above with values filled in, and regexes for lines with figures
SEED_START_LIGHT = SEED_START.format("")
SEED_START_FULL = SEED_START.format(SEED_START_DATASET)
SEED_READY_RE = line_re(SEED_READY, r"[0-9]+\.[0-9]")
STATUS_RE = line_re(STATUS, r"[0-9]+", r"[0-9]+\.[0-9]", r"[0-9]+", r"[0-9]+", r"-?[0-9]+")
NOT_JSON_RE = line_re(NOT_JSON, r".+")
FAILED_SPAWN_RE = line_re(FAILED_SPAWN.format(SYSTEM_ERROR), r"[^\n]+", r"[0-9]+")
LOGIN_ACCEPTED_RE = line_re(LOGIN_ACCEPTED, r'"[0-9a-f]{4}"')


def block_lines(height, status):
    """The three console lines of a block announcement."""
    return BLOCK_FOUND.format(height, status).split("\n")


def pool_banner(pool, worker, threads, light=True, large_pages=False, backups=(), http=None, proxy=None,
                l3_holds=None, tls_unused=None):
    """Everything pool mode prints before its first connection (standard output).
    tls_unused: (options, plain pools) of BANNER_TLS_UNUSED."""
    lines = [BANNER_TITLE, BANNER_POOL.format(pool)] + [BANNER_BACKUP.format(b) for b in backups]
    if proxy is not None:
        lines.append(BANNER_PROXY.format(proxy))
    if tls_unused is not None:
        lines.append(BANNER_TLS_UNUSED.format(*tls_unused))
    lines += [BANNER_WORKER.format(worker), BANNER_THREADS.format(threads)]
    if l3_holds is not None:
        lines.append(L3_ADVICE.format(l3_holds))
    lines += [BANNER_RANDOMX.format(BANNER_RANDOMX_LIGHT if light else BANNER_RANDOMX_FULL)]
    if not light:
        lines.append(BANNER_RAM)
    if not large_pages:
        lines.append(BANNER_HUGE_PAGES_ADVICE)
    if http is not None:
        lines.append(BANNER_HTTP.format(http))
    lines.append("")
    return "".join(line + "\n" for line in lines)


def bench_banner(threads, secs, light=True, large_pages=False, l3_holds=None):
    """What benchmark mode prints before it builds its context (standard output)."""
    mode = BENCH_MODE.format(BENCH_MODE_LIGHT if light else BENCH_MODE_FULL,
                             BENCH_MODE_HUGE_PAGES if large_pages else "")
    advice = [] if l3_holds is None else [L3_ADVICE.format(l3_holds)]
    lines = [BENCH_TITLE, BENCH_THREADS.format(threads)] + advice + [mode, BENCH_DURATION.format(secs), ""]
    return "".join(line + "\n" for line in lines)
