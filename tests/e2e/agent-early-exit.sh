#!/usr/bin/env bash
# The agent service's stop with a handler that never returns: agent-stuck-handler runs the service as its
# program does and blocks the thread of the second I/O context for ever in a metric read, which asks for
# the stop. The stop must not wait for that thread past its deadline: it runs its other steps, reports the
# thread left behind as the failed step "second-thread-pool-join", and the process ends at once with exit
# code 0, its logs flushed: with FlushLoggingLevel 0 nothing is flushed as it is written, so the stop's
# last lines reach the file only through the flush at the early exit.
# Arguments: agent-stuck-handler and vyr-reg.
set -euo pipefail

SVC_BIN="$1"
REG_BIN="$2"
# shellcheck source=tests/e2e/service-harness.sh
source "$(dirname "$0")/service-harness.sh"

log="$SVC_LOG"
svc_registry
svc_certificates
"$REG_BIN" set "$SVC_KEY" FlushLoggingLevel REG_DWORD 0
"$REG_BIN" set "$SVC_KEY" MetricsDumpIntervalMs REG_QWORD 200

"$SVC_BIN" >"$VYR_ROOT/svc.out" 2>"$VYR_ROOT/svc.err" &
SVC_PID=$!
# The stop's deadline (30 s), the join margin and the start, with room for a loaded machine.
timeout 120 tail --pid="$SVC_PID" -f /dev/null || fail "the service did not end: $(tail -5 "$VYR_ROOT/svc.err")"
status=0
wait "$SVC_PID" || status=$?
SVC_PID=""
[ "$status" -eq 0 ] || fail "exit code $status instead of 0: $(tail -5 "$VYR_ROOT/svc.err")"
grep -q -e '^stuck-handler: entered$' "$VYR_ROOT/svc.err" || fail "the handler never blocked"
grep -q -e 'could not be flushed' "$VYR_ROOT/svc.err" && fail "a log was not flushed: $(cat "$VYR_ROOT/svc.err")"

lines_in_order "$log" \
    '\[ServiceControl\] Status: RUNNING' \
    '\[ServiceControl\] Received SIGTERM: STOP' \
    '\[GuestService::Stop\] Stopping VYR filter service' \
    '\[Replicators\] Cleared\.$' \
    '\[AsioThreadPool::Stop\] The IO threads still run after [0-9]* ms: stopping the IO service' \
    "\[GuestService::Stop\] Step 'second-thread-pool-join' failed" \
    '\[GuestService::Stop\] VYR filter service has been stopped' \
    'Error during service stop\. Failed to stop 1 of [0-9]* step(s): second-thread-pool-join$' \
    '\[ServiceControl\] Status: STOPPED, accepts 0x1, exit code 0x0' \
    '\[GuestServiceWinSvc::Release\] Service threads still run inside handlers'
# Only the thread of the second I/O context was left behind.
[ "$(grep -c -e "\[GuestService::Stop\] Step '" "$log")" -eq 1 ] || fail "other steps failed: $(grep -e 'Step' "$log")"
echo "PASS"
