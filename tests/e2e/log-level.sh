#!/usr/bin/env bash
# The driver's log file under the mapped log directory, and its live settings: at the default level
# detail lines are left out; "LogOutputLevel" set to 4 with vyr-reg while the host runs makes them appear,
# without a restart.
source "$(dirname "$0")/host-harness.sh"

# wait_for_line FILE PATTERN: returns once FILE holds a line matching PATTERN (30 s at most).
wait_for_line() {
    local found=0
    grep -m1 -q -e "$2" <(exec timeout 30 tail -n +1 -F "$1" 2>/dev/null) && found=1
    kill "$!" 2>/dev/null || true
    [ "$found" -eq 1 ]
}

start_host
volume='\\.\HarddiskVolume2'
log="$VYR_ROOT/C/ProgramData/Kelvo/Backup/KelvoVyrFilter.log"
key='SYSTEM\CurrentControlSet\Services\KelvoVyrFilter\Parameters\Logging'
detail='\[FilterDevice\] IOCTL_VYR_GET_CONTROL_DEVICE'

# GET_CONTROL_DEVICE (a detail line) and then the control device's file object (an information line).
probe status "$volume" >/dev/null
wait_for_line "$log" '\[Ipc\] Creating file object' || fail "no information line in $log"
grep -q -e "$detail" "$log" && fail "a detail line was written at the default level"
grep -q $'\r$' "$log" || fail "log lines do not end in CR LF"

"$REG_BIN" set "$key" LogOutputLevel REG_DWORD 4
wait_for_line "$log" 'update key value \[LogOutputLevel\], new value \[0x00000004\]' \
    || fail "the driver did not take the new level: $(tail -3 "$log")"
probe control-device "$volume" >/dev/null
wait_for_line "$log" "$detail" || fail "no detail line after LogOutputLevel 4: $(tail -3 "$log")"
stop_host
echo "PASS"
