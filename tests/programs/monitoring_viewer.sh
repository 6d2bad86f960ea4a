#!/usr/bin/env bash
# The viewer socket of a running daemon, spoken to by a python viewer:
# restricted by default, upload and discovery when switched on.
source "$(dirname "$0")/lib.sh"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
free_udp_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
stop_daemon() { kill -TERM "$DAEMON_PID"; wait "$DAEMON_PID" || fail "daemon exit code $?"; DAEMON_PID=; }

VIEWER_PORT=$(free_port)
BROADCAST_PORT=$(free_udp_port)
ANSWER_PORT=$(free_udp_port)
ctl set Advanced Viewer_Port "$VIEWER_PORT"
ctl set Advanced Viewer_Allowed 127.0.0.1/32
ctl set SMTP Server mail.corp.example
echo geheim | ctl password Send Out_SMTP_Password >/dev/null
echo ldapgeheim | ctl password Lindquay LDAP_BindPassword >/dev/null
# a mailbox nobody answers for: a full cycle tries it, a delivery-only one does not
echo kontogeheim | ctl account add --server 127.0.0.1 --port "$(free_port)" --user viewer-test >/dev/null

start_daemon
/usr/bin/python3 "$(dirname "$0")/viewer_client.py" restricted "$VIEWER_PORT" "$KORVEX_HOME/KorvexSrv.log" ||
  fail "restricted viewer"
grep -q "abgewiesen" "$KORVEX_HOME/KorvexSrv.log" || fail "refusal not logged"
stop_daemon

# upload and discovery switched on; listening on every address, answers to loopback
ctl set Advanced Viewer_Listen Default
ctl set Advanced Viewer_Allowed "127.0.0.0/8"
ctl set Advanced Viewer_Allow_Upload 1
ctl set Advanced Broadcast_Port "$BROADCAST_PORT"
ctl set Advanced Broadcast_Answer_Port "$ANSWER_PORT"
ctl set Advanced Broadcast_Answer_Address 127.0.0.1
passwords_before=$(ctl export | grep -i -E '"(Out_SMTP_Password|LDAP_BindPassword|Password)"')
start_daemon
/usr/bin/python3 "$(dirname "$0")/viewer_client.py" upload "$VIEWER_PORT" "$KORVEX_HOME/KorvexSrv.log" \
  "$BROADCAST_PORT" "$ANSWER_PORT" || fail "viewer upload"
wait_for 3 test "$(ctl get SMTP Server)" = new.corp.example || fail "uploaded configuration not stored: $(ctl get SMTP Server)"
[ "$(ctl export | grep -i -E '"(Out_SMTP_Password|LDAP_BindPassword|Password)"')" = "$passwords_before" ] ||
  fail "the masked passwords did not keep the stored ones"
stop_daemon
echo "monitoring_viewer: ok"
