#!/usr/bin/env bash
# Installs the Debian packages named in the given list files (one a line, '#'
# starts a comment), with sudo when not root. Idempotent: packages already
# present are left as they are.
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
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
# The packages' own services are not wanted: whatever runs is started by us.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
