#!/usr/bin/env python3
"""tuning_cpu.sh on the real kernel: reserves pages for 1 thread --light, then --undo.

Needs root and a writable /proc/sys/vm/nr_hugepages, otherwise exits 77 (CTest skip).
Whatever happens, the original nr_hugepages is written back before exiting.
Usage: test_tuning_root.py /path/to/tuning_cpu.sh
"""
import math
import os
import signal
import subprocess
import sys
import tempfile

SKIP = 77
NR = "/proc/sys/vm/nr_hugepages"
MEMINFO = "/proc/meminfo"


def skip(reason):
    print(f"SALTATO: {reason}")
    sys.exit(SKIP)


def read_nr():
    with open(NR, encoding="ascii") as f:
        return int(f.read().strip())


def write_nr(value):
    with open(NR, "w", encoding="ascii") as f:
        f.write(f"{value}\n")


def meminfo(key):
    with open(MEMINFO, encoding="ascii") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name == key:
                return int(rest.split()[0])
    raise KeyError(key)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(script, tmp, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENMAR_")}
    # Real kernel, but private state and sysctl dirs: a user's own --undo state stays untouched.
    env.update(QUENMAR_STATE_DIR=os.path.join(tmp, "state"),
               QUENMAR_SYSCTL_DIR=os.path.join(tmp, "sysctl.d"), LC_ALL="C.UTF-8")
    result = subprocess.run(["bash", script, *args], env=env, capture_output=True, text=True,
                            timeout=60, check=False)
    print(f"$ tuning_cpu.sh {' '.join(args)}  -> uscita {result.returncode}")
    print(result.stdout, end="")
    print(result.stderr, end="", file=sys.stderr)
    return result


def body(script, tmp, original):
    page_kb = meminfo("Hugepagesize")
    page = page_kb * 1024
    need = (math.ceil(256 * 1024 * 1024 / page) + math.ceil(2 * 1024 * 1024 / page)
            + math.ceil(8 * 1024 * 1024 / page))
    total_before = meminfo("HugePages_Total")
    print(f"nr_hugepages iniziale {original}, HugePages_Total {total_before}, servono {need} pagine")

    result = run(script, tmp, "--threads", "1", "--light")
    state = os.path.join(tmp, "state", "nr_hugepages.prev")
    if original >= need:
        check(result.returncode == 0, "con pagine già sufficienti lo script deve uscire con 0")
        check(read_nr() == original, "una prenotazione già sufficiente non va cambiata")
        check(not os.path.exists(state), "nessuno stato da salvare se non cambia nulla")
    elif result.returncode == 3:
        got = read_nr()
        check(got < need, f"uscita 3 ma il kernel ha dato {got} pagine su {need}")
        check(f"ne mancano {need - got}" in result.stderr, "manca il conteggio delle pagine mancanti")
        undone = run(script, tmp, "--undo")
        check(undone.returncode == 0 and read_nr() == original, "--undo dopo la carenza non ha ripristinato")
        skip(f"il kernel ha concesso solo {got} pagine su {need} (memoria frammentata)")
    else:
        check(result.returncode == 0, f"uscita {result.returncode} invece di 0")
        check(read_nr() == need, f"nr_hugepages vale {read_nr()}, atteso {need}")
        total = meminfo("HugePages_Total")
        check(total >= need, f"HugePages_Total vale {total}, ne servono {need}")
        with open(state, encoding="ascii") as f:
            check(int(f.read().strip()) == original, "lo stato salvato non è il valore originale")

    result = run(script, tmp, "--undo")
    check(result.returncode == 0, f"--undo: uscita {result.returncode}")
    check(read_nr() == original, f"dopo --undo nr_hugepages vale {read_nr()}, atteso {original}")
    check(meminfo("HugePages_Total") == total_before,
          f"dopo --undo HugePages_Total vale {meminfo('HugePages_Total')}, atteso {total_before}")
    check(not os.path.exists(state), "--undo deve rimuovere il file di stato")
    print("OK")


def main():
    if len(sys.argv) != 2:
        sys.exit("uso: test_tuning_root.py /percorso/tuning_cpu.sh")
    script = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("serve root per modificare il vero /proc/sys/vm/nr_hugepages")
    if not os.path.exists(NR) or not os.access(NR, os.W_OK):
        skip(f"{NR} non esiste o non è scrivibile")
    original = read_nr()
    try:
        write_nr(original)
    except OSError as error:
        skip(f"{NR} non accetta scritture: {error}")

    def restore():
        if read_nr() != original:
            write_nr(original)
            print(f"ripristinato nr_hugepages a {original}")

    # A signal becomes SystemExit, so the finally below still runs.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda s, _frame: sys.exit(128 + s))
    status = 1
    try:
        with tempfile.TemporaryDirectory(prefix="quenmar-tuning-root-") as tmp:
            body(script, tmp, original)
        status = 0
    except AssertionError as error:
        print(f"FALLITO: {error}", file=sys.stderr)
    finally:
        restore()
    sys.exit(status)


if __name__ == "__main__":
    main()
