#!/bin/bash
# Fetches the two Epoptes packages from the machine's package sources into DIR,
# under the names the program's scripts use, and records their versions in
# DIR/VERSIONS. A folder that already holds all three is left as it is, so a
# rebuild does not download again.
set -euo pipefail
dir=$1
if [[ -s $dir/epoptes-server.deb && -s $dir/epoptes-client.deb && -s $dir/VERSIONS ]]; then
  exit 0
fi
mkdir -p "$dir"
work=$(mktemp -d "$dir/.download.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download user cannot write into a root-only build tree; let it.
chmod 0777 "$work"
(cd "$work" && apt-get download epoptes epoptes-client)
server=$(ls "$work"/epoptes_*.deb)
client=$(ls "$work"/epoptes-client_*.deb)
for f in "$server" "$client"; do
  dpkg-deb --info "$f" >/dev/null
done
{
  printf 'epoptes-server.deb epoptes %s\n' "$(dpkg-deb -f "$server" Version)"
  printf 'epoptes-client.deb epoptes-client %s\n' "$(dpkg-deb -f "$client" Version)"
} > "$work/VERSIONS"
chmod 0644 "$server" "$client" "$work/VERSIONS"
mv -f "$server" "$dir/epoptes-server.deb"
mv -f "$client" "$dir/epoptes-client.deb"
mv -f "$work/VERSIONS" "$dir/VERSIONS"
