#!/usr/bin/env bash
# The Debian package: built by scripts/package.sh, unpacked into a scratch
# root and run from the installed paths. With the test servers the installed
# daemon runs one cycle, as user korvex when the test runs as root (the user
# is created as postinst would). In CI as root the package is also installed
# on the machine for real and purged again.
source "$(dirname "$0")/lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)

deb=$(bash "$SRC/scripts/package.sh" "$BUILD" | tail -1)
[ -f "$deb" ] || fail "no package: $deb"
root=$WORK/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$WORK/control"

# layout, modes, dependencies, maintainer scripts
for f in usr/sbin/KorvexSrv usr/bin/korvexctl lib/systemd/system/korvex.service lib/systemd/system/korvex@.service \
         usr/share/man/man8/KorvexSrv.8.gz usr/share/man/man8/korvexctl.8.gz \
         usr/share/man/man5/korvex-settings.5.gz usr/share/bash-completion/completions/korvexctl; do
  [ -e "$root/$f" ] || fail "package lacks /$f"
done
[ "$(stat -c %a "$root/var/lib/korvex")" = 750 ] || fail "program folder mode $(stat -c %a "$root/var/lib/korvex")"
depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser libssl3 libsqlite3-0 libsystemd0 libpcre2-8-0; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
grep -q "adduser --system --group --home /var/lib/korvex" "$WORK/control/postinst" || fail "postinst makes no user"
grep -q "deb-systemd-helper enable korvex.service" "$WORK/control/postinst" || fail "postinst does not enable"
grep -v '^ *echo' "$WORK/control/postinst" | grep -q "systemctl start\|deb-systemd-invoke start" &&
  fail "postinst starts the service"

# the shipped unit is the one korvexctl install writes for the same paths
unit=$root/lib/systemd/system/korvex.service
for line in 'ExecStart="/usr/sbin/KorvexSrv"' 'Environment="KORVEX_HOME=/var/lib/korvex"' User=korvex \
            NoNewPrivileges=yes ProtectSystem=strict 'ReadWritePaths="/var/lib/korvex"' ProtectHome=yes \
            PrivateTmp=yes PrivateDevices=yes Restart=on-failure TimeoutStopSec=60; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
# the template of the named instances differs only in the instance's folder
diff <(sed 's|/var/lib/korvex/%i|/var/lib/korvex|; s| (%i)$||' "$root/lib/systemd/system/korvex@.service") "$unit" ||
  fail "the template unit differs from the main unit in more than the instance folder"
KORVEX_UNIT_DIR=$WORK/units "$root/usr/bin/korvexctl" install >/dev/null || fail "korvexctl install"
diff <(sed "s|$root||g; s|$KORVEX_HOME|/var/lib/korvex|g" "$WORK/units/korvex.service") "$unit" ||
  fail "korvexctl install writes another unit than the package ships"
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  score=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*exposure level for korvex.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: $score"
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure level $score above 2.0"
  # the unit's syntax; the program and the pages are only in the scratch root
  complaints=$(systemd-analyze verify "$unit" 2>&1 | grep -v "is not executable\|Command 'man " || true)
  [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
fi

# --help and the manual pages agree: every command of --help is in korvexctl(8)
help=$("$root/usr/bin/korvexctl" --help) || fail "installed korvexctl --help"
page=$(zcat "$root/usr/share/man/man8/korvexctl.8.gz")
for command in $(awk '/^  [a-z]/ {print $1}' <<<"$help"); do
  grep -q "^\.B $command\b" <<<"$page" || fail "korvexctl(8) lacks the command $command"
done
if command -v groff >/dev/null; then
  for p in man8/KorvexSrv.8 man8/korvexctl.8 man5/korvex-settings.5; do
    warnings=$(zcat "$root/usr/share/man/$p.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$p: $warnings"
  done
fi
settings=$(zcat "$root/usr/share/man/man5/korvex-settings.5.gz")
for key in Server Postmaster Min_Free_MB CA_File Enable_Header38 LDAP_BindPassword; do
  grep -q "^\.B $key$" <<<"$settings" || fail "korvex-settings(5) lacks $key"
done
# the completion offers the commands of --help
completion=$(bash -c "source '$root/usr/share/bash-completion/completions/korvexctl'
  COMP_WORDS=('$root/usr/bin/korvexctl' doc); COMP_CWORD=1; _korvexctl; echo \"\${COMPREPLY[@]}\"")
[ "$completion" = doctor ] || fail "completion of 'doc': '$completion'"

# the installed daemon runs one cycle from the installed paths
home=$root/var/lib/korvex
export KORVEX_HOME=$home KORVEX_REGISTRY=$home/registry.db
as_service=()
service_user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  service_user=korvex
  getent passwd korvex >/dev/null ||
    useradd --system --user-group --no-create-home --home-dir /var/lib/korvex --shell /usr/sbin/nologin korvex
  chmod o+x "$WORK"
  chown korvex:korvex "$home"
  as_service=(runuser -u korvex --)
fi
ctl() { "$root/usr/bin/korvexctl" "$@"; }
env_file=${KORVEX_TEST_ENV:-/tmp/korvex-test-servers/env}
if [ -f "$env_file" ]; then
  # shellcheck disable=SC1090
  source "$env_file"
  ctl set SMTP Server 127.0.0.1 >/dev/null
  ctl set SMTP Port "$SMTP_SINK_PORT" >/dev/null
  ctl set SMTP Postmaster postmaster@corp.example >/dev/null
  ctl domain add corp.example >/dev/null
  echo davepw | ctl account add --server 127.0.0.1 --port "$DOVECOT_POP3_PORT" --user dave \
    --forward-all-to info@corp.example >/dev/null
  /usr/bin/python3 "$MAILBOX_PY" clear --root "$MAIL_ROOT" --user dave
  /usr/bin/python3 "$MAILBOX_PY" fill --root "$MAIL_ROOT" --user dave --count 2 --size-mix 2000 >/dev/null
  before=$(ls "$SMTP_SINK_DIR" | wc -l)
  "${as_service[@]}" env KORVEX_HOME="$home" KORVEX_REGISTRY="$home/registry.db" "$root/usr/sbin/KorvexSrv" -once ||
    fail "installed KorvexSrv -once: $(tail -5 "$home/KorvexSrv.log")"
  after=$(ls "$SMTP_SINK_DIR" | wc -l)
  [ $((after - before)) -eq 2 ] || fail "sink got $((after - before)) messages, want 2"
  ctl doctor --user "$service_user" >"$WORK/doctor.txt" ||
    fail "doctor on the working setup: $(grep PROBLEM "$WORK/doctor.txt")"
else
  [ -z "${KORVEX_REQUIRE_SERVERS:-}" ] || fail "test servers required: no $env_file"
  # without servers the cycle has no local server: it must still run and say so
  "${as_service[@]}" env KORVEX_HOME="$home" KORVEX_REGISTRY="$home/registry.db" "$root/usr/sbin/KorvexSrv" -once || true
  [ -s "$home/KorvexSrv.log" ] || fail "installed KorvexSrv -once wrote no log"
fi
if [ "$(id -u)" = 0 ]; then
  # root's korvexctl and the daemon both left only files of korvex
  foreign=$(find "$home" ! -user korvex -printf '%P ')
  [ -z "$foreign" ] || fail "files not owned by korvex: $foreign"
fi

# CI as root: the real installation on the machine, then purged again
# (only on a machine without it: the kept program folder of a real one is not ours)
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ] && [ ! -e /usr/sbin/KorvexSrv ] && [ ! -e /var/lib/korvex ]; then
  dpkg -i "$deb" >"$WORK/dpkg.txt" 2>&1 || fail "dpkg -i: $(cat "$WORK/dpkg.txt")"
  trap 'dpkg --purge korvex >/dev/null 2>&1 || true; rm -rf /var/lib/korvex; cleanup' EXIT
  getent passwd korvex >/dev/null || fail "postinst made no user korvex"
  [ "$(stat -c '%U %a' /var/lib/korvex)" = "korvex 750" ] || fail "/var/lib/korvex: $(stat -c '%U %a' /var/lib/korvex)"
  [ -L /etc/systemd/system/multi-user.target.wants/korvex.service ] || fail "unit not enabled"
  env -u KORVEX_HOME -u KORVEX_REGISTRY korvexctl --help >/dev/null || fail "korvexctl on the PATH"
  env -u KORVEX_HOME -u KORVEX_REGISTRY korvexctl set SMTP Server 127.0.0.1 >/dev/null
  [ -f /var/lib/korvex/registry.db ] || fail "packaged korvexctl does not use /var/lib/korvex"
  [ "$(stat -c %U /var/lib/korvex/registry.db)" = korvex ] || fail "root's korvexctl made a store of root"
  env -u KORVEX_HOME -u KORVEX_REGISTRY korvexctl --instance acme set SMTP Server 127.0.0.1 >/dev/null
  [ "$(stat -c %U /var/lib/korvex/acme /var/lib/korvex/acme/registry.db | sort -u)" = korvex ] ||
    fail "root's korvexctl made an instance of root"
  env -u KORVEX_HOME -u KORVEX_REGISTRY korvexctl status --all | grep -q "^acme " || fail "status --all lacks acme"
  dpkg --purge korvex >/dev/null 2>&1 || fail "purge"
  # purge keeps the program folder (queued mail, settings): the test's own goes by hand
  [ -f /var/lib/korvex/registry.db ] || fail "purge removed the settings"
  rm -rf /var/lib/korvex
fi
echo "package_install: ok"
