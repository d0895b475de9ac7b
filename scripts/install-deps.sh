#!/usr/bin/env bash
# Installs the Debian packages named in the given list files (one a line, '#'
# starts a comment), with sudo when not root. Idempotent: packages already
# present are left as they are. When the lists name gsoap, it also fetches the
# toolkit's source package of the installed release (below).
#   scripts/install-deps.sh scripts/deps/host.txt [more lists...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 LIST_FILE..." >&2
  exit 2
fi

packages=()
for list in "$@"; do
  if [ ! -r "$list" ]; then
    echo "$0: cannot read $list" >&2
    exit 2
  fi
  mapfile -t -O "${#packages[@]}" packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  # The packages' own services are not wanted: whatever runs is started by us.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The build compiles gSOAP's runtime from Debian's source package of the
# installed release (the binary packages ship no runtime source), unpacked
# into .cache/gsoap of the checkout, where the build looks for it.
enable_source_packages() {
  # deb822 files: the Debian archive's entries also offer source packages.
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    if grep -q '^Types: deb$' "$file" && grep -q 'debian' "$file"; then
      $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' "$file"
    fi
  done
  # One-line entries: a deb-src twin of each of the archive's deb lines.
  if [ -f /etc/apt/sources.list ] && grep -q '^deb .*debian' /etc/apt/sources.list; then
    grep '^deb .*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/talvane-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
}

if printf '%s\n' "${packages[@]}" | grep -qx gsoap; then
  version=$(dpkg-query -W -f='${Version}' gsoap)
  cache="$(cd "$(dirname "$0")/.." && pwd)/.cache/gsoap"
  if [ ! -f "$cache/gsoap-${version%%-*}/gsoap/stdsoap2.cpp" ]; then
    if ! apt-cache showsrc "gsoap=$version" 2>/dev/null | grep -q '^Package: gsoap'; then
      enable_source_packages
    fi
    rm -rf "$cache"
    mkdir -p "$cache"
    echo "Fetching the source package gsoap=$version" >&2
    (cd "$cache" && apt-get source -qq "gsoap=$version" >&2)
  fi
fi
