#!/usr/bin/env bash
# Named instances: korvexctl --instance NAME works on its own program folder,
# status --all lists them, install writes the template unit.
source "$(dirname "$0")/lib.sh"
export KORVEX_INSTANCES_ROOT=$WORK/instances
mkdir -p "$KORVEX_INSTANCES_ROOT"

ctl --instance acme set SMTP Server mail.acme.example
ctl --instance=beta set SMTP Server mail.beta.example
[ "$(ctl --instance acme get SMTP Server)" = mail.acme.example ] || fail "acme's value"
[ "$(ctl --instance beta get SMTP Server)" = mail.beta.example ] || fail "beta's value"
[ -f "$KORVEX_INSTANCES_ROOT/acme/registry.db" ] || fail "acme has no store of its own"
[ "$(stat -c %a "$KORVEX_INSTANCES_ROOT/acme")" = 750 ] || fail "instance folder mode"
# the main store (KORVEX_REGISTRY of the environment) is not touched
[ -z "$(ctl get SMTP Server)" ] || fail "an instance wrote the main store"

# names that could leave the instances folder or break the unit; a missing
# instance is not created by a command that only reads
for bad in ../evil .hidden "a/b" "a b" ""; do
  if ctl --instance "$bad" set SMTP Server x 2>/dev/null; then fail "instance name '$bad' accepted"; fi
done
[ ! -e "$WORK/evil" ] || fail "a folder was made outside the instances folder"
if ctl --instance nosuch show 2>"$WORK/err.txt"; then fail "show on a missing instance"; fi
grep -q "no instance nosuch" "$WORK/err.txt" || fail "missing instance: $(cat "$WORK/err.txt")"
[ ! -e "$KORVEX_INSTANCES_ROOT/nosuch" ] || fail "show created an instance"

# one cycle of acme (no local server listens: it runs and says so), then the table
ctl --instance acme set SMTP Server 127.0.0.1
ctl --instance acme set SMTP Port 9
KORVEX_HOME=$KORVEX_INSTANCES_ROOT/acme KORVEX_REGISTRY= "$BUILD/KorvexSrv" -once >/dev/null 2>&1 || true
[ -s "$KORVEX_INSTANCES_ROOT/acme/KorvexSrv.log" ] || fail "acme's cycle wrote no log of its own"
[ ! -e "$KORVEX_INSTANCES_ROOT/beta/KorvexSrv.log" ] || fail "acme's cycle wrote into beta"
ctl status --all >"$WORK/all.txt"
grep -q "^INSTANCE" "$WORK/all.txt" || fail "no table head: $(cat "$WORK/all.txt")"
acme=$(grep "^acme " "$WORK/all.txt") || fail "acme not listed: $(cat "$WORK/all.txt")"
beta=$(grep "^beta " "$WORK/all.txt") || fail "beta not listed: $(cat "$WORK/all.txt")"
grep -q "not running" <<<"$acme" || fail "acme state: $acme"
grep -q "never" <<<"$acme" && fail "acme's cycle not shown: $acme"
grep -q "never" <<<"$beta" || fail "beta never ran: $beta"
[ ! -e "$KORVEX_INSTANCES_ROOT/registry.db" ] || fail "status --all made a store"

# doctor: two instances on the viewer's default port clash; a port of its own mends it
ctl --instance acme doctor --timeout 1 >"$WORK/doctor.txt" 2>&1 || true
grep -q "PROBLEM *ports: viewer port 22773/tcp (Advanced Viewer_Port) is also the viewer port of instance beta" "$WORK/doctor.txt" \
  || fail "no port clash found: $(grep ports "$WORK/doctor.txt")"
ctl --instance beta set Advanced Viewer_Port 22780
ctl --instance acme doctor --timeout 1 >"$WORK/doctor.txt" 2>&1 || true
grep -q "ok *ports: none shared with the 1 other instance(s)" "$WORK/doctor.txt" || fail "ports after the change: $(grep ports "$WORK/doctor.txt")"

# the template unit: each instance keeps its files in its own folder
ctl --instance acme install | grep -q "systemctl enable --now korvex@acme" || fail "install --instance text"
unit=$KORVEX_UNIT_DIR/korvex@.service
grep -qxF "Environment=\"KORVEX_HOME=$KORVEX_INSTANCES_ROOT/%i\"" "$unit" || fail "template home: $(grep KORVEX_HOME "$unit")"
grep -qxF "ReadWritePaths=\"$KORVEX_INSTANCES_ROOT/%i\"" "$unit" || fail "template write path"
grep -q '^User=korvex$' "$unit" || fail "template user"
[ ! -e "$KORVEX_UNIT_DIR/korvex.service" ] || fail "install --instance wrote the main unit"
echo "korvexctl_instances: ok"
