# Shared helpers of the end-to-end scripts (sourced). Starts KelvoVyrFilterHost under a fresh VYR_ROOT and
# waits for its READY line by reading its output (no polling), stops it and checks its exit; runs
# filter-probe readers in the background the same way. Arguments of every script: the host, filter-probe
# and vyr-reg binaries.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

HOST_BIN="$1"
PROBE_BIN="${2:-}"
REG_BIN="${3:-}"
[ -x "$HOST_BIN" ] || fail "host binary $HOST_BIN not found"
[ -x "$PROBE_BIN" ] || fail "filter-probe binary $PROBE_BIN not found"
[ -x "$REG_BIN" ] || fail "vyr-reg binary $REG_BIN not found"
VYR_ROOT="$(mktemp -d -t vyr-e2e.XXXXXX)"
export VYR_ROOT
HOST_PID=""
READER_PID=""
cleanup() {
    if [ -n "$READER_PID" ] && kill -0 "$READER_PID" 2>/dev/null; then
        kill -KILL "$READER_PID" 2>/dev/null || true
    fi
    if [ -n "$HOST_PID" ] && kill -0 "$HOST_PID" 2>/dev/null; then
        kill -KILL "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    [ -n "${VYR_E2E_KEEP:-}" ] || rm -rf "$VYR_ROOT"
}
trap cleanup EXIT

# start_host [args...]: starts the host and returns once it has printed READY.
start_host() {
    local fifo="$VYR_ROOT/host.out"
    rm -f "$fifo"
    mkfifo "$fifo"
    "$HOST_BIN" "$@" >"$fifo" 2>>"$VYR_ROOT/host.log" &
    HOST_PID=$!
    exec {HOST_OUT}<"$fifo"
    local line=""
    read -r -t 60 -u "$HOST_OUT" line || fail "host did not start: $(cat "$VYR_ROOT/host.log")"
    [ "$line" = "READY" ] || fail "host printed '$line' instead of READY"
}

# stop_host: orderly shutdown (SIGTERM); the host must exit 0.
stop_host() {
    kill -TERM "$HOST_PID"
    local status=0
    wait "$HOST_PID" || status=$?
    HOST_PID=""
    exec {HOST_OUT}<&-
    [ "$status" -eq 0 ] || fail "host exited with $status: $(tail -5 "$VYR_ROOT/host.log")"
}

# crash_host: kill -9, as a crash.
crash_host() {
    kill -KILL "$HOST_PID"
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
    exec {HOST_OUT}<&-
}

nbd_uri() { echo "nbd+unix:///?socket=$VYR_ROOT/run/nbd/HarddiskVolume$1.sock"; }

# run_fio [fio args...]: fio bounded in time and in what it prints. A server that goes away under it
# can leave fio retrying and printing the same error for ever, past its own runtime and past this
# script (a killed test leaves it behind); the bound ends it, and it dies on a closed stderr once it has
# printed 64 KiB.
FIO_LIMIT=${FIO_LIMIT:-300}
run_fio() {
    timeout -k 5 "$FIO_LIMIT" fio "$@" 2> >(head -c 65536 >&2)
}

# volume_offset N: the byte offset of volume N on its disk image, from the published machine model.
volume_field() {
    python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); v=[v for v in m["volumes"] if v["deviceNumber"]==int(sys.argv[2])][0]; print(v[sys.argv[3]])' \
        "$VYR_ROOT/run/machine.json" "$1" "$2"
}

probe() { "$PROBE_BIN" "$@"; }

# start_reader VOLUME CAPACITY COUNT [options]: runs "filter-probe read" in the background with its
# output in $VYR_ROOT/reader.out and returns once the reader is connected and sending has started.
start_reader() {
    local fifo="$VYR_ROOT/reader.fifo"
    rm -f "$fifo"
    mkfifo "$fifo"
    "$PROBE_BIN" read "$@" >"$fifo" 2>>"$VYR_ROOT/reader.err" &
    READER_PID=$!
    exec {READER_OUT}<"$fifo"
    local line=""
    read -r -t 60 -u "$READER_OUT" line || fail "reader did not connect: $(cat "$VYR_ROOT/reader.err")"
    [ "$line" = "CONNECTED" ] || fail "reader printed '$line' instead of CONNECTED"
    # The rest of its output is collected by a background cat until it exits.
    cat <&"$READER_OUT" >"$VYR_ROOT/reader.out" &
    READER_CAT=$!
    exec {READER_OUT}<&-
}

# wait_reader: waits for the reader to end by itself; it must exit 0.
wait_reader() {
    local status=0
    wait "$READER_PID" || status=$?
    wait "$READER_CAT" || true
    READER_PID=""
    [ "$status" -eq 0 ] || fail "reader exited with $status: $(cat "$VYR_ROOT/reader.err") $(cat "$VYR_ROOT/reader.out")"
}

# stop_reader: ends a reader that runs until told (SIGTERM).
stop_reader() {
    kill -TERM "$READER_PID"
    wait_reader
}
