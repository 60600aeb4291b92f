#!/usr/bin/env bash
# The agent's filter client against the driver in the host (agent-probe, built from the agent's library):
# activation logs its session id in lower case and is reported by the status and the active-filter list; a
# reader with the agent's 32 MiB ring takes 100,000 fio writes of mixed sizes through NBD in order, wrapping around the
# ring many times, and a replica built from the packets (and from the volume's dirty regions, where the reader fell
# behind and the driver tracked writes dirty) equals the volume byte for byte; a 64 KiB ring, which cannot carry
# the 64 KiB writes, leaves them dirty; with the reader connected, activation from another handle is refused at
# the open.
source "$(dirname "$0")/host-harness.sh"
source "$(dirname "$0")/agent-harness.sh"

start_host
volume='\\.\HarddiskVolume2'
uri=$(nbd_uri 2)

[ "$(agent version)" = "VERSION 13.0.1104" ] || fail "version: $(agent version 2>&1)"
[ -z "$(agent active-filters)" ] || fail "active filters before any activation: $(agent active-filters)"

agent activate "$volume" 16384 2>"$VYR_ROOT/activate.log"
session=$(agent status "$volume" | sed -n 's/^STATUS active=1 persistent=1 valid=1 blockSize=16384 session=\(.*\)$/\1/p')
[ -n "$session" ] || fail "not active: $(agent status "$volume")"
[[ "$session" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] || fail "session $session"
grep -qxF "[ActivateFilter] Activating filter for $volume, session id: $session, block size: 16384" \
    "$VYR_ROOT/activate.log" || fail "activation line: $(cat "$VYR_ROOT/activate.log")"
# A second activation of an active filter sends nothing and keeps the session.
agent activate "$volume" 16384 2>"$VYR_ROOT/activate2.log"
grep -qxF "[ActivateFilter] Skipping filter activation for $volume" "$VYR_ROOT/activate2.log" \
    || fail "second activation: $(cat "$VYR_ROOT/activate2.log")"
agent status "$volume" | grep -q "session=$session\$" || fail "the second activation changed the session"
[ "$(agent active-filters | wc -l)" = 1 ] || fail "active filters: $(agent active-filters)"
agent active-filters | grep -Eq '^\\\\\?\\Volume\{[0-9A-F-]{36}\}$' || fail "active filter path: $(agent active-filters)"


# road NAME CAPACITY TAG FIO_ARGS...: a reader with a ring of CAPACITY bytes builds a replica from
# nothing but the packets of the fio job, until the sync tag TAG. Whether the reader keeps up with
# fio depends on the machine's load: a write that finds the ring full (or one larger than the ring)
# is tracked dirty, as the driver must. So the replica equals the volume once the dirty regions
# are copied into it from the volume, and the reader's counts equal the driver's counts of what it
# sent. Sets TRANSACTIONS, BYTES and DIRTY (the dirty bytes left).
road() {
    local name=$1 capacity=$2 tag=$3
    shift 3
    local replica="$VYR_ROOT/$name-replica.img" image="$VYR_ROOT/$name-volume.img"
    local sentCount sentBytes
    sentCount=$(metric transactions-total-count)
    sentBytes=$(metric transactions-total-bytes)
    # The replica starts as a copy of the volume; the reader's synchronisation declares it clean.
    nbdcopy "$uri" "$replica"
    local fifo="$VYR_ROOT/$name.fifo"
    mkfifo "$fifo"
    # The program itself in the background (not through the shell function), so that READER_PID is
    # its own process and a failing script's clean-up ends it.
    "$AGENT_BIN" read "$volume" "$capacity" --sync --confirm --quiet --until-tag "$tag" --replica "$replica" \
        >"$fifo" 2>"$VYR_ROOT/$name.err" &
    READER_PID=$!
    exec {AGENT_OUT}<"$fifo"
    read -r -t 60 -u "$AGENT_OUT" line || fail "$name: reader did not connect: $(cat "$VYR_ROOT/$name.err")"
    [ "$line" = "CONNECTED" ] || fail "$name: reader printed '$line'"
    cat <&"$AGENT_OUT" >"$VYR_ROOT/$name.out" &
    local copier=$!
    exec {AGENT_OUT}<&-

    # The connected reader holds the volume's control: a second controller is refused before any
    # request.
    if agent deactivate "$volume" 2>"$VYR_ROOT/deactivate.log"; then
        fail "$name: deactivation succeeded while the reader was connected"
    fi
    grep -q "Failed to open control interface for filter driver " "$VYR_ROOT/deactivate.log" \
        || fail "$name: deactivation error: $(cat "$VYR_ROOT/deactivate.log")"

    run_fio --name="$name" --ioengine=nbd --uri="$uri" --iodepth=1 --output=/dev/null "$@" \
        || fail "$name: fio failed"
    tag_until_reader_ends "$name" "$tag"
    local status=0
    wait "$READER_PID" || status=$?
    wait "$copier" || true
    READER_PID=""
    [ "$status" -eq 0 ] || fail "$name: reader exited with $status: $(cat "$VYR_ROOT/$name.err") $(tail -3 "$VYR_ROOT/$name.out")"
    local summary
    summary=$(tail -1 "$VYR_ROOT/$name.out")
    [[ "$summary" =~ ^READ\ [0-9]+\ packets,\ ([0-9]+)\ transactions,\ ([0-9]+)\ transaction\ bytes$ ]] \
        || fail "$name: reader: $summary $(cat "$VYR_ROOT/$name.err")"
    TRANSACTIONS=${BASH_REMATCH[1]}
    BYTES=${BASH_REMATCH[2]}
    # Every transaction the driver sent in this run reached the reader, and nothing else did.
    [ "$TRANSACTIONS" -eq $(($(metric transactions-total-count) - sentCount)) ] \
        || fail "$name: the reader took $TRANSACTIONS transactions of $(($(metric transactions-total-count) - sentCount)) sent"
    [ "$BYTES" -eq $(($(metric transactions-total-bytes) - sentBytes)) ] \
        || fail "$name: the reader took $BYTES transaction bytes of $(($(metric transactions-total-bytes) - sentBytes)) sent"
    DIRTY=$(metric dirty-bytes)

    # The replica built from the packets, with the dirty regions taken from the volume, is the
    # volume.
    nbdcopy "$uri" "$image"
    agent dirty-regions "$volume" >"$VYR_ROOT/$name.regions"
    python3 - "$image" "$replica" "$VYR_ROOT/$name.regions" <<'PY'
import sys
source, target = open(sys.argv[1], "rb"), open(sys.argv[2], "r+b")
for line in open(sys.argv[3]):
    _, offset, size = line.split()
    source.seek(int(offset))
    target.seek(int(offset))
    target.write(source.read(int(size)))
PY
    if [ "$DIRTY" -eq 0 ]; then
        [ ! -s "$VYR_ROOT/$name.regions" ] || fail "$name: dirty regions without dirty bytes"
    else
        [ -s "$VYR_ROOT/$name.regions" ] || fail "$name: $DIRTY dirty bytes but no dirty region"
    fi
    cmp "$replica" "$image" || fail "$name: the replica built from the packets differs from the volume"
    echo "$name: $TRANSACTIONS transactions, $BYTES bytes through the ring, $DIRTY bytes left dirty"
}

# 100,000 writes of mixed sizes through the agent's 32 MiB ring, which wraps around many times.
road mixed 33554432 4242 --rw=randwrite --bssplit=512/40:4k/40:16k/15:64k/5 --size=32m --io_size=64g \
    --number_ios=100000 --norandommap --randseed=25
[ "$BYTES" -gt $((3 * 33554432)) ] || fail "only $BYTES bytes: the ring did not wrap around often enough"
if [ "$DIRTY" -eq 0 ]; then
    # The reader kept up: every write arrived as one transaction.
    [ "$TRANSACTIONS" -eq 100000 ] || fail "$TRANSACTIONS transactions of 100000 writes, none dirty"
    [ "$BYTES" -gt $((10 * 33554432)) ] || fail "only $BYTES bytes: the ring did not wrap around often enough"
else
    echo "the reader fell behind fio: $((100000 - TRANSACTIONS)) writes were tracked dirty instead"
fi

# A ring of 64 KiB cannot carry a 64 KiB write (its head does not fit beside it): such writes are
# tracked dirty whatever the load, and the dirty regions complete the replica.
road small 65536 4243 --rw=randwrite --bssplit=4k/90:64k/10 --size=32m --number_ios=2000 \
    --norandommap --randseed=26
[ "$DIRTY" -gt 0 ] || fail "writes larger than the ring were not tracked dirty"
[ "$TRANSACTIONS" -lt 2000 ] || fail "$TRANSACTIONS transactions: writes larger than the ring were sent"
[ "$TRANSACTIONS" -gt 0 ] || fail "no write went through the small ring"

# With the reader gone the volume can be controlled again.
agent deactivate "$volume" 2>"$VYR_ROOT/deactivate.log"
grep -qxF "[ActivateFilter] Deactivating filter for $volume, session id: $session" "$VYR_ROOT/deactivate.log" \
    || fail "deactivation line: $(cat "$VYR_ROOT/deactivate.log")"
[ -z "$(agent active-filters)" ] || fail "still active: $(agent active-filters)"
stop_host
echo "PASS"
