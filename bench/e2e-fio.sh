#!/usr/bin/env bash
# End-to-end throughput through the filter host's NBD front end with the driver loaded, with fio's nbd
# engine at queue depth 16: 4 KiB random writes, 1 MiB sequential writes and 4 KiB random reads, against
# the default machine's data volume in three modes of the filter:
#   inactive            the driver is loaded but the volume was never activated;
#   active              activated (16 KiB blocks), no reader: every write is tracked as dirty;
#   connected           activated, synchronised, with a reader (filter-probe) that drains the 64 MiB ring
#                       and confirms delivery: every write is copied into the ring.
# The same jobs against nbdkit's file plugin serving an image of the same size, in the same run, give
# the reference for the front end; the writes against the disk image directly (fio's libaio engine) give
# this machine's limit. Each job also shows the CPU time the server process used per request, which
# tells the servers apart even when other work on the machine makes the IOPS vary. The summary lines are
# the ratios inactive / nbdkit (IOPS, MB/s, CPU per request) and connected / inactive.
#
# Usage: bench/e2e-fio.sh [build directory, default build/release] [runtime seconds, default 10]
set -euo pipefail
build="${1:-build/release}"
runtime="${2:-10}"
host="$build/host/KelvoVyrFilterHost"
probe="$build/tests/e2e/filter-probe"
command -v nbdkit >/dev/null || { echo "e2e-fio: nbdkit is not installed (scripts/install-deps)" >&2; exit 1; }
for program in "$host" "$probe"; do
    [ -x "$program" ] || { echo "e2e-fio: $program not built (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
done

export VYR_ROOT="$(mktemp -d -t vyr-bench.XXXXXX)"
fifo="$VYR_ROOT/host.out"
mkfifo "$fifo"
"$host" >"$fifo" 2>"$VYR_ROOT/host.log" &
host_pid=$!
reader_pid=""
nbdkit_pid=""
cleanup() {
    [ -z "$reader_pid" ] || kill -TERM "$reader_pid" 2>/dev/null || true
    [ -z "$nbdkit_pid" ] || kill -TERM "$nbdkit_pid" 2>/dev/null || true
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    rm -rf "$VYR_ROOT"
}
trap cleanup EXIT
exec {out}<"$fifo"
read -r -t 60 -u "$out" line && [ "$line" = "READY" ] || { cat "$VYR_ROOT/host.log" >&2; exit 1; }
volume='\\.\HarddiskVolume2'
uri="nbd+unix:///?socket=$VYR_ROOT/run/nbd/HarddiskVolume2.sock"
image="$VYR_ROOT/machine/disk0.img"
volume_offset=$((9 * 1024 * 1024))
volume_size=$((48 * 1024 * 1024))
results="$VYR_ROOT/results"

# cpu_ticks <pid>: user + system clock ticks the process has used so far (0 for "-").
cpu_ticks() {
    if [ "$1" = - ]; then echo 0; else awk '{print $14 + $15}' "/proc/$1/stat"; fi
}

# job <label> <server pid or -> <fio options...>: prints the IOPS and MB/s (reads and writes
# together) of one job and the CPU time the server process used per request, and records them.
# The CPU time per request tells the servers apart even when other work on the machine makes the
# IOPS vary from run to run.
job() {
    local label="$1" server="$2"; shift 2
    local before after
    before=$(cpu_ticks "$server")
    fio --output-format=json --time_based --runtime="$runtime" --group_reporting --name=job "$@" 2>/dev/null >"$VYR_ROOT/fio.json"
    after=$(cpu_ticks "$server")
    python3 -c 'import json,sys; t=open(sys.argv[2]).read(); j=json.loads(t[t.index("{"):])["jobs"][0]; r, w = j["read"], j["write"]; ios = r["total_ios"] + w["total_ios"]; cpu = (int(sys.argv[3]) - int(sys.argv[4])) / int(sys.argv[5]) * 1e6 / max(ios, 1) if sys.argv[6] != "-" else 0; print("%s\t%.0f\t%.1f\t%.1f" % (sys.argv[1], r["iops"] + w["iops"], (r["bw_bytes"] + w["bw_bytes"])/1e6, cpu))' \
        "$label" "$VYR_ROOT/fio.json" "$after" "$before" "$(getconf CLK_TCK)" "$server" |
        tee -a "$results" | awk -F'\t' '{printf "%-40s %10s IOPS %10s MB/s %8s us CPU/request\n", $1, $2, $3, ($4 + 0 > 0 ? $4 : "-")}'
}

# nbd_jobs <label> [server pid] [uri]: the three jobs through an NBD server (the host's data volume by
# default).
nbd_jobs() {
    local server="${2:-$host_pid}" target="${3:-$uri}"
    job "$1 4k randwrite qd16" "$server" --ioengine=nbd --uri="$target" --rw=randwrite --bs=4k --iodepth=16 --size="$volume_size"
    job "$1 1M seqwrite qd16" "$server" --ioengine=nbd --uri="$target" --rw=write --bs=1M --iodepth=16 --size="$volume_size"
    job "$1 4k randread qd16" "$server" --ioengine=nbd --uri="$target" --rw=randread --bs=4k --iodepth=16 --size="$volume_size"
}

echo "fio, ${runtime} s per job, data volume of the default machine (54 MiB, jobs over 48 MiB)"
# The reference: nbdkit's file plugin over an image of the same size.
truncate -s "$volume_size" "$VYR_ROOT/nbdkit.img"
nbdkit_socket="$VYR_ROOT/nbdkit.sock"
nbdkit -f -U "$nbdkit_socket" file "$VYR_ROOT/nbdkit.img" 2>>"$VYR_ROOT/nbdkit.log" &
nbdkit_pid=$!
for _ in $(seq 100); do [ -S "$nbdkit_socket" ] && break; sleep 0.1; done
[ -S "$nbdkit_socket" ] || { echo "e2e-fio: nbdkit did not start" >&2; cat "$VYR_ROOT/nbdkit.log" >&2; exit 1; }
nbd_jobs nbdkit "$nbdkit_pid" "nbd+unix:///?socket=$nbdkit_socket"
kill -TERM "$nbdkit_pid"
wait "$nbdkit_pid" 2>/dev/null || true
nbdkit_pid=""
nbd_jobs inactive
"$probe" activate "$volume" 16384 >/dev/null
nbd_jobs active
reader_fifo="$VYR_ROOT/reader.out"
mkfifo "$reader_fifo"
"$probe" read "$volume" $((64 * 1024 * 1024)) 0 --sync --confirm --quiet --timeout 0 >"$reader_fifo" &
reader_pid=$!
exec {reader}<"$reader_fifo"
read -r -t 60 -u "$reader" line && [ "$line" = "CONNECTED" ] || { echo "e2e-fio: reader said '$line'" >&2; exit 1; }
nbd_jobs connected
kill -TERM "$reader_pid"
wait "$reader_pid"
reader_pid=""
echo "reader: $(cat <&"$reader")"
echo "driver: $("$probe" metrics "$volume" | tr '\n' ' ')"
job "image 4k randwrite qd16 (limit)" - --ioengine=libaio --filename="$image" --offset="$volume_offset" \
    --rw=randwrite --bs=4k --iodepth=16 --size="$volume_size"
job "image 1M seqwrite qd16 (limit)" - --ioengine=libaio --filename="$image" --offset="$volume_offset" \
    --rw=write --bs=1M --iodepth=16 --size="$volume_size"
python3 - "$results" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, iops, mbs, cpu = line.rstrip("\n").split("\t")
    rows[label] = (float(iops), float(mbs), float(cpu))
for pattern in ("4k randwrite qd16", "1M seqwrite qd16", "4k randread qd16"):
    inactive, nbdkit = rows["inactive " + pattern], rows["nbdkit " + pattern]
    # A short job can leave a server's CPU below one clock tick: no ratio then.
    cpu = "%.2f" % (inactive[2] / nbdkit[2]) if nbdkit[2] > 0 else "-"
    print("inactive / nbdkit,   %-18s IOPS %.2f   MB/s %.2f   CPU/request %s" % (pattern, inactive[0] / nbdkit[0], inactive[1] / nbdkit[1], cpu))
for pattern in ("4k randwrite qd16", "1M seqwrite qd16"):
    connected, inactive = rows["connected " + pattern], rows["inactive " + pattern]
    print("connected / inactive, %-18s IOPS %.2f   MB/s %.2f" % (pattern, connected[0] / inactive[0], connected[1] / inactive[1]))
PY
