#!/usr/bin/env bash
# Installs the peers that bench/tvx_compare.sh times tvx against, from Debian's packages,
# only those that are missing. Not needed to build or test.
set -euo pipefail

packages=(bzip2 lbzip2 pbzip2 tar util-linux)
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-bench-deps: missing Debian packages: ${missing[*]}" >&2
    echo "install-bench-deps: run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-bench-deps: installing ${missing[*]}" >&2
apt-get install -y "${missing[@]}" >/dev/null || { apt-get update && apt-get install -y "${missing[@]}"; }
