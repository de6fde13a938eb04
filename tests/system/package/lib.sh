# Shared by the package tests: named checks that report each outcome and
# count failures, so one run shows every broken property at once.
failures=0

# check WHAT COMMAND...: passes when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
  else
    echo "not ok - $what"
    failures=$((failures + 1))
  fi
}

# same WHAT EXPECTED ACTUAL: passes when the two texts are equal; shows a diff otherwise.
same() {
  if [[ $2 == "$3" ]]; then
    echo "ok - $1"
  else
    echo "not ok - $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

finish() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# package_file BUILD_DIR VERSION: the path of the package built in BUILD_DIR.
package_file() {
  echo "$1/zorvan_$2_$(dpkg --print-architecture).deb"
}

# Exit status that tells ctest a test was skipped (SKIP_RETURN_CODE).
readonly skipped=77

# require_package BUILD_DIR VERSION: that path, or a hint how to build it and failure (inside
# a package build, which runs the tests before there is a package, they are skipped so).
require_package() {
  local deb
  deb=$(package_file "$1" "$2")
  if [[ ! -f $deb ]]; then
    echo "skipped: no $deb yet (cmake --build $1 --target deb builds it)" >&2
    return 1
  fi
  echo "$deb"
}

# require_root: the sandbox computer needs root; without it the test is skipped.
require_root() {
  if ((EUID != 0)); then
    echo "skipped: the sandbox computer needs root"
    exit $skipped
  fi
}
