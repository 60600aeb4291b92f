#!/usr/bin/env bash
# End-to-end write throughput through the filter host's NBD front end, with fio's nbd engine:
# 4 KiB random writes at queue depth 16 and 1 MiB sequential writes, against the default machine's data
# volume. For reference the same jobs run against the disk image directly (fio's libaio engine), which is
# the physical limit of this machine for these patterns.
#
# Modes: "no-filter" (the host serves the volume with no driver loaded, so writes pass straight to the
# image). The "inactive", "active, not connected" and "connected with a draining reader" modes need the
# driver loaded in the host and are reported as not available until then.
#
# Usage: bench/e2e-fio.sh [build directory, default build/release] [runtime seconds, default 10]
set -euo pipefail
build="${1:-build/release}"
runtime="${2:-10}"
host="$build/host/KelvoVyrFilterHost"
[ -x "$host" ] || { echo "e2e-fio: $host not built (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }

export VYR_ROOT="$(mktemp -d -t vyr-bench.XXXXXX)"
fifo="$VYR_ROOT/host.out"
mkfifo "$fifo"
"$host" >"$fifo" 2>"$VYR_ROOT/host.log" &
host_pid=$!
cleanup() { kill -TERM "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; rm -rf "$VYR_ROOT"; }
trap cleanup EXIT
exec {out}<"$fifo"
read -r -t 60 -u "$out" line && [ "$line" = "READY" ] || { cat "$VYR_ROOT/host.log" >&2; exit 1; }
uri="nbd+unix:///?socket=$VYR_ROOT/run/nbd/HarddiskVolume2.sock"
image="$VYR_ROOT/machine/disk0.img"
volume_offset=$((9 * 1024 * 1024))
volume_size=$((48 * 1024 * 1024))

# job <label> <fio options...>: prints the write IOPS and MB/s of one job.
job() {
    local label="$1"; shift
    fio --output-format=json --time_based --runtime="$runtime" --group_reporting --name="$label" "$@" \
        2>/dev/null |
        python3 -c 'import json,sys; t=sys.stdin.read(); w=json.loads(t[t.index("{"):])["jobs"][0]["write"]; print("%-36s %10.0f IOPS %10.1f MB/s" % (sys.argv[1], w["iops"], w["bw_bytes"]/1e6))' "$label"
}

echo "fio, ${runtime} s per job, data volume of the default machine (48 MiB)"
for mode in no-filter; do
    job "nbd $mode 4k randwrite qd16" --ioengine=nbd --uri="$uri" --rw=randwrite --bs=4k --iodepth=16 --size="$volume_size"
    job "nbd $mode 1M seqwrite qd4" --ioengine=nbd --uri="$uri" --rw=write --bs=1M --iodepth=4 --size="$volume_size"
done
echo "nbd filter inactive                 not available: the driver is not loaded in the host yet"
echo "nbd active, not connected          not available: the driver's control requests are not served yet"
echo "nbd connected, draining reader     not available: the driver's control requests are not served yet"
job "image 4k randwrite qd16 (limit)" --ioengine=libaio --filename="$image" --offset="$volume_offset" \
    --rw=randwrite --bs=4k --iodepth=16 --size="$volume_size"
job "image 1M seqwrite qd4 (limit)" --ioengine=libaio --filename="$image" --offset="$volume_offset" \
    --rw=write --bs=1M --iodepth=4 --size="$volume_size"
