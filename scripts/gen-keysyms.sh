#!/usr/bin/env bash
# Writes src/platform/linux/desktop/keysyms.txt, the character each printable X keysym name
# types, from X11's keysymdef.h (x11proto-dev). A name the header keeps only
# for old programs ("deprecated", "old typo") carries no character of its
# own, but it has the value of a name that does, and types the same.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
header=${1:-/usr/include/X11/keysymdef.h}
{
  echo "# The character each X keysym name types (from X11's keysymdef.h; gen-keysyms.sh)."
  awk '
    $1 == "#define" && $2 ~ /^XK_[A-Za-z0-9_]+$/ && $3 ~ /^0x[0-9a-fA-F]+$/ {
      name = substr($2, 4); value = tolower($3); n++
      names[n] = name; values[n] = value
      if (match($0, /\/\*[[:space:](]*U\+[0-9A-Fa-f]+/)) {
        code = substr($0, RSTART, RLENGTH); sub(/.*U\+/, "", code)
        codes[n] = code
        if (!(value in typed)) typed[value] = code
      }
    }
    END {
      for (i = 1; i <= n; i++) {
        code = codes[i]
        if (code == "" && values[i] in typed) code = typed[values[i]]
        if (code != "") print names[i], code
      }
    }' "$header" |
    while read -r name code; do printf "%s %x\n" "$name" "0x$code"; done | LC_ALL=C sort -u -k1,1
} >"$here/../src/platform/linux/desktop/keysyms.txt"
