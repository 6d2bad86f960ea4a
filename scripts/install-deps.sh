#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  clang libfuzzer-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libsqlite3-dev sqlite3
  libpcre2-dev
  libldap2-dev slapd ldap-utils
  libclamav-dev
  libgmime-3.0-dev
  libsystemd-dev
  dovecot-core dovecot-pop3d dovecot-imapd
  python3-aiosmtpd
  postfix
  mpop fetchmail
  procps iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # postfix is installed only for smtp-source and smtp-sink (bench/), mpop and
  # fetchmail only as yardsticks of bench/: unconfigured, no daemon of theirs runs
  echo "fetchmail fetchmail/daemon boolean false" | debconf-set-selections 2>/dev/null || true
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# the package starts its own daemons; the tests start private instances on loopback
for svc in dovecot slapd clamav-daemon clamav-freshclam postfix fetchmail; do
  systemctl stop "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
done
systemctl disable postfix fetchmail >/dev/null 2>&1 || true
