# Shared helpers of the end-to-end scripts (sourced). Starts KelvoVyrFilterHost under a fresh VYR_ROOT and
# waits for its READY line by reading its output (no polling), stops it and checks its exit.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The host binary is the first argument of every script.
HOST_BIN="$1"
[ -x "$HOST_BIN" ] || fail "host binary $HOST_BIN not found"
VYR_ROOT="$(mktemp -d -t vyr-e2e.XXXXXX)"
export VYR_ROOT
HOST_PID=""
cleanup() {
    if [ -n "$HOST_PID" ] && kill -0 "$HOST_PID" 2>/dev/null; then
        kill -KILL "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    rm -rf "$VYR_ROOT"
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

# volume_offset N: the byte offset of volume N on its disk image, from the published machine model.
volume_field() {
    python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); v=[v for v in m["volumes"] if v["deviceNumber"]==int(sys.argv[2])][0]; print(v[sys.argv[3]])' \
        "$VYR_ROOT/run/machine.json" "$1" "$2"
}
