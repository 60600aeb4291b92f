#!/usr/bin/env bash
# Real NBD clients (qemu-io, nbdcopy, nbdinfo, fio's nbd engine) against the host's default machine:
# what they write reaches the disk image at the volume's offset and reads back the same; an orderly
# shutdown removes the sockets and a restart keeps the volumes' identities.
source "$(dirname "$0")/host-harness.sh"

start_host
uri=$(nbd_uri 2)
image="$VYR_ROOT/machine/disk0.img"
data_offset=$((9 * 1024 * 1024))   # the default machine's data volume starts at 9 MiB

[ -S "$VYR_ROOT/run/devio.sock" ] || fail "no device-I/O socket"
info=$(nbdinfo --json "$uri")
echo "$info" | grep -q '"export-size": 56623104' || fail "unexpected export size: $info"
echo "$info" | grep -q '"block_size_minimum": 512' || fail "minimum block size not announced: $info"
echo "$info" | grep -q '"can_trim": false' || fail "TRIM offered: $info"

# The export list names the volume and describes it; its name and the default name select it, another
# name is refused.
list=$(nbdinfo --list "nbd+unix:///?socket=$VYR_ROOT/run/nbd/HarddiskVolume2.sock")
echo "$list" | grep -q 'export="HarddiskVolume2"' || fail "export not listed: $list"
echo "$list" | grep -q "description: .*Volume{.*56623104 bytes" || fail "export description missing: $list"
nbdinfo --size "nbd+unix:///HarddiskVolume2?socket=$VYR_ROOT/run/nbd/HarddiskVolume2.sock" | grep -qx 56623104 \
    || fail "the export's own name does not select it"
if nbdinfo --size "nbd+unix:///HarddiskVolume9?socket=$VYR_ROOT/run/nbd/HarddiskVolume2.sock" >/dev/null 2>&1; then
    fail "an unknown export name was served"
fi
if qemu-io -f raw -c 'read 0 4k' "nbd+unix:///nothing?socket=$VYR_ROOT/run/nbd/HarddiskVolume2.sock" >/dev/null 2>&1; then
    fail "qemu-io opened an unknown export name"
fi

qemu-io -f raw -c 'write -P 0xab 1M 64k' -c 'write -z 2M 1M' -c flush "$uri" >/dev/null
qemu-io -f raw -c 'read -P 0xab 1M 64k' -c 'read -P 0 2M 1M' "$uri" | grep -q 'read 1048576/1048576' \
    || fail "qemu-io read back differs"
# The image holds the data at the volume's offset on the disk.
cmp -s <(dd if="$image" bs=64k skip=$(((data_offset + 1048576) / 65536)) count=1 status=none) \
       <(head -c 65536 /dev/zero | tr '\0' '\253') || fail "image does not hold the 0xab block"

head -c $((4 * 1024 * 1024)) /dev/urandom >"$VYR_ROOT/random.bin"
nbdcopy "$VYR_ROOT/random.bin" "$uri"
nbdcopy "$uri" "$VYR_ROOT/back.bin"
cmp -s "$VYR_ROOT/random.bin" <(head -c $((4 * 1024 * 1024)) "$VYR_ROOT/back.bin") \
    || fail "nbdcopy round trip differs"

fio --name=e2e --ioengine=nbd --uri="$uri" --rw=randwrite --bs=4k --iodepth=16 --size=8m \
    --verify=crc32c --do_verify=1 --verify_state_save=0 --output=/dev/null || fail "fio verify failed"

# Small and large requests in flight together, from two clients that keep several going at once.
fio --name=e2e-mixed --ioengine=nbd --uri="$uri" --rw=randwrite --bssplit=512/20:4k/40:16k/10:64k/10:1m/20 \
    --iodepth=16 --offset=16m --size=16m --verify=crc32c --do_verify=1 --verify_state_save=0 \
    --output=/dev/null || fail "fio verify of mixed sizes failed"
aio_writes=() aio_reads=()
for i in $(seq 0 15); do
    size=$((i % 4 == 0 ? 1048576 : i % 4 == 1 ? 512 : i % 4 == 2 ? 4096 : 65536))
    aio_writes+=(-c "aio_write -P $((0x40 + i)) $((34 + i))M $size")
    aio_reads+=(-c "aio_read -P $((0x40 + i)) $((34 + i))M $size")
done
qemu-io -f raw "${aio_writes[@]}" -c aio_flush "$uri" >"$VYR_ROOT/aio-write.out" 2>&1 \
    || fail "qemu-io aio writes failed: $(cat "$VYR_ROOT/aio-write.out")"
qemu-io -f raw "${aio_reads[@]}" -c aio_flush "$uri" >"$VYR_ROOT/aio-read.out" 2>&1 \
    || fail "qemu-io aio reads failed: $(cat "$VYR_ROOT/aio-read.out")"
[ "$(grep -c '^read ' "$VYR_ROOT/aio-read.out")" = 16 ] && ! grep -qi "pattern\|fail\|error" "$VYR_ROOT/aio-read.out" \
    || fail "qemu-io aio reads differ: $(cat "$VYR_ROOT/aio-read.out")"

qemu-io -f raw -c 'write -P 0xcd 40M 64k' "$uri" >/dev/null
guid_before=$(volume_field 2 guid)
stop_host
[ ! -e "$VYR_ROOT/run/nbd/HarddiskVolume2.sock" ] || fail "socket left behind after shutdown"
start_host
[ "$(volume_field 2 guid)" = "$guid_before" ] || fail "volume GUID changed across a restart"
qemu-io -f raw -c 'read -P 0xcd 40M 64k' "$uri" | grep -q 'read 65536/65536' || fail "data lost across a restart"
stop_host
echo "PASS"
