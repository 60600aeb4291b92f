#!/usr/bin/env bash
# guest.monitor-changes in a private network namespace: a dummy link added there is printed as an add
# line with its index, type and name, and its deletion as a remove line. Exits 77 (a skip) where a
# network namespace cannot be made.
# Arguments: the host, filter-probe, vyr-reg and KelvoVyrAgentTool binaries.
source "$(dirname "$0")/host-harness.sh"
TOOL="$4"
[ -x "$TOOL" ] || fail "tool binary $TOOL not found"
NETNS="vyrtool$$"
MONITOR_PID=""
finish() {
    if [ -n "$MONITOR_PID" ] && kill -0 "$MONITOR_PID" 2>/dev/null; then
        kill -TERM "$MONITOR_PID" 2>/dev/null || true
        wait "$MONITOR_PID" 2>/dev/null || true
    fi
    ip netns del "$NETNS" 2>/dev/null || true
    cleanup
}
trap finish EXIT

if ! ip netns add "$NETNS" 2>"$VYR_ROOT/netns.err"; then
    echo "SKIP: cannot make a network namespace: $(cat "$VYR_ROOT/netns.err")"
    exit 77
fi

wait_for_line() {
    local found=0
    grep -m1 -qE -e "$2" <(exec timeout 30 tail -n +1 -F "$1" 2>/dev/null) && found=1
    kill "$!" 2>/dev/null || true
    [ "$found" -eq 1 ]
}

mkfifo "$VYR_ROOT/monitor.fifo"
ip netns exec "$NETNS" "$TOOL" guest.monitor-changes -l INFO >"$VYR_ROOT/monitor.fifo" 2>"$VYR_ROOT/monitor.err" &
MONITOR_PID=$!
exec {MONITOR_OUT}<"$VYR_ROOT/monitor.fifo"
line=""
while read -r -t 30 -u "$MONITOR_OUT" line; do
    case "$line" in *"[DeviceMonitor] Storage: started monitoring"*) break ;; esac
done
[[ "$line" == *"started monitoring"* ]] || fail "the monitor did not start: $(cat "$VYR_ROOT/monitor.err")"
cat <&"$MONITOR_OUT" >"$VYR_ROOT/monitor.out" &
exec {MONITOR_OUT}<&-

ip -n "$NETNS" link add vyrtl0 type dummy 2>/dev/null || ip -n "$NETNS" link add vyrtl0 type bridge \
    || fail "cannot add a link in the namespace"
wait_for_line "$VYR_ROOT/monitor.out" '^\{"event":"add","ifIndex":[0-9]+,"ifType":6,"name":"vyrtl0"\}$' \
    || fail "no add line for the new link: $(grep '^{' "$VYR_ROOT/monitor.out")"
ip -n "$NETNS" link del vyrtl0 || fail "cannot delete the link"
wait_for_line "$VYR_ROOT/monitor.out" '^\{"event":"remove"(,"ifType":6)?\}$' \
    || fail "no remove line for the deleted link: $(grep '^{' "$VYR_ROOT/monitor.out")"
echo "PASS"
