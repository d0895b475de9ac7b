#!/usr/bin/env bash
# Installs the packages scripts/package.sh built (DIR, default build-deb) on
# this machine, checks what they laid down, runs the installed host in a
# network namespace of its own with a send/listen round trip of the installed
# client and a read of its pages, and purges the packages again, also when a
# step fails. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-deb}"
packages=(talvane-client velmora-relay talvane velmora-host libvelmora-host0)

purge() {
  echo "== purging the packages"
  dpkg --purge "${packages[@]}" >/dev/null
}
trap purge EXIT

debs=()
for p in "${packages[@]}"; do
  debs+=("$(ls "$dir"/"${p}"_*.deb)")
done
echo "== dpkg -i"
dpkg -i "${debs[@]}"

echo "== the installed layout"
for p in "${packages[@]}"; do
  echo "-- $p"
  dpkg -L "$p" | grep -v -e '/$' -e '^/\.$'
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
plugins=/usr/lib/$multiarch/velmora/plugins
for binary in /usr/sbin/velmora-host "$plugins"/libTalvane.so "$plugins"/libVelmoraRelay.so; do
  if ldd "$binary" | grep -q 'not found'; then
    ldd "$binary"
    echo "$binary: a library is not found" >&2
    exit 1
  fi
done
test -f /etc/velmora/velmora-host.conf
dpkg-query -W -f='${Conffiles}\n' velmora-host | grep -q /etc/velmora/velmora-host.conf

echo "== systemd-analyze verify of the installed units"
systemd-analyze verify /lib/systemd/system/velmora-host.service
systemd-analyze verify /usr/lib/systemd/user/velmora-host.service

echo "== the installed host and client, in a network namespace of their own"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; purge' EXIT
unshare --net sh -s "$scratch" <<'INSIDE'
set -eu
scratch=$1
ip link set lo up
export VELMORA_REGISTRY_DIR="$scratch/registry"
/usr/sbin/velmora-host >"$scratch/host.log" 2>&1 &
host=$!
stop() { kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; }
trap stop EXIT
for _ in $(seq 100); do
  talvane port >/dev/null 2>&1 && break
  sleep 0.1
done
port=$(talvane port)
talvane listen -t installed -C 1 -W 30 >"$scratch/listen.out" 2>"$scratch/listen.err" &
listener=$!
for _ in $(seq 100); do
  grep -q 'listening to' "$scratch/listen.err" && break
  sleep 0.1
done
talvane send -t installed -m 'from the package'
wait "$listener"
grep -q 'from the package' "$scratch/listen.out"
curl -fsS "http://127.0.0.1:$port/health"
echo
curl -fsS "http://127.0.0.1:$port/metrics" | grep -E '^(talvane_up|talvane_messages_taken_total) '
talvane status
stop
trap - EXIT
grep -q "loading /usr/lib/.*/velmora/plugins/libTalvane.so" "$scratch/host.log"
INSIDE
echo "== the packages work as installed"
