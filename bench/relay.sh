#!/usr/bin/env bash
# Outgoing mail through the daemon: smtp-source hands COUNT messages to the
# relay port, the daemon forwards them to Postfix's smtp-sink. Prints the
# messages per second accepted (until smtp-source is done) and forwarded
# (until the sink has them all), then the same load through a throwaway
# Postfix instance on loopback relaying to the same kind of sink, and the
# ratios. Everything stays on 127.0.0.1; nothing is left running.
#
# usage: bench/relay.sh [BUILD_DIR] [COUNT] [SIZE] [SESSIONS]   (default build 1000 4000 10)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
count=${2:-1000}
size=${3:-4000}
sessions=${4:-10}
for program in smtp-source smtp-sink postfix; do
  command -v "$program" >/dev/null || { echo "$program missing: bash bench/install-yardsticks.sh" >&2; exit 1; }
done
work=$(mktemp -d /tmp/korvex-bench-relay-XXXXXX)
chmod 0755 "$work"  # Postfix's daemons run as the user postfix
pids=()
postfix_conf=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$postfix_conf" ] && postfix -c "$postfix_conf" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
wait_for() {  # SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
rate() { echo "scale=1; $count * 1000 / $1" | bc; }

# One run: start a sink that ends after COUNT messages, send the load to
# PORT, print "accept_ms forward_ms".
run_load() {
  local port=$1 sink_port=$2
  smtp-sink -u nobody -M "$count" "127.0.0.1:$sink_port" 256 >"$work/sink-$port.log" 2>&1 &
  local sink=$!
  pids+=("$sink")
  wait_for 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$sink_port" 2>/dev/null || { echo "smtp-sink did not start" >&2; exit 1; }
  local start=$(now_ms)
  smtp-source -s "$sessions" -m "$count" -l "$size" -f bench@corp.example -t rcpt@example.org "127.0.0.1:$port"
  local accepted=$(now_ms)
  local waited=0
  while kill -0 "$sink" 2>/dev/null; do
    sleep 0.02
    waited=$((waited + 1))
    [ "$waited" -lt 15000 ] || { echo "sink did not get all $count messages" >&2; exit 1; }
  done
  echo "$((accepted - start)) $(($(now_ms) - start))"
}

# --- the daemon
export KORVEX_HOME=$work/korvex
export KORVEX_REGISTRY=$KORVEX_HOME/registry.db
mkdir -p "$KORVEX_HOME"
relay_port=$(free_port)
sink_port=$(free_port)
ctl() { "$build/korvexctl" "$@" >/dev/null; }
ctl set Send Out_SMTP_enable 1
ctl set Send Out_SMTP_Server 127.0.0.1
ctl set Send Out_SMTP_Port "$sink_port"
ctl set Send Out_SMTP_TLS 0   # smtp-sink speaks no TLS; the comparison is the same for Postfix
ctl set Send Out_SMTP_wait_until_POP 0
ctl set Send In_SMTP_Port "$relay_port"
"$build/KorvexSrv" -debug >"$work/daemon.txt" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for 10 grep -q "SMTP relay listens" "$KORVEX_HOME/KorvexSrv.log" 2>/dev/null || { cat "$work/daemon.txt"; exit 1; }
read -r k_accept k_forward < <(run_load "$relay_port" "$sink_port")
kill -TERM "$daemon"; wait "$daemon" || true

# --- Postfix, a private instance under $work
pf=$work/postfix
postfix_conf=$pf/conf
pf_port=$(free_port)
pf_sink=$(free_port)
mkdir -p "$pf/conf" "$pf/queue" "$pf/data"
chown postfix "$pf/data"
cat >"$pf/conf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = bench.korvex.test
mydestination =
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:$pf_sink
smtp_tls_security_level = none
smtpd_tls_security_level = none
alias_maps =
alias_database =
maillog_file = $pf/maillog
maillog_file_prefixes = $work
smtputf8_enable = no
smtp_host_lookup = native
default_destination_concurrency_limit = 20
CF
# The stock services, without chroot, with smtpd on the private port only.
awk -v port="$pf_port" '
  /^smtp +inet/ { print "127.0.0.1:" port " inet n - n - - smtpd"; next }
  /^[a-z]/ && NF >= 8 { $5 = "n" }
  { print }' /etc/postfix/master.cf >"$pf/conf/master.cf"
postfix -c "$pf/conf" set-permissions create-missing >/dev/null 2>&1 || true
postfix -c "$pf/conf" start >/dev/null 2>&1 || { echo "postfix did not start (its reason goes to syslog)"; exit 1; }
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$pf_port" 2>/dev/null || { echo "postfix smtpd not listening"; exit 1; }
read -r p_accept p_forward < <(run_load "$pf_port" "$pf_sink")
postfix -c "$pf/conf" stop >/dev/null 2>&1 || true
postfix_conf=

echo "relay benchmark: $count messages of $size bytes, $sessions sessions, forwarded to smtp-sink"
printf '%-10s accept %8s msgs/s (%6d ms)   forward %8s msgs/s (%6d ms)\n' \
  KorvexSrv "$(rate "$k_accept")" "$k_accept" "$(rate "$k_forward")" "$k_forward" \
  Postfix "$(rate "$p_accept")" "$p_accept" "$(rate "$p_forward")" "$p_forward"
echo "ratio KorvexSrv/Postfix: accept $(echo "scale=2; $p_accept / $k_accept" | bc), forward $(echo "scale=2; $p_forward / $k_forward" | bc)"
