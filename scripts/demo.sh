#!/usr/bin/env bash
# The main job on one screen. Installs and builds, starts a provider (Dovecot,
# POP3 and IMAPS) and the stand-in local mail server on 127.0.0.1, puts sample
# mail for the local domain corp.example into two provider mailboxes,
# configures the connector with korvexctl, runs one processing cycle
# (KorvexSrv -once), shows what the local server received and the cycle's log,
# and stops the servers again. Safe to run again; run as root.
#
# The servers live in /tmp/korvex-demo-servers on ports of their own, so a
# test run with scripts/test-servers.sh at the same time is not disturbed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
python=/usr/bin/python3

servers=/tmp/korvex-demo-servers
home=/tmp/korvex-demo-home
work=/tmp/korvex-demo-work
export DOVECOT_POP3_PORT=21110 DOVECOT_POP3S_PORT=21995 DOVECOT_IMAP_PORT=21143
export DOVECOT_IMAPS_PORT=21993 SMTP_SINK_PORT=22525 LDAP_PORT=23389
export KORVEX_HOME=$home
unset KORVEX_REGISTRY

die() { echo "demo: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }
# Runs a noisy command with its output in a file; shows the end of it on failure.
quiet() {
  local log=$1; shift
  "$@" > "$log" 2>&1 || { tail -n 30 "$log" >&2; die "failed: $* (whole output: $log)"; }
}

[ "$(id -u)" -eq 0 ] || die "run as root: it installs packages and starts Dovecot"
rm -rf "$work"
mkdir -p "$work"

step "Installing packages and building (output in $work)"
quiet "$work/install.log" bash scripts/install-deps.sh
quiet "$work/build.log" bash scripts/build.sh
korvexctl=$repo/build/korvexctl
daemon=$repo/build/KorvexSrv

step "Starting the provider (Dovecot) and the local mail server on 127.0.0.1"
trap 'bash "$repo/scripts/test-servers.sh" stop "$servers" >/dev/null 2>&1 || true' EXIT
quiet "$work/servers.log" bash scripts/test-servers.sh start "$servers"
# The local server knows its users: like a real one it refuses anybody but
# alice, bob and the postmaster. The sink that test-servers.sh started gives
# way to one with that rule, under the same pid file so that "stop" finds it.
sink_pid=$(cat "$servers/sink.pid")
kill "$sink_pid"
for _ in $(seq 50); do kill -0 "$sink_pid" 2>/dev/null || break; sleep 0.1; done
rm -f "$servers/sink.port"
setsid "$python" tests/support/smtp_sink.py --host 127.0.0.1 --port "$SMTP_SINK_PORT" \
  --store "$servers/sink" --pidfile "$servers/sink.pid" --port-file "$servers/sink.port" \
  --refuse-rcpt '^(?!(alice|bob|postmaster)@corp\.example$)=550 5.1.1 User unknown' \
  < /dev/null >> "$servers/sink.log" 2>&1 &
for _ in $(seq 100); do [ -s "$servers/sink.port" ] && break; sleep 0.1; done
[ -s "$servers/sink.port" ] || die "the local mail server did not start, see $servers/sink.log"
echo "POP3 127.0.0.1:$DOVECOT_POP3_PORT  IMAPS localhost:$DOVECOT_IMAPS_PORT  SMTP 127.0.0.1:$SMTP_SINK_PORT"

# sample_mail USER SUBJECT HEADER-LINE... : one message (CRLF lines) into the
# provider mailbox of USER; the header lines are the envelope as the
# provider wrote it.
sample_mail() {
  local user=$1 subject=$2; shift 2
  local file="$work/mail-$RANDOM$RANDOM.eml"
  {
    printf 'Return-Path: <news@shop.example>\n'
    printf '%s\n' "$@"
    printf 'Message-ID: <%s@shop.example>\n' "$(basename "$file" .eml)"
    printf 'Date: %s\n' "$(date -R)"
    printf 'From: Shop <news@shop.example>\nSubject: %s\n' "$subject"
    printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n'
    printf 'Hello,\nthis is a sample message of the KorvexSrv demo.\n'
  } | sed 's/$/\r/' > "$file"
  "$python" tests/support/mailbox.py put --root "$servers/mail" --user "$user" --file "$file"
}

step "Putting sample mail into two provider mailboxes"
# Provider A (mailbox "alice", POP3) names the recipient in Envelope-To.
sample_mail alice "Your order has shipped" \
  "Envelope-To: alice@corp.example" \
  "Received: from out.shop.example by mx.provider-a.example with esmtp for alice@corp.example; $(date -R)" \
  "To: alice@corp.example"
sample_mail alice "Invitation to the team lunch" \
  "Envelope-To: alice@corp.example, bob@corp.example" \
  "To: alice@corp.example, bob@corp.example"
sample_mail alice "For a former colleague" \
  "Envelope-To: carl@corp.example" \
  "To: carl@corp.example"
# Provider B (mailbox "bob", IMAPS) writes X-Original-To.
sample_mail bob "Invoice 2024-117" \
  "X-Original-To: bob@corp.example" \
  "Received: from out.shop.example by mx.provider-b.example with ESMTPS id 4Xy for <bob@corp.example>; $(date -R)" \
  "To: Bob <bob@corp.example>"
sample_mail bob "Newsletter for somebody else" \
  "X-Original-To: reader@elsewhere.example" \
  "To: reader@elsewhere.example"
cat <<'EOF'
  alice (POP3)   Envelope-To alice@corp.example              "Your order has shipped"
  alice (POP3)   Envelope-To alice@, bob@corp.example         "Invitation to the team lunch"
  alice (POP3)   Envelope-To carl@corp.example (unknown)      "For a former colleague"
  bob (IMAPS)    X-Original-To bob@corp.example               "Invoice 2024-117"
  bob (IMAPS)    X-Original-To reader@elsewhere.example       "Newsletter for somebody else"
EOF

step "Configuring KorvexSrv with korvexctl (program folder $home)"
rm -rf "$home"
mkdir -p "$home"
"$korvexctl" domain add corp.example
"$korvexctl" set SMTP Server 127.0.0.1
"$korvexctl" set SMTP Port "$SMTP_SINK_PORT"
"$korvexctl" set SMTP Postmaster postmaster@corp.example
"$korvexctl" set Advanced CA_File "$servers/ca/ca.pem"
# the passwords go in on standard input, never on the command line
printf 'alicepw\n' | "$korvexctl" account add --server 127.0.0.1 --port "$DOVECOT_POP3_PORT" \
  --user alice --name "Provider A"
printf 'bobpw\n' | "$korvexctl" account add --server localhost --port "$DOVECOT_IMAPS_PORT" \
  --imap --ssl --user bob --name "Provider B"
"$korvexctl" account list

step "Running one processing cycle: KorvexSrv -once"
"$daemon" -once > "$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; die "KorvexSrv -once failed"; }

step "What the local mail server received"
"$python" - "$servers/sink" <<'EOF'
import base64, email, glob, json, os, sys
files = sorted(glob.glob(os.path.join(sys.argv[1], "*.json")))
for path in files:
    record = json.load(open(path))
    message = email.message_from_bytes(base64.b64decode(record["data"]))
    print("  %-42s %s" % (", ".join(record["rcpt_tos"]), message.get("Subject", "")))
print("  (%d messages)" % len(files))
EOF

step "The cycle's log (without the protocol lines; all of it: $home/KorvexSrv.log)"
grep -v -E '^[^:]+:[^:]+:[^:]+: ([<>] |Enabled Headers:)' "$home/KorvexSrv.log" | sed 's/^/  /'

step "Stopping the servers"
trap - EXIT
bash scripts/test-servers.sh stop "$servers"
