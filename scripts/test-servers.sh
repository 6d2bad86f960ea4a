#!/usr/bin/env bash
# Starts, stops and reports the private servers that the integration tests and
# the demo talk to, all on 127.0.0.1:
#   Dovecot  POP3 / POP3S / IMAP / IMAPS   (maildirs under DIR/mail, user "mail")
#   SMTP sink (tests/support/smtp_sink.py) the stand-in local mail server
#   slapd    ldap://127.0.0.1               (seeded from scripts/testenv/seed.ldif.in)
#   OAuth    tests/support/oauth_server.py: token and device endpoints over
#            HTTPS, and the token introspection Dovecot's oauth2 passdb asks
#            (XOAUTH2/OAUTHBEARER); both on ports chosen at start
# and a test CA whose server certificate names DNS:localhost only.
#
# usage: scripts/test-servers.sh start|stop|status|restart [DIR]
#   DIR defaults to /tmp/korvex-test-servers and must lie under /tmp: Dovecot
#   runs mail processes as "mail", which must reach the folder.
#   start wipes DIR, starts everything, waits until each server answers and
#   writes DIR/env (KEY=VALUE lines, shell-sourceable).
# Ports come from the environment when set: DOVECOT_POP3_PORT, DOVECOT_POP3S_PORT,
# DOVECOT_IMAP_PORT, DOVECOT_IMAPS_PORT, SMTP_SINK_PORT, LDAP_PORT.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
templates="$here/testenv"
python=/usr/bin/python3

cmd="${1:-}"
dir="${2:-/tmp/korvex-test-servers}"

: "${DOVECOT_POP3_PORT:=11110}"
: "${DOVECOT_POP3S_PORT:=11995}"
: "${DOVECOT_IMAP_PORT:=11143}"
: "${DOVECOT_IMAPS_PORT:=11993}"
: "${SMTP_SINK_PORT:=12525}"
: "${LDAP_PORT:=13389}"
ldap_base="dc=korvex,dc=test"
ldap_bind_dn="cn=reader,$ldap_base"
ldap_bind_pw="readerpw"
ldap_root_pw="adminpw"

# user:password; "back\slash" has a backslash in its name on purpose.
users=(
  'alice:alicepw' 'bob:bobpw' 'carol:carolpw' 'dave:davepw' 'bench:benchpw'
  'back\slash:slashpw'
)

die() { echo "test-servers: $*" >&2; exit 1; }

# DIR is wiped on start: refuse anything but a folder below /tmp.
check_dir() {
  case "$dir" in /tmp/?*) ;; *) die "DIR must lie under /tmp: $dir" ;; esac
  case "$dir" in *..*) die "DIR must not contain '..': $dir" ;; esac
  dir="${dir%/}"
}

pid_alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
read_pid() { [ -s "$1" ] && head -n1 "$1" | tr -dc '0-9' || true; }

# Sends SIGTERM to the process in pidfile $1, waits up to 10 s, then SIGKILL.
stop_pidfile() {
  local pidfile="$1" name="$2" pid i
  pid="$(read_pid "$pidfile")"
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 100); do pid_alive "$pid" || break; sleep 0.1; done
    if pid_alive "$pid"; then
      echo "test-servers: $name ($pid) did not stop, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

do_stop() {
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/sink.pid" "smtp sink"
  stop_pidfile "$dir/oauth.pid" "oauth server"
  stop_pidfile "$dir/ldap/slapd.pid" "slapd"
  # master.pid is written by Dovecot's master; it takes its children along
  stop_pidfile "$dir/dovecot/run/master.pid" "dovecot"
}

fill_template() {
  sed -e "s|@DIR@|$dir|g" \
      -e "s|@POP3_PORT@|$DOVECOT_POP3_PORT|g" -e "s|@POP3S_PORT@|$DOVECOT_POP3S_PORT|g" \
      -e "s|@IMAP_PORT@|$DOVECOT_IMAP_PORT|g" -e "s|@IMAPS_PORT@|$DOVECOT_IMAPS_PORT|g" \
      -e "s|@MAIL_UID@|$(id -u mail)|g" -e "s|@MAIL_GID@|$(id -g mail)|g" \
      -e "s|@LDAP_BASE@|$ldap_base|g" -e "s|@LDAP_BIND_PW@|$ldap_bind_pw|g" \
      -e "s|@LDAP_ROOT_PW@|$ldap_root_pw|g" \
      -e "s|@OAUTH_INTROSPECT_PORT@|${oauth_http_port:-0}|g" \
      "$1" > "$2"
}

# Test CA plus a server certificate for DNS:localhost only (no IP SAN), so a
# client that checks the name "127.0.0.1" must fail and "localhost" must pass.
make_certificates() {
  local ca="$dir/ca"
  mkdir -p "$ca"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 \
    -subj "/O=Korvex Test/CN=Korvex Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$ca/ca.key" -out "$ca/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/O=Korvex Test/CN=localhost" \
    -keyout "$ca/server.key" -out "$ca/server.csr" 2>/dev/null
  cat > "$ca/server.ext" <<EOF
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
EOF
  openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" \
    -CAcreateserial -days 30 -sha256 -extfile "$ca/server.ext" \
    -out "$ca/server.pem" 2>/dev/null
  chmod 0644 "$ca/ca.pem" "$ca/server.pem"
  chmod 0600 "$ca/ca.key" "$ca/server.key"
}

# The OAuth server first: Dovecot's configuration names its introspection port.
start_oauth() {
  local i ports
  setsid "$python" "$repo/tests/support/oauth_server.py" --cert "$dir/ca/server.pem" \
    --key "$dir/ca/server.key" --port-file "$dir/oauth.ports" --pidfile "$dir/oauth.pid" \
    < /dev/null >> "$dir/oauth.log" 2>&1 &
  for i in $(seq 150); do [ -s "$dir/oauth.ports" ] && break; sleep 0.1; done
  [ -s "$dir/oauth.ports" ] || die "the OAuth server did not start, see $dir/oauth.log"
  read -r oauth_https_port oauth_http_port < "$dir/oauth.ports"
}

start_dovecot() {
  mkdir -p "$dir/dovecot/run" "$dir/dovecot/state" "$dir/mail"
  fill_template "$templates/dovecot.conf.in" "$dir/dovecot/dovecot.conf"
  fill_template "$templates/dovecot-oauth2.conf.ext.in" "$dir/dovecot/oauth2.conf.ext"
  : > "$dir/dovecot/users"
  local entry user pw
  for entry in "${users[@]}"; do
    user="${entry%%:*}"; pw="${entry#*:}"
    # passwd-file reads "\\" as one backslash
    printf '%s:{PLAIN}%s::::::\n' "${user//\\/\\\\}" "$pw" >> "$dir/dovecot/users"
    "$python" "$repo/tests/support/mailbox.py" init --root "$dir/mail" --user "$user"
  done
  chmod 0640 "$dir/dovecot/users"
  chown root:dovecot "$dir/dovecot/users"
  chown mail:mail "$dir/mail"
  chmod 0755 "$dir/mail"
  # its own stdio goes to the log too: a daemon holding our stdout would
  # block a caller that pipes this script's output
  dovecot -c "$dir/dovecot/dovecot.conf" < /dev/null >> "$dir/dovecot.log" 2>&1 \
    || die "dovecot did not start, see $dir/dovecot.log"
}

start_sink() {
  mkdir -p "$dir/sink"
  setsid "$python" "$repo/tests/support/smtp_sink.py" --host 127.0.0.1 \
    --port "$SMTP_SINK_PORT" --store "$dir/sink" --pidfile "$dir/sink.pid" \
    < /dev/null >> "$dir/sink.log" 2>&1 &
}

start_slapd() {
  local ldap="$dir/ldap"
  mkdir -p "$ldap/data"
  cp "$templates/korvex-test.schema" "$ldap/korvex-test.schema"
  fill_template "$templates/rootdse.ldif" "$ldap/rootdse.ldif"
  fill_template "$templates/slapd.conf.in" "$ldap/slapd.conf"
  fill_template "$templates/seed.ldif.in" "$ldap/seed.ldif"
  slaptest -Q -u -f "$ldap/slapd.conf" >> "$dir/slapd.log" 2>&1 \
    || die "slapd.conf is not valid, see $dir/slapd.log"
  slapadd -q -f "$ldap/slapd.conf" -l "$ldap/seed.ldif" >> "$dir/slapd.log" 2>&1 \
    || die "seeding the directory failed, see $dir/slapd.log"
  # -d keeps slapd in the foreground logging to stderr; setsid detaches it
  setsid slapd -d stats -f "$ldap/slapd.conf" -h "ldap://127.0.0.1:$LDAP_PORT/" \
    < /dev/null >> "$dir/slapd.log" 2>&1 &
}

write_env() {
  local tmp="$dir/env.new"
  cat > "$tmp" <<EOF
KORVEX_TEST_DIR=$dir
KORVEX_TEST_HOST=127.0.0.1
KORVEX_TLS_NAME=localhost
KORVEX_TEST_CA=$dir/ca/ca.pem
DOVECOT_POP3_PORT=$DOVECOT_POP3_PORT
DOVECOT_POP3S_PORT=$DOVECOT_POP3S_PORT
DOVECOT_IMAP_PORT=$DOVECOT_IMAP_PORT
DOVECOT_IMAPS_PORT=$DOVECOT_IMAPS_PORT
DOVECOT_LOG=$dir/dovecot.log
MAIL_ROOT=$dir/mail
SMTP_SINK_PORT=$SMTP_SINK_PORT
SMTP_SINK_DIR=$dir/sink
LDAP_URI=ldap://127.0.0.1:$LDAP_PORT
LDAP_PORT=$LDAP_PORT
LDAP_BASE=$ldap_base
LDAP_BIND_DN=$ldap_bind_dn
LDAP_BIND_PW=$ldap_bind_pw
MAILBOX_PY=$repo/tests/support/mailbox.py
SMTP_SINK_PY=$repo/tests/support/smtp_sink.py
OAUTH_URL=https://localhost:$oauth_https_port
OAUTH_INTROSPECT_PORT=$oauth_http_port
EOF
  mv "$tmp" "$dir/env"
}

# Waits until every server answers its protocol (TLS ports with verification
# against the test CA and the name localhost). Exit status 0 when all do.
probe() {
  local timeout="$1"
  "$python" - "$timeout" "$dir/ca/ca.pem" \
    "$DOVECOT_POP3_PORT" "$DOVECOT_POP3S_PORT" "$DOVECOT_IMAP_PORT" "$DOVECOT_IMAPS_PORT" \
    "$SMTP_SINK_PORT" "$LDAP_PORT" "$ldap_base" <<'EOF'
import socket, ssl, subprocess, sys, time
timeout = float(sys.argv[1]); ca = sys.argv[2]
pop3, pop3s, imap, imaps, smtp, ldap = (int(p) for p in sys.argv[3:9])
base = sys.argv[9]

def greeting(port, want, tls):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        if tls:
            ctx = ssl.create_default_context(cafile=ca)
            s = ctx.wrap_socket(s, server_hostname="localhost")
        return s.recv(512).startswith(want)

def ldap_ok(_port, _want, _tls):
    out = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", f"ldap://127.0.0.1:{ldap}",
                          "-s", "base", "-b", "", "defaultNamingContext"],
                         capture_output=True, text=True, timeout=5)
    return out.returncode == 0 and base in out.stdout

checks = {"pop3": (greeting, pop3, b"+OK", False), "pop3s": (greeting, pop3s, b"+OK", True),
          "imap": (greeting, imap, b"* OK", False), "imaps": (greeting, imaps, b"* OK", True),
          "smtp-sink": (greeting, smtp, b"220", False), "ldap": (ldap_ok, ldap, None, False)}
deadline = time.monotonic() + timeout
pending = dict(checks)
while pending:
    for name, (fn, port, want, tls) in list(pending.items()):
        try:
            if fn(port, want, tls):
                del pending[name]
        except (OSError, subprocess.SubprocessError):
            pass
    if not pending or time.monotonic() > deadline:
        break
    time.sleep(0.2)
for name in checks:
    print(f"{name:10} {'up' if name not in pending else 'DOWN'}  port {checks[name][1]}")
sys.exit(1 if pending else 0)
EOF
}

do_start() {
  [ "$(id -u)" -eq 0 ] || die "start needs root (Dovecot switches to the mail user)"
  do_stop
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 0755 "$dir"
  make_certificates
  start_oauth
  start_dovecot
  start_sink
  start_slapd
  if ! probe 30 > "$dir/probe.txt"; then
    cat "$dir/probe.txt" >&2
    die "not every server answered; logs: $dir/dovecot.log $dir/sink.log $dir/slapd.log"
  fi
  write_env
  echo "test servers up in $dir (env: $dir/env)"
}

do_status() {
  [ -f "$dir/env" ] || { echo "no test servers in $dir"; return 1; }
  echo "dovecot   pid $(read_pid "$dir/dovecot/run/master.pid")"
  echo "smtp sink pid $(read_pid "$dir/sink.pid")"
  echo "slapd     pid $(read_pid "$dir/ldap/slapd.pid")"
  echo "oauth     pid $(read_pid "$dir/oauth.pid")"
  probe 0
}

check_dir
case "$cmd" in
  start) do_start ;;
  stop) do_stop; rm -f "$dir/env"; echo "test servers in $dir stopped" ;;
  restart) do_start ;;
  status) do_status ;;
  *) echo "usage: $0 start|stop|status|restart [DIR]" >&2; exit 2 ;;
esac
