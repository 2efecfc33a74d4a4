#!/bin/sh
# Installs the build into a staging folder and checks the installed tree:
# every file of the table in its place and nothing else, modes, the desktop
# entries and AppStream metadata valid and pointing at installed icons and
# programs, the icons at their sizes, the INDI XML well formed, the udev rule
# well formed and the flash loader where the upgrade tool looks for it.
#   check-install-tree.sh BUILD_DIR PREFIX EXPECTED_LIST LOADER_DIR
set -eu
build=$1 prefix=$2 expected=$3 loaderdir=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR="$stage" cmake --install "$build" >/dev/null
root=$stage$prefix

# The table and the tree, both ways.
sort "$expected" | sed '/^$/d' >"$work/want"
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/have"
if ! cmp -s "$work/want" "$work/have"; then
    echo "installed tree differs from the table (< missing, > unexpected):"
    diff "$work/want" "$work/have" | grep '^[<>]' || true
    fail "installed tree"
fi
# Nothing outside the prefix except the udev rule's /lib tree (prefix-relative).
outside=$(cd "$stage" && find . -type f | grep -v "^\.$prefix/" || true)
[ -z "$outside" ] || fail "files outside $prefix: $outside"

check_tree "$root" "$prefix" "$loaderdir" "$work/want"
echo "install tree: $(wc -l <"$work/want") files checked"
