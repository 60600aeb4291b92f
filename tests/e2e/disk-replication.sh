#!/usr/bin/env bash
# Whole-disk replication through the filter host to the replica node: a 64 MiB GPT disk with two
# volumes (scripts/disk-layout), written through NBD before and during the run; the replica image
# starts as a copy of the disk with half of its blocks gone stale and its partition tables
# scribbled over.
# During the full synchronisation one volume reconnects. Once it has completed, a burst of writes as
# long as the ring forces a volume DIRTY, which the synchroniser repairs; then the next node
# restarts while writes go on, announcing half of the packets it held (fewer than it had confirmed):
# the stream to it fails, and the replication is made again from its volumes' stored states, as the
# agent's pool and its server would, and the volumes are resynchronised. Once everything has
# settled the replica equals the disk over both volumes wherever the volume's file system has
# clusters in use, outside its cluster area, and over the whole of a volume without a file system
# (free clusters are not sent, so there the replica may keep its stale bytes); its partition
# tables (the areas the disk replicator generates) equal the disk layout library's output for the
# disk, and sfdisk -V accepts them.
#
# Arguments: the host, filter-probe, vyr-reg, agent-probe, vyr-test-peer and disklib-mkimage
# binaries, then the command that runs the disk replication of \\.\PhysicalDrive1 (TLS with the
# files named by the variables below). That command gets the next node's address in
# VYR_DISK_TARGET, the ring size in VYR_DISK_RING_BYTES, the RPO in seconds in VYR_DISK_RPO (short-
# term restore points end the disk's intervals, after which the next node confirms them) and the TLS
# files in VYR_DISK_CERT, VYR_DISK_KEY and VYR_DISK_PEER_CERT; it prints CONNECTED once the next node has started sending,
# reconnects the volume named by a line "reconnect <volume>" on its standard input, and ends with
# status 0 on SIGTERM.
source "$(dirname "$0")/host-harness.sh"
source "$(dirname "$0")/agent-harness.sh"
PEER_BIN="${5:-}"
MKIMAGE_BIN="${6:-}"
[ -x "$PEER_BIN" ] || fail "vyr-test-peer binary $PEER_BIN not found"
[ -x "$MKIMAGE_BIN" ] || fail "disklib-mkimage binary $MKIMAGE_BIN not found"
shift 6 || true
[ "$#" -ge 1 ] || fail "no disk replication command given"
DISK_COMMAND=("$@")

readonly MIB=1048576
readonly RING_BYTES=$((4 * MIB))
# The generated areas of a GPT disk of 512-byte sectors: the protective MBR, the header and 32
# sectors of entries at the start; the entries and the backup header at the end.
readonly GPT_AREAS=("0 $((34 * 512))" "$((64 * MIB - 33 * 512)) $((33 * 512))")
NODE_PID=""
DISK_PID=""
WRITER_PID=""
stop_all_and_clean() {
    local pid
    for pid in "$WRITER_PID" "$DISK_PID" "$NODE_PID"; do
        [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    done
    cleanup
}
trap stop_all_and_clean EXIT

# --- the machine: a system disk and the replicated disk ---------------------------------------
"$(dirname "$0")/../../scripts/disk-layout" --machine "$VYR_ROOT/machine" >"$VYR_ROOT/layout" \
    || fail "disk-layout failed"
start_host --machine "$VYR_ROOT/machine/machine.json"
# Volume device numbers, offsets and lengths of the replicated disk, from the layout.
mapfile -t VOLUMES < <(awk '$1 == "volume" && $2 >= 2 {print $2, $4, $6}' "$VYR_ROOT/layout")
[ "${#VOLUMES[@]}" -eq 2 ] || fail "layout: $(cat "$VYR_ROOT/layout")"
for v in "${VOLUMES[@]}"; do
    read -r number _ _ <<<"$v"
    agent activate "\\\\.\\HarddiskVolume$number" 16384 2>/dev/null || fail "activate volume $number"
done

for side in agent replica; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
        -subj "/CN=$side.test" -keyout "$VYR_ROOT/$side.key" -out "$VYR_ROOT/$side.pem" 2>/dev/null \
        || fail "openssl could not make the $side pair"
done

# write_volumes SEED SIZE: fio random writes of mixed sizes on both volumes, one after the other.
write_volumes() {
    local seed=$1 size=$2 v number
    for v in "${VOLUMES[@]}"; do
        read -r number _ _ <<<"$v"
        run_fio --name="w$number" --ioengine=nbd --uri="$(nbd_uri "$number")" --iodepth=4 \
            --output=/dev/null --rw=randwrite --bssplit=512/10:4k/50:64k/30:1m/10 --size="$size" \
            --number_ios=400 --norandommap --randseed="$((seed + number))" \
            || fail "fio on volume $number failed"
    done
}

# Before the run.
write_volumes 5900 16m

# --- the replica: a copy of the disk, half of it stale, the free areas scribbled over -----------
cp --sparse=always "$VYR_ROOT/machine/disk1.img" "$VYR_ROOT/replica.img"
stale=()
for v in "${VOLUMES[@]}"; do
    read -r _ offset length <<<"$v"
    for ((at = offset; at < offset + length; at += 2 * MIB)); do
        stale+=(-c "write -P 0x5a $at 1M")
    done
done
for area in "${GPT_AREAS[@]}"; do
    read -r at length <<<"$area"
    stale+=(-c "write -P 0xa5 $at $length")
done
qemu-io -f raw "${stale[@]}" "$VYR_ROOT/replica.img" >/dev/null || fail "qemu-io could not age the replica"

# start_node [vyr-test-peer options]: the replica node; sets NODE_PID, NODE_IN and ADDRESS.
start_node() {
    rm -f "$VYR_ROOT/node.in" "$VYR_ROOT/node.fifo"
    mkfifo "$VYR_ROOT/node.in" "$VYR_ROOT/node.fifo"
    "$PEER_BIN" --replica "$VYR_ROOT/replica.img" --state "$VYR_ROOT/replica.state" --size 64M \
        --cert "$VYR_ROOT/replica.pem" --key "$VYR_ROOT/replica.key" "$@" \
        <"$VYR_ROOT/node.in" >"$VYR_ROOT/node.fifo" 2>>"$VYR_ROOT/node.err" &
    NODE_PID=$!
    exec {NODE_IN}>"$VYR_ROOT/node.in" {NODE_OUT}<"$VYR_ROOT/node.fifo"
    local line=""
    read -r -t 30 -u "$NODE_OUT" line || fail "node did not start: $(cat "$VYR_ROOT/node.err")"
    ADDRESS=${line#listening }
    [ "$ADDRESS" != "$line" ] || fail "node printed '$line'"
    cat <&"$NODE_OUT" >>"$VYR_ROOT/node.out" {NODE_IN}>&- &
    NODE_CAT=$!
    exec {NODE_OUT}<&-
}

# stop_node: closes the node's input; it prints what it saw and must exit 0.
stop_node() {
    exec {NODE_IN}>&-
    local status=0
    timeout 60 tail --pid="$NODE_PID" -f /dev/null || fail "the node did not end within 60 s"
    wait "$NODE_PID" || status=$?
    wait "$NODE_CAT" || true
    NODE_PID=""
    [ "$status" -eq 0 ] || fail "node exited with $status: $(cat "$VYR_ROOT/node.err")"
}

start_node
PORT=${ADDRESS##*:}

# --- the disk replication ------------------------------------------------------------------------
mkfifo "$VYR_ROOT/disk.in" "$VYR_ROOT/disk.fifo"
VYR_DISK_TARGET="$ADDRESS" VYR_DISK_RING_BYTES="$RING_BYTES" VYR_DISK_RPO=4 VYR_DISK_CERT="$VYR_ROOT/agent.pem" \
    VYR_DISK_KEY="$VYR_ROOT/agent.key" VYR_DISK_PEER_CERT="$VYR_ROOT/replica.pem" \
    "${DISK_COMMAND[@]}" <"$VYR_ROOT/disk.in" >"$VYR_ROOT/disk.fifo" 2>"$VYR_ROOT/disk.err" \
    {NODE_IN}>&- &
DISK_PID=$!
exec {DISK_IN}>"$VYR_ROOT/disk.in" {DISK_OUT}<"$VYR_ROOT/disk.fifo"
line=""
read -r -t 90 -u "$DISK_OUT" line || fail "disk replication did not connect: $(tail -5 "$VYR_ROOT/disk.err")"
[ "$line" = CONNECTED ] || fail "disk replication printed '$line': $(tail -5 "$VYR_ROOT/disk.err")"
cat <&"$DISK_OUT" >"$VYR_ROOT/disk.out" {NODE_IN}>&- {DISK_IN}>&- &
DISK_CAT=$!
exec {DISK_OUT}<&-

# Writes during the full synchronisation.
write_volumes 5910 16m &
WRITER_PID=$!

# One volume reconnects.
read -r second _ _ <<<"${VOLUMES[1]}"
printf 'reconnect %s\n' "\\\\.\\HarddiskVolume$second" >&"$DISK_IN"

# volumes_field NAME: the metric of each volume, space-separated.
volumes_field() {
    local v number
    for v in "${VOLUMES[@]}"; do
        read -r number _ _ <<<"$v"
        volume="\\\\.\\HarddiskVolume$number"
        echo -n "$(metric "$1") "
    done
}

# settle: waits until nothing is dirty on either volume, then until every packet in the rings by
# that moment is confirmed by the next node (later packets are the restore points' markers).
settle() {
    local settled=0 sent confirmed i
    for _ in $(seq 600); do
        if [ "$(volumes_field dirty-bytes)" = "0 0 " ]; then
            settled=1
            break
        fi
        sleep 0.5
    done
    [ "$settled" = 1 ] || fail "the volumes did not become clean within 300 s: $(volumes_field dirty-bytes)"
    read -r -a sent <<<"$(volumes_field sent-packet-number)"
    for _ in $(seq 600); do
        read -r -a confirmed <<<"$(volumes_field confirmed-packet-number)"
        settled=1
        for i in "${!sent[@]}"; do
            [ "${confirmed[$i]}" -ge "${sent[$i]}" ] || settled=0
        done
        [ "$settled" = 0 ] || return 0
        sleep 0.5
    done
    fail "packets ${sent[*]} not confirmed within 300 s: $(volumes_field confirmed-packet-number)"
}

# The full synchronisation completes.
wait "$WRITER_PID" || fail "the writes during the run failed"
WRITER_PID=""
settle

# A burst of four writes on the first volume, each as long as the ring: none fits into it, so the
# driver tracks them dirty (the volume's traffic turns DIRTY) and the synchroniser has to repair
# them (the replica's comparison below finds them if it does not).
read -r first _ _ <<<"${VOLUMES[0]}"
volume="\\\\.\\HarddiskVolume$first"
changes_before=$(metric traffic-state-changes)
fio --name=burst --ioengine=nbd --uri="$(nbd_uri "$first")" --iodepth=4 --output=/dev/null \
    --rw=write --bs="$RING_BYTES" --size=$((4 * RING_BYTES)) || fail "the burst failed"
changes_after=$(metric traffic-state-changes)
[ "$changes_after" -gt "$changes_before" ] ||
    fail "the burst left the traffic state as it was ($changes_before changes)"
settle

# The next node restarts on the same port and announces half of the packets it held, fewer than
# it had confirmed (a rewind): what lies between can no longer be resent from the rings, so the
# volumes must be resynchronised. The writes go on meanwhile.
read -r -a changes_before <<<"$(volumes_field traffic-state-changes)"
restarts_before=$(grep -c '^RESTARTED' "$VYR_ROOT/disk.out" || true)
write_volumes 5920 4m &
WRITER_PID=$!
stop_node
held=$(sed -n 's/^vyr-replica-state 1 last-packet \([0-9]*\)$/\1/p' "$VYR_ROOT/replica.state")
if [ -z "$held" ] || [ "$held" -lt 2 ]; then
    fail "the node held nothing: $(cat "$VYR_ROOT/node.out")"
fi
echo "vyr-replica-state 1 last-packet $((held / 2))" >"$VYR_ROOT/replica.state"
start_node --port "$PORT"
wait "$WRITER_PID" || fail "the writes around the restart failed"
WRITER_PID=""
# Both volumes are told to start again (the lines come from the disk replication itself), and the
# rewind below what they had confirmed has turned their traffic DIRTY.
for _ in $(seq 600); do
    [ "$(grep -c '^RESTARTED' "$VYR_ROOT/disk.out" || true)" -lt $((restarts_before + 2)) ] || break
    sleep 0.5
done
[ "$(grep -c '^RESTARTED' "$VYR_ROOT/disk.out" || true)" -ge $((restarts_before + 2)) ] ||
    fail "the volumes were not told to start again after the node's restart: $(cat "$VYR_ROOT/disk.out")"
settle
read -r -a changes_after <<<"$(volumes_field traffic-state-changes)"
for i in "${!changes_before[@]}"; do
    [ "${changes_after[$i]}" -gt "${changes_before[$i]}" ] ||
        fail "the rewind left the traffic of volume $i as it was (${changes_before[*]} -> ${changes_after[*]})"
done

# --- quiescence: no writes, nothing dirty, the node has confirmed what it was sent --------------
settle
kill -TERM "$DISK_PID"
timeout 60 tail --pid="$DISK_PID" -f /dev/null || fail "disk replication did not stop within 60 s"
status=0
wait "$DISK_PID" || status=$?
DISK_PID=""
exec {DISK_IN}>&-
wait "$DISK_CAT" || true
[ "$status" -eq 0 ] || fail "disk replication exited with $status: $(tail -5 "$VYR_ROOT/disk.err")"
stop_node
! grep -q '^refused' "$VYR_ROOT/node.out" || fail "the node refused: $(grep '^refused' "$VYR_ROOT/node.out")"

# --- the replica against the disk ------------------------------------------------------------------
# The host models each NTFS volume's file system on the disk image: its clusters of 4096 bytes
# begin 1 MiB into the volume, and a cluster is in use when the image holds data for any of its
# bytes (holes are free clusters). The synchroniser does not send ranges whose clusters are all
# free, so there the replica may keep what it held; everywhere else (the clusters in use, the area
# before the first cluster, the part after the last whole cluster, and the whole of a volume
# without a file system) the replica must equal the volume.
compare_volume() {
    python3 - "$VYR_ROOT/machine/disk1.img" "$1" "$VYR_ROOT/replica.img" "$2" "$3" "$4" <<'PY'
import os, sys
disk_path, volume_path, replica_path = sys.argv[1:4]
offset, length, file_system = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
CLUSTER, DATA_AREA = 4096, 1 << 20
ranges = []  # (start, end) within the volume
if file_system != "NTFS" or length < DATA_AREA + CLUSTER:
    ranges.append((0, length))
else:
    last = DATA_AREA + (length - DATA_AREA) // CLUSTER * CLUSTER
    ranges.append((0, DATA_AREA))
    with open(disk_path, "rb") as disk:
        fd = disk.fileno()
        at = offset + DATA_AREA
        while at < offset + last:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            if start >= offset + last:
                break
            end = min(os.lseek(fd, start, os.SEEK_HOLE), offset + last)
            first = (start - offset - DATA_AREA) // CLUSTER * CLUSTER + DATA_AREA
            stop = -(-(end - offset - DATA_AREA) // CLUSTER) * CLUSTER + DATA_AREA
            ranges.append((first, stop))
            at = end
    ranges.append((last, length))
compared = 0
with open(volume_path, "rb") as volume, open(replica_path, "rb") as replica:
    for start, end in ranges:
        at = start
        while at < end:
            n = min(end - at, 1 << 20)
            volume.seek(at)
            replica.seek(offset + at)
            a, b = volume.read(n), replica.read(n)
            if a != b:
                k = next(i for i in range(min(len(a), len(b))) if a[i] != b[i]) if len(a) == len(b) else 0
                print(f"it differs at volume offset {at + k} (range {start}-{end})")
                sys.exit(1)
            compared += n
            at += n
print(compared)
PY
}
for v in "${VOLUMES[@]}"; do
    read -r number offset length <<<"$v"
    qemu-img convert -f raw -O raw "$(nbd_uri "$number")" "$VYR_ROOT/volume$number.img" \
        || fail "read back volume $number"
    file_system=$(python3 -c 'import json, sys
print(next((v.get("fileSystem", "") for v in json.load(open(sys.argv[1]))["volumes"]
            if v["deviceNumber"] == int(sys.argv[2])), ""))' "$VYR_ROOT/machine/machine.json" "$number") \
        || fail "no file system of volume $number"
    compared=$(compare_volume "$VYR_ROOT/volume$number.img" "$offset" "$length" "$file_system") \
        || fail "the replica differs from volume $number: $compared"
    [ "$compared" -gt 0 ] || fail "nothing of volume $number was compared"
done

# The partition tables: what the disk layout library makes for this disk.
sfdisk --json "$VYR_ROOT/machine/disk1.img" | python3 -c '
import json, sys
table = json.load(sys.stdin)["partitiontable"]
print(json.dumps({"capacity": 64 * 1048576, "sectorSize": 512,
                  "gpt": {"diskGuid": table["id"], "bootCode": "",
                          "partitions": [{"guid": p["uuid"], "type": p["type"], "attributes": 0,
                                          "offset": p["start"] * 512, "length": p["size"] * 512}
                                         for p in table["partitions"]]}}))
' >"$VYR_ROOT/synthetic.json" || fail "no layout for the synthetic areas"
"$MKIMAGE_BIN" "$VYR_ROOT/synthetic.json" "$VYR_ROOT/synthetic.img" || fail "disklib-mkimage failed"
for area in "${GPT_AREAS[@]}"; do
    read -r at length <<<"$area"
    cmp -n "$length" -i "$at:$at" "$VYR_ROOT/synthetic.img" "$VYR_ROOT/replica.img" \
        || fail "the replica's area at $at differs from the synthetic disk"
done
problems=$(sfdisk -V "$VYR_ROOT/replica.img" 2>&1) || fail "sfdisk -V: $problems"

echo "disk replication: both volumes and the synthetic areas equal; node: $(grep "^connections" "$VYR_ROOT/node.out" | tail -1)"
stop_host
