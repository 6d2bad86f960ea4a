#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer. Layers, lowest
# first: base, log, crash, config, message, net, filter, service, programs.
# Inside net/, the connection pieces (socket, dns), the SMTP client (smtp),
# the HTTP fetch (http) and the OAuth token client (oauth) never include the mail flows (fetch, deliver) nor
# message/ or config/.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    base) echo 0 ;; log) echo 1 ;; crash) echo 2 ;; config) echo 3 ;; message) echo 4 ;;
    net) echo 5 ;; filter) echo 6 ;; service) echo 7 ;; programs) echo 8 ;; *) echo -1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=${file%%/*}
  from_rank=$(rank "$from")
  while IFS= read -r included; do
    to=${included%%/*}
    to_rank=$(rank "$to")
    [ "$to_rank" -ge 0 ] || continue
    if [ "$to_rank" -gt "$from_rank" ]; then
      echo "$file includes $included: $from may not depend on $to"; bad=1
    fi
    case "$file" in
      net/socket/*|net/dns/*|net/smtp/*|net/http/*|net/oauth/*)
        case "$included" in
          net/fetch/*|net/deliver/*|message/*|config/*)
            echo "$file includes $included: the connection layer stays free of mail flows and settings"; bad=1 ;;
        esac ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -co --exclude-standard -- 'base/*' 'log/*' 'crash/*' 'config/*' 'message/*' \
           'net/*' 'filter/*' 'service/*' 'programs/*' | grep -E '\.(c|cc|cpp|h|hpp)$')

if [ "$bad" -ne 0 ]; then
  echo "include direction check failed"; exit 1
fi
echo "include direction check passed"
