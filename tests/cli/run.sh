#!/bin/bash
# run.sh SANDBOX BUILD TESTS [ARG...]: the command-line tests (with the test program's ARGs) inside a fresh sandbox computer with
# /opt/zorvan laid out from BUILD, its own network namespace (loopback only) and no display.
set -euo pipefail
if ((EUID != 0)); then
	echo "skipped: the command-line tests run inside a sandbox computer, which needs root"
	exit 77
fi
sandbox=$1 build=$2 tests=$3
exec env -u DISPLAY "$sandbox" --net --layout "$build" -- "$tests" "${@:4}"
