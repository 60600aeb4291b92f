#!/usr/bin/env bash
# guest.monitor-changes in a private network namespace: a dummy link added there is printed as an add
# line with its index, type and name, and its deletion as a remove line. Exits 77 (a skip) where a
# network namespace cannot be made.
# Arguments: the host, filter-probe, vyr-reg and KelvoVyrAgentTool binaries.
source "$(dirname "$0")/host-harness.sh"
TOOL="$4"
[ -x "$TOOL" ] || fail "tool binary $TOOL not found"
source "$(dirname "$0")/tool-harness.sh"
NETNS="vyrtool$$"
finish() {
    stop_monitor
    ip netns del "$NETNS" 2>/dev/null || true
    cleanup
}
trap finish EXIT

if ! ip netns add "$NETNS" 2>"$VYR_ROOT/netns.err"; then
    echo "SKIP: cannot make a network namespace: $(cat "$VYR_ROOT/netns.err")"
    exit 77
fi

start_monitor ip netns exec "$NETNS" "$TOOL"

ip -n "$NETNS" link add vyrtl0 type dummy 2>/dev/null || ip -n "$NETNS" link add vyrtl0 type bridge \
    || fail "cannot add a link in the namespace"
wait_for_output "$VYR_ROOT/monitor.out" -E '^\{"event":"add","ifIndex":[0-9]+,"ifType":6,"name":"vyrtl0"\}$' \
    || fail "no add line for the new link: $(grep '^{' "$VYR_ROOT/monitor.out")"
ip -n "$NETNS" link del vyrtl0 || fail "cannot delete the link"
wait_for_output "$VYR_ROOT/monitor.out" -E '^\{"event":"remove"(,"ifType":6)?\}$' \
    || fail "no remove line for the deleted link: $(grep '^{' "$VYR_ROOT/monitor.out")"
echo "PASS"
