#!/bin/sh
# The package as it is released: every ELF file in it is built with Debian's
# hardening (hardening-check: position-independent, stack protector,
# fortified functions, read-only relocations, immediate binding), lintian
# reports none of its hardening tags, and no sanitizer runtime is among its
# dependencies. Reads the package and lintian's report that the package test
# (check-package.sh) leaves in PACKAGE_DIR, and the build's compile commands.
#
# A sanitizer build is instrumented instead of hardened (no _FORTIFY_SOURCE
# under AddressSanitizer, and the package depends on its runtimes), and a
# build without the hardening flags (a Debug build, -DMIRELTO_HARDEN=OFF) is
# not what is released: for those the test says why and exits 77 (skipped).
#
# hardening-check disassembles with the objdump it finds first on the path:
# OBJDUMP is the build's own (the cross toolchain's for a cross-built
# package, which the build machine's objdump cannot read).
#   check-hardening.sh PACKAGE_DIR BUILD_DIR SANITIZED HARDENED BUILD_TYPE [OBJDUMP]
set -eu
out=$1 build=$2 sanitized=$3 hardened=$4 buildtype=$5 objdump=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"

case $sanitized in
    ON|on|1|TRUE|true|YES|yes)
        echo "SKIP: a sanitizer build (MIRELTO_SANITIZE) is instrumented instead of hardened, and its package depends on the sanitizer runtimes; the release checks apply to the normal build"
        exit 77 ;;
esac
case $hardened in
    ON|on|1|TRUE|true|YES|yes) ;;
    *)
        echo "SKIP: this build (type '$buildtype') has no hardening flags; they come with Release and RelWithDebInfo builds unless -DMIRELTO_HARDEN=OFF"
        exit 77 ;;
esac
command -v hardening-check >/dev/null 2>&1 || fail "hardening-check is not installed (Debian package devscripts; tools/setup-debian.sh)"

set -- "$out"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package in $out (the package test builds it), found: $*"
deb=$1
[ -f "$out/lintian.txt" ] || fail "no lintian report in $out (the package test writes it)"

# lintian: none of its hardening tags (hardening-no-relro, -no-bindnow,
# -no-fortify-functions, -no-pie, ...), at any severity.
if grep -E '^[EWIPX]: .* hardening-' "$out/lintian.txt"; then
    fail "lintian reports missing hardening"
fi

# No sanitizer runtime among the dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
    *libasan*|*libubsan*|*liblsan*|*libtsan*) fail "Depends names a sanitizer runtime: $depends" ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$objdump" ]; then
    mkdir "$tmp/bin"
    ln -s "$objdump" "$tmp/bin/objdump"
    PATH=$tmp/bin:$PATH
fi
dpkg-deb -x "$deb" "$tmp/root"
find "$tmp/root" -type f | sort >"$tmp/files"
: >"$tmp/elves"
while read -r f; do
    if file -b "$f" | grep -q '^ELF '; then echo "$f" >>"$tmp/elves"; fi
done <"$tmp/files"
[ -s "$tmp/elves" ] || fail "no ELF file in the package"

# Fortified functions: hardening-check can only see the checked variants
# (__memcpy_chk, ...) that the compiler put in where it could not prove a
# call safe. A program whose every such call was proven safe at compile time
# (the upgrade tool: its memcpy and memmove calls) shows none, and
# hardening-check's manual names that a false alarm. For such a program the
# build itself must show that everything was compiled fortified and
# optimised (which fortification needs); only then is that one line let go.
all_fortified() {
    commands=$(grep -c '"command":' "$build/compile_commands.json" || true)
    fortified=$(grep '"command":' "$build/compile_commands.json" \
                | grep -- ' -D_FORTIFY_SOURCE=[23] ' | grep -c -- ' -O[123s] ' || true)
    echo "  compile commands: $commands, fortified and optimised: $fortified"
    [ "$commands" -gt 0 ] && [ "$commands" -eq "$fortified" ]
}
[ -f "$build/compile_commands.json" ] || fail "no compile_commands.json in $build"

# Control-flow protection (Intel CET) is left out: it is not one of Debian
# 12's hardening flags, and its C start files carry no CET marking, so no
# program linked there can carry one either. Everything else must be there.
# Branch protection (BTI and PAC) is AArch64's: Debian 13's hardening-check
# asks for it of every program, also of an amd64 one, which cannot have it.
# (Debian 12's knows neither the check nor the option.) An arm64 program
# must have it where the checker knows it.
status=0
while read -r f; do
    name=$(echo "$f" | sed "s|$tmp/root||")
    set -- --nocfprotection
    if grep -q nobranchprotection "$(command -v hardening-check)" && ! file -b "$f" | grep -q 'ARM aarch64'; then
        set -- "$@" --nobranchprotection
    fi
    if hardening-check "$@" "$f" >"$tmp/report" 2>&1; then
        sed "s|$tmp/root||" "$tmp/report"
        continue
    fi
    sed "s|$tmp/root||" "$tmp/report"
    if grep -q 'Fortify Source functions: no, only unprotected functions found!' "$tmp/report" \
        && [ "$(grep -c '!$' "$tmp/report")" -eq 1 ]; then
        if all_fortified && hardening-check "$@" --nofortify --quiet "$f"; then
            echo "  $name: yes, built fortified (hardening-check's false alarm for fortified functions)"
            continue
        fi
    fi
    status=1
done <"$tmp/elves"
[ $status -eq 0 ] || fail "hardening-check"
echo "hardening: $(wc -l <"$tmp/elves") programs checked"
