# Helpers of the scripts that drive the agent's filter client (sourced after host-harness.sh; the
# fourth argument of the script is agent-probe). The scripts set `volume` to the volume they use.
AGENT_BIN="${4:-}"
[ -x "$AGENT_BIN" ] || fail "agent-probe binary $AGENT_BIN not found"
agent() { "$AGENT_BIN" "$@"; }

# metric NAME: the value of one of the volume's metrics.
metric() { agent metrics "$volume" | sed -n "s/^$1 //p"; }

# reader_running: the reader started as READER_PID has not ended.
reader_running() {
    local state
    state=$(awk '{print $3}' "/proc/$READER_PID/stat" 2>/dev/null) || return 1
    [ "$state" != Z ]
}

# tag_until_reader_ends NAME TAG: sends sync tag TAG until the reader, which ends at that tag, has
# ended. A tag that finds the ring full is not sent, so it is sent again (at most 30 times, 10 s
# apart).
tag_until_reader_ends() {
    local name=$1 tag=$2 round wait
    for round in $(seq 30); do
        agent sync-tag "$tag"
        for wait in $(seq 100); do
            reader_running || return 0
            sleep 0.1
        done
    done
    fail "$name: the reader did not meet sync tag $tag: $(tail -3 "$VYR_ROOT/$name.err")"
}
