#!/bin/bash
# The baseline of the removal-script benchmark: the same script as the program writes, from the
# account list $1 into $2, by a plain bash `while read` loop. A CR LF line end counts as one.
{
	echo '#!/bin/bash'
	echo 'apt -y remove epoptes'
	echo 'apt -y autoremove'
	while IFS= read -r name || [ -n "$name" ]; do
		name=${name%$'\r'}
		printf "deluser '%s' epoptes\n" "${name//\'/\'\\\'\'}"
	done <"$1"
	echo exit
} >"$2"
