#!/usr/bin/env bash
# Installs the Debian packages of a list (scripts/packages.txt by default) that are missing.
# A line is a package name; "NAME without-recommends" installs it without the
# packages it only recommends (for gnome-shell those are a whole desktop
# with its display manager and system services, which the program never runs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-$here/packages.txt}
plain=()
bare=()
while read -r name how _; do
  case "$name" in '' | '#'*) continue ;; esac
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" && continue
  if [ "${how:-}" = without-recommends ]; then bare+=("$name"); else plain+=("$name"); fi
done <"$list"
[ ${#plain[@]} -eq 0 ] && [ ${#bare[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${plain[*]} ${bare[*]}" >&2
$sudo apt-get update -qq
[ ${#plain[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${plain[@]}"
[ ${#bare[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${bare[@]}"
