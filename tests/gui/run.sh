#!/bin/bash
# run.sh SANDBOX BUILD TESTS DPI WxH FILTER: a private Xvfb at that density and size, then the
# window tests inside a fresh sandbox computer on it, with /opt/zorvan laid out from BUILD.
set -euo pipefail
if ((EUID != 0)); then
	echo "skipped: the window tests run inside a sandbox computer, which needs root"
	exit 77
fi
sandbox=$1 build=$2 tests=$3 dpi=$4 size=$5 filter=$6
# Xvfb picks a free display and tells it, so runs side by side never share a screen.
exec {ready}<> <(:)
Xvfb -displayfd 1 -screen 0 ${size}x24 -dpi "$dpi" -nolisten tcp 2>/dev/null >&$ready &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
read -r -t 30 display <&$ready || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$display "$sandbox" --x11 --layout "$build" --env ZORVAN_TEST_DPI="$dpi" --env NO_AT_BRIDGE=1 -- "$tests" --gtest_filter="$filter"
