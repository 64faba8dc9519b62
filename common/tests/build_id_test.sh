#!/usr/bin/env bash
# The build id follows the commit at build time: the generated header names the checked-out
# commit, is left alone (same modification time) while the commit stays, is rewritten after a
# new commit, and holds zeros outside a git checkout.
# Usage: build_id_test.sh <path to cmake/BuildId.cmake>
set -u
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # description, condition...
  local what="$1"; shift
  if ! "$@"; then echo "FAIL: $what"; fail=1; fi
}
git_() { git -C "$work/repo" -c user.name=test -c user.email=test@example.invalid "$@"; }
run() { cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/id.hpp" -P "$script"; }
has_id() { grep -qF "#define NORVOC_BUILD_ID \"$1\"" "$work/id.hpp"; }

mkdir -p "$work/repo"
git_ init -q
echo one > "$work/repo/file"
git_ add file && git_ commit -qm one
first="$(git_ rev-parse HEAD)"
run "$work/repo"
check "header names the commit" has_id "$first"

touch -d '2001-01-01' "$work/id.hpp"
before="$(stat -c %Y "$work/id.hpp")"
run "$work/repo"
check "unchanged commit leaves the header alone" test "$(stat -c %Y "$work/id.hpp")" = "$before"

echo two > "$work/repo/file"
git_ commit -qam two
second="$(git_ rev-parse HEAD)"
run "$work/repo"
check "new commit rewrites the header" has_id "$second"

mkdir -p "$work/plain"
GIT_CEILING_DIRECTORIES="$work" run "$work/plain"
check "no checkout gives zeros" has_id 0000000000000000000000000000000000000000

[ "$fail" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
