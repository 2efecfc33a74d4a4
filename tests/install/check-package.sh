#!/bin/sh
# Builds the Debian package with CPack and checks it: lintian, pedantic and
# with its informational tags, reports no error and no warning, the contents
# are the installed tree of the table (owned by root),
# the programs are stripped, the dependencies come from the binaries and
# include stm32flash. Leaves the package in OUT_DIR for the system test.
#   check-package.sh BUILD_DIR OUT_DIR PREFIX EXPECTED_LIST LOADER_DIR
set -eu
build=$1 out=$2 prefix=$3 expected=$4 loaderdir=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"

rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack"; }
set -- "$out"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package in $out, found: $*"
deb=$1
echo "package: $(basename "$deb")"

# lintian: no errors, no warnings. Its report is shown in full and kept for
# the hardening test (check-hardening.sh), which judges its hardening tags.
lintian --pedantic -I --tag-display-limit 0 "$deb" >"$out/lintian.txt" 2>&1 || true
cat "$out/lintian.txt"
if grep -q '^E: ' "$out/lintian.txt"; then
    fail "lintian reports errors"
fi
if grep -q '^W: ' "$out/lintian.txt"; then
    fail "lintian reports warnings"
fi

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = mirelto ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in stm32flash libqt6widgets6 libqt6serialport6 libc6; do
    echo "$depends" | grep -q "\b$dep\b" || fail "Depends lacks $dep"
done
if grep -q indi_mirelto_focus "$expected"; then
    echo "$depends" | grep -q "libindi" || fail "Depends lacks libindi (the INDI driver is in the package)"
fi
if grep -q MireltoAlpaca "$expected"; then
    echo "$depends" | grep -q "libqt6httpserver6" || fail "Depends lacks libqt6httpserver6 (the Alpaca server is in the package)"
    # Qt HttpServer's interface holds within a minor version only: the
    # package must refuse another one (a Debian 12 package on Debian 13).
    qt=$(dpkg-query -W -f='${Version}' "libqt6httpserver6:$(dpkg-deb -f "$deb" Architecture)" 2>/dev/null \
        || dpkg-query -W -f='${Version}' libqt6httpserver6)
    major=${qt%%.*} rest=${qt#*.} minor=${rest%%.*}
    bound="libqt6httpserver6 (<< $major.$((minor + 1))~)"
    echo "$depends" | grep -qF "$bound" || fail "Depends lacks $bound (built against Qt HttpServer $qt)"
fi
# The version names the Debian release the package was built for.
version=$(dpkg-deb -f "$deb" Version)
release=$(sed -n 's/^VERSION_ID="\{0,1\}\([0-9]*\).*/\1/p' /etc/os-release)
if [ -n "$release" ]; then
    case $version in
        *~deb"$release") ;;
        *) fail "version $version does not name Debian $release" ;;
    esac
fi
# No service is started or enabled by the package: it has no scripts.
for script in postinst prerm postrm preinst; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 && fail "the package has a $script script"
done

# Contents: the table, under the prefix, owned by root.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print "not owned by root: " $0; bad = 1 } END { exit bad }' || fail "file owners"
dpkg-deb -x "$deb" "$tmp/root"
sort "$expected" | sed '/^$/d' >"$tmp/want"
(cd "$tmp/root$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$tmp/have"
if ! cmp -s "$tmp/want" "$tmp/have"; then
    diff "$tmp/want" "$tmp/have" | grep '^[<>]' || true
    fail "package contents differ from the table (< missing, > unexpected)"
fi
check_tree "$tmp/root$prefix" "$prefix" "$loaderdir" "$tmp/want"
grep -E "^(bin|$loaderdir)/" "$tmp/want" | while read -r f; do
    file -b "$tmp/root$prefix/$f" | grep -q ', stripped' || fail "$f is not stripped"
done
echo "package: $(wc -l <"$tmp/want") files checked"
