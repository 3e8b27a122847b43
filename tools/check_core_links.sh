#!/bin/sh
# Fails when the mining core (the static library given) needs a symbol of the
# monitoring: libmicrohttpd, libsystemd, or the monitoring library's own types.
# The core reports events; it never calls who shows them.
set -eu
lib=$1
found=$(nm -C -u "$lib" | grep -E ' (MHD_|sd_[a-z_]+$|quenmar::(Telemetry|StatusServer|StatusRoutes|ServiceManager|ServiceStatusEvents)\b)' | sort -u || true)
if [ -n "$found" ]; then
    echo "the core needs the monitoring:" >&2
    echo "$found" >&2
    exit 1
fi
echo "the core needs nothing of the monitoring"
