#!/usr/bin/env bash
# Builds the Debian binary packages from a clean export of the committed tree
# (REV, default HEAD) with dpkg-buildpackage -b -us -uc, then runs lintian on
# them. The packages land in OUT_DIR (default: build-deb). Installs the build's
# dependencies first, as the other scripts do, and the toolkit's source
# package that the build compiles the runtime from.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="${OUT_DIR:-build-deb}"
case "$out" in /*) ;; *) out="$root/$out" ;; esac
rev="${REV:-HEAD}"

scripts/install-deps.sh scripts/deps/host.txt scripts/deps/package.txt

# What the build needs is listed twice, for the scripts and for dpkg: a
# package added to host.txt alone would build here and fail in a clean chroot.
missing=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' scripts/deps/host.txt | grep -v -e '^$' -e '^build-essential$' -e '^dpkg-dev$' |
  while read -r p; do grep -q "^ *\(Build-Depends: \)\?$p\([ ,(]\|$\)" debian/control || echo "$p"; done)
if [ -n "$missing" ]; then
  echo "$0: in scripts/deps/host.txt but not in debian/control's Build-Depends:" $missing >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/talvane"
git archive --format=tar "$rev" | tar -x -C "$work/talvane"
# The toolkit's source, as install-deps.sh unpacked it (fetched again when absent).
if [ -d .cache/gsoap ]; then
  mkdir -p "$work/talvane/.cache"
  cp -a .cache/gsoap "$work/talvane/.cache/"
fi
(cd "$work/talvane" && scripts/install-deps.sh scripts/deps/host.txt >/dev/null)

(cd "$work/talvane" &&
  DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc)

rm -rf "$out"
mkdir -p "$out"
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
echo "== packages in $out"
ls -1 "$out"/*.deb
echo "== lintian"
lintian --fail-on error --info "$out"/*.changes
