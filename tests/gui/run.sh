#!/bin/bash
# run.sh SANDBOX BUILD TESTS DPI WxH FILTER: a private Xvfb at that density and size, then the
# window tests inside a fresh sandbox computer on it, with /opt/zorvan laid out from BUILD.
set -euo pipefail
if ((EUID != 0)); then
	echo "skipped: the window tests run inside a sandbox computer, which needs root"
	exit 77
fi
sandbox=$1 build=$2 tests=$3 dpi=$4 size=$5 filter=$6
for n in $(seq 90 140); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { display=$n; break; }
done
Xvfb :$display -screen 0 ${size}x24 -dpi "$dpi" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$display ] && break; sleep 0.05; done
DISPLAY=:$display "$sandbox" --x11 --layout "$build" --env ZORVAN_TEST_DPI="$dpi" --env NO_AT_BRIDGE=1 -- "$tests" --gtest_filter="$filter"
