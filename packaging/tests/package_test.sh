#!/usr/bin/env bash
# Builds the Debian packages in the build tree, checks their contents and
# control fields, installs them on this machine, starts the installed host
# as its menu entry does (on a private Xvfb, against the installed signaling
# server started here with a CA made for the run), checks that its window
# shows the room id the server gave it, and purges the packages again.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
#
# Exit 77 (skipped) without root or apt. Stops only what it started.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
packages=(deskhelp deskhelp-signaling-server)

fail() {
  echo "package_test: FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
  echo "package_test: needs root, apt-get and dpkg-deb; skipped"
  exit 77
fi

# One run at a time on this machine (other build trees included): the
# packages and dpkg's database are shared.
exec 9>/run/lock/deskhelp-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$'; then
    fail "$p is already installed; this test installs and purges it (apt-get purge $p first)"
  fi
done

etc_before=$( [ -e /etc/deskhelp ] && echo yes || true)
work=$(mktemp -d -t deskhelp-package-test.XXXXXX)
xvfb_pid= server_pid= host_pid= installed=
cleanup() {
  local status=$?
  [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  # Purged, not only removed: removing would keep the server's
  # configuration files in /etc/deskhelp.
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 \
      "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; status=1; }
    for p in "${packages[@]}"; do
      if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv '^unknown\|not-installed'; then
        echo "package_test: FAIL: $p is still known to dpkg after purging" >&2
        status=1
      fi
    done
    [ -z "$etc_before" ] && [ -e /etc/deskhelp ] && { echo "package_test: FAIL: /etc/deskhelp is left" >&2; status=1; }
  fi
  if [ $status != 0 ]; then
    for f in server.log host.log host.out page.txt; do
      [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# --- build ----------------------------------------------------------------------
out=$build/packages
rm -f "$out"/*.deb
(cd "$build" && cpack -G DEB -B "$out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
host_deb=$(ls "$out"/deskhelp_*.deb)
server_deb=$(ls "$out"/deskhelp-signaling-server_*_all.deb)
echo "package_test: built $(basename "$host_deb") $(basename "$server_deb")"

# --- contents ---------------------------------------------------------------------
dpkg-deb -c "$host_deb" >"$work/host.list"
dpkg-deb -c "$server_deb" >"$work/server.list"
# "MODE OWNER PATH" of one entry, or nothing.
entry() { awk -v p="./$2" '$6 == p || $6 == p "/" { print $1, $2, $6 }' "$1"; }
expect_entry() {  # LIST PATH MODE
  local e
  e=$(entry "$1" "$2")
  [ -n "$e" ] || fail "$2 is not in $(basename "$1" .list)'s package"
  [[ $e == "$3 root/root "* ]] || fail "$2: $e (want $3 root/root)"
}
expect_entry "$work/host.list" usr/lib/deskhelp/deskhelp -rwxr-xr-x
expect_entry "$work/host.list" usr/lib/deskhelp/ui.qz -rw-r--r--
expect_entry "$work/host.list" usr/bin/deskhelp -rwxr-xr-x
expect_entry "$work/host.list" usr/share/applications/deskhelp.desktop -rw-r--r--
expect_entry "$work/host.list" usr/share/icons/hicolor/scalable/apps/deskhelp.svg -rw-r--r--
expect_entry "$work/host.list" etc/deskhelp/deskhelp.conf -rw-r--r--
expect_entry "$work/host.list" usr/share/doc/deskhelp/README.md -rw-r--r--
others=$(awk '{ print $6 }' "$work/host.list" | grep -vE \
  '^\./(usr/((lib|share|bin)/?)?|usr/lib/deskhelp(/.*)?|usr/bin/deskhelp|usr/share/(applications|icons|doc)(/.*)?|etc/(deskhelp/(deskhelp\.conf)?)?)$' || true)
[ -z "$others" ] || fail "the host package holds more: $others"
srv=usr/lib/deskhelp/signaling-server
expect_entry "$work/server.list" $srv/server.js -rw-r--r--
for f in "$source_dir"/tools/signaling-server/lib/*.js; do
  expect_entry "$work/server.list" "$srv/lib/$(basename "$f")" -rw-r--r--
done
expect_entry "$work/server.list" $srv/deskhelp-signaling -rwxr-xr-x
expect_entry "$work/server.list" $srv/node_modules/socket.io/package.json -rw-r--r--
expect_entry "$work/server.list" lib/systemd/system/deskhelp-signaling.service -rw-r--r--
expect_entry "$work/server.list" etc/deskhelp/signaling.env -rw-r--r--
expect_entry "$work/server.list" etc/deskhelp/ice-servers.json -rw-------
expect_entry "$work/server.list" etc/deskhelp/tls drwx------
grep -q " \./$srv/node_modules/playwright-core/" "$work/server.list" &&
  fail "the server package carries the test tools' modules"
grep -q " \./usr/lib/deskhelp/deskhelp$" "$work/server.list" && fail "the server package holds the host"

# --- control fields -----------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
host_depends=$(field "$host_deb" Depends)
for dep in chromium gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  gstreamer1.0-plugins-ugly gstreamer1.0-nice libc6 libgstreamer1.0-0 libgstreamer-plugins-bad1.0-0; do
  grep -qE "(^|, )$dep( \(|,|$)" <<<"$host_depends" || fail "host Depends lacks $dep: $host_depends"
done
[ "$(field "$host_deb" Package)" = deskhelp ] || fail "host Package: $(field "$host_deb" Package)"
[ "$(field "$host_deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "host Architecture"
grep -qE '^nodejs' <<<"$(field "$server_deb" Depends)" || fail "server Depends: $(field "$server_deb" Depends)"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles >"$work/conffiles"
grep -qx /etc/deskhelp/signaling.env "$work/conffiles" || fail "signaling.env is not a conffile"
grep -qx /etc/deskhelp/ice-servers.json "$work/conffiles" || fail "ice-servers.json is not a conffile"
dpkg-deb --ctrl-tarfile "$host_deb" | tar -xO ./conffiles >"$work/host-conffiles" ||
  fail "the host package has no conffiles"
grep -qx /etc/deskhelp/deskhelp.conf "$work/host-conffiles" || fail "deskhelp.conf is not a conffile"

# --- install --------------------------------------------------------------------------
installed=1
(cd "$out" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
  "./$(basename "$host_deb")" "./$(basename "$server_deb")") >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install failed"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" | grep -q ' installed$' || fail "$p is not installed"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/deskhelp-signaling.service >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify rejects the unit"; }
  # Exposure 1.7 of 10 when written; above 2.0 a hardening option was lost.
  systemd-analyze security --offline=yes --threshold=20 \
    /lib/systemd/system/deskhelp-signaling.service >"$work/security.log" 2>&1 ||
    { tail -n 3 "$work/security.log" >&2; fail "the unit's exposure is above 2.0"; }
fi
# The configuration as installed: a conffile of the host's, every setting
# commented out (no server until an administrator sets one).
dpkg-query -W -f='${Conffiles}' deskhelp | grep -q '^ /etc/deskhelp/deskhelp.conf ' ||
  fail "dpkg does not list /etc/deskhelp/deskhelp.conf among the host's conffiles"
[ -f /etc/deskhelp/deskhelp.conf ] || fail "/etc/deskhelp/deskhelp.conf is not installed"
settings=$(grep -vE '^[[:space:]]*(#|$)' /etc/deskhelp/deskhelp.conf || true)
[ -z "$settings" ] || fail "the shipped deskhelp.conf sets something: $settings"
grep -q '^#server = wss://' /etc/deskhelp/deskhelp.conf || fail "deskhelp.conf does not show server ="
[ "$(/usr/bin/deskhelp --version)" = "deskhelp $(field "$host_deb" Version | sed 's/-[^-]*$//')" ] ||
  fail "installed deskhelp --version: $(/usr/bin/deskhelp --version)"

# --- the installed server, as its unit starts it, on a free loopback port --------------
"$source_dir/tools/signaling-server/make-certs" "$work/tls" localhost 127.0.0.1
# The ICE servers file as installed (root's, mode 600: a copy for the
# unprivileged server, as systemd hands it over under the unit).
cp /etc/deskhelp/ice-servers.json "$work/ice.json"
chmod 644 "$work/ice.json"
# Unprivileged, as under the unit: the installed files must be readable.
chmod 755 "$work" "$work/tls"
chmod 644 "$work/tls/server-key.pem"
setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin \
  SIGNALING_HOST=127.0.0.1 SIGNALING_PORT=0 \
  SIGNALING_CERT="$work/tls/server.pem" SIGNALING_KEY="$work/tls/server-key.pem" \
  SIGNALING_SERVERS_FILE="$work/ice.json" SIGNALING_OPTIONS=--trace \
  SIGNALING_ALLOWED_ORIGINS=https://help.example.test \
  /$srv/deskhelp-signaling >"$work/server.out" 2>"$work/server.log" </dev/null &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening \([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the installed signaling server did not start"
  sleep 0.1
done
[ -n "$port" ] || fail "the installed signaling server reported no port"
# The shipped file names no STUN/TURN server: clients get no entry at all
# (an empty one makes browsers and the host refuse the configuration) and
# connect by their own addresses.
grep -qF 'servers none (clients use their own addresses only)' "$work/server.log" ||
  fail "the server did not take the shipped ICE servers file as no servers"
sent=$(node "$source_dir/packaging/tests/servers_sent.js" \
  "$port" "$work/tls/ca.pem") || fail "could not ask the installed server what it sends"
[ "$sent" = "[]" ] || fail "with the shipped ICE servers file the server sends $sent"

# --- a private X server ------------------------------------------------------------
exec 8>"$work/displayfd"
Xvfb -displayfd 8 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
exec 8>&-
display=
for _ in $(seq 100); do
  display=$(cat "$work/displayfd")
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || fail "Xvfb reported no display"

# --- the host, as the desktop entry starts it ------------------------------------------
desktop=/usr/share/applications/deskhelp.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
path_line=$(sed -n 's/^Path=//p' "$desktop")
[ "$path_line" = /usr/lib/deskhelp ] || fail "desktop entry Path=$path_line"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
[ "$(command -v "${exec_line%% *}")" = /usr/bin/deskhelp ] || fail "Exec=$exec_line is not the launcher"
# The window's page is read over the debugging port (127.0.0.1:8088).
for _ in $(seq 60); do
  (exec 3<>/dev/tcp/127.0.0.1/8088) 2>/dev/null || break
  sleep 1
done
# As the menu entry starts it: nothing of the signaling settings in the
# environment, a HOME without a configuration of its own.
mkdir -p "$work/home"
start_host() {
  (
    cd "$path_line"
    exec env -u DESKHELP_SIGNALING_URL -u DESKHELP_SIGNALING_PORT -u SSL_CERT_FILE \
      -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$work/home" DISPLAY=":$display" \
      DESKHELP_LOG_FILE="$work/host.log" DESKHELP_REMOTE_DEBUGGING=1 $exec_line
  ) >"$work/host.out" 2>&1 &
  host_pid=$!
}
stop_host() {
  local status=0
  kill -TERM "$host_pid"
  wait "$host_pid" || status=$?
  host_pid=
  [ $status = 0 ] || fail "the installed host ended with $status after SIGTERM"
  # Its debugging port is free again before the next host takes it.
  for _ in $(seq 60); do
    (exec 3<>/dev/tcp/127.0.0.1/8088) 2>/dev/null || break
    sleep 1
  done
}

# With the configuration as shipped, the window and stderr say that no
# server is set, and where.
start_host
said=
for _ in $(seq 60); do
  if node "$source_dir/packaging/tests/page_text.js" 8088 https://deskhelp/index.html \
    >"$work/page.txt" 2>>"$work/page.err" && grep -q 'No server set' "$work/page.txt" &&
    grep -q '/etc/deskhelp/deskhelp.conf' "$work/page.txt"; then
    said=1
    break
  fi
  kill -0 "$host_pid" 2>/dev/null || fail "the installed host ended"
  sleep 0.5
done
[ -n "$said" ] || fail "the window does not say that no server is set"
grep -q 'No signaling server is set.*/etc/deskhelp/deskhelp.conf' "$work/host.out" ||
  fail "stderr does not say that no server is set"
echo "package_test: with no server set, the installed host says so"
stop_host

# Set there, the server is reached.
cat >/etc/deskhelp/deskhelp.conf <<EOF_CONF
server = wss://localhost
port = $port
ca_file = $work/tls/ca.pem
EOF_CONF
start_host
host_pid=$!

room=
for _ in $(seq 600); do
  room=$(sed -n 's/.*signaling: room \([0-9]\{10\}\) created by .*/\1/p' "$work/server.log" | tail -n 1)
  [ -n "$room" ] && break
  kill -0 "$host_pid" 2>/dev/null || fail "the installed host ended"
  sleep 0.1
done
[ -n "$room" ] || fail "no room was created within 60 s"
echo "package_test: the server created room $room for the installed host"

shown=
for _ in $(seq 60); do
  if node "$source_dir/packaging/tests/page_text.js" 8088 https://deskhelp/index.html \
    >"$work/page.txt" 2>>"$work/page.err" &&
    tr -cd '0-9\n' <"$work/page.txt" | grep -q "$room"; then
    shown=1
    break
  fi
  kill -0 "$host_pid" 2>/dev/null || fail "the installed host ended"
  sleep 0.5
done
[ -n "$shown" ] || fail "the window does not show room $room"
echo "package_test: the installed host's window shows room $room"

stop_host
echo "package_test: ok"
