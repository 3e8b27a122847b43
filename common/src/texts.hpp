#pragma once
// Every text the program prints or returns as an error, in one place. They are
// part of the interface (users, scripts and log filters read them), so change
// one only on purpose, with the tests. Texts with values are fmt format
// strings, checked at compile time where they are used.

namespace quenmar::texts {

// ---- Command line
inline constexpr char usage_line[] =
    "uso: quenmar-miner --pool <host:porta> [--worker nome] [--threads N] [--light] [--large-pages]";
// --version: this line, then version_build.
inline constexpr char version_line[] = "quenmar-miner {}";
inline constexpr char version_build[] = "compilato con {}, OpenSSL {}, libmicrohttpd {}, fmt {}";
inline constexpr char argument_not_utf8[] = "argomento {} non valido: non e' testo UTF-8";
inline constexpr char unknown_option[] = "opzione sconosciuta: {}";
inline constexpr char pool_needs_value[] = "--pool vuole host:porta";
inline constexpr char worker_needs_value[] = "--worker vuole un nome";
inline constexpr char address_needs_value[] = "--address vuole un indirizzo qnm1...";
inline constexpr char threads_needs_value[] = "--threads vuole un numero";
inline constexpr char threads_not_a_number[] = "--threads: numero non valido";
inline constexpr char cpu_priority_needs_value[] = "--cpu-priority vuole un livello da 0 a 5";
inline constexpr char cpu_priority_invalid[] = "--cpu-priority: livello non valido (da 0 a 5): {}";
inline constexpr char cpu_affinity_needs_value[] = "--cpu-affinity vuole un elenco di CPU (es. 0,2,4-7)";
inline constexpr char cpu_affinity_invalid[] = "--cpu-affinity: elenco non valido: {}";
inline constexpr char cpu_affinity_unavailable[] = "--cpu-affinity: CPU {} non disponibile per il processo (disponibili: {})";
inline constexpr char missing_pool[] = "manca --pool <host:porta>";
inline constexpr char backup_pool_needs_value[] = "--backup-pool vuole host:porta";
inline constexpr char backup_pool_invalid[] = "--backup-pool: indirizzo non valido: {}";
inline constexpr char option_needs_number[] = "{} vuole un numero";
inline constexpr char option_not_a_number[] = "{}: numero non valido";
inline constexpr char http_needs_value[] = "--http vuole host:porta";
inline constexpr char http_invalid[] = "--http: indirizzo non valido: {}";
inline constexpr char http_with_benchmark[] = "--http non e' disponibile con --benchmark";
inline constexpr char http_not_loopback[] =
    "--http {}: fuori dal loopback serve QUENMAR_HTTP_TOKEN (Authorization: Bearer <token>)";
inline constexpr char http_bind_failed[] = "[!!] --http {}: impossibile mettersi in ascolto: {}";
inline constexpr char tls_pool_needs_port[] = "{} {}: serve tls://host:porta";
inline constexpr char tls_ca_needs_value[] = "--tls-ca vuole un file";
inline constexpr char tls_ca_unreadable[] = "--tls-ca {}: file non leggibile: {}";
inline constexpr char tls_ca_no_certificate[] = "--tls-ca {}: nessun certificato PEM nel file";
inline constexpr char fingerprint_needs_value[] = "--tls-fingerprint vuole un'impronta SHA-256";
inline constexpr char fingerprint_invalid[] = "--tls-fingerprint: impronta non valida (servono 64 cifre esadecimali): {}";
inline constexpr char fingerprint_pool_invalid[] = "--tls-fingerprint: pool non valida (host:porta=impronta): {}";
inline constexpr char proxy_needs_value[] = "--proxy vuole host:porta";
inline constexpr char proxy_invalid[] =
    "--proxy: indirizzo non valido (host:porta o socks5://utente:password@host:porta)";
inline constexpr char proxy_login_invalid[] = "--proxy: indirizzo non valido: {}";
inline constexpr char proxy_user_empty[] = "utente vuoto";
inline constexpr char proxy_password_empty[] = "password vuota";
inline constexpr char proxy_password_missing[] = "utente senza password (socks5://utente:password@host:porta)";
inline constexpr char proxy_user_too_long[] = "utente oltre 255 byte";
inline constexpr char proxy_password_too_long[] = "password oltre 255 byte";

inline constexpr char config_needs_value[] = "--config vuole un file";
// A configuration file that cannot be used: "--config <file>: <reason>" at start.
inline constexpr char config_file_error[] = "--config {}: {}";
inline constexpr char config_unreadable[] = "file non leggibile: {}";
inline constexpr char config_too_big[] = "file oltre 1048576 byte";
inline constexpr char config_not_json[] = "JSON non valido (riga {}, colonna {})";
inline constexpr char config_number_out_of_range[] = "JSON non valido: numero fuori dai limiti";
inline constexpr char config_too_deep[] = "JSON annidato oltre {} livelli";
inline constexpr char config_not_regular[] = "non è un file regolare";
inline constexpr char config_repeated_key[] = "chiave ripetuta: {}";
inline constexpr char config_not_object[] = "serve un oggetto JSON";
inline constexpr char config_unknown_key[] = "chiave sconosciuta: {}";
inline constexpr char config_wants_text[] = "{}: serve una stringa";
inline constexpr char config_wants_integer[] = "{}: serve un numero intero";
inline constexpr char config_wants_flag[] = "{}: serve true o false";
inline constexpr char config_wants_texts[] = "{}: serve una stringa o un elenco di stringhe";

// ---- --help
// usage_line, this line, a blank line, one line for each option of the table
// (option_table.hpp: its name and value, then the text below), a blank line
// and the footer.
inline constexpr char help_benchmark_usage[] =
    "     quenmar-miner --benchmark [secondi] [--threads N] [--light] [--large-pages]";
inline constexpr char help_pool[] = "la pool su cui minare; tls://host:porta la raggiunge in TLS";
inline constexpr char help_backup_pool[] = "pool di riserva, nell'ordine dato, dopo tre errori di fila (ripetibile)";
inline constexpr char help_failback[] = "secondi su una riserva prima di riprovare --pool (0: mai; 600)";
inline constexpr char help_worker[] = "nome del worker per la pool (predefinito: il nome della macchina)";
inline constexpr char help_address[] = "indirizzo del portafoglio mandato al login";
inline constexpr char help_threads[] = "thread di hashing (predefinito: i processori disponibili)";
inline constexpr char help_cpu_priority[] = "priorita' dei thread di hashing e del dataset: 0 (idle) .. 5 (nice -10)";
inline constexpr char help_cpu_affinity[] = "CPU dei thread di hashing, una per thread a turno (es. 0,2,4-7)";
inline constexpr char help_light[] = "modo light: ~256 MB invece di ~2 GB, ~10x piu' lento";
inline constexpr char help_large_pages[] = "usa le huge pages riservate (vedi tuning_cpu.sh)";
inline constexpr char help_idle_timeout[] = "lascia una pool muta da S secondi (0: mai; 0)";
inline constexpr char help_connect_timeout[] = "limite di ogni tentativo di connessione (0: quello del sistema; 10)";
inline constexpr char help_tls[] = "TLS verso tutte le pool";
inline constexpr char help_tls_ca[] = "autorita' (PEM) di cui fidarsi invece di quelle del sistema";
inline constexpr char help_tls_fingerprint[] = "accetta il certificato con questa impronta SHA-256 (ripetibile)";
inline constexpr char help_proxy[] = "passa da un proxy SOCKS5 (anche socks5://utente:password@host:porta)";
inline constexpr char help_http[] =
    "stato via HTTP; pausa e ripresa via POST con QUENMAR_HTTP_TOKEN (che serve anche fuori dal loopback)";
inline constexpr char help_config[] = "opzioni da un file JSON (la riga di comando vince); SIGHUP lo rilegge";
inline constexpr char help_benchmark[] = "misura l'hashrate per S secondi (30), senza pool";
inline constexpr char help_help[] = "questo aiuto";
inline constexpr char help_version[] = "versione e dettagli di compilazione";
// One option's help line: "  ", the option and its value, padded to 26, a space, its text.
inline constexpr char help_option_line[] = "  {:<26} {}";
inline constexpr char help_footer[] = "--help e --version valgono ovunque compaiano e prima di ogni altro controllo.";

// ---- SIGHUP: the configuration file read again
inline constexpr char config_reloaded[] = "[config] riletto {}: valido dalla prossima connessione";
inline constexpr char config_needs_restart[] = "[config] {}: serve un riavvio, resta {}";
inline constexpr char config_reload_failed[] = "[!!] config {}: {} — tengo le impostazioni correnti";
inline constexpr char config_nothing_to_reload[] = "[config] SIGHUP senza --config: nessun file da rileggere, proseguo";
inline constexpr char config_no_http[] = "nessuno";

// ---- The console
inline constexpr char console_lines_lost[] = "[console] {} righe perse: la console non leggeva";
inline constexpr char standard_streams_unavailable[] = "[!!] descrittori standard chiusi e /dev/null non apribile: {}";

// ---- Threads
inline constexpr char failed_spawn[] = "[!!] failed to spawn thread: {}";
inline constexpr char internal_error[] = "[!!] errore interno: {}";
inline constexpr char unknown_exception[] = "eccezione sconosciuta";

// ---- System errors: "<description> (os error <number>)"
inline constexpr char system_error[] = "{} (os error {})";

// ---- Hex codec
inline constexpr char odd_hex_length[] = "hex di lunghezza dispari ({})";
inline constexpr char not_hex_digit[] = "carattere non esadecimale";
inline constexpr char not_32_bytes[] = "attesi 32 byte, trovati {}";

// ---- RandomX
inline constexpr char cache_alloc_failed[] = "randomx_alloc_cache ha restituito NULL (RAM insufficiente?)";
inline constexpr char dataset_alloc_failed[] = "randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)";
inline constexpr char vm_create_failed[] = "randomx_create_vm ha restituito NULL";
inline constexpr char numa_simulated[] = "macchina simulata";
inline constexpr char topology_unreadable[] = "topologia hwloc non leggibile: {}";
inline constexpr char randomx_check_failed[] = "verifica RandomX fallita: atteso {}, ottenuto {}";
inline constexpr char priority_fallback_notice[] =
    "[ripiego] priorita' {} rifiutata dal sistema: proseguo con la priorita' {}";
inline constexpr char affinity_fallback_notice[] = "[ripiego] thread {} non legato alla CPU {}: {}";
inline constexpr char cache_fallback_notice[] =
    "[ripiego] huge pages non disponibili: proseguo senza huge pages (~20-30% di hashrate in meno, ma mina)";
inline constexpr char dataset_fallback_notice[] =
    "[ripiego] huge pages insufficienti per i 2 GB del dataset: proseguo senza";

// ---- Benchmark mode
inline constexpr char benchmark_title[] = "== Benchmark RandomX ==";
inline constexpr char benchmark_threads[] = "  thread  : {}";
inline constexpr char benchmark_mode[] = "  modo    : {}{}";
inline constexpr char benchmark_mode_full[] = "full-mem (~2 GB)";
inline constexpr char benchmark_mode_light[] = "light (~256 MB)";
inline constexpr char benchmark_mode_huge_pages[] = " + huge pages";
inline constexpr char benchmark_duration[] = "  durata  : {}s";
inline constexpr char benchmark_initialising[] = "  inizializzo RandomX… ";
inline constexpr char benchmark_build_time[] = "{:.1f}s";
inline constexpr char benchmark_failed[] = "[!!] {}";
inline constexpr char benchmark_large_pages_advice[] = "     Prova senza --large-pages, o configurale (tuning_cpu.sh).";
inline constexpr char benchmark_thread_no_vm[] = "[!!] thread {}: {}";
inline constexpr char benchmark_progress[] = "\r  {}/{}s…    ";
inline constexpr char benchmark_result_title[] = "  ── RISULTATO ──";
inline constexpr char benchmark_total[] = "  {:.1f} H/s totali";
inline constexpr char benchmark_per_thread[] = "  {:.1f} H/s per thread";
inline constexpr char benchmark_advice_1[] = "  Rilancia con --threads diverso e confronta il TOTALE.";
inline constexpr char benchmark_advice_2[] = "  Il numero per-thread cala sempre aumentando i thread: quello";
inline constexpr char benchmark_advice_3[] = "  che conta e' il totale.";

// ---- Pool mode banner
inline constexpr char pool_title[] = "== Orvex miner (OVX) ==";
inline constexpr char banner_pool[] = "  pool    : {}";
inline constexpr char banner_backup[] = "  backup  : {}";
inline constexpr char banner_worker[] = "  worker  : {}";
inline constexpr char banner_threads[] = "  thread  : {}";
inline constexpr char banner_randomx[] = "  RandomX : {}";
inline constexpr char banner_randomx_full[] = "full-mem (~2 GB, veloce)";
inline constexpr char banner_randomx_light[] = "light (~256 MB, ~10x piu' lento)";
inline constexpr char banner_ram[] = "  RAM     : servono ~2 GB liberi per il dataset (condiviso fra tutti i thread)";
inline constexpr char banner_http[] = "  http    : http://{}/";
inline constexpr char banner_proxy[] = "  proxy   : socks5://{}";
inline constexpr char banner_tls_scheme[] = "tls://{}";
// --tls-ca or a pin given while some pool runs without TLS: the options named, then those pools.
inline constexpr char banner_tls_unused[] = "  nota    : {} senza effetto su {} (pool senza TLS)";
inline constexpr char l3_advice[] = "  nota    : la cache L3 regge {} thread; prova --threads auto";
inline constexpr char banner_numa[] = "  numa    : {} nodi";
inline constexpr char numa_binding_fallback[] = "[ripiego] il sistema rifiuta di legare thread e memoria ai nodi NUMA ({}): proseguo senza";
inline constexpr char startup_check_failed[] = "[!!] {}";
// The check could not allocate its cache or VM: it says nothing of the hashes, so mining goes on.
inline constexpr char startup_check_not_run[] = "[!!] verifica RandomX non eseguita: {} — proseguo senza";
inline constexpr char banner_huge_pages_advice[] = "  nota    : senza huge pages perdi ~20-30%. Vedi tuning_cpu.sh";

// ---- Reconnect loop
inline constexpr char closed_by_pool[] = "[pool] connessione chiusa dal server, riprovo…";
inline constexpr char retry[] = "[!!] {} — riprovo fra {}s";
inline constexpr char failback[] = "[pool] {}s sulla pool di riserva {}: torno a {}…";

// ---- Ends of a connection (returned, then printed through `retry`)
inline constexpr char unreachable[] = "pool irraggiungibile ({}): {}";
inline constexpr char read_failed[] = "lettura dalla pool: {}";
inline constexpr char send_failed[] = "invio alla pool fallito: {}";
inline constexpr char login_send_failed[] = "invio del login fallito ({}): {}";
inline constexpr char pool_silent[] = "nessuna riga dalla pool da {}s";
inline constexpr char invalid_socket_address[] = "invalid socket address";
inline constexpr char invalid_port[] = "invalid port value";
inline constexpr char lookup_failed[] = "failed to lookup address information: {}";
inline constexpr char no_address[] = "could not resolve to any addresses";
inline constexpr char not_utf8_stream[] = "stream did not contain valid UTF-8";
inline constexpr char line_too_long[] = "riga della pool oltre 1048576 byte";
inline constexpr char short_write[] = "failed to write whole buffer";

// ---- TLS and the SOCKS5 proxy (reasons of a failed attempt, after "pool irraggiungibile (...): ")
inline constexpr char tls_failed[] = "TLS: {}";
inline constexpr char tls_host_mismatch[] = "host name mismatch";
inline constexpr char tls_ip_mismatch[] = "IP address mismatch";
inline constexpr char tls_fingerprint_mismatch[] = "fingerprint mismatch";
inline constexpr char tls_verify_failed[] = "certificate verify failed ({})";
inline constexpr char tls_closed_in_handshake[] = "the pool closed the connection during the handshake";
inline constexpr char tls_handshake_too_big[] = "handshake della pool oltre {} byte";
// OpenSSL's reason, then what it means for this miner.
inline constexpr char tls_reason_explained[] = "{} ({})";
inline constexpr char tls_means_old_versions[] = "la pool parla solo TLS 1.0/1.1, che il miner rifiuta";
inline constexpr char tls_means_client_certificate[] = "la pool vuole un certificato client";
inline constexpr char tls_means_certificate_or_cipher[] =
    "la pool vuole un certificato client, o non ha cifrari in comune col miner";
inline constexpr char tls_ca_load_failed[] = "cannot load the CA file {}: {}";
inline constexpr char tls_setup_failed[] = "cannot set up TLS: {}";
inline constexpr char proxy_failed[] = "proxy {}: {}";
inline constexpr char socks_not_socks5[] = "not a SOCKS5 proxy";
inline constexpr char socks_no_method[] = "no acceptable authentication method";
inline constexpr char socks_auth_refused[] = "username/password refused (stato {:#04x})";
inline constexpr char socks_auth_version[] = "risposta a username/password di versione {:#04x}, non 0x01";
inline constexpr char socks_closed[] = "the proxy closed the connection";
inline constexpr char socks_name_too_long[] = "host name longer than 255 bytes";
inline constexpr char socks_general_failure[] = "general SOCKS server failure";
inline constexpr char socks_not_allowed[] = "connection not allowed by ruleset";
inline constexpr char socks_network_unreachable[] = "network unreachable";
inline constexpr char socks_host_unreachable[] = "host unreachable";
inline constexpr char socks_refused[] = "connection refused";
inline constexpr char socks_ttl_expired[] = "TTL expired";
inline constexpr char socks_command_unsupported[] = "command not supported";
inline constexpr char socks_address_unsupported[] = "address type not supported";
inline constexpr char socks_unknown_address_type[] = "tipo di indirizzo sconosciuto nella risposta: {:#04x}";
inline constexpr char socks_unknown_reply[] = "unknown reply {:#04x}";

// ---- Jobs and seeds
inline constexpr char seed_building[] = "[seme] nuova epoca RandomX — inizializzo{}…";
inline constexpr char seed_building_dataset[] = " il dataset (~2 GB, ci vuole qualche decina di secondi)";
inline constexpr char seed_ready[] = "[seme] pronto in {:.1f}s";
// The old context still held after the wait for its release: the new one is built anyway.
inline constexpr char context_still_held[] = "[!!] il contesto RandomX precedente è ancora in uso dopo {}s: costruisco il nuovo comunque";
inline constexpr char job_rejected[] = "[!!] job scartato: {}";
inline constexpr char job_build_failed[] = "RandomX: {}";
inline constexpr char new_block[] = "[job] nuovo blocco: altezza {}";
inline constexpr char job_without_id[] = "job senza job_id";
inline constexpr char job_without_header[] = "job senza header_template";
inline constexpr char header_size_wrong[] = "header di {} byte invece di {}";
inline constexpr char nonce_offset_wrong[] = "la pool dichiara nonce_offset={}, questo miner assume {}";
inline constexpr char job_without_target[] = "job senza share_target";
inline constexpr char target_size_wrong[] = "share_target di {} byte invece di 32";
inline constexpr char job_without_seed[] = "job senza seed";

// ---- The pool's other lines
inline constexpr char not_json[] = "[!!] messaggio non JSON dalla pool: {}";
inline constexpr char nesting_too_deep[] = "nesting deeper than {} levels";
inline constexpr char byte_order_mark[] =
    "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
    "invalid literal; last read: '<U+FEFF>'";
inline constexpr char share_rejected[] = "[share] {}";
inline constexpr char share_rejected_reason[] = "[share] {} — {}";
inline constexpr char block_found[] = "\n★★★ BLOCCO {} — {} ★★★\n";
inline constexpr char login_accepted[] = "[pool] login accettato (extranonce {})";
inline constexpr char pool_says[] = "[pool] {}";
inline constexpr char unknown_value[] = "?";
inline constexpr char cut_text[] = "… [tagliati {} caratteri]";

// ---- Mining
inline constexpr char vm_retry[] = "[!!] thread {}: VM non creata: {} — riprovo";
inline constexpr char share_send_failed[] = "[!!] invio share fallito: {}";
inline constexpr char shares_unanswered[] = "[share] {} share senza risposta dalla pool";
inline constexpr char status_line[] = "[{:>5}s] {:>8.1f} H/s · share {}/{} · altezza {}";
inline constexpr char service_status[] = "{:.1f} H/s · share {}/{} · altezza {} · pool {}";

// ---- Pause and the terminal's keys
inline constexpr char hashing_paused[] = "[pausa] hashing in pausa";
inline constexpr char hashing_resumed[] = "[pausa] hashing ripreso";
inline constexpr char key_thread_rate[] = "[tasti] thread {}: {:.1f} H/s";
inline constexpr char key_shares[] = "[tasti] share inviate {} · accettate {} · rifiutate {} · senza risposta {}";
inline constexpr char key_connection[] = "[tasti] pool {} · {} · altezza {}";
inline constexpr char key_connected[] = "connesso";
inline constexpr char key_disconnected[] = "non connesso";

}  // namespace quenmar::texts
