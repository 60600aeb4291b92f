#!/usr/bin/env bash
# KelvoVyrAgentTool as an administrator runs it: the usage text and its exit code, the version, an
# unknown command, a bad log level, a command's help, "--debug" with and without a debugger, the
# guest-information commands' JSON against the filter host's default machine, a failing command that
# says why at the default log level, and guest.monitor-changes printing a volume and its disk plugged
# into the running host.
# Arguments: the host, filter-probe, vyr-reg, KelvoVyrAgentTool and vyr-hostctl binaries.
source "$(dirname "$0")/host-harness.sh"
TOOL="$4"
HOSTCTL="$5"
[ -x "$TOOL" ] || fail "tool binary $TOOL not found"
[ -x "$HOSTCTL" ] || fail "vyr-hostctl binary $HOSTCTL not found"
OUTPUT="$VYR_ROOT"
source "$(dirname "$0")/tool-harness.sh"
trap 'stop_monitor; cleanup' EXIT

# run_tool ARGS...: runs the tool with its output in $out and $err and its exit code in $rc.
run_tool() {
    rc=0
    "$TOOL" "$@" >"$OUTPUT/out" 2>"$OUTPUT/err" || rc=$?
    out="$(cat "$OUTPUT/out")"
    err="$(cat "$OUTPUT/err")"
}

# No command: the usage text, commands in byte order, exit code 1.
expected_usage="use:
KelvoVyrAgentTool <command> [arg]...
Additional options:
  -h [ --help ]         print help message
  --version             show version info
  --debug               wait until debugger attached

Available commands:"
run_tool
[ "$rc" -eq 1 ] || fail "no arguments: exit code $rc"
[ "$(head -8 "$OUTPUT/out")" = "$expected_usage" ] || fail "usage text: $out"
listed="$(tail -n +9 "$OUTPUT/out" | cut -f2 | cut -d: -f1)"
[ "$listed" = "$(LC_ALL=C sort <<<"$listed")" ] || fail "commands not in byte order: $listed"
grep -qx $'\tguest.get-os: get guest os information' "$OUTPUT/out" || fail "guest.get-os not listed: $out"
grep -qx $'\tguest.monitor-changes: monitor configuration changes' "$OUTPUT/out" || fail "monitor not listed"
[ -z "$err" ] || fail "usage wrote on standard error: $err"

run_tool --version guest.get-os
[ "$rc" -eq 0 ] && [ "$out" = "version: 13.0.1105" ] || fail "--version: $rc '$out'"

run_tool guest.get-everything
[ "$rc" -eq 255 ] && [ "$out" = "Command 'guest.get-everything' not found" ] || fail "unknown command: $rc '$out'"

run_tool guest.get-disks -h
[ "$rc" -eq 0 ] || fail "help: exit code $rc"
[ "$out" = "Options:
  -h [ --help ]          show description
  -l [ --log-level ] arg PANIC, ERROR, WARNING, INFO, VERBOSE, TRIVIA" ] || fail "help text: $out"

run_tool guest.get-os -l bogus
[ "$rc" -eq 255 ] || fail "bad log level: exit code $rc"
grep -q 'Unknown LOG_LEVEL: bogus' <<<"$err" || fail "bad log level not named: $err"
[ -z "$out" ] || fail "bad log level printed: $out"

# --debug without a debugger waits (and says so) instead of trapping; under gdb it traps once and the
# run goes on.
mkfifo "$OUTPUT/debug.fifo"
"$TOOL" --debug --version >"$OUTPUT/debug.out" 2>"$OUTPUT/debug.fifo" &
DEBUG_PID=$!
exec {DEBUG_ERR}<"$OUTPUT/debug.fifo"
read -r -t 30 -u "$DEBUG_ERR" line || fail "--debug said nothing"
[ "$line" = "Waiting until a debugger is attached to process $DEBUG_PID..." ] || fail "--debug: '$line'"
kill -0 "$DEBUG_PID" || fail "--debug without a debugger ended the tool"
[ ! -s "$OUTPUT/debug.out" ] || fail "--debug went on without a debugger: $(cat "$OUTPUT/debug.out")"
kill -TERM "$DEBUG_PID"
wait "$DEBUG_PID" 2>/dev/null || true
exec {DEBUG_ERR}<&-
if command -v gdb >/dev/null; then
    gdb_out="$(ASAN_OPTIONS=detect_leaks=0 timeout 120 gdb -q -batch -ex run -ex continue \
        --args "$TOOL" --debug --version 2>&1)" || fail "gdb failed: $gdb_out"
    grep -q 'SIGTRAP' <<<"$gdb_out" || fail "--debug under gdb did not trap: $gdb_out"
    grep -qx 'version: 13.0.1105' <<<"$gdb_out" || fail "--debug under gdb did not go on: $gdb_out"
    grep -q 'exited normally' <<<"$gdb_out" || fail "--debug under gdb did not end normally: $gdb_out"
fi

start_host

# The operating-system record of the machine model, keys "type" then "version" only.
run_tool guest.get-os
[ "$rc" -eq 0 ] || fail "guest.get-os: $rc $err"
[ "$(sed -n 1p <<<"$out")" = "{" ] && [ "$(sed -n 2p <<<"$out")" = '    "type": "Windows",' ] \
    && grep -Eqx '    "version": "[0-9]+\.[0-9]+\.[0-9]+"' <(sed -n 3p <<<"$out") \
    && [ "$(sed -n 4p <<<"$out")" = "}" ] && [ "$(wc -l <<<"$out")" -eq 4 ] || fail "guest.get-os: $out"
[ -z "$err" ] || fail "guest.get-os wrote on standard error: $err"
# "ERROR" is a level as well as "ERR".
run_tool guest.get-os -l ERROR
[ "$rc" -eq 0 ] || fail "-l ERROR refused: $err"

run_tool guest.get-system
[ "$rc" -eq 0 ] || fail "guest.get-system: $rc $err"
python3 -c 'import json,sys; s=json.load(sys.stdin); assert list(s)==["cpuCoresCount","totalMemoryBytes"], s
assert isinstance(s["cpuCoresCount"], int) and s["cpuCoresCount"] >= 1, s
assert s["totalMemoryBytes"] > 0 and s["totalMemoryBytes"] % 1048576 == 0, s' <<<"$out" || fail "guest.get-system: $out"

run_tool guest.get-filter
[ "$rc" -eq 0 ] || fail "guest.get-filter: $rc $err"
python3 -c 'import json,sys; s=json.load(sys.stdin); assert list(s)==["activeVersion","status"], s
assert s["status"]=="ACTIVE" and s["activeVersion"]=="13.0.1104", s' <<<"$out" || fail "guest.get-filter: $out"

# The default machine: one disk, two volumes (C: and D:).
run_tool guest.get-disks
[ "$rc" -eq 0 ] || fail "guest.get-disks: $rc $err"
python3 -c 'import json,sys; d=json.load(sys.stdin); assert isinstance(d, list) and len(d)==1, d' <<<"$out" \
    || fail "guest.get-disks: $out"
run_tool guest.get-volumes
[ "$rc" -eq 0 ] || fail "guest.get-volumes: $rc $err"
python3 -c 'import json,sys; v=json.load(sys.stdin); assert isinstance(v, list) and len(v)==2, v' <<<"$out" \
    || fail "guest.get-volumes: $out"
run_tool guest.get-network
[ "$rc" -eq 0 ] || fail "guest.get-network: $rc $err"
python3 -c 'import json,sys; assert isinstance(json.load(sys.stdin), list)' <<<"$out" || fail "guest.get-network: $out"
# With the log level INFO the records come on standard output before the result.
run_tool guest.get-volumes -l INFO
grep -q '(I) \[WinVolume\] Enumerating non shadow fixed volumes' <<<"$out" || fail "no INFO records: $out"

# guest.monitor-changes: a disk with one volume plugged into the running host is announced; the
# machine's own devices are not.
truncate -s 8M "$VYR_ROOT/plug.img"
sgdisk -n 1:2048:10239 "$VYR_ROOT/plug.img" >/dev/null || fail "sgdisk failed"
cat >"$VYR_ROOT/plug.json" <<'JSON'
{"disks": [{"number": 5, "path": "plug.img"}],
 "volumes": [{"guid": "5E5E5E5E-1111-2222-3333-444444444444", "deviceNumber": 9, "disk": 5, "partition": 1,
              "fileSystem": "NTFS"}]}
JSON
start_monitor "$TOOL"
"$HOSTCTL" attach "$VYR_ROOT/plug.json" >/dev/null || fail "vyr-hostctl attach failed"
volume_line='{"device":"\\\\?\\Volume{5E5E5E5E-1111-2222-3333-444444444444}","deviceKind":"volume","event":"add"}'
wait_for_output "$VYR_ROOT/monitor.out" -xF "$volume_line" \
    || fail "no add line for the plugged volume: $(grep '^{' "$VYR_ROOT/monitor.out")"
disk_line='{"device":"\\\\.\\PhysicalDrive5","deviceKind":"disk","event":"add"}'
grep -qxF "$disk_line" "$VYR_ROOT/monitor.out" || fail "no add line for the plugged disk: $(grep '^{' "$VYR_ROOT/monitor.out")"
grep -q 'HarddiskVolume1\|PhysicalDrive0' <(grep '^{' "$VYR_ROOT/monitor.out") \
    && fail "a device present at the start was announced"
stop_monitor

# Without the host the filter's service is installed but not running, no disk is present, and a
# failing command says why at the default log level (PANIC only).
stop_host
run_tool guest.get-filter
[ "$rc" -eq 0 ] || fail "guest.get-filter without the host: $rc $err"
python3 -c 'import json,sys; s=json.load(sys.stdin); assert s=={"status":"INSTALLED"}, s' <<<"$out" \
    || fail "guest.get-filter without the host: $out"
run_tool guest.get-disks
[ "$rc" -eq 0 ] && [ "$out" = "[]" ] || fail "guest.get-disks without the host: $rc '$out' $err"
# A root that no host has ever run under holds no operating-system record.
VYR_ROOT="$VYR_ROOT/empty-root" run_tool guest.get-os
[ "$rc" -eq 255 ] || fail "guest.get-os without the host: exit code $rc"
[ -z "$out" ] || fail "guest.get-os without the host printed: $out"
grep -q '^Error: Failed to determine operating system version' <<<"$err" || fail "no error line: '$err'"
echo "PASS"
