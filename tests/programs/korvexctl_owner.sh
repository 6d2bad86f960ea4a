#!/usr/bin/env bash
# korvexctl run as root on a program folder of another user keeps that owner
# on what it creates there, while a file the caller names (export, import)
# is still opened as root.
source "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ] || ! getent passwd nobody >/dev/null; then
  echo "korvexctl_owner: skipped (needs root and the user nobody)"
  exit 0
fi
chmod o+x "$WORK"
chown nobody: "$KORVEX_HOME"
chmod 0750 "$KORVEX_HOME"

ctl set SMTP Server mail.corp.example
ctl domain add corp.example >/dev/null
echo geheim | ctl password Send Out_SMTP_Password >/dev/null
[ "$(stat -c %U "$KORVEX_REGISTRY")" = nobody ] || fail "store belongs to $(stat -c %U "$KORVEX_REGISTRY")"
foreign=$(find "$KORVEX_HOME" ! -user nobody -printf '%P ')
[ -z "$foreign" ] || fail "root left files in the folder: $foreign"

# export to and import from root's own folder (mode 0700, nobody may not enter)
mkdir -m 0700 "$WORK/private"
ctl export "$WORK/private/all.reg" || fail "export to a folder of root"
[ "$(stat -c '%U %a' "$WORK/private/all.reg")" = "root 600" ] || fail "export: $(stat -c '%U %a' "$WORK/private/all.reg")"
ctl set SMTP Server changed
ctl import "$WORK/private/all.reg" || fail "import from a folder of root"
[ "$(ctl get SMTP Server)" = mail.corp.example ] || fail "import did not apply"

# the service user itself can go on writing the store root changed
runuser -u nobody -- env KORVEX_HOME="$KORVEX_HOME" KORVEX_REGISTRY="$KORVEX_REGISTRY" \
  "$BUILD/korvexctl" set SMTP Port 2525 || fail "the owner cannot write the store after root"
echo "korvexctl_owner: ok"
