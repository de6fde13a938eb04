#!/bin/bash
# instructions.sh XWATCH TITLE OURS BASELINE, inside a sandbox on an X display: the instructions
# each program executes from exec until SETTLE after its first expose, counted by callgrind.
# Deterministic where the timed figures are noisy; prints one row as bench/run expects.
set -euo pipefail
xwatch=$1 title=$2
declare -A program=([ours]=$3 [base]=$4)
for side in ours base; do
	printf '#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file=/tmp/cg-%s.%%p %s\n' \
		"$side" "${program[$side]}" >/tmp/cg-$side
	chmod +x /tmp/cg-$side
done
# A warm-up and one counted run each; the window appears within a few seconds under callgrind.
"$xwatch" 1 1500 "$title" /tmp/cg-ours /tmp/cg-base >/dev/null
count() { sed -n "s/^\(summary\|totals\): *//p" "$(ls -t /tmp/cg-$1.* | head -1)" | head -1; }
printf 'start-up: instructions to idle (callgrind, 1 run)\t%s\t%s\tM\tinfo\t-\n' \
	"$(awk -v n="$(count ours)" 'BEGIN{print n / 1e6}')" "$(awk -v n="$(count base)" 'BEGIN{print n / 1e6}')"
