# Shared by the scripts that run the filter host, the agent service and the replica node on one root
# (sourced, not run): the machine of scripts/disk-layout, the node (vyr-test-peer --replica over TLS,
# a throwaway pair per side) and the comparison of the replica with the volumes. Arguments of every
# such script: the host, filter-probe, vyr-reg, KelvoVyrAgentSvc and vyr-test-peer binaries.
source "$(dirname "${BASH_SOURCE[0]}")/host-harness.sh"
HOST_ROOT="$VYR_ROOT"
SVC_BIN="${4:-}"
PEER_BIN="${5:-}"
# shellcheck source=tests/e2e/service-harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/service-harness.sh"
[ -x "$PEER_BIN" ] || fail "vyr-test-peer binary $PEER_BIN not found"
# One root for the host and the agent: the agent finds the host's volumes and filter under it.
rm -rf "$VYR_ROOT"
VYR_ROOT="$HOST_ROOT"
export VYR_ROOT
SVC_LOGS="$VYR_ROOT/C/ProgramData/Kelvo/Backup"
SVC_LOG="$SVC_LOGS/Svc.KelvoVyrAgent.log"
trap 'svc_cleanup; cleanup' EXIT
SCRIPTS="$(dirname "${BASH_SOURCE[0]}")/../../scripts"

# make_machine: scripts/disk-layout's machine under $VYR_ROOT/machine, its layout in $VYR_ROOT/layout,
# and VOLUMES, one "number offset length" per volume of the replicated disk.
make_machine() {
    "$SCRIPTS/disk-layout" --machine "$VYR_ROOT/machine" >"$VYR_ROOT/layout" || fail "disk-layout failed"
    mapfile -t VOLUMES < <(awk '$1 == "volume" && $2 >= 2 {print $2, $4, $6}' "$VYR_ROOT/layout")
    [ "${#VOLUMES[@]}" -eq 2 ] || fail "layout: $(cat "$VYR_ROOT/layout")"
}

# start_replica_node [OPTION...]: the node on an empty 64 MiB replica.img with the options given; sets
# NODE_ADDRESS ("host:port"). Its output goes to $VYR_ROOT/node.out once its input closes.
start_replica_node() {
    local side line
    for side in agent replica; do
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
            -subj "/CN=$side.test" -keyout "$VYR_ROOT/$side.key" -out "$VYR_ROOT/$side.pem" 2>/dev/null ||
            fail "openssl could not make the $side pair"
    done
    truncate -s 64M "$VYR_ROOT/replica.img"
    mkfifo "$VYR_ROOT/node.in" "$VYR_ROOT/node.fifo"
    "$PEER_BIN" --replica "$VYR_ROOT/replica.img" --state "$VYR_ROOT/replica.state" --size 64M \
        --cert "$VYR_ROOT/replica.pem" --key "$VYR_ROOT/replica.key" "$@" \
        <"$VYR_ROOT/node.in" >"$VYR_ROOT/node.fifo" 2>"$VYR_ROOT/node.err" &
    NODE_PID=$!
    SVC_HELPER_PIDS+=("$NODE_PID")
    exec {NODE_IN}>"$VYR_ROOT/node.in" {NODE_OUT}<"$VYR_ROOT/node.fifo"
    line=""
    read -r -t 30 -u "$NODE_OUT" line || fail "node did not start: $(cat "$VYR_ROOT/node.err")"
    NODE_ADDRESS=${line#listening }
    [ "$NODE_ADDRESS" != "$line" ] || fail "node printed '$line'"
    cat <&"$NODE_OUT" >"$VYR_ROOT/node.out" {NODE_IN}>&- &
    NODE_CAT=$!
    exec {NODE_OUT}<&-
}

# init_request FILE RPO REPLICATION_ID: the "Replication.InitReplication" request of the disk, bound to
# the node, into FILE.
init_request() {
    "$SCRIPTS/init-replication-request" "$VYR_ROOT/layout" "$VYR_ROOT/machine/disk1.img" "$NODE_ADDRESS" \
        "$3" "$2" "$VYR_ROOT/agent.pem" "$VYR_ROOT/agent.key" "$VYR_ROOT/replica.pem" >"$1" ||
        fail "no InitReplication request"
}

# end_replica_node: closes the node's input; it must end within 60 s with exit code 0 and have refused
# nothing.
end_replica_node() {
    local status=0
    exec {NODE_IN}>&-
    timeout 60 tail --pid="$NODE_PID" -f /dev/null || fail "the node did not end within 60 s"
    wait "$NODE_PID" || status=$?
    wait "$NODE_CAT" || true
    [ "$status" -eq 0 ] || fail "node exited with $status: $(cat "$VYR_ROOT/node.err")"
    ! grep -q '^refused' "$VYR_ROOT/node.out" || fail "the node refused: $(grep '^refused' "$VYR_ROOT/node.out")"
}

# read_volumes: the volumes of the replicated disk as they are now, to $VYR_ROOT/volumeN.img.
read_volumes() {
    local v number
    for v in "${VOLUMES[@]}"; do
        read -r number _ _ <<<"$v"
        qemu-img convert -f raw -O raw "$(nbd_uri "$number")" "$VYR_ROOT/volume$number.img" ||
            fail "read back volume $number"
    done
}

# replica_equal: every volume's range of the replica equals the volume as read_volumes read it.
replica_equal() {
    local v number offset length
    for v in "${VOLUMES[@]}"; do
        read -r number offset length <<<"$v"
        cmp -s -n "$length" -i "0:$offset" "$VYR_ROOT/volume$number.img" "$VYR_ROOT/replica.img" || return 1
    done
}

# wait_replica_equal SECONDS WHAT: reads the volumes; the replica must equal them within SECONDS (it
# catches up as restore points let the node apply what it holds).
wait_replica_equal() {
    read_volumes
    for _ in $(seq $(($1 * 2))); do
        replica_equal && return 0
        sleep 0.5
    done
    fail "$2: the replica did not become equal to the volumes within $1 s: $(tail -3 "$VYR_ROOT/node.out" 2>/dev/null)"
}

# call NAME BODY: posts BODY to the agent's management port (svc_registry and svc_certificates made it
# and the client's pair); the reply's status line goes to $VYR_ROOT/NAME.status and its body to
# NAME.body.
call() {
    curl -s --max-time 60 -H 'Expect:' -H 'Content-Type: application/json' --data-binary "$2" \
        -D "$VYR_ROOT/$1.head" -o "$VYR_ROOT/$1.body" \
        --cacert "$SVC_CERTS/agent.crt" --cert "$SVC_CERTS/client.crt" --key "$SVC_CERTS/client.key" \
        "https://127.0.0.1:$SVC_MANAGEMENT_PORT/" || fail "$1: curl failed"
    head -1 "$VYR_ROOT/$1.head" | tr -d '\r' >"$VYR_ROOT/$1.status"
}

# expect_no_errors NAME: the reply was 200 with the body {"result":{"errors":[]}}.
expect_no_errors() {
    grep -q -e '^HTTP/1.1 200' "$VYR_ROOT/$1.status" || fail "$1: $(cat "$VYR_ROOT/$1.status") $(cat "$VYR_ROOT/$1.body")"
    [ "$(cat "$VYR_ROOT/$1.body")" = '{"result":{"errors":[]}}' ] || fail "$1: $(cat "$VYR_ROOT/$1.body")"
}
