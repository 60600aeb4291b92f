#!/usr/bin/env bash
# The agent's filter client against the driver in the host (agent-probe, built from the agent's library):
# activation logs its session id in lower case and is reported by the status and the active-filter list; a
# reader with the agent's 32 MiB ring takes 100,000 fio writes of mixed sizes through NBD in order, wrapping around the
# ring many times, and a replica built from nothing but the packets equals the volume byte for byte; with
# the reader connected, activation from another handle is refused at the open.
source "$(dirname "$0")/host-harness.sh"
AGENT_BIN="${4:-}"
[ -x "$AGENT_BIN" ] || fail "agent-probe binary $AGENT_BIN not found"
agent() { "$AGENT_BIN" "$@"; }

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

# The replica starts as a copy of the volume; the reader's synchronisation declares it clean.
nbdcopy "$uri" "$VYR_ROOT/replica.img"
fifo="$VYR_ROOT/agent.fifo"
mkfifo "$fifo"
agent read "$volume" 33554432 --sync --confirm --quiet --until-tag 4242 --replica "$VYR_ROOT/replica.img" \
    >"$fifo" 2>"$VYR_ROOT/agent.err" &
READER_PID=$!
exec {AGENT_OUT}<"$fifo"
read -r -t 60 -u "$AGENT_OUT" line || fail "reader did not connect: $(cat "$VYR_ROOT/agent.err")"
[ "$line" = "CONNECTED" ] || fail "reader printed '$line'"
cat <&"$AGENT_OUT" >"$VYR_ROOT/agent.out" &
READER_CAT=$!
exec {AGENT_OUT}<&-

# The connected reader holds the volume's control: a second controller is refused before any request.
if agent deactivate "$volume" 2>"$VYR_ROOT/deactivate.log"; then
    fail "deactivation succeeded while the reader was connected"
fi
grep -q "Failed to open control interface for filter driver " "$VYR_ROOT/deactivate.log" \
    || fail "deactivation error: $(cat "$VYR_ROOT/deactivate.log")"

fio --name=mixed --ioengine=nbd --uri="$uri" --rw=randwrite --bssplit=512/40:4k/40:16k/15:64k/5 \
    --iodepth=1 --size=32m --io_size=64g --number_ios=100000 --norandommap --randseed=25 --output=/dev/null \
    || fail "fio failed"
agent sync-tag 4242
status=0; wait "$READER_PID" || status=$?; wait "$READER_CAT" || true; READER_PID=""
[ "$status" -eq 0 ] || fail "reader exited with $status: $(cat "$VYR_ROOT/agent.err") $(tail -3 "$VYR_ROOT/agent.out")"
summary=$(tail -1 "$VYR_ROOT/agent.out")
# Every write arrived as one transaction (between them, the traffic markers that confirmations bring).
[[ "$summary" =~ ^READ\ [0-9]+\ packets,\ 100000\ transactions,\ ([0-9]+)\ transaction\ bytes$ ]] \
    || fail "reader: $summary $(cat "$VYR_ROOT/agent.err")"
bytes=${BASH_REMATCH[1]}
[ "$bytes" -gt $((10 * 33554432)) ] || fail "only $bytes bytes: the ring did not wrap around often enough"
nbdcopy "$uri" "$VYR_ROOT/volume.img"
cmp "$VYR_ROOT/replica.img" "$VYR_ROOT/volume.img" || fail "the replica built from the packets differs from the volume"
agent metrics "$volume" | grep -qx 'dirty-bytes 0' || fail "writes were tracked as dirty: $(agent metrics "$volume")"
agent metrics "$volume" | grep -qx 'transactions-total-count 100000' \
    || fail "transactions: $(agent metrics "$volume")"

# With the reader gone the volume can be controlled again.
agent deactivate "$volume" 2>"$VYR_ROOT/deactivate.log"
grep -qxF "[ActivateFilter] Deactivating filter for $volume, session id: $session" "$VYR_ROOT/deactivate.log" \
    || fail "deactivation line: $(cat "$VYR_ROOT/deactivate.log")"
[ -z "$(agent active-filters)" ] || fail "still active: $(agent active-filters)"
stop_host
echo "PASS"
