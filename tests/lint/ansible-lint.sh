#!/bin/bash
# Proves that ansible-lint (production profile, warnings counted) reports nothing on the role
# and playbooks in ansible/, offline as a package build runs it. Skips without ansible-lint.
# It lints a copy: ansible-lint loads the role's plugins, and Python would leave byte-code beside
# them in the tree, which a package build would then ship.
set -uo pipefail
if ! command -v ansible-lint >/dev/null; then
  echo "ansible-lint is not installed (apt-get build-dep ./ brings it): skipped"
  exit 77
fi
# Its caches go to a folder of its own, never into the checkout.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cp -r "$1/ansible" "$home/ansible"
cd "$home/ansible" && HOME=$home PYTHONDONTWRITEBYTECODE=1 \
  ansible-lint --offline --profile production --strict --nocolor classroom.yml classroom-check.yml inventory.example.ini roles/zorvan
