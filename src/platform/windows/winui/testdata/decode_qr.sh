#!/bin/sh
# The QR code in a screenshot must carry the expected text: decode-qr.sh PNG TEXT.
set -eu
command -v zbarimg >/dev/null || { echo "zbarimg is missing (zbar-tools)" >&2; exit 1; }
got=$(zbarimg --quiet --raw "$1")
[ "$got" = "$2" ] || { echo "the QR code says \"$got\", not \"$2\"" >&2; exit 1; }
