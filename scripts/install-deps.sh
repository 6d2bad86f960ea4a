#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# The benchmarks' yardsticks (Postfix tools, mpop, fetchmail) come from
# bench/install-yardsticks.sh instead: CI does not need them.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  clang libfuzzer-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libpcre2-dev
  libldap2-dev slapd ldap-utils
  libclamav-dev
  libgmime-3.0-dev
  libsystemd-dev
  dpkg-dev adduser groff-base man-db
  dovecot-core dovecot-pop3d dovecot-imapd
  python3-aiosmtpd python3-dnslib
  swaks postfix
  procps iproute2
)

# Postfix only for its smtp-source and smtp-sink (relay tests): no mail system of its own
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
# the package starts its own daemons; the tests start private instances on loopback
for svc in dovecot slapd clamav-daemon clamav-freshclam postfix; do
  systemctl stop "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
done
