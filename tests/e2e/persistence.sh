#!/usr/bin/env bash
# Tracking state across the host's life on an NTFS-formatted data volume: after an orderly shutdown the
# restarted driver lists the same dirty regions; after a kill -9 (a crash) it trusts nothing and every
# byte of the volume is dirty. The volume is made with mkntfs and given the log-file restart page that
# a first mount by Windows writes (a fresh format leaves the log file blank), because the driver keys
# its trust in the stored state on that page.
source "$(dirname "$0")/host-harness.sh"
PATH="$PATH:/usr/sbin:/sbin"  # mkntfs

volume='\\.\HarddiskVolume2'
uri=$(nbd_uri 2)
size=56623104

start_host
truncate -s "$size" "$VYR_ROOT/ntfs.img"
mkntfs --quiet --force --fast --no-indexing --sector-size 512 --label Data "$VYR_ROOT/ntfs.img" \
    $((size / 512)) >/dev/null 2>&1 || fail "mkntfs failed"
log_lcn=$(ntfsinfo -f -i 2 -v "$VYR_ROOT/ntfs.img" 2>/dev/null |
          awk '/Runlist/ {runs = 1; next} runs && $1 == "0x0" {print $2; exit}')
[ -n "$log_lcn" ] || fail "the log file of the new volume was not found"
python3 - "$VYR_ROOT/ntfs.img" "$log_lcn" <<'PY'
import struct, sys
# A restart page: "RSTR", update sequence array at 0x1E with 9 entries (one per 512-byte sector of the
# 4 KiB page), restart area at 0x30 starting with its LSN, version 2.1.
page = bytearray(4096)
page[0:4] = b"RSTR"
struct.pack_into("<HH", page, 4, 0x1E, 9)
struct.pack_into("<H", page, 0x18, 0x30)
page[0x1A], page[0x1C] = 1, 2
struct.pack_into("<Q", page, 0x30, 0x0000000102030405)
check = 0x0007
struct.pack_into("<H", page, 0x1E, check)
for i in range(1, 9):
    struct.pack_into("<H", page, 0x1E + 2 * i, 0xA000 + i)
    struct.pack_into("<H", page, i * 512 - 2, check)
with open(sys.argv[1], "r+b") as image:
    image.seek(int(sys.argv[2], 0) * 4096)
    image.write(page)
PY
nbdcopy "$VYR_ROOT/ntfs.img" "$uri"
probe activate "$volume" 16384 >/dev/null
start_reader "$volume" 4194304 2 --sync
wait_reader
fio --name=dirty --ioengine=nbd --uri="$uri" --rw=randwrite --bs=4k --iodepth=8 --offset=40m --size=8m \
    --number_ios=200 --norandommap --randseed=11 --output=/dev/null || fail "fio failed"
probe dirty-regions "$volume" >"$VYR_ROOT/before"
[ -s "$VYR_ROOT/before" ] || fail "no dirty regions after the writes"
probe metrics "$volume" | grep -q "^dirty-bytes $size\$" && fail "the whole volume is dirty before the restart"

stop_host
start_host
probe status "$volume" | grep -q '^STATUS active=1 ' || fail "not active after the restart: $(probe status "$volume")"
probe dirty-regions "$volume" >"$VYR_ROOT/after"
diff "$VYR_ROOT/before" "$VYR_ROOT/after" || fail "the dirty regions changed across an orderly restart"

crash_host
start_host
probe metrics "$volume" >"$VYR_ROOT/metrics"
grep -q "^total-bytes $size\$" "$VYR_ROOT/metrics" || fail "unexpected size: $(cat "$VYR_ROOT/metrics")"
grep -q "^dirty-bytes $size\$" "$VYR_ROOT/metrics" || fail "not everything dirty after a crash: $(cat "$VYR_ROOT/metrics")"
stop_host
echo "PASS"
