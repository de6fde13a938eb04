#!/bin/sh
# /usr/bin/zorvan: starts the program with the root rights its work needs; directly when
# already root, else through pkexec, which asks for an administrator's password every time
# (on the terminal when there is no desktop). Reading the state, the diagnosis and the help needs no rights.
set -e
for word in "$@"; do
	case $word in
	--json | --quiet) ;;
	status | diagnose | --help | -h | --version) exec /opt/zorvan/zorvan "$@" ;;
	*) break ;;
	esac
done
if [ "$(id -u)" -eq 0 ]; then
	exec /opt/zorvan/zorvan "$@"
fi
# A command off a terminal (ssh, cron, a script), or asked for JSON, has nobody to type a
# password: the program answers it itself (status 4 without rights). The window, with no
# command, always goes through pkexec.
if [ "$#" -gt 0 ]; then
	[ -t 0 ] || exec /opt/zorvan/zorvan "$@"
	for word in "$@"; do
		case $word in
		--) break ;;
		--json) exec /opt/zorvan/zorvan "$@" ;;
		esac
	done
fi
exec pkexec /opt/zorvan/zorvan "$@"
