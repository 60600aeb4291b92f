#!/usr/bin/env bash
# KelvoVyrAgentTool's filter commands as an administrator runs them, against the filter host's default
# machine (the data volume of a 64 MiB disk): activation with a session id and a block size, the
# status in its key order, 3 MiB written with qemu-io showing as 3 MiB dirty, cleaning with its
# progress and its warning down to 0 dirty bytes, the list of active filters, deactivation,
# failures that say why, and filter.attach with the stack's restart through the host.
# Arguments: the host, filter-probe, vyr-reg and KelvoVyrAgentTool binaries.
source "$(dirname "$0")/host-harness.sh"
TOOL="$4"
[ -x "$TOOL" ] || fail "tool binary $TOOL not found"

run_tool() {
    rc=0
    "$TOOL" "$@" >"$VYR_ROOT/out" 2>"$VYR_ROOT/err" || rc=$?
    out="$(cat "$VYR_ROOT/out")"
    err="$(cat "$VYR_ROOT/err")"
}
# metric NAME: one metric of the data volume.
metric() {
    run_tool filter.get-metrics -v "$volume"
    [ "$rc" -eq 0 ] || fail "filter.get-metrics: $rc $err"
    python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1" <<<"$out"
}

start_host
volume='\\.\HarddiskVolume2'
guid="$(volume_field 2 guid | tr -d '{}')"

run_tool filter.activate -v "$volume" --session-id '{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}' --block-size 4096
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "filter.activate: $rc '$out' $err"
run_tool filter.get-status -v "$volume"
[ "$rc" -eq 0 ] || fail "filter.get-status: $rc $err"
[ "$out" = '{
    "active": true,
    "block-size": 4096,
    "persistent-state-ready": true,
    "protocol-version": 3,
    "session-id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"
}' ] || fail "filter.get-status: $out"

# A fresh activation leaves the whole volume dirty; cleaned, only what is written next is.
total="$(metric total-bytes)"
[ "$(metric dirty-bytes)" -eq "$total" ] || fail "not all dirty after activation: $out"
run_tool filter.clean-volume -v "$volume"
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "filter.clean-volume: $rc '$out' $err"
[ "$(metric dirty-bytes)" -eq 0 ] || fail "dirty after cleaning: $out"
qemu-io -f raw -c 'write -P 0x5a 1M 3M' "$(nbd_uri 2)" >/dev/null || fail "qemu-io write failed"
[ "$(metric dirty-bytes)" -eq 3145728 ] || fail "3 MiB written, metrics: $out"

run_tool filter.clean-volume -v "$volume" -l VERBOSE
[ "$rc" -eq 0 ] || fail "filter.clean-volume: $rc $err"
grep -q "(V) Cleaning, 3145728/$total dirty bytes left...\$" <<<"$out" || fail "no progress line: $out"
[ "$(tail -1 <<<"$out" | sed 's/.*(V) //')" = "Cleaned." ] || fail "not ended by Cleaned.: $out"
grep -q '^Warning: .*replica of this volume is no longer known to be consistent' <<<"$err" \
    || fail "no warning about the replica: $err"
[ "$(metric dirty-bytes)" -eq 0 ] || fail "dirty after cleaning: $out"

run_tool filter.get-active
[ "$rc" -eq 0 ] || fail "filter.get-active: $rc $err"
python3 -c 'import json,sys; a=json.load(sys.stdin); assert a==["\\\\?\\Volume{%s}" % sys.argv[1].upper()], a' \
    "$guid" <<<"$out" || fail "filter.get-active: $out"

run_tool filter.deactivate -v "$volume"
[ "$rc" -eq 0 ] || fail "filter.deactivate: $rc $err"
run_tool filter.get-active
[ "$rc" -eq 0 ] && [ "$out" = "[]" ] || fail "filter.get-active after deactivation: $out"
run_tool filter.get-status -v "\\\\?\\Volume{$guid}\\"
grep -q '"active": false' <<<"$out" || fail "filter.get-status by GUID path: $out $err"

# Failures say why on standard error and print nothing else.
run_tool filter.activate -v "$volume" --session-id not-a-guid
[ "$rc" -eq 255 ] && [ -z "$out" ] || fail "bad session id: $rc '$out'"
grep -q "^Error: Unable to parse GUID: invalid string format 'not-a-guid'" <<<"$err" || fail "bad session id: $err"
run_tool filter.get-status -v '\\.\HarddiskVolume9'
[ "$rc" -eq 255 ] && [ -z "$out" ] || fail "missing volume: $rc '$out'"
grep -q '^Error: ' <<<"$err" || fail "missing volume: no error line: $err"
run_tool filter.get-status
[ "$rc" -eq 255 ] || fail "missing -v: exit code $rc"
grep -q "volume" <<<"$err" || fail "missing -v not named: $err"
# filter.attach: the data volume's upper filter list gets the driver's name once and its stack is
# stopped and started by the host; a second run changes nothing and says so; the store volume is in
# use, so its list is written and a reboot is required; "-l" is the log level.
key="SYSTEM\\CurrentControlSet\\Enum\\VYR\\Volume{${guid^^}}"
run_tool filter.attach -v "$volume" --level upper
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "filter.attach: $rc '$out' $err"
[ "$("$REG_BIN" get "$key" UpperFilters | grep -o 'KelvoVyrFilter' | wc -l)" -eq 1 ] \
    || fail "UpperFilters: $("$REG_BIN" get "$key" UpperFilters 2>&1)"
[ "$(grep -c "Device setup: stopped volume {${guid^^}}" "$VYR_ROOT/host.log")" -eq 1 ] \
    && [ "$(grep -c "Device setup: started volume {${guid^^}}" "$VYR_ROOT/host.log")" -eq 1 ] \
    || fail "the stack was not restarted once: $(grep 'Device setup' "$VYR_ROOT/host.log")"
qemu-io -f raw -c 'write -P 0x11 0 64k' "$(nbd_uri 2)" >/dev/null || fail "the restarted volume is not served"
run_tool filter.attach -v "$volume" --level UPPER -l INFO
[ "$rc" -eq 0 ] || fail "second filter.attach: $rc $err"
grep -q "\[AttachFilter\] Filter KelvoVyrFilter is already attached to \"\\\\\\\\.\\\\HarddiskVolume2\"\.\$" <<<"$out" \
    || fail "second filter.attach did not say so: $out"
[ "$(grep -c "Device setup: stopped volume {${guid^^}}" "$VYR_ROOT/host.log")" -eq 1 ] \
    && [ "$("$REG_BIN" get "$key" UpperFilters | grep -o 'KelvoVyrFilter' | wc -l)" -eq 1 ] \
    || fail "the second attach changed the list or restarted the stack"
store_guid="$(volume_field 1 guid | tr -d '{}')"
run_tool filter.attach -v '\\.\HarddiskVolume1'
[ "$rc" -eq 255 ] || fail "attach to the store volume: exit code $rc"
grep -q '^Error: Reboot is required\.' <<<"$err" || fail "no reboot required: $err"
"$REG_BIN" get "SYSTEM\\CurrentControlSet\\Enum\\VYR\\Volume{${store_guid^^}}" LowerFilters | grep -q KelvoVyrFilter \
    || fail "the store volume's list was not written"
run_tool filter.attach -v "$volume" --level middle
[ "$rc" -eq 255 ] && grep -q '^Error: Invalid filter level value: middle' <<<"$err" || fail "bad level: $err"

stop_host
echo "PASS"
