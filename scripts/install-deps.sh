#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing. With --bench,
# instead the peers that bench/tvx_compare.sh times tvx against (not needed to build or test).
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format bzip2 libbz2-dev
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
          libssl-dev)
# Our bzip2 encoder sorts with libdivsufsort and sums its blocks with ISA-L's CRC.
packages+=(libdivsufsort-dev libisal-dev)
# The source checks list the files through git; the test runner reads ctest's list of tests
# (time limits, binaries) with jq.
packages+=(git jq)
# The manual pages (scdoc turns their source into roff), the check that they render (man-db)
# and the .deb that cpack makes (dpkg-dev: dpkg-shlibdeps).
packages+=(scdoc man-db dpkg-dev)
# The x11 display and its tests: headers for its types (the stub loads the libraries at run
# time), a private X server, XTest for key presses, a font, and screenshots as PNG for the
# demo (ImageMagick's import, xdotool for its key press). Without their recommends.
x_packages=(libx11-dev libxft-dev libxtst-dev fontconfig fonts-dejavu-core xvfb x11-utils xdotool
            imagemagick)
if [ "${1:-}" = "--bench" ]; then
    packages=(bzip2 lbzip2 pbzip2 tar util-linux)
    x_packages=()
fi

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
x_missing=()
for p in "${x_packages[@]}"; do
    installed "$p" || x_missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#x_missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing Debian packages: ${missing[*]} ${x_missing[*]}" >&2
    echo "install-deps: run as root:  apt-get update && apt-get install -y ${missing[*]}" \
        "&& apt-get install -y --no-install-recommends ${x_missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Installs "$@" (apt-get options, then packages), updating the package lists once if needed.
apt_install() {
    apt-get install -y "$@" || { apt-get update && apt-get install -y "$@"; }
}
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}" >&2
    apt_install "${missing[@]}"
fi
if [ ${#x_missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${x_missing[*]}" >&2
    apt_install --no-install-recommends "${x_missing[@]}"
fi
