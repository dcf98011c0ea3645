# Sourced by scripts/run: starts the bundled signaling server on loopback with
# a CA made for this run, exports what the host needs to reach and trust it,
# and stops the server (and removes the CA) when the sourcing shell exits.
#
# start_signaling_server LOGFILE
#   exports DESKHELP_SIGNALING_URL, DESKHELP_SIGNALING_PORT, SSL_CERT_FILE,
#   DESKHELP_SIGNALING_SPKI (the server key's hash, for Chromium), sets
#   DESKHELP_SIGNALING_SERVER_PID and prints where a supporter connects.
#
# start_supporter_console
#   opens the console in Chromium ($DESKHELP_BROWSER, else /usr/bin/chromium)
#   on $DESKHELP_CONSOLE_DISPLAY, else $DISPLAY, with a throwaway profile that trusts this run's server key;
#   closed with its helper processes, and the profile removed, when the shell
#   exits.
# Set DESKHELP_SIGNALING_SERVER_PORT to pick a port (default: a free one).

# Adds a command in front of the current EXIT trap instead of replacing it.
_signaling_chain_exit_trap() {
  local cur
  cur=$(trap -p EXIT)
  cur=${cur#trap -- }
  cur=${cur% EXIT}
  if [ -n "$cur" ]; then
    eval "cur=$cur"
    trap "$1; $cur" EXIT
  else
    trap "$1" EXIT
  fi
}

stop_signaling_server() {
  if [ -n "${DESKHELP_SIGNALING_SERVER_PID:-}" ]; then
    kill -TERM "$DESKHELP_SIGNALING_SERVER_PID" 2>/dev/null || true
    wait "$DESKHELP_SIGNALING_SERVER_PID" 2>/dev/null || true
    DESKHELP_SIGNALING_SERVER_PID=
  fi
  [ -n "${DESKHELP_SIGNALING_CERT_DIR:-}" ] && rm -rf "$DESKHELP_SIGNALING_CERT_DIR"
  DESKHELP_SIGNALING_CERT_DIR=
}

start_signaling_server() {
  local log=$1 here port i
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  DESKHELP_SIGNALING_CERT_DIR=$(mktemp -d -t deskhelp-signaling.XXXXXX)
  _signaling_chain_exit_trap stop_signaling_server
  "$here/make-certs" "$DESKHELP_SIGNALING_CERT_DIR" localhost 127.0.0.1

  : >"$log"
  node "$here/server.js" --host 127.0.0.1 --port "${DESKHELP_SIGNALING_SERVER_PORT:-0}" \
    --cert "$DESKHELP_SIGNALING_CERT_DIR/server.pem" \
    --key "$DESKHELP_SIGNALING_CERT_DIR/server-key.pem" \
    >"$DESKHELP_SIGNALING_CERT_DIR/stdout" 2>>"$log" </dev/null &
  DESKHELP_SIGNALING_SERVER_PID=$!

  port=
  for i in $(seq 100); do
    port=$(sed -n 's/^listening \([0-9][0-9]*\)$/\1/p' "$DESKHELP_SIGNALING_CERT_DIR/stdout")
    [ -n "$port" ] && break
    if ! kill -0 "$DESKHELP_SIGNALING_SERVER_PID" 2>/dev/null; then
      echo "run: the signaling server did not start:" >&2
      cat "$log" >&2
      DESKHELP_SIGNALING_SERVER_PID=
      return 1
    fi
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "run: the signaling server did not report its port; log: $log" >&2
    return 1
  fi

  export DESKHELP_SIGNALING_URL=wss://localhost
  export DESKHELP_SIGNALING_PORT=$port
  export SSL_CERT_FILE=$DESKHELP_SIGNALING_CERT_DIR/ca.pem

  # Chromium can trust just this run's server key for a supporter page.
  local spki
  spki=$(openssl x509 -in "$DESKHELP_SIGNALING_CERT_DIR/server.pem" -pubkey -noout |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)

  export DESKHELP_SIGNALING_SPKI=$spki

  echo "run: signaling server https://localhost:$port (path /signaling/), log: $log"
  echo "run: supporter console: https://localhost:$port/"
  echo "run: the room id is in the host window (YOUR ID); the supporter types it into the console"
  echo "run: this run's CA is $SSL_CERT_FILE (removed when the run ends); to trust it, import it"
  echo "     into the supporter's browser, or start Chromium with"
  echo "       --ignore-certificate-errors-spki-list=$spki"
  echo "     (./scripts/run --supporter opens such a console window itself)"
  echo "run: the server's events: tools/signaling-server/README.md"
}

# Ends the console's Chromium, then every helper process it started (they
# share its process group), waits until none is left, and only then removes
# the profile: helpers that outlive the browser write into it, and an rm
# beside them fails or leaves part of it.
stop_supporter_console() {
  local pid=${DESKHELP_CONSOLE_PID:-} profile=${DESKHELP_CONSOLE_PROFILE:-} _
  if [ -n "$pid" ]; then
    # The browser first, alone: its own shutdown removes what it keeps
    # outside the profile (the singleton socket's folder in $TMPDIR).
    kill -TERM "$pid" 2>/dev/null || true
    local state
    for _ in $(seq 100); do
      state=$(ps -o stat= -p "$pid" 2>/dev/null) || break
      case $state in Z*) break ;; esac
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true # still there after 10 s
    wait "$pid" 2>/dev/null || true
    local signal
    for signal in TERM KILL; do
      kill -0 -- "-$pid" 2>/dev/null || break
      kill "-$signal" -- "-$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 -- "-$pid" 2>/dev/null || break
        sleep 0.1
      done
    done
    DESKHELP_CONSOLE_PID=
  fi
  if [ -n "$profile" ]; then
    # Left when the browser could not shut down itself.
    local socket
    socket=$(readlink "$profile/SingletonSocket" 2>/dev/null) || socket=
    case ${socket%/SingletonSocket} in
      "${TMPDIR:-/tmp}"/org.chromium.Chromium.*) rm -rf "${socket%/SingletonSocket}" 2>/dev/null || true ;;
    esac
    for _ in $(seq 30); do
      rm -rf "$profile" 2>/dev/null && [ ! -e "$profile" ] && break
      sleep 0.1
    done
    if [ -e "$profile" ]; then
      echo "run: could not remove the console's profile $profile" >&2 || true
    fi
  fi
  DESKHELP_CONSOLE_PROFILE=
  return 0
}

start_supporter_console() {
  local browser= b
  for b in ${DESKHELP_BROWSER:-} /usr/bin/chromium /usr/lib/chromium/chromium; do
    if [ -x "$b" ]; then browser=$b; break; fi
  done
  if [ -z "$browser" ]; then
    echo "run: no Chromium (/usr/bin/chromium); open https://localhost:$DESKHELP_SIGNALING_PORT/ yourself" >&2
    return 0
  fi
  local extra=()
  # Chromium refuses to run as root with its sandbox.
  [ "$(id -u)" = 0 ] && extra+=(--no-sandbox)
  DESKHELP_CONSOLE_PROFILE=$(mktemp -d -t deskhelp-console.XXXXXX)
  _signaling_chain_exit_trap stop_supporter_console
  # Local IPs in plain form: the host cannot resolve Chromium's mDNS names.
  # Placed right of the host's window (560 px wide), which opens at the left.
  # A process group of its own (job control on for this one start), which
  # its helper processes share: stop_supporter_console ends them all.
  local monitor=+m
  case $- in *m*) monitor=-m ;; esac
  local display=${DESKHELP_CONSOLE_DISPLAY:-${DISPLAY:-}}
  set -m
  DISPLAY=$display "$browser" --user-data-dir="$DESKHELP_CONSOLE_PROFILE" --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-sync "${extra[@]}" \
    --ignore-certificate-errors-spki-list="$DESKHELP_SIGNALING_SPKI" \
    --disable-features=WebRtcHideLocalIpsWithMdns \
    --window-position=600,0 --window-size=1000,760 \
    --new-window "https://localhost:$DESKHELP_SIGNALING_PORT/" \
    >"$DESKHELP_CONSOLE_PROFILE/console.log" 2>&1 </dev/null &
  DESKHELP_CONSOLE_PID=$!
  set "$monitor"
  echo "run: opened the supporter console in $browser on display $display (pid $DESKHELP_CONSOLE_PID)"
}
