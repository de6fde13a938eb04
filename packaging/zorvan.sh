#!/bin/sh
# /usr/bin/zorvan: starts the program with the root rights its work needs; directly when
# already root, else through pkexec, which asks for an administrator's password every time
# (on the terminal when there is no desktop). Reading the state and the help needs no rights.
set -e
case ${1-} in
status | --help | -h | --version) exec /opt/zorvan/zorvan "$@" ;;
esac
if [ "$(id -u)" -eq 0 ]; then
	exec /opt/zorvan/zorvan "$@"
fi
exec pkexec /opt/zorvan/zorvan "$@"
