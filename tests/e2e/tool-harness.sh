# Shared helpers of the tool's end-to-end scripts (sourced after host-harness.sh).

# start_monitor COMMAND...: runs "COMMAND guest.monitor-changes -l INFO" in the background and returns
# once it has started monitoring; its later output collects in $VYR_ROOT/monitor.out. Sets MONITOR_PID.
start_monitor() {
    mkfifo "$VYR_ROOT/monitor.fifo"
    "$@" guest.monitor-changes -l INFO >"$VYR_ROOT/monitor.fifo" 2>"$VYR_ROOT/monitor.err" &
    MONITOR_PID=$!
    exec {MONITOR_OUT}<"$VYR_ROOT/monitor.fifo"
    local line=""
    while read -r -t 30 -u "$MONITOR_OUT" line; do
        case "$line" in *"[DeviceMonitor] Storage: started monitoring"*) break ;; esac
    done
    [[ "$line" == *"started monitoring"* ]] || fail "the monitor did not start: $(cat "$VYR_ROOT/monitor.err")"
    cat <&"$MONITOR_OUT" >"$VYR_ROOT/monitor.out" &
    exec {MONITOR_OUT}<&-
}

# stop_monitor: ends the monitor, if any.
stop_monitor() {
    if [ -n "${MONITOR_PID:-}" ] && kill -0 "$MONITOR_PID" 2>/dev/null; then
        kill -TERM "$MONITOR_PID" 2>/dev/null || true
        wait "$MONITOR_PID" 2>/dev/null || true
    fi
    MONITOR_PID=""
}

# wait_for_output FILE GREP-OPTIONS PATTERN: returns once FILE holds a line that grep accepts (30 s at
# most).
wait_for_output() {
    local file="$1" options="$2" pattern="$3" found=0
    grep -m1 -q $options -e "$pattern" <(exec timeout 30 tail -n +1 -F "$file" 2>/dev/null) && found=1
    kill "$!" 2>/dev/null || true
    [ "$found" -eq 1 ]
}
