#!/bin/bash
# as-root.sh COMMAND...: runs COMMAND, which makes Debian 11 roots with mmdebstrap and so needs
# root; without root the test is skipped (77, its SKIP_RETURN_CODE).
if ((EUID != 0)); then
	echo "skipped: this test makes Debian 11 roots with mmdebstrap and needs root"
	exit 77
fi
exec "$@"
