# Checks shared by the staging install test and the package test; sourced.
# check_tree ROOT PREFIX LOADER_DIR LIST checks an installed tree rooted at
# ROOT (the files of LIST, relative to the prefix, are all there).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The udev rule: valid keys and operators, quoted values, every GOTO has its
# LABEL; udevadm verify as well where the installed udev has it.
check_udev_rule() {
    rule=$1
    if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
        udevadm verify "$rule" || fail "udevadm verify $rule"
    fi
    awk '
    function bad(msg) { printf "%s:%d: %s\n", FILENAME, FNR, msg; errors++ }
    BEGIN {
        split("ACTION DEVPATH KERNEL KERNELS NAME SYMLINK SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS TAG TAGS TEST PROGRAM RESULT CONST", m, " ")
        for (i in m) matchkey[m[i]] = 1
        split("NAME SYMLINK OWNER GROUP MODE TAG RUN LABEL GOTO IMPORT OPTIONS SECLABEL", a, " ")
        for (i in a) assignkey[a[i]] = 1
        # ENV and ATTR may do both
    }
    /^[ \t]*(#|$)/ { next }
    {
        line = $0
        while (line != "") {
            sub(/^[ \t]+/, "", line)
            if (!match(line, /^[A-Z_]+(\{[^}"]*\})?[ \t]*(==|!=|\+=|-=|:=|=)[ \t]*"[^"]*"/)) { bad("cannot parse: " line); break }
            tok = substr(line, 1, RLENGTH); line = substr(line, RLENGTH + 1)
            key = tok; sub(/[{ \t=!+:-].*/, "", key)
            op = tok; sub(/^[^=!+:-]*(\{[^}]*\})?[ \t]*/, "", op); op = substr(op, 1, 2); if (op !~ /^(==|!=|\+=|-=|:=)$/) op = "="
            val = tok; sub(/^[^"]*"/, "", val); sub(/"$/, "", val)
            ismatch = (op == "==" || op == "!=")
            if (key == "ENV" || key == "ATTR" || key == "ATTRS" && ismatch || key == "TEST" && ismatch) {}
            else if (ismatch && !(key in matchkey)) bad("not a match key: " key)
            else if (!ismatch && !(key in assignkey)) bad("not an assignment key: " key)
            if (key == "GOTO") gotos[val] = FNR
            if (key == "LABEL") labels[val] = 1
            if (key == "MODE" && val !~ /^0[0-7][0-7][0-7]$/) bad("mode " val)
            sub(/^[ \t]*/, "", line)
            if (line != "" && substr(line, 1, 1) != ",") { bad("expected a comma: " line); break }
            line = substr(line, 2)
        }
    }
    END {
        for (g in gotos) if (!(g in labels)) { printf "GOTO %s without LABEL\n", g; errors++ }
        exit errors > 0
    }' "$rule" || fail "udev rule $rule"
    grep -q 'TAG+="uaccess"' "$rule" || fail "udev rule gives no uaccess"
    grep -q 'GROUP="dialout"' "$rule" || fail "udev rule sets no dialout group"
    grep -q 'SYMLINK+="' "$rule" || fail "udev rule makes no symlink"
    # uaccess is turned into access lists by 73-seat-late.rules
    n=$(basename "$rule" | sed 's/-.*//')
    [ "$n" -lt 73 ] || fail "udev rule $rule runs after 73-seat-late.rules"
}

# The folder compiled into a program as a UTF-16 string (a QStringLiteral),
# found whole: as a string of its own in the program's read-only data. Under
# AddressSanitizer the literals are laid out among the sanitizer's own data,
# which may put one printable character right before the string; there (and
# only there, which the program's link to the sanitizer runtime shows) one
# such character is allowed, which a wrong folder such as one with the
# staging folder or another prefix in front still cannot pass.
check_loader_folder() {
    program=$1 folder=$2
    if strings -e l "$program" | grep -qxF "$folder"; then
        return 0
    fi
    if readelf -d "$program" | grep -q 'NEEDED.*libasan' || readelf --dyn-syms "$program" | grep -q '__asan_init'; then
        if strings -e l "$program" | grep -qx ".$(echo "$folder" | sed 's/[.[\*^$]/\\&/g')"; then
            echo "note: $(basename "$program") is a sanitizer build: its folder $folder was found after one stray character"
            return 0
        fi
    fi
    fail "upgrade tool does not look in $folder"
}

check_tree() {
    root=$1 prefix=$2 loaderdir=$3 list=$4
    while read -r f; do
        [ -n "$f" ] || continue
        p=$root/$f
        mode=$(stat -c %a "$p")
        case $f in
            bin/*|"$loaderdir"/*) [ "$mode" = 755 ] || fail "$f has mode $mode, not 755" ;;
            *) [ "$mode" = 644 ] || fail "$f has mode $mode, not 644" ;;
        esac
        case $f in
            *.desktop)
                desktop-file-validate "$p" || fail "desktop-file-validate $f"
                id=$(basename "$f" .desktop)
                icon=$(sed -n 's/^Icon=//p' "$p")
                [ "$icon" = "$id" ] || fail "$f: Icon=$icon, not $id"
                grep -qx "share/icons/hicolor/scalable/apps/$icon.svg" "$list" || fail "$f: no scalable icon $icon"
                exe=$(sed -n 's/^Exec=//p' "$p" | cut -d' ' -f1)
                grep -qx "bin/$exe" "$list" || fail "$f: Exec=$exe is not an installed program"
                ;;
            *.metainfo.xml)
                appstreamcli validate --no-net "$p" >/dev/null || { appstreamcli validate --no-net "$p"; fail "appstreamcli validate $f"; }
                id=$(basename "$f" .metainfo.xml)
                grep -q "<id>$id</id>" "$p" || fail "$f: id is not $id"
                grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$p" || fail "$f: launchable is not $id.desktop"
                grep -qx "share/applications/$id.desktop" "$list" || fail "$f: no desktop entry $id.desktop"
                ;;
            share/icons/hicolor/*x*/apps/*.png)
                size=$(echo "$f" | sed 's|share/icons/hicolor/\([0-9]*\)x.*|\1|')
                file -b "$p" | grep -q "^PNG image data, $size x $size, 8-bit/color RGBA" || fail "$f: $(file -b "$p")"
                ;;
            *.svg)
                xmllint --noout "$p" || fail "$f is not well formed"
                grep -q 'viewBox="0 0 256 256"' "$p" || fail "$f is not square"
                ;;
            share/indi/*.xml)
                xmllint --noout "$p" || fail "$f is not well formed"
                grep -q '<driver' "$p" || fail "$f names no driver"
                ;;
            lib/udev/rules.d/*.rules)
                check_udev_rule "$p"
                ;;
            lib/systemd/system/*.service)
                # An unprivileged user of its own with the serial ports'
                # group, and a program that is in the package.
                grep -qx 'DynamicUser=yes' "$p" || fail "$f: no DynamicUser=yes"
                grep -qx 'SupplementaryGroups=dialout' "$p" || fail "$f: not in the dialout group"
                exe=$(sed -n 's|^ExecStart=\([^ ]*\).*|\1|p' "$p")
                grep -qx "${exe#"$prefix"/}" "$list" || fail "$f: ExecStart $exe is not installed"
                if command -v systemd-analyze >/dev/null 2>&1; then
                    # The program is checked above, in the tree rather than in /usr/bin.
                    out=$(systemd-analyze verify --man=no "$p" 2>&1 | grep -v 'is not executable' || true)
                    [ -z "$out" ] || fail "$f: $out"
                fi
                ;;
            */changelog.gz)
                gzip -t "$p" || fail "$f is not gzip"
                ;;
            share/man/man1/*.1.gz)
                page=$(basename "$f" .1.gz)
                grep -qx "bin/$page" "$list" || fail "$f: no program $page"
                zcat "$p" | grep -q '^\.TH ' || fail "$f is not a manual page"
                if command -v man >/dev/null 2>&1; then
                    warnings=$(zcat "$p" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null || true)
                    [ -z "$warnings" ] || fail "$f: $warnings"
                fi
                ;;
        esac
    done <"$list"
    for prog in $(sed -n 's|^bin/||p' "$list"); do
        grep -qx "share/man/man1/$prog.1.gz" "$list" || fail "no manual page for $prog"
    done
    # The upgrade tool has its loader's installed place compiled in, and the
    # loader is there.
    # (Qt keeps string literals as UTF-16.)
    check_loader_folder "$root/bin/Mirelto_FirmwareUpgrade" "$prefix/$loaderdir"
    [ -x "$root/$loaderdir/STMFlashLoader" ] || fail "no loader in $loaderdir"
    grep -q "SIL OPEN FONT LICENSE" "$root/share/doc/mirelto/OFL.txt" || fail "OFL missing"
    grep -q "^License: OFL-1.1" "$root/share/doc/mirelto/copyright" || fail "copyright does not cover the fonts"
}
