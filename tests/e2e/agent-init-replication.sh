#!/usr/bin/env bash
# Replication set up through the agent service's management port: the filter host serves a machine
# whose second disk (scripts/disk-layout: 64 MiB, GPT, two volumes) is to be replicated, the replica
# node (vyr-test-peer --replica, TLS with a throwaway pair per side) keeps an empty image of it, and
# the agent runs on the same root. With curl as the client, "IoFilter.ActivateIoFilters" activates
# both volumes and "Replication.InitReplication" starts the replication of the disk (the node's
# address, both TLS identities, an RPO of 4 s). qemu-io and fio write through NBD before and during
# the run. Once the writes are done the replica image is compared with the volumes until it equals
# them (each restore point lets the node apply what it holds; a hang guard of 300 s ends the wait).
# "Replication.GetReplicationState" reports the replication and refuses an unknown id; SIGTERM stops
# the agent with exit code 0, its state file then holds the states of both volumes, and the replica
# still equals the source after the node has ended.
# Arguments: the host, filter-probe, vyr-reg, KelvoVyrAgentSvc and vyr-test-peer binaries.
# shellcheck source=tests/e2e/replica-harness.sh
source "$(dirname "$0")/replica-harness.sh"

# A replication id is two GUIDs joined by "_".
readonly REPLICATION_ID=6a9e0000-e2e0-4000-8000-000000000001_6a9e0000-e2e0-4000-8000-000000000002
readonly STATE_FILE="$VYR_ROOT/C/ProgramData/Kelvo/Halvane/Service/KelvoVyrAgent.VolumeStorage.dat"

# --- the machine, the agent -----------------------------------------------------------------------
make_machine
start_host --machine "$VYR_ROOT/machine/machine.json"

svc_registry
svc_certificates
svc_start svc

devices=()
for v in "${VOLUMES[@]}"; do
    read -r number _ _ <<<"$v"
    devices+=("\"\\\\\\\\.\\\\HarddiskVolume$number\"")
done
call activate "{\"method\":\"IoFilter.ActivateIoFilters\",\"args\":{\"devIds\":[$(IFS=,; echo "${devices[*]}")]}}"
expect_no_errors activate

# Before the replication: a pattern at 2 MiB of each volume.
for v in "${VOLUMES[@]}"; do
    read -r number _ _ <<<"$v"
    qemu-io -f raw -c 'write -P 0x11 2M 1M' -c 'write -z 2560k 64k' "$(nbd_uri "$number")" >/dev/null ||
        fail "qemu-io on volume $number failed"
done

# --- the replica node ------------------------------------------------------------------------------
start_replica_node

# --- Replication.InitReplication -----------------------------------------------------------------------
# The disk as the request describes it: its GPT, each partition bound to its volume.
init_request "$VYR_ROOT/init.json" 4 "$REPLICATION_ID"
call init "$(cat "$VYR_ROOT/init.json")"
expect_no_errors init
# A second Init of the same id is refused for that entry and leaves the running one alone.
call again "$(cat "$VYR_ROOT/init.json")"
grep -q -e '^HTTP/1.1 200' "$VYR_ROOT/again.status" || fail "again: $(cat "$VYR_ROOT/again.status")"
python3 - "$VYR_ROOT/again.body" "$REPLICATION_ID" <<'PY' || fail "a second Init of one id: $(cat "$VYR_ROOT/again.body")"
import json, sys
errors = json.load(open(sys.argv[1]))["result"]["errors"]
assert [e["replicationId"] for e in errors] == [sys.argv[2]], errors
assert errors[0]["error"]["msg"] == ["Replication.InitReplication",
                                     "Replicator %s has been already initialized." % sys.argv[2]], errors
PY

# --- writes during the run ----------------------------------------------------------------------
for v in "${VOLUMES[@]}"; do
    read -r number _ _ <<<"$v"
    run_fio --name="w$number" --ioengine=nbd --uri="$(nbd_uri "$number")" --iodepth=4 --output=/dev/null \
        --rw=randwrite --bssplit=512/10:4k/50:64k/30:1m/10 --size=16m --number_ios=300 \
        --norandommap --randseed="$((6600 + number))" || fail "fio on volume $number failed"
    qemu-io -f raw -c 'write -P 0x77 5M 512' "$(nbd_uri "$number")" >/dev/null || fail "qemu-io on volume $number failed"
done
# A long-term restore point over every replication; the node lists it when it ends. The agent gives
# every replication 2 s to create it, which a loaded machine may miss: up to five attempts.
for _ in $(seq 5); do
    call point '{"method":"Replication.CreateLongTermRestorePoint","args":{"pointId":"e2e-point","pointType":"APP_CONSISTENT"}}'
    [ "$(cat "$VYR_ROOT/point.body")" != '{"result":{}}' ] || break
done
[ "$(cat "$VYR_ROOT/point.body")" = '{"result":{}}' ] || fail "restore point: $(cat "$VYR_ROOT/point.status") $(cat "$VYR_ROOT/point.body")"
wait_replica_equal 300 "after the writes"

# --- Replication.GetReplicationState ------------------------------------------------------------
disk_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["args"]["replicators"][0]["syntheticDisk"]["diskId"])' \
    "$VYR_ROOT/init.json")
for ids in '' "\"$REPLICATION_ID\""; do
    call state "{\"method\":\"Replication.GetReplicationState\",\"args\":{\"replicationIds\":[$ids]}}"
    grep -q -e '^HTTP/1.1 200' "$VYR_ROOT/state.status" || fail "state: $(cat "$VYR_ROOT/state.status")"
    python3 - "$VYR_ROOT/state.body" "$REPLICATION_ID" "$disk_id" <<'PY' || fail "state [$ids]: $(cat "$VYR_ROOT/state.body")"
import json, sys
states = json.load(open(sys.argv[1]))["result"]["states"]
assert len(states) == 1, states
assert states[0]["replicationId"] == sys.argv[2], states
assert states[0]["diskId"] == sys.argv[3], states
assert isinstance(states[0]["trafficState"], str) and states[0]["trafficState"], states
PY
done
call unknown '{"method":"Replication.GetReplicationState","args":{"replicationIds":["nope"]}}'
grep -q -e '^HTTP/1.1 206' "$VYR_ROOT/unknown.status" || fail "unknown id: $(cat "$VYR_ROOT/unknown.status")"
grep -q -F 'Cannot find replicator nope.' "$VYR_ROOT/unknown.body" || fail "unknown id: $(cat "$VYR_ROOT/unknown.body")"

# --- the stop: exit 0, the volumes' states stored --------------------------------------------------
svc_stop TERM
[ "$SVC_STATUS" -eq 0 ] || fail "the agent exited with $SVC_STATUS: $(tail -5 "$SVC_LOG")"
python3 - "$STATE_FILE" "$REPLICATION_ID" <<'PY' || fail "the state file: $(od -An -c "$STATE_FILE" | head -5)"
import sys

def item(data, at):
    """One CBOR item at `at`: (value, next offset)."""
    major, info = data[at] >> 5, data[at] & 31
    at += 1
    if info < 24:
        arg = info
    elif info <= 27:
        size = 1 << (info - 24)
        arg, at = int.from_bytes(data[at:at + size], "big"), at + size
    else:
        raise ValueError("indefinite or reserved item")
    if major == 0:
        return arg, at
    if major == 1:
        return -1 - arg, at
    if major in (2, 3):
        raw = data[at:at + arg]
        return (raw if major == 2 else raw.decode()), at + arg
    if major == 4:
        values = []
        for _ in range(arg):
            value, at = item(data, at)
            values.append(value)
        return values, at
    if major == 5:
        values = {}
        for _ in range(arg):
            key, at = item(data, at)
            values[key], at = item(data, at)
        return values, at
    if major == 6:
        return item(data, at)
    return {20: False, 21: True, 22: None}.get(arg, arg), at

data = open(sys.argv[1], "rb").read()
document, end = item(data, 0)
assert end == len(data), (end, len(data))
volumes = document[sys.argv[2]]
assert len(volumes) == 2, volumes
for name, state in volumes.items():
    assert "packetNumbers" in state and "mappingActive" in state, (name, state)
PY

end_replica_node
replica_equal || fail "the replica differs from the volumes after the stop"
grep -q -e "^restore point: .* id 'e2e-point'" "$VYR_ROOT/node.out" || fail "the node got no restore point: $(cat "$VYR_ROOT/node.out")"
lines_in_order "$SVC_LOG" '\[ServiceControl\] Received SIGTERM: STOP' \
    '\[GuestService::Stop\] VYR filter service has been stopped' '\[ServiceControl\] Status: STOPPED, accepts 0x1, exit code 0x0'
echo "agent init replication: both volumes replicated; node: $(grep '^connections' "$VYR_ROOT/node.out" | tail -1)"
stop_host
