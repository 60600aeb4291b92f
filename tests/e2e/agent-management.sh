#!/usr/bin/env bash
# The agent service answers on its management port: with curl as the client over TLS, "Generic.GetTime"
# comes back signed by the agent's certificate (the thumbprint is the SHA-1 of its DER, the digest verifies
# with openssl), "Generic.GetConfig" shows the guest id the service created and is compressed when asked,
# "Generic.SetConfig" changes a value that the registry then holds, a client without a certificate is
# refused, and SIGTERM stops the server with the service. With UseTlsManagementProtocol 0 the port serves
# plain HTTP on the loopback only, with a warning.
# Arguments: KelvoVyrAgentSvc and vyr-reg.
set -euo pipefail

SVC_BIN="$1"
REG_BIN="$2"
# shellcheck source=tests/e2e/service-harness.sh
source "$(dirname "$0")/service-harness.sh"

svc_registry
svc_certificates
url="https://127.0.0.1:$SVC_MANAGEMENT_PORT/"
tls=(--cacert "$SVC_CERTS/agent.crt" --cert "$SVC_CERTS/client.crt" --key "$SVC_CERTS/client.key")

# post NAME BODY [CURL OPTION...]: posts BODY, the reply's head to $VYR_ROOT/NAME.head and its body to
# NAME.body; the curl exit code is the result.
post() {
    local name="$1" body="$2"
    shift 2
    curl -s --max-time 30 -H 'Expect:' -H 'Content-Type: application/json' --data-binary "$body" \
        -D "$VYR_ROOT/$name.head" -o "$VYR_ROOT/$name.body" "$@"
}
# field NAME HEADER: the value of one field of a saved reply head.
field() {
    grep -i -e "^$2: " "$VYR_ROOT/$1.head" | head -1 | cut -d' ' -f2- | tr -d '\r'
}

svc_start svc
grep -q -e '\[ManagementServer\] Initializing TLS transport layer' "$SVC_LOG" || fail "no TLS transport line"
guest_id=$(grep -o -e '\[ServiceControl\] New guest id created: [0-9a-f-]*\|\[ServiceConfig\] New guest id created: [0-9a-f-]*' \
    "$SVC_LOG" | awk '{print $NF}' | head -1)
[ -n "$guest_id" ] || fail "no guest id was created"

# --- GetTime: the reply, its fields in order and its signature ------------------------------------------
before=$(date -u +%s)
post time '{"method":"Generic.GetTime","args":{}}' "${tls[@]}" "$url" || fail "GetTime: curl failed"
after=$(date -u +%s)
head -1 "$VYR_ROOT/time.head" | grep -q -e '^HTTP/1.1 200 OK' || fail "GetTime: $(head -1 "$VYR_ROOT/time.head")"
names=$(sed -n '2,$p' "$VYR_ROOT/time.head" | tr -d '\r' | grep -v '^$' | cut -d: -f1 | paste -sd' ')
[ "$names" = "Server Content-Type Connection Cert-Thumbprint Digest Content-Length" ] ||
    fail "GetTime: fields '$names'"
[ "$(field time Server)" = "Kelvo VYR Agent Service/13.0.1105 (Windows)" ] || fail "GetTime: Server '$(field time Server)'"
[ "$(field time Connection)" = "close" ] || fail "GetTime: the connection is kept"
python3 - "$VYR_ROOT/time.body" "$before" "$after" <<'PY' || fail "GetTime: body $(cat "$VYR_ROOT/time.body")"
import datetime, json, sys
body = json.load(open(sys.argv[1]))
assert list(body) == ["result"], body
stamp = datetime.datetime.fromisoformat(body["result"]["timestamp"]).timestamp()
assert int(sys.argv[2]) - 1 <= stamp <= int(sys.argv[3]) + 1, (stamp, sys.argv[2:])
PY
thumbprint=$(openssl x509 -in "$SVC_CERTS/agent.crt" -outform DER | openssl dgst -sha1 -binary | base64 -w0)
[ "$(field time Cert-Thumbprint)" = "$thumbprint" ] ||
    fail "Cert-Thumbprint '$(field time Cert-Thumbprint)' is not the certificate's '$thumbprint'"
field time Digest | base64 -d >"$VYR_ROOT/time.sig"
openssl x509 -in "$SVC_CERTS/agent.crt" -pubkey -noout >"$VYR_ROOT/agent.pub"
openssl dgst -sha256 -verify "$VYR_ROOT/agent.pub" -signature "$VYR_ROOT/time.sig" "$VYR_ROOT/time.body" |
    grep -q -x 'Verified OK' || fail "the Digest does not verify"

# --- GetConfig: the guest id, gzip when asked -------------------------------------------------------------
post config '{"method":"Generic.GetConfig","args":{}}' --compressed "${tls[@]}" "$url" || fail "GetConfig: curl failed"
[ "$(field config Content-Encoding)" = "gzip" ] || fail "GetConfig: not compressed"
python3 - "$VYR_ROOT/config.body" "$guest_id" "$SVC_MANAGEMENT_PORT" <<'PY' || fail "GetConfig: $(head -c 300 "$VYR_ROOT/config.body")"
import json, sys
result = json.load(open(sys.argv[1]))["result"]
config = result.get("config", result)
assert config["GuestId"] == sys.argv[2], config.get("GuestId")
assert config["ManagementPort"] == int(sys.argv[3]), config.get("ManagementPort")
PY

# --- SetConfig: one value changes, in the service and in the registry -----------------------------------
post set '{"method":"Generic.SetConfig","args":{"config":{"MetricsDumpIntervalMs":45000}}}' "${tls[@]}" "$url" ||
    fail "SetConfig: curl failed"
[ "$(cat "$VYR_ROOT/set.body")" = '{"result":{}}' ] || fail "SetConfig: $(cat "$VYR_ROOT/set.body")"
"$REG_BIN" get "$SVC_KEY" MetricsDumpIntervalMs | grep -q -e '45000' || fail "the registry does not hold the change"
post config2 '{"method":"Generic.GetConfig","args":{}}' "${tls[@]}" "$url" || fail "GetConfig: curl failed"
grep -q -e '"MetricsDumpIntervalMs":45000' "$VYR_ROOT/config2.body" || fail "GetConfig does not show the change"

# --- An unknown method, and a client without a certificate ------------------------------------------------
post unknown '{"method":"Nope","args":{}}' "${tls[@]}" "$url" || fail "unknown method: curl failed"
head -1 "$VYR_ROOT/unknown.head" | grep -q -e '^HTTP/1.1 206' || fail "unknown method: $(head -1 "$VYR_ROOT/unknown.head")"
[ "$(cat "$VYR_ROOT/unknown.body")" = '{"error":{"category":"","code":0,"msg":["Unknown method Nope"]}}' ] ||
    fail "unknown method: $(cat "$VYR_ROOT/unknown.body")"
if post anonymous '{"method":"Generic.GetTime","args":{}}' --cacert "$SVC_CERTS/agent.crt" "$url"; then
    fail "a client without a certificate was answered"
fi
[ ! -s "$VYR_ROOT/anonymous.body" ] || fail "a client without a certificate got a body"

# --- SIGTERM: the management server stops with the service ------------------------------------------------
svc_stop TERM
[ "$SVC_STATUS" -eq 0 ] || fail "the service exited with $SVC_STATUS: $(tail -5 "$SVC_LOG")"
lines_in_order "$SVC_LOG" \
    '\[GuestService::Start\] Starting VYR filter service' \
    '\[ManagementServer\] Initializing TLS transport layer' \
    '\[GuestService::Start\] VYR filter service has been started' \
    '\[ServiceControl\] Status: RUNNING' \
    '\[ServiceControl\] Received SIGTERM: STOP' \
    '\[GuestService::Stop\] Stopping VYR filter service' \
    '\[GuestService::Stop\] VYR filter service has been stopped' \
    '\[ServiceControl\] Status: STOPPED, accepts 0x1, exit code 0x0'
if post gone '{"method":"Generic.GetTime","args":{}}' "${tls[@]}" "$url"; then
    fail "the port still answers after the stop"
fi

# --- Plain management: loopback only, with a warning ----------------------------------------------------
"$REG_BIN" set "$SVC_KEY" UseTlsManagementProtocol REG_DWORD 0
svc_start plain
grep -q -e '(W) .*\[ManagementServer\] Management over plain TCP: listening on the loopback addresses only' "$SVC_LOG" ||
    fail "no warning for plain management"
post plain '{"method":"Generic.GetTime","args":{}}' "http://127.0.0.1:$SVC_MANAGEMENT_PORT/" || fail "plain GetTime: curl failed"
head -1 "$VYR_ROOT/plain.head" | grep -q -e '^HTTP/1.1 200 OK' || fail "plain GetTime: $(head -1 "$VYR_ROOT/plain.head")"
# Still signed: the identity is the agent's whatever the transport.
[ "$(field plain Cert-Thumbprint)" = "$thumbprint" ] || fail "the plain reply is not signed"
svc_stop INT
[ "$SVC_STATUS" -eq 0 ] || fail "plain: the service exited with $SVC_STATUS"
# The unknown method's dispatch record and its chain are the only errors expected.
if grep -e ' (E) ' "$SVC_LOG" | grep -v -e '\[GetOsInfo\]' | grep -v -e "Dispatch management request 'Nope'" | grep -q -v -e '#0 Unknown method Nope'; then
    fail "errors in the log: $(grep -e ' (E) ' "$SVC_LOG" | head -3)"
fi
echo "PASS"
