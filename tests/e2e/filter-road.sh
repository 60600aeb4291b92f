#!/usr/bin/env bash
# The road of a write through the driver in the host, on the default machine's 54 MiB data volume of a
# 64 MiB disk: GET_VERSION over the device socket; activation with 16 KiB blocks; a reader with a 4 MiB
# ring that starts sending (traffic marker) and synchronises the volume; a qemu-io write through NBD
# arrives as one transaction holding the volume's bytes and a zero write as a zero transaction; with the
# reader gone, fio's random writes leave dirty regions that cover every block they wrote.
source "$(dirname "$0")/host-harness.sh"

start_host
volume='\\.\HarddiskVolume2'
uri=$(nbd_uri 2)

[ "$(probe version)" = "VERSION 13.0.1104" ] || fail "GET_VERSION: $(probe version 2>&1)"
probe control-device "$volume" | grep -q '^\\??\\VYR#' || fail "no control device for $volume"

probe activate "$volume" 16384 >/dev/null
probe status "$volume" | grep -q '^STATUS active=1 .* blockSize=16384 ' || fail "not active: $(probe status "$volume")"

mkdir "$VYR_ROOT/dump"
start_reader "$volume" 4194304 4 --sync --dump "$VYR_ROOT/dump"
qemu-io -f raw -c 'write -P 0xab 1M 64k' "$uri" >/dev/null
qemu-io -f raw -c 'write -z 2M 1M' "$uri" >/dev/null
wait_reader
packets=$(grep '^PACKET' "$VYR_ROOT/reader.out" | cut -d' ' -f2-3,5-)
expected="1 TRAFFIC_MARKER
2 TRAFFIC_MARKER
3 TRANSACTION offset=1048576 length=65536
4 ZERO_TRANSACTION offset=2097152 length=1048576"
[ "$packets" = "$expected" ] || fail "unexpected packets: $(cat "$VYR_ROOT/reader.out")"
grep -q '^PACKET 1 TRAFFIC_MARKER dirty$' "$VYR_ROOT/reader.out" || fail "the first marker is not dirty"
grep -q '^PACKET 2 TRAFFIC_MARKER clean$' "$VYR_ROOT/reader.out" || fail "the synchronised volume is not clean"
# The transaction holds what the volume holds.
cmp "$VYR_ROOT/dump/3.bin" <(probe volume-read "$volume" 1048576 65536) \
    || fail "the transaction's data differs from the volume's bytes"
cmp -s "$VYR_ROOT/dump/3.bin" <(head -c 65536 /dev/zero | tr '\0' '\253') || fail "the transaction is not the 0xab block"

# With the reader gone every write is tracked as dirty.
fio --name=dirty --ioengine=nbd --uri="$uri" --rw=randwrite --bs=4k --iodepth=8 --offset=16m --size=16m \
    --number_ios=300 --norandommap --randseed=7 --write_iolog="$VYR_ROOT/fio.log" --output=/dev/null \
    || fail "fio failed"
probe dirty-regions "$volume" >"$VYR_ROOT/regions"
python3 - "$VYR_ROOT/fio.log" "$VYR_ROOT/regions" <<'PY' || fail "dirty regions do not cover the written blocks"
import sys
regions = [tuple(map(int, line.split()[1:3])) for line in open(sys.argv[2]) if line.startswith("REGION")]
writes = []
for line in open(sys.argv[1]):
    parts = line.split()  # version 3: time, file, action, offset, length
    if len(parts) == 5 and parts[2] == "write":
        writes.append((int(parts[3]), int(parts[4])))
assert len(writes) == 300, "fio logged %d writes" % len(writes)
for offset, length in writes:
    assert 16 << 20 <= offset < 32 << 20, "write at %d outside the job's range" % offset
    assert any(o <= offset and offset + length <= o + s for o, s in regions), \
        "write at %d+%d not dirty in %s" % (offset, length, regions)
dirty = sum(s for _, s in regions)
assert dirty < 54 * 1024 * 1024, "the whole volume is dirty"
PY
probe metrics "$volume" | grep -q '^dirty-bytes [1-9]' || fail "no dirty bytes: $(probe metrics "$volume")"
stop_host
echo "PASS"
