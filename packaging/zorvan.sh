#!/bin/sh
# /usr/bin/zorvan: starts the program with the root rights its work needs; directly when
# already root, else through pkexec, which asks for an administrator's password every time.
set -e
if [ "$(id -u)" -eq 0 ]; then
	exec /opt/zorvan/zorvan
fi
exec pkexec /opt/zorvan/zorvan
