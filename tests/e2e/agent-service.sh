#!/usr/bin/env bash
# The agent service on its own: started with FipsMode 0 and a certificate folder under a fresh VYR_ROOT,
# it writes the banner with the 47 configuration lines into its three logs, creates and keeps the guest
# id, reports START_PENDING, RUNNING (READY=1 to NOTIFY_SOCKET), answers SIGHUP without a change and on
# SIGTERM stops in order (the short-term ticker, then the replicators, whose clearing writes the state file)
# and exits 0; it serves /metrics when enabled, and stops with the coordinator client on. The state file it
# finds at start is read and written back at stop. A ManagementPort of 70000, or one already taken, fails
# the start with exit code 1, and what the start had built is still stopped (the state file written); a
# log folder that cannot be created leaves the service logging to the console.
# Arguments: KelvoVyrAgentSvc and vyr-reg.
set -euo pipefail

SVC_BIN="$1"
REG_BIN="$2"
# shellcheck source=tests/e2e/service-harness.sh
source "$(dirname "$0")/service-harness.sh"

key="$SVC_KEY"
logs="$SVC_LOGS"
log="$SVC_LOG"
svc_registry
svc_certificates

# The service manager's socket: every datagram is appended to a file, one per line.
notify_socket="$VYR_ROOT/notify.sock"
python3 - "$notify_socket" "$VYR_ROOT/notify.out" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        out.write(s.recv(4096).decode().replace("\n", " ") + "\n")
PY
SVC_HELPER_PIDS+=($!)
for _ in $(seq 100); do [ -S "$notify_socket" ] && break; sleep 0.1; done
[ -S "$notify_socket" ] || fail "the notification socket did not appear"

# --- First start: banner, guest id, RUNNING -----------------------------------------------------
NOTIFY_SOCKET="$notify_socket" "$SVC_BIN" >"$VYR_ROOT/svc.out" 2>"$VYR_ROOT/svc.err" &
SVC_PID=$!
wait_for_line "$log" '\[ServiceControl\] Status: RUNNING' || fail "no RUNNING status: $(tail -5 "$log")"

for file in "$log" "$logs/Svc.KelvoVyrAgent.Env.log" "$logs/Svc.KelvoVyrAgent.System.log"; do
    [ "$(grep -c -e '^.* (I) <[0-9.]*>     Config options:$' "$file")" -eq 1 ] || fail "no banner in $file"
    options=$(sed -n '/Config options:/,/(I) <[0-9.]*> }$/p' "$file" | grep -c -e '(I) <[0-9.]*>         [A-Za-z]* : "')
    [ "$options" -eq 47 ] || fail "$options configuration lines in $file instead of 47"
    grep -q -e '        GuestId : "" (default)$' "$file" || fail "the first banner of $file shows a guest id"
    grep -q -e '        FipsMode : "0"$' "$file" || fail "FipsMode is not 0 in $file"
    grep -q -e "        ManagementPort : \"$SVC_MANAGEMENT_PORT\"\$" "$file" || fail "no ManagementPort in $file"
    grep -q -e '        MemoryLimitMb : "1024" (default)$' "$file" || fail "no default MemoryLimitMb in $file"
done
guest_id=$(grep -o -e '\[ServiceConfig\] New guest id created: [0-9a-f-]*' "$log" | awk '{print $NF}')
[[ "$guest_id" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
    fail "no version-4 guest id: '$guest_id'"
"$REG_BIN" get "$key" GuestId | grep -q -e "$guest_id" || fail "the guest id is not in the registry"
grep -q -e "\[Coordinator::Coordinator\] component: $guest_id" "$log" || fail "the coordinator has no component id"
grep -q -e '\[GuestService::Start\] Memory limit: 1024 MB' "$log" || fail "no memory limit line"
grep -q -e '\[GuestService::Start\] FIPS mode: disabled' "$log" || fail "no FIPS line"
[ -d "$VYR_ROOT/C/ProgramData/Kelvo/Halvane/Filter" ] || fail "the filter store folder was not created"
[ ! -s "$VYR_ROOT/svc.err" ] || fail "errors on standard error: $(cat "$VYR_ROOT/svc.err")"

# --- SIGHUP interrogates and changes nothing ------------------------------------------------------
kill -HUP "$SVC_PID"
wait_for_line "$log" '\[ServiceControl\] Interrogated: RUNNING' || fail "SIGHUP was not answered"
kill -0 "$SVC_PID" 2>/dev/null || fail "the service ended on SIGHUP"
grep -q -e 'STOP_PENDING\|Stopping VYR filter service' "$log" && fail "SIGHUP stopped the service"

# --- SIGTERM: an orderly stop, exit 0 -----------------------------------------------------------------
# The service runs at background priority and gives its stop 30 s: on a loaded machine its steps are
# slow, so the limit here is the stop's own deadline with room for the process's exit.
STOP_LIMIT=$SVC_LIMIT
kill -TERM "$SVC_PID"
status=0
timeout "$STOP_LIMIT" tail --pid="$SVC_PID" -f /dev/null || fail "the service did not stop within $STOP_LIMIT s"
wait "$SVC_PID" || status=$?
SVC_PID=""
[ "$status" -eq 0 ] || fail "the service exited with $status: $(tail -5 "$log")"
lines_in_order "$log" \
    '\[ServiceControl\] Status: START_PENDING, accepts 0x105, exit code 0x0, checkpoint 0, wait hint 5000 ms' \
    '\[GuestService::Start\] Starting VYR filter service' \
    '\[DeviceMonitor\] Started monitoring session' \
    '\[GuestService::Start\] VYR filter service has been started' \
    '\[ServiceControl\] Status: RUNNING, accepts 0x105, exit code 0x0, checkpoint 1, wait hint 5000 ms' \
    '\[ServiceControl\] Received SIGHUP: INTERROGATE' \
    '\[ServiceControl\] Received SIGTERM: STOP' \
    '\[ServiceControl\] Status: STOP_PENDING, accepts 0x1, exit code 0x0, checkpoint 0, wait hint 30000 ms' \
    '\[GuestService::Stop\] Stopping VYR filter service' \
    '\[metrics::Dumper::dtor\]' \
    '\[DeviceMonitor\] Stopped monitoring session' \
    '\[ShortTermTicker\] Stopping\.\.\.$' \
    '\[ShortTermTicker\] Stopped\.$' \
    '\[Replicators\] Clearing\.\.\.$' \
    '\[Replicators\] Cleared\.$' \
    '\[AsioThreadPool:Stop\] All IO threads stopped' \
    '\[AsioThreadPool:Stop\] All IO threads stopped' \
    '\[GuestService::Stop\] VYR filter service has been stopped' \
    '\[ServiceControl\] Status: STOPPED, accepts 0x1, exit code 0x0, checkpoint 1, wait hint 30000 ms'
# The operating-system record comes from the filter host's machine, which this test does not run.
if grep -e ' (E) ' "$log" | grep -q -v -e '\[GetOsInfo\]'; then
    fail "errors in the log: $(grep -e ' (E) ' "$log" | head -3)"
fi
# No replication yet: the state file holds the empty map.
state_file="$VYR_ROOT/C/ProgramData/Kelvo/Halvane/Service/KelvoVyrAgent.VolumeStorage.dat"
[ "$(od -An -tx1 "$state_file" | tr -d ' \n')" = a0 ] || fail "the state file is not the empty map after a stop"
lines_in_order "$VYR_ROOT/notify.out" '^STATUS=START_PENDING' '^READY=1 STATUS=RUNNING' \
    '^STOPPING=1 STATUS=STOP_PENDING' '^STATUS=STOPPED'

# --- Second start: the guest id is kept; the metrics endpoint on the low 16 bits of MetricsPort -------
# A state file of two replications, their keys out of order: read at start and written back in key order
# at stop, the states unchanged.
printf '\xa2\x61b\xa1\x61v\x01\x61a\xa1\x61v\x02' >"$state_file"
metrics_port=$(free_port)
"$REG_BIN" set "$key" EnableMetricsEndpoint REG_DWORD 1
"$REG_BIN" set "$key" MetricsPort REG_DWORD "$((metrics_port + 65536))"
lines_before=$(wc -l <"$log")
"$SVC_BIN" >"$VYR_ROOT/svc2.out" 2>&1 &
SVC_PID=$!
wait_for_line "$log" "        GuestId : \"$guest_id\"\$" || fail "the second banner does not show the guest id"
wait_for_line "$log" '\[ServiceControl\] Status: RUNNING' "$((lines_before + 1))" || fail "second start: no RUNNING"
body=$(curl -s --max-time 20 "http://127.0.0.1:$metrics_port/metrics") || fail "no answer on /metrics"
grep -q -e '^general_buffer_alloc_memory_total{.*role="win-guest".*} 1073741824$' <<<"$body" ||
    fail "no memory limit in the metrics: $(head -5 <<<"$body")"
grep -q -e '^general_memory_resident_bytes{' <<<"$body" || fail "no process memory in the metrics"
kill -INT "$SVC_PID"
status=0
wait "$SVC_PID" || status=$?
SVC_PID=""
[ "$status" -eq 0 ] || fail "SIGINT: the service exited with $status"
state=$(od -An -tx1 "$state_file" | tr -d ' \n')
[ "$state" = a26161a16176026162a1617601 ] || fail "the state file was not written back at stop: $state"
[ "$(grep -c -e 'New guest id created' "$log")" -eq 1 ] || fail "a second guest id was created"
"$REG_BIN" set "$key" EnableMetricsEndpoint REG_DWORD 0

# --- The coordinator client on, with no coordinator to reach: the stop still ends -------------------
"$REG_BIN" set "$key" CoordinatorClientEnabled REG_DWORD 1
"$REG_BIN" set "$key" CoordinatorName REG_SZ 127.0.0.1
"$REG_BIN" set "$key" CoordinatorReconnectTimeoutInMs REG_DWORD 500
lines_before=$(wc -l <"$log")
"$SVC_BIN" >"$VYR_ROOT/svc-coordinator.out" 2>&1 &
SVC_PID=$!
wait_for_line "$log" '\[ServiceControl\] Status: RUNNING' "$((lines_before + 1))" ||
    fail "coordinator client: no RUNNING status"
kill -TERM "$SVC_PID"
timeout "$STOP_LIMIT" tail --pid="$SVC_PID" -f /dev/null ||
    fail "coordinator client: the service did not stop within $STOP_LIMIT s"
status=0
wait "$SVC_PID" || status=$?
SVC_PID=""
[ "$status" -eq 0 ] || fail "coordinator client: the service exited with $status"

# --- A member that cannot be built (memory percentages the wrong way round): exit 1, promptly --------
"$REG_BIN" set "$key" MemoryAvailableLimit REG_DWORD 90
status=0
timeout 60 "$SVC_BIN" >"$VYR_ROOT/svc-memory.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a failed construction exited with $status"
lines_in_order "$log" \
    'VYR Agent Service' \
    "'MemAlmostExceededLimit' option value should be greater than 'MemAvailableLimit' option value"
"$REG_BIN" delete-value "$key" MemoryAvailableLimit
"$REG_BIN" set "$key" CoordinatorClientEnabled REG_DWORD 0

# --- ManagementPort 70000: the start fails, exit code 1; what was built is stopped all the same -------
"$REG_BIN" set "$key" ManagementPort REG_DWORD 70000
rm -f "$state_file"
status=0
timeout 60 "$SVC_BIN" >"$VYR_ROOT/svc3.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a failed start exited with $status instead of 1"
lines_in_order "$log" \
    '        ManagementPort : "70000"$' \
    '(E) <[0-9.]*> Failed to start service. bad numeric conversion: positive overflow' \
    '\[ServiceControl\] Status: STOPPED, accepts 0x105, exit code 0x80004005, checkpoint 1, wait hint 5000 ms' \
    '\[GuestService::Stop\] Stopping VYR filter service' \
    '\[ShortTermTicker\] Stopped\.$' \
    '\[Replicators\] Cleared\.$' \
    '\[GuestService::Stop\] VYR filter service has been stopped'
[ "$(od -An -tx1 "$state_file" | tr -d ' \n')" = a0 ] || fail "a failed start did not write the state file"

# --- A management port someone else holds: the server is made but cannot listen -------------------------
taken_port=$(free_port)
python3 - "$taken_port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
time.sleep(600)
PY
holder=$!
SVC_HELPER_PIDS+=($holder)
for _ in $(seq 100); do ss -ltn "sport = :$taken_port" | grep -q LISTEN && break; sleep 0.1; done
"$REG_BIN" set "$key" ManagementPort REG_DWORD "$taken_port"
lines_before=$(wc -l <"$log")
status=0
timeout 60 "$SVC_BIN" >"$VYR_ROOT/svc-taken.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a start on a taken port exited with $status instead of 1"
tail -n +"$((lines_before + 1))" "$log" >"$VYR_ROOT/taken.log"
lines_in_order "$VYR_ROOT/taken.log" \
    '\[GuestService::Start\] Starting VYR filter service' \
    '(E) <[0-9.]*> Failed to start service\. ' \
    '\[ServiceControl\] Status: STOPPED, accepts 0x105, exit code 0x80004005' \
    '\[GuestService::Stop\] Stopping VYR filter service' \
    '\[ShortTermTicker\] Stopped\.$' \
    '\[Replicators\] Cleared\.$' \
    '\[GuestService::Stop\] VYR filter service has been stopped'
grep -q -e '\[GuestService::Start\] VYR filter service has been started' "$VYR_ROOT/taken.log" &&
    fail "a start on a taken port was reported as started"
# The stop of a server that never listened is no failure.
if grep -e ' (E) ' "$VYR_ROOT/taken.log" | grep -q -v -e '\[GetOsInfo\]' -e 'Failed to start service\. '; then
    fail "errors in the stop after a failed start: $(grep -e ' (E) ' "$VYR_ROOT/taken.log" | head -3)"
fi
kill "$holder"
"$REG_BIN" set "$key" ManagementPort REG_DWORD "$SVC_MANAGEMENT_PORT"

# --- A log folder that cannot be made: the service logs to the console and still runs ---------------
touch "$VYR_ROOT/C/not-a-folder"
"$REG_BIN" set "$key" LogDirectory REG_SZ 'C:\not-a-folder\logs'
"$SVC_BIN" >"$VYR_ROOT/svc4.out" 2>"$VYR_ROOT/svc4.err" &
SVC_PID=$!
wait_for_line "$VYR_ROOT/svc4.out" '\[ServiceControl\] Status: RUNNING' || fail "no RUNNING on the console"
grep -q -e 'Logger switched to reserved backend' "$VYR_ROOT/svc4.err" || fail "no fallback line on standard error"
kill -TERM "$SVC_PID"
status=0
wait "$SVC_PID" || status=$?
SVC_PID=""
[ "$status" -eq 0 ] || fail "console logging: the service exited with $status"
grep -q -e '\[ServiceControl\] Status: STOPPED' "$VYR_ROOT/svc4.out" || fail "no STOPPED on the console"
echo "PASS"
