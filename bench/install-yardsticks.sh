#!/usr/bin/env bash
# Installs the programs the benchmarks measure us against: Postfix's smtp-source
# and smtp-sink, mpop and fetchmail. Unconfigured: no daemon of theirs runs.
set -euo pipefail
packages=(postfix mpop fetchmail)
echo "fetchmail fetchmail/daemon boolean false" | debconf-set-selections 2>/dev/null || true
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
bash "$(dirname "$0")/../scripts/apt-install.sh" "${packages[@]}"
for svc in postfix fetchmail; do
  systemctl stop "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
done
systemctl disable postfix fetchmail >/dev/null 2>&1 || true
