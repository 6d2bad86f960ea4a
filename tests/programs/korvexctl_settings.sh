#!/usr/bin/env bash
# korvexctl on the settings store: set/get, export/import, errors, unit install.
source "$(dirname "$0")/lib.sh"

ctl set SMTP Server mail.corp.example
[ "$(ctl get SMTP Server)" = mail.corp.example ] || fail "get after set"
ctl set SMTP Port 2525
ctl set SMTP Banner 25 --sz --force
echo geheim | ctl password Send Out_SMTP_Password >/dev/null
echo ldapgeheim | ctl password Lindquay LDAP_BindPassword >/dev/null
if ctl set Lindquay LDAP_BindPassword x 2>/dev/null; then fail "a password was taken from the command line"; fi
ctl export | grep -q geheim && fail "a password stored in the clear"
ctl export | grep -qi '"Out_SMTP_Password_is_encrypted"=dword:00000002' || fail "relay password not scrambled"
ctl export | grep -qi '"LDAP_BindPassword_is_encrypted"=dword:00000002' || fail "LDAP bind password not scrambled"
ctl export | grep -q '"Port"=dword:000009dd' || fail "number not stored as DWORD"
ctl export | grep -q '"Banner"="25"' || fail "--sz ignored"
ctl show | grep -q geheim && fail "show printed a password"
ctl get Send Out_SMTP_Password | grep -q geheim && fail "get printed a password"
ctl show SMTP | grep -q "Server = mail.corp.example" || fail "show SMTP"

# export, then import into an empty store reproduces every value with its type
ctl export "$WORK/all.reg"
[ "$(stat -c %a "$WORK/all.reg")" = 600 ] || fail "export readable by others"
KORVEX_REGISTRY=$WORK/empty.db ctl import "$WORK/all.reg"
diff <(ctl export) <(KORVEX_REGISTRY=$WORK/empty.db ctl export) || fail "round trip differs"

# a malformed import names the line and changes nothing
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\SMTP]\n"Server"="changed"\n"Port"=dword:zz\n' >"$WORK/bad.reg"
if ctl import "$WORK/bad.reg" 2>"$WORK/err.txt"; then fail "bad import accepted"; fi
grep -q "line 5" "$WORK/err.txt" || fail "error does not name line 5: $(cat "$WORK/err.txt")"
[ "$(ctl get SMTP Server)" = mail.corp.example ] || fail "bad import changed a value"

# clear errors and non-zero exits for bad input
if ctl set SMTP Port notanumber --dword 2>/dev/null; then fail "bad number accepted"; fi
if ctl frobnicate 2>/dev/null; then fail "unknown command accepted"; fi
if ctl get SMTP Missing 2>/dev/null; then fail "missing value reported as found"; fi
# a mistyped key is refused with the nearest known names; --force stores it anyway
if ctl set SMTP Prot 25 2>"$WORK/err.txt"; then fail "mistyped key stored"; fi
grep -q "did you mean SMTP Port" "$WORK/err.txt" || fail "no suggestion: $(cat "$WORK/err.txt")"
if ctl set SMPT Postmaster a@b.example 2>"$WORK/err.txt"; then fail "key in a mistyped section stored"; fi
grep -q "did you mean SMTP Postmaster" "$WORK/err.txt" || fail "no section suggestion: $(cat "$WORK/err.txt")"
if ctl set SMTP Nonexistent 5 2>"$WORK/err.txt"; then fail "unknown key stored"; fi
grep -q -- "--force" "$WORK/err.txt" || fail "refusal does not name --force: $(cat "$WORK/err.txt")"
ctl export | grep -q '"Nonexistent"' && fail "refused key is in the store"
ctl set SMTP Nonexistent 5 --force || fail "--force refused"
[ "$(ctl get SMTP Nonexistent)" = 5 ] || fail "forced key not stored"
# a known key that is not stored prints the default the daemon uses
[ "$(ctl get SMTP Timeout)" = 300 ] || fail "default of SMTP Timeout: $(ctl get SMTP Timeout)"
[ "$(ctl get Antivirus Scanner_Args)" = --no-summary ] || fail "default of a text key"
if ctl trigger 2>/dev/null; then fail "trigger without a daemon succeeded"; fi
ctl set --help | grep -q "usage: korvexctl set" || fail "command help"
"$BUILD/KorvexSrv" /MENU get SMTP Server | grep -q mail.corp.example || fail "-menu is korvexctl"

# the systemd unit
ctl install | grep -q "Korvex: Exchg-POP3 connector installed." || fail "install text"
unit=$KORVEX_UNIT_DIR/korvex.service
grep -q '^Type=notify$' "$unit" || fail "unit type"
grep -q "^ExecStart=\"$BUILD/KorvexSrv\"$" "$unit" || fail "unit ExecStart: $(grep ExecStart "$unit")"
grep -q "KORVEX_HOME=$KORVEX_HOME" "$unit" || fail "unit home"
ctl remove | grep -q "Korvex: Exchg-POP3 connector removed." || fail "remove text"
[ ! -e "$unit" ] || fail "unit still there"
# list counts: negative or absurd ones are refused, sane ones stored
for bad in -1 4294967295 100001 abc; do
  if ctl set SMTP/Domains nDomains "$bad" 2>/dev/null; then fail "count $bad accepted"; fi
done
ctl set SMTP/Domains nDomains 0 || fail "count 0 refused"
echo "korvexctl_settings: ok"
