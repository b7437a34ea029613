#!/usr/bin/env bash
# Writes src/desktop/keysyms.txt, the character each printable X keysym name
# types, from X11's keysymdef.h (x11proto-dev).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
header=${1:-/usr/include/X11/keysymdef.h}
{
  echo "# The character each X keysym name types (from X11's keysymdef.h; gen-keysyms.sh)."
  sed -nE 's@^#define XK_([A-Za-z0-9_]+)[[:space:]]+0x[0-9a-fA-F]+[[:space:]]*/\*[[:space:](]*U\+([0-9A-Fa-f]{4,6}).*@\1 \2@p' "$header" |
    while read -r name code; do printf "%s %x\n" "$name" "0x$code"; done | LC_ALL=C sort -u -k1,1
} >"$here/../src/desktop/keysyms.txt"
