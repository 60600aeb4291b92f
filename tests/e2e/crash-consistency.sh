#!/usr/bin/env bash
# Crash-consistent restore points across the two volumes of a disk, and agents that resume.
# The filter host serves the machine of scripts/disk-layout (the replicated disk: volumes 2 and 3) and,
# with --sync-tag-copies, copies the first COPY bytes of both volumes at the instant the driver puts each
# driver-wide sync tag into their streams (writes held), with the sending agent's process id. The
# replica node (vyr-test-peer --replica) copies the same ranges of its replica at every short-term
# interval end, once everything numbered before it is applied. The agent replicates the disk with an
# RPO of 2 s (a restore point every second). After the first synchronisation it is stopped in order
# (writing its state file) and started again; fio then writes to both volumes at once through NBD, and
# in the middle the agent is killed (SIGKILL) and started again. After each start the filters and the
# replication are asked for again, as the management side does.
# Checks: every clean interval end the node applied is, in order, one of the agent's short-term points
# (its begin and end in the log), whose tag every volume had passed; both volumes of the replica equal
# the host's copy of that tag sent by that agent; after the writes the replica equals the source; the
# agent resumed after the orderly stop resent nothing, and the one started after the kill resent only
# the blocks fio wrote to.
# Arguments: the host, filter-probe, vyr-reg, KelvoVyrAgentSvc and vyr-test-peer binaries.
# shellcheck source=tests/e2e/replica-harness.sh
source "$(dirname "$0")/replica-harness.sh"

readonly REPLICATION_ID=c0c0c0c0-e2e0-4000-8000-000000000061_c0c0c0c0-e2e0-4000-8000-000000000062
readonly MIB=$((1 << 20))
# The bytes compared at each restore point, from the start of each volume; fio writes only there.
readonly COPY=$((4 * MIB))
readonly WRITE_SECONDS=18 KILL_AFTER=4

# --- the machine, the host with its copies, the agent -----------------------------------------------
make_machine
numbers=() ranges=()
for v in "${VOLUMES[@]}"; do
    read -r number offset _ <<<"$v"
    numbers+=("$number")
    ranges+=("$offset:$COPY")
done
start_host --machine "$VYR_ROOT/machine/machine.json" --sync-tag-copies "$VYR_ROOT/host-copies" \
    --sync-tag-copy-bytes "$COPY" --sync-tag-copy-volumes "$(IFS=,; echo "${numbers[*]}")"

svc_registry
# Verbose lines carry the tag each volume passed and the interval each restore point closed; each is
# flushed as it is written, so that the killed agent's last lines are in the file.
"$REG_BIN" set "$SVC_KEY" LoggingLevel REG_DWORD 4
"$REG_BIN" set "$SVC_KEY" FlushLoggingLevel REG_DWORD 4
METRICS_PORT=$(free_port)
"$REG_BIN" set "$SVC_KEY" EnableMetricsEndpoint REG_DWORD 1
"$REG_BIN" set "$SVC_KEY" MetricsPort REG_DWORD "$METRICS_PORT"
svc_certificates
svc_start svc1

# ask NAME BODY: a management call that must succeed without errors.
ask() {
    call "$1" "$2"
    expect_no_errors "$1"
}

devices=()
for number in "${numbers[@]}"; do
    devices+=("\"\\\\\\\\.\\\\HarddiskVolume$number\"")
done
ask activate "{\"method\":\"IoFilter.ActivateIoFilters\",\"args\":{\"devIds\":[$(IFS=,; echo "${devices[*]}")]}}"

# --- the replica node, with its copies ---------------------------------------------------------------
start_replica_node --interval-copies "$VYR_ROOT/node-copies" --interval-copy-ranges "$(IFS=,; echo "${ranges[*]}")"

# --- replication: RPO 2 s, a short-term restore point every second --------------------------------
init_request "$VYR_ROOT/init.json" 2 "$REPLICATION_ID"
ask init "$(cat "$VYR_ROOT/init.json")"

# node_copies: how many restore points the node has copied so far.
node_copies() {
    ls "$VYR_ROOT/node-copies" | grep -c -v '^\.' || true
}

# wait_clean_copy AFTER WHAT: waits until the node has applied a clean interval end (traffic 0) beyond
# its first AFTER copies. Every volume had then passed a sync tag clean: whatever synchronisation ran
# before it has been sent and confirmed.
wait_clean_copy() {
    local copy
    for _ in $(seq 240); do
        for copy in $(ls "$VYR_ROOT/node-copies" | grep -v '^\.' | sort | tail -n +$(($1 + 1))); do
            grep -Eqs '(^|[[:space:]])traffic[[:space:]]+0([[:space:]]|$)' "$VYR_ROOT/node-copies/$copy/interval" &&
                return 0
        done
        sleep 0.5
    done
    fail "no clean restore point $2 in 120 s"
}

# The replica can equal the volumes before the last items of the first pass are confirmed; the stop
# comes once the agent itself has seen the disk clean.
copies_before=$(node_copies)
wait_replica_equal 120 "first synchronisation"
wait_clean_copy "$copies_before" "after the first synchronisation"
AGENT_PIDS=("$SVC_PID")

# restart_agent NAME: the agent started again, and asked again for the filters and the replication, as
# the management side does after an agent restart.
restart_agent() {
    svc_start "$1"
    AGENT_PIDS+=("$SVC_PID")
    ask "$1-activate" "{\"method\":\"IoFilter.ActivateIoFilters\",\"args\":{\"devIds\":[$(IFS=,; echo "${devices[*]}")]}}"
    ask "$1-init" "$(cat "$VYR_ROOT/init.json")"
}

# sync_sent: the bytes the running agent's synchronisers have read and sent, over both volumes.
sync_sent() {
    curl -s --max-time 30 "http://127.0.0.1:$METRICS_PORT/metrics" >"$VYR_ROOT/metrics.txt" || fail "no /metrics"
    grep -q '^replicators_volumes_sync_total_region_reader_sent_bytes' "$VYR_ROOT/metrics.txt" ||
        fail "no region_reader_sent_bytes in /metrics"
    awk '/^replicators_volumes_sync_total_region_reader_sent_bytes/ {sum += $NF} END {printf "%d", sum}' \
        "$VYR_ROOT/metrics.txt"
}

# An orderly stop writes the state file the later lives resume from.
svc_stop TERM
[ "$SVC_STATUS" -eq 0 ] || fail "the agent exited with $SVC_STATUS: $(tail -5 "$SVC_LOG")"
copies_before=$(node_copies)
restart_agent svc2

# The resumed agent's first clean interval end: any synchronisation the resume started has then been
# sent. The agent that resumed from its state file and the driver's persistent state sent nothing
# again: its synchronisers had nothing to do. (Later, under fio's writes, a full ring may rightly mark
# blocks dirty; those are not the resume's.)
wait_clean_copy "$copies_before" "after the agent resumed from an orderly stop"
resumed_sent=$(sync_sent) || exit 1
[ "$resumed_sent" -eq 0 ] || fail "the agent resumed after an orderly stop resent $resumed_sent bytes"

# --- writes to both volumes at once; the agent killed and started again in the middle -----------------
fio_pids=()
for number in "${numbers[@]}"; do
    run_fio --name="w$number" --ioengine=nbd --uri="$(nbd_uri "$number")" --iodepth=4 --output=/dev/null \
        --rw=randwrite --bssplit=512/20:4k/60:64k/20 --size="$COPY" --time_based --runtime="$WRITE_SECONDS" \
        --rate_iops=150 --refill_buffers --norandommap --randseed="$((6100 + number))" \
        2>"$VYR_ROOT/fio$number.err" &
    fio_pids+=("$!")
    SVC_HELPER_PIDS+=("$!")
done
# The kill comes once the node has applied KILL_AFTER restore points made under the writes.
points=$(node_copies)
for _ in $(seq 120); do
    [ "$(node_copies)" -lt $((points + KILL_AFTER)) ] || break
    sleep 0.5
done
svc_stop KILL
[ "$SVC_STATUS" -eq 137 ] || fail "the killed agent exited with $SVC_STATUS"
restart_agent svc3
for pid in "${fio_pids[@]}"; do
    wait "$pid" || fail "fio failed: $(tail -c 2000 "$VYR_ROOT"/fio*.err)"
done
wait_replica_equal 120 "after the writes"

# What the last agent's synchronisers sent. Its state file is the one the orderly stop wrote, so the
# target holds packets that file does not know; such a gap restarts every volume from packet 0, below
# what the driver confirmed, and the driver then marks the whole volume dirty. The pass that follows
# compares digests with the replica, which differs only where fio wrote: the 1 MiB disk blocks its range
# of COPY bytes touches on each volume (8 MiB here; the volumes hold 60 MiB). fio goes on writing during
# the pass, and a block written while its copy is on the way is dirty again and collected once more,
# without a digest (its offset was examined); runs have shown up to two copies of most blocks, so the
# bound is three copies of each, still far below a full resend.
sync_sent_after_kill=$(sync_sent) || exit 1
sync_bound=0
for v in "${VOLUMES[@]}"; do
    read -r _ offset _ <<<"$v"
    sync_bound=$((sync_bound + 3 * (((offset % MIB) + COPY + MIB - 1) / MIB) * MIB))
done
[ "$sync_sent_after_kill" -le "$sync_bound" ] ||
    fail "after the kill the synchronisers sent $sync_sent_after_kill bytes, more than $sync_bound"

svc_stop TERM
[ "$SVC_STATUS" -eq 0 ] || fail "the agent exited with $SVC_STATUS: $(tail -5 "$SVC_LOG")"
end_replica_node
replica_equal || fail "the replica differs from the volumes after the stop"


# --- every applied restore point against the host's copy of its tag ---------------------------------
python3 - "$SVC_LOG" "$VYR_ROOT/host-copies" "$VYR_ROOT/node-copies" "$(IFS=,; echo "${numbers[*]}")" \
    "$(IFS=,; echo "${ranges[*]}")" "$(IFS=,; echo "${AGENT_PIDS[*]}")" >"$VYR_ROOT/check.out" <<'PY' ||
import os, re, sys

log, host_dir, node_dir = sys.argv[1:4]
numbers = sys.argv[4].split(",")
offsets = [r.split(":")[0] for r in sys.argv[5].split(",")]
pids = sys.argv[6].split(",")

# The agent's short-term restore points in log order, each life beginning with its start: the interval
# (its begin and end in seconds, as the node receives them) and the tag every volume of the disk passed
# just before (none for a point made at once on a dirty disk).
points = []
life, tag = -1, None
for line in open(log, errors="replace"):
    if "[ServiceControl] Status: START_PENDING" in line:
        life, tag = life + 1, None
        continue
    m = re.search(r"\[VolumeMultiplexer\] \[[^]]*\] (?:Received|Forced) sync tag, id: (\d+) \(0/\d+ waiting\)", line)
    if m:
        tag = int(m.group(1))
        continue
    m = re.search(r"\[DiskReplicator\] Created short term restore point (\d+) - (\d+)", line)
    if m:
        points.append((life, int(m.group(1)) // 10**7, int(m.group(2)) // 10**7, tag))
        tag = None
if life + 1 != len(pids):
    sys.exit("the log shows %d agent lives, %d were started" % (life + 1, len(pids)))

# The host's copies by the sending agent and the tag.
host = {}
for name in os.listdir(host_dir):
    if not name.startswith("."):
        sender = open(os.path.join(host_dir, name, "sender")).read().strip()
        host[(sender, int(name.split("-")[1]))] = name

def blocks_differing(a, b):
    x, y = open(a, "rb").read(), open(b, "rb").read()
    if len(x) != len(y):
        return ["sizes %d and %d" % (len(x), len(y))]
    return ["%#x" % i for i in range(0, len(x), 4096) if x[i:i + 4096] != y[i:i + 4096]]

# The node's copies in the order it made them; each interval end is one of the agent's points, in order.
checked, per_life, faults, at = 0, [0] * len(pids), [], 0
for name in sorted(n for n in os.listdir(node_dir) if not n.startswith(".")):
    fields = open(os.path.join(node_dir, name, "interval")).read().split()
    info = dict(zip(fields[0::2], fields[1::2]))
    key = (int(info["from"]), int(info["to"]))
    while at < len(points) and points[at][1:3] != key:
        at += 1
    if at == len(points):
        faults.append("interval end at packet %s (%d - %d) is none of the agent's points" % ((info["packet"],) + key))
        break
    life, _, _, tag = points[at]
    at += 1
    if info["traffic"] != "0":
        continue
    if tag is None:
        faults.append("clean interval end at packet %s follows no tag in the agent's log" % info["packet"])
        continue
    copy = host.get((pids[life], tag))
    if copy is None:
        faults.append("tag %d of agent life %d: no host copy" % (tag, life + 1))
        continue
    for number, offset in zip(numbers, offsets):
        differing = blocks_differing(os.path.join(host_dir, copy, "HarddiskVolume%s.img" % number),
                                     os.path.join(node_dir, name, "%s.img" % offset))
        if differing:
            faults.append("tag %d of agent life %d (interval end at packet %s): HarddiskVolume%s differs in %d "
                          "blocks of 4 KiB, at %s" % (tag, life + 1, info["packet"], number, len(differing),
                                                       ", ".join(differing[:8])))
    checked += 1
    per_life[life] += 1
print("%d clean restore points compared with the host's copies of their tags (per agent life: %s), faults: %d"
      % (checked, ", ".join(map(str, per_life)), len(faults)))
if faults:
    sys.exit("\n".join(faults))
if min(per_life[1:]) < 2 or checked < 6:
    sys.exit("too few restore points to judge: %s per agent life" % per_life)
PY
    fail "crash consistency: $(cat "$VYR_ROOT/check.out")"
echo "crash consistency: $(cat "$VYR_ROOT/check.out"); after the kill the synchronisers sent $sync_sent_after_kill bytes (at most $sync_bound)"
stop_host
