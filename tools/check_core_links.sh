#!/bin/sh
# Fails when a library of the core needs a symbol that the monitoring library
# defines, or one of the monitoring's own outside libraries (libmicrohttpd,
# libsystemd): the core reports events; it never calls who shows them.
# Usage: check_core_links.sh MONITORING_LIBRARY CORE_LIBRARY...
# What counts as the monitoring's is read from the monitoring library itself:
# the functions and data it defines (strong symbols of namespace quenmar), and
# the symbols of libmicrohttpd and libsystemd it needs.
set -eu
monitoring=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
    nm -C -g --defined-only "$monitoring" | awk '$2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
        grep '^quenmar::' || true
    nm -u "$monitoring" | awk '{ print $2 }' | grep -E '^(MHD_|sd_)' || true
} | sort -u >"$work/monitoring"
if [ ! -s "$work/monitoring" ]; then
    echo "nothing read from $monitoring" >&2
    exit 1
fi
status=0
for core in "$@"; do
    { nm -C -u "$core" | awk '{ $1 = ""; sub(/^ +/, ""); print }'; nm -u "$core" | awk '{ print $2 }'; } |
        sort -u >"$work/needs"
    found=$(comm -12 "$work/monitoring" "$work/needs")
    if [ -n "$found" ]; then
        echo "$(basename "$core") needs the monitoring:" >&2
        echo "$found" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "the core needs nothing of the monitoring ($(wc -l <"$work/monitoring") symbols of it checked)"
exit "$status"
