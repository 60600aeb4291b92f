# Shared by the agent service's end-to-end scripts (sourced, not run): a fresh VYR_ROOT, the service's
# registry key and certificates, starting the service, waiting for its log lines and stopping it, all with
# generous limits (the service runs at background priority on a loaded machine), and free ports.
# The script sets SVC_BIN and REG_BIN before sourcing this file.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ -x "$SVC_BIN" ] || fail "service binary $SVC_BIN not found"
[ -x "$REG_BIN" ] || fail "vyr-reg binary $REG_BIN not found"

VYR_ROOT="$(mktemp -d -t vyr-e2e.XXXXXX)"
export VYR_ROOT
SVC_PID=""
# Further processes the script starts; killed at exit.
SVC_HELPER_PIDS=()
svc_cleanup() {
    for pid in "$SVC_PID" "${SVC_HELPER_PIDS[@]}"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    [ -n "${VYR_E2E_KEEP:-}" ] || rm -rf "$VYR_ROOT"
}
trap svc_cleanup EXIT

SVC_KEY='SOFTWARE\Kelvo\Kelvo VYR Agent Service'
SVC_LOGS="$VYR_ROOT/C/ProgramData/Kelvo/Backup"
SVC_LOG="$SVC_LOGS/Svc.KelvoVyrAgent.log"
# How long a start or a stop may take: the stop's own 30 s deadline with room for the process's exit.
SVC_LIMIT=60

# free_port: a TCP port nobody listens on now.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# svc_registry: the service's key with FipsMode 0 and the management port on a free port
# (SVC_MANAGEMENT_PORT), so that tests running side by side never meet on the default one.
svc_registry() {
    "$REG_BIN" create-key "$SVC_KEY" >/dev/null
    "$REG_BIN" set "$SVC_KEY" FipsMode REG_DWORD 0
    SVC_MANAGEMENT_PORT=$(free_port)
    "$REG_BIN" set "$SVC_KEY" ManagementPort REG_DWORD "$SVC_MANAGEMENT_PORT"
}

# svc_certificates: the agent's certificate (RSA-2048, for 127.0.0.1) by its friendly name, and a client
# certificate (P-256) the agent trusts. Sets SVC_CERTS, the folder with agent.crt, client.crt and
# client.key.
svc_certificates() {
    local store="$VYR_ROOT/certstore/LocalMachine"
    SVC_CERTS="$VYR_ROOT/certs"
    mkdir -p "$store/My" "$store/Ferrowind Client Certificates" "$SVC_CERTS"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout "$store/My/agent.key" -out "$store/My/agent.crt" \
        -days 30 -subj /CN=vyr-agent -addext subjectAltName=IP:127.0.0.1 2>/dev/null ||
        fail "openssl could not make the agent's certificate"
    printf 'Kelvo VYR Windows Agent Service Certificate' >"$store/My/agent.friendlyname"
    cp "$store/My/agent.crt" "$SVC_CERTS/agent.crt"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -keyout "$SVC_CERTS/client.key" \
        -out "$SVC_CERTS/client.crt" -days 30 -subj /CN=vyr-client 2>/dev/null ||
        fail "openssl could not make the client's certificate"
    cp "$SVC_CERTS/client.crt" "$store/Ferrowind Client Certificates/client.crt"
}

# wait_for_line FILE PATTERN [FROM]: returns once FILE holds a line matching PATTERN at line FROM
# (default 1) or later; fails after SVC_LIMIT seconds.
wait_for_line() {
    local found=0
    grep -m1 -q -e "$2" <(exec timeout "$SVC_LIMIT" tail -n +"${3:-1}" -F "$1" 2>/dev/null) && found=1
    kill "$!" 2>/dev/null || true
    [ "$found" -eq 1 ]
}

# lines_in_order FILE PATTERN...: each pattern matches a line after the line the previous one matched.
lines_in_order() {
    local file="$1"
    shift
    local from=0 at
    for pattern in "$@"; do
        at=$(grep -n -e "$pattern" "$file" | awk -F: -v from="$from" '$1 > from { print $1; exit }' || true)
        [ -n "$at" ] || fail "'$pattern' missing after line $from of $file"
        from=$at
    done
}

# svc_start NAME: starts the service in the background (standard output and error to
# $VYR_ROOT/NAME.out and NAME.err) and waits for its RUNNING status in the log after the lines already
# there.
svc_start() {
    local name="$1" before=0
    [ -f "$SVC_LOG" ] && before=$(wc -l <"$SVC_LOG")
    "$SVC_BIN" >"$VYR_ROOT/$name.out" 2>"$VYR_ROOT/$name.err" &
    SVC_PID=$!
    wait_for_line "$SVC_LOG" '\[ServiceControl\] Status: RUNNING' "$((before + 1))" ||
        fail "$name: no RUNNING status: $(tail -5 "$SVC_LOG" 2>/dev/null) $(tail -5 "$VYR_ROOT/$name.err")"
}

# svc_stop [SIGNAL]: signals the service (TERM by default), waits SVC_LIMIT seconds at most for it to end
# and sets SVC_STATUS to its exit code.
svc_stop() {
    kill -"${1:-TERM}" "$SVC_PID"
    timeout "$SVC_LIMIT" tail --pid="$SVC_PID" -f /dev/null || fail "the service did not stop within $SVC_LIMIT s"
    SVC_STATUS=0
    wait "$SVC_PID" || SVC_STATUS=$?
    SVC_PID=""
}
