#!/usr/bin/env bash
# The agent's reader shipping the ring through a guest replicator (agent-probe read --replicate) to a
# replica node (vyr-test-peer --replica), plain and over TLS: the replica image starts as a copy of
# the volume; fio writes of mixed sizes, zero writes and a 4 MiB write go through NBD; after the sync
# tag the reader has seen its last message confirmed, the node holds exactly that packet, the
# driver has nothing dirty and the replica image equals the volume read back through NBD. A next
# node that never answers makes the reader give up with an error naming the cause, and leaves the
# volume free for the next reader. A next node whose certificate is not the trusted one gets
# nothing: the reader never starts sending and a stop request ends it. Options that do not go
# together are refused.
source "$(dirname "$0")/host-harness.sh"
source "$(dirname "$0")/agent-harness.sh"
PEER_BIN="${5:-}"
[ -x "$PEER_BIN" ] || fail "vyr-test-peer binary $PEER_BIN not found"

NODE_PID=""
stop_node_and_clean() {
    [ -z "$NODE_PID" ] || kill -KILL "$NODE_PID" 2>/dev/null || true
    cleanup
}
trap stop_node_and_clean EXIT

start_host
volume='\\.\HarddiskVolume2'
uri=$(nbd_uri 2)
agent activate "$volume" 16384 2>/dev/null
size=$(nbdinfo --size "$uri")

for side in agent replica stranger; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
        -subj "/CN=$side.test" -keyout "$VYR_ROOT/$side.key" -out "$VYR_ROOT/$side.pem" 2>/dev/null \
        || fail "openssl could not make the $side pair"
done

# start_node NAME [vyr-test-peer options]: a replica node on a copy of the volume; sets NODE_PID,
# NODE_IN (its standard input, open until stop_node) and ADDRESS.
start_node() {
    local name=$1
    shift
    qemu-img convert -f raw -O raw "$uri" "$VYR_ROOT/$name.img" || fail "$name: copy of the volume"
    mkfifo "$VYR_ROOT/$name.node.in" "$VYR_ROOT/$name.node.fifo"
    "$PEER_BIN" --replica "$VYR_ROOT/$name.img" --state "$VYR_ROOT/$name.state" --size "$size" "$@" \
        <"$VYR_ROOT/$name.node.in" >"$VYR_ROOT/$name.node.fifo" 2>"$VYR_ROOT/$name.node.err" &
    NODE_PID=$!
    exec {NODE_IN}>"$VYR_ROOT/$name.node.in" {NODE_OUT}<"$VYR_ROOT/$name.node.fifo"
    local line=""
    read -r -t 30 -u "$NODE_OUT" line || fail "$name: node did not start: $(cat "$VYR_ROOT/$name.node.err")"
    ADDRESS=${line#listening }
    [ "$ADDRESS" != "$line" ] || fail "$name: node printed '$line'"
    # Only this script may hold the node's input open.
    cat <&"$NODE_OUT" >"$VYR_ROOT/$name.node.out" {NODE_IN}>&- &
    NODE_CAT=$!
    exec {NODE_OUT}<&-
}

# ended PID: this shell's child PID has exited (a zombie not yet waited for counts as ended, and so
# does a process of that number that is not this shell's child).
ended() {
    local stat fields
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[0]}" = Z ] || [ "${fields[1]}" != "$$" ]
}

# wait_bounded PID SECONDS WHAT: waits for the child PID at most SECONDS and sets STATUS to its exit
# status. One still running then is killed, and the script fails naming WHAT.
wait_bounded() {
    local pid=$1 seconds=$2 what=$3
    for _ in $(seq $((seconds * 10))); do
        ended "$pid" && break
        sleep 0.1
    done
    if ! ended "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        fail "$what did not end within $seconds s (killed)"
    fi
    STATUS=0
    wait "$pid" || STATUS=$?
}

# stop_node NAME: closes the node's input; it prints what it saw and must exit 0 within 60 s.
stop_node() {
    exec {NODE_IN}>&-
    local status
    wait_bounded "$NODE_PID" 60 "$1: the replica node, after its input was closed,"
    status=$STATUS
    NODE_PID=""
    wait_bounded "$NODE_CAT" 10 "$1: the copy of the node's output"
    [ "$status" -eq 0 ] || fail "$1: node exited with $status: $(cat "$VYR_ROOT/$1.node.err")"
}

# start_agent NAME [agent-probe read options]: the reader in the background; returns once it has
# printed CONNECTED (the next node has started sending).
start_agent() {
    local name=$1
    shift
    mkfifo "$VYR_ROOT/$name.fifo"
    "$AGENT_BIN" read "$volume" 33554432 --sync --quiet "$@" \
        >"$VYR_ROOT/$name.fifo" 2>"$VYR_ROOT/$name.err" {NODE_IN}>&- &
    READER_PID=$!
    exec {AGENT_OUT}<"$VYR_ROOT/$name.fifo"
    local line=""
    read -r -t 90 -u "$AGENT_OUT" line || fail "$name: reader did not connect: $(tail -5 "$VYR_ROOT/$name.err")"
    [ "$line" = "CONNECTED" ] || fail "$name: reader printed '$line': $(tail -5 "$VYR_ROOT/$name.err")"
    cat <&"$AGENT_OUT" >"$VYR_ROOT/$name.out" {NODE_IN}>&- &
    AGENT_CAT=$!
    exec {AGENT_OUT}<&-
}

# replicate NAME TAG [TLS options of both sides]: one whole road; the writes stay well inside the
# 32 MiB ring, so that none can be tracked dirty however slowly the reader runs.
replicate() {
    local name=$1 tag=$2 node_options=() agent_options=()
    if [ "${3:-}" = tls ]; then
        node_options=(--cert "$VYR_ROOT/replica.pem" --key "$VYR_ROOT/replica.key")
        agent_options=(--cert "$VYR_ROOT/agent.pem" --key "$VYR_ROOT/agent.key"
            --peer-cert "$VYR_ROOT/replica.pem")
    fi
    start_node "$name" "${node_options[@]}"
    start_agent "$name" --until-tag "$tag" --replicate "$ADDRESS" "${agent_options[@]}"

    run_fio --name="$name" --ioengine=nbd --uri="$uri" --iodepth=1 --output=/dev/null --rw=randwrite \
        --bssplit=512/10:4k/50:16k/30:64k/10 --size=48m --number_ios=1500 --norandommap \
        --randseed="$tag" || fail "$name: fio failed"
    # Zero writes over written data, and one write larger than a microsnapshot message.
    qemu-io -f raw -c 'write -z 0 1M' -c 'write -z 8200k 24k' -c "write -P $((tag % 200 + 16)) 20M 4M" \
        -c 'write -z 22M 512' "$uri" >/dev/null || fail "$name: qemu-io failed"
    tag_until_reader_ends "$name" "$tag"
    local status=0
    wait "$READER_PID" || status=$?
    wait "$AGENT_CAT" || true
    READER_PID=""
    [ "$status" -eq 0 ] || fail "$name: reader exited with $status: $(tail -5 "$VYR_ROOT/$name.err")"
    stop_node "$name"

    local out node confirmed
    out=$(cat "$VYR_ROOT/$name.out")
    node=$(cat "$VYR_ROOT/$name.node.out")
    [[ "$out" =~ REPLICATED\ ([0-9]+)\ messages,\ last\ packet\ ([0-9]+)\ confirmed\ by\ the\ next\ node ]] \
        || fail "$name: no confirmation line: $out"
    confirmed=${BASH_REMATCH[2]}
    [ "${BASH_REMATCH[1]}" -eq "$confirmed" ] || fail "$name: $out"
    [[ "$out" =~ READ\ [0-9]+\ packets,\ ([0-9]+)\ transactions ]] || fail "$name: no summary: $out"
    [ "${BASH_REMATCH[1]}" -ge 1504 ] || fail "$name: only ${BASH_REMATCH[1]} transactions reached the reader"
    [ "$confirmed" -gt "${BASH_REMATCH[1]}" ] || fail "$name: $confirmed messages for ${BASH_REMATCH[1]} transactions"
    [[ "$node" =~ ^connections:\ 1,\ last\ packet:\ $confirmed,\ last\ confirmed:\ $confirmed,\ microsnapshots:\ ([0-9]+), ]] \
        || fail "$name: node: $node (the reader saw $confirmed confirmed)"
    [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "$name: no microsnapshot: $node"
    ! grep -q '^refused' "$VYR_ROOT/$name.node.out" || fail "$name: node refused: $node"
    [ "$(metric dirty-bytes)" = 0 ] || fail "$name: $(metric dirty-bytes) bytes dirty"

    qemu-img convert -f raw -O raw "$uri" "$VYR_ROOT/$name.volume" || fail "$name: read back"
    cmp "$VYR_ROOT/$name.img" "$VYR_ROOT/$name.volume" \
        || fail "$name: the replica differs from the volume"
    echo "$name: $confirmed messages confirmed, replica equals the volume"
}

replicate plain 4301
replicate tls 4302 tls

# A next node that takes every connection and reads what comes, but never sends a byte. Prints
# "listening ADDRESS" once it listens, and "connections: N" when its input closes.
SILENT_NODE='
import socket, sys, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
print("listening 127.0.0.1:%d" % server.getsockname()[1], flush=True)
count = 0
def drain(connection):
    while connection.recv(65536):
        pass
def accept():
    global count
    while True:
        connection, _ = server.accept()
        count += 1
        threading.Thread(target=drain, args=(connection,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
print("connections: %d" % count, flush=True)
'

# The reader waits for such a node's introduction only as long as its wait allows: then it ends
# with status 1 and an error that names the node, the wait and the replicator's last connection
# error (the introduction timed out), having read nothing. Nothing is left behind: the volume takes the next reader at once and
# the driver still answers.
mkfifo "$VYR_ROOT/silent.in"
python3 -c "$SILENT_NODE" <"$VYR_ROOT/silent.in" >"$VYR_ROOT/silent.node.out" \
    2>"$VYR_ROOT/silent.node.err" &
NODE_PID=$!
exec {NODE_IN}>"$VYR_ROOT/silent.in"
for wait in $(seq 300); do
    grep -q '^listening ' "$VYR_ROOT/silent.node.out" && break
    sleep 0.1
done
ADDRESS=$(sed -n 's/^listening //p' "$VYR_ROOT/silent.node.out")
[ -n "$ADDRESS" ] || fail "silent: the node did not start: $(cat "$VYR_ROOT/silent.node.err")"
"$AGENT_BIN" read "$volume" 33554432 --sync --replicate "$ADDRESS" \
    >"$VYR_ROOT/silent.out" 2>"$VYR_ROOT/silent.err" {NODE_IN}>&- &
READER_PID=$!
wait_bounded "$READER_PID" 180 "silent: the reader"
status=$STATUS
READER_PID=""
[ "$status" -eq 1 ] || fail "silent: reader exited with $status: $(tail -3 "$VYR_ROOT/silent.err")"
grep -F "agent-probe: the next node at $ADDRESS did not start sending in 60 s; last connection error: " \
    "$VYR_ROOT/silent.err" | grep -qF "Connection timed out (generic:138)" \
    || fail "silent: $(tail -3 "$VYR_ROOT/silent.err")"
[ "$(cat "$VYR_ROOT/silent.out")" = "READ 0 packets, 0 transactions, 0 transaction bytes" ] \
    || fail "silent: $(cat "$VYR_ROOT/silent.out")"
exec {NODE_IN}>&-
wait_bounded "$NODE_PID" 30 "silent: the node, after its input was closed,"
NODE_PID=""
grep -q '^connections: [1-9]' "$VYR_ROOT/silent.node.out" \
    || fail "silent: the reader never connected: $(cat "$VYR_ROOT/silent.node.out")"
agent status "$volume" >/dev/null || fail "silent: the driver does not answer after the reader"

# A next node that shows another certificate than the trusted one: the handshake fails, so the
# reader never starts sending and the node applies nothing; a stop request ends the reader.
start_node untrusted --cert "$VYR_ROOT/stranger.pem" --key "$VYR_ROOT/stranger.key"
mkfifo "$VYR_ROOT/untrusted.fifo"
"$AGENT_BIN" read "$volume" 33554432 --sync --replicate "$ADDRESS" --cert "$VYR_ROOT/agent.pem" \
    --key "$VYR_ROOT/agent.key" --peer-cert "$VYR_ROOT/replica.pem" \
    >"$VYR_ROOT/untrusted.out" 2>"$VYR_ROOT/untrusted.err" {NODE_IN}>&- &
READER_PID=$!
for wait in $(seq 300); do
    grep -q 'Failed to verify remote certificate chain' "$VYR_ROOT/untrusted.err" && break
    sleep 0.1
done
grep -q 'Failed to verify remote certificate chain' "$VYR_ROOT/untrusted.err" \
    || fail "untrusted: no verification failure: $(tail -5 "$VYR_ROOT/untrusted.err")"
kill -TERM "$READER_PID"
wait_bounded "$READER_PID" 60 "untrusted: the reader, after SIGTERM,"
status=$STATUS
READER_PID=""
[ "$status" -eq 0 ] || fail "untrusted: reader exited with $status: $(tail -3 "$VYR_ROOT/untrusted.err")"
! grep -q CONNECTED "$VYR_ROOT/untrusted.out" || fail "untrusted: the reader connected: $(cat "$VYR_ROOT/untrusted.out")"
[ "$(tail -1 "$VYR_ROOT/untrusted.out")" = "READ 0 packets, 0 transactions, 0 transaction bytes" ] \
    || fail "untrusted: $(cat "$VYR_ROOT/untrusted.out")"
stop_node untrusted
grep -q '^connections: [0-9]*, last packet: 0, last confirmed: 0,' "$VYR_ROOT/untrusted.node.out" \
    || fail "untrusted: node: $(cat "$VYR_ROOT/untrusted.node.out")"

# Options that do not go together: usage errors (status 2) before anything is connected.
while IFS='|' read -r options text; do
    status=0
    # shellcheck disable=SC2086
    agent read "$volume" 65536 $options >/dev/null 2>"$VYR_ROOT/usage.err" || status=$?
    [ "$status" -eq 2 ] || fail "read $options: status $status"
    grep -qF -- "$text" "$VYR_ROOT/usage.err" || fail "read $options: $(head -1 "$VYR_ROOT/usage.err")"
done <<EOF
--replicate 127.0.0.1:9 --cert $VYR_ROOT/agent.pem|--cert, --key and --peer-cert go together
--cert $VYR_ROOT/agent.pem --key $VYR_ROOT/agent.key --peer-cert $VYR_ROOT/replica.pem|with --replicate
--replicate 127.0.0.1:9 --confirm|--confirm and --replicate exclude each other
--replicate|unknown option --replicate
EOF

stop_host
echo "PASS"
