#!/usr/bin/env bash
# The Debian packages of this build tree: cpack makes them into OUT, lintian finds no error or warning (the
# remaining informational tags are listed), and each package holds what it should and nothing else.
#
# usage: package_test.sh BUILD_DIR OUT VERSION
set -euo pipefail
build=$1 out=$2 version=$3
command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/setup installs it)"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
core=$out/veyra_${version}_amd64.deb client=$out/veyra-client_${version}_amd64.deb
for deb in "$core" "$client"; do [ -f "$deb" ] || { cat "$out/cpack.log"; echo "FAIL: no $deb"; exit 1; }; done

echo "== lintian"
# Running as root is the only thing lintian says about its own invocation; the rest are tags.
rc=0
lintian --display-info --fail-on error,warning "$core" "$client" >"$out/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$out/lintian.log" || true
[ "$rc" -eq 0 ] || { echo "FAIL: lintian reports errors or warnings"; exit 1; }

failures=0
# contents DEB EXPECTED: the paths of DEB (directories ending in "/") must be exactly EXPECTED.
contents() {
  local deb=$1 expected=$2 actual
  actual=$(dpkg-deb -c "$deb" | awk '{print $1" "$6}' | sed 's# \./# /#' | sort)
  if ! diff -u <(sort <<<"$expected") <(echo "$actual") >"$out/diff"; then
    echo "FAIL: $(basename "$deb") holds other files than expected (- expected, + found):"
    cat "$out/diff"
    failures=$((failures + 1))
  else
    echo "ok: $(basename "$deb"): $(wc -l <<<"$actual") entries"
  fi
}
icons=""
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
  icons+="drwxr-xr-x /usr/share/icons/hicolor/$size/
drwxr-xr-x /usr/share/icons/hicolor/$size/apps/
-rw-r--r-- /usr/share/icons/hicolor/$size/apps/veyra-client.png
"
done
contents "$core" "drwxr-xr-x /lib/
drwxr-xr-x /lib/systemd/
drwxr-xr-x /lib/systemd/system/
-rw-r--r-- /lib/systemd/system/veyra-kill-switch.service
-rw-r--r-- /lib/systemd/system/veyra.service
drwxr-xr-x /usr/
drwxr-xr-x /usr/sbin/
-rwxr-xr-x /usr/sbin/veyra
drwxr-xr-x /usr/share/
drwxr-xr-x /usr/share/doc/
drwxr-xr-x /usr/share/doc/veyra/
-rw-r--r-- /usr/share/doc/veyra/changelog.gz
-rw-r--r-- /usr/share/doc/veyra/copyright
drwxr-xr-x /usr/share/lintian/
drwxr-xr-x /usr/share/lintian/overrides/
-rw-r--r-- /usr/share/lintian/overrides/veyra
drwxr-xr-x /usr/share/man/
drwxr-xr-x /usr/share/man/man8/
-rw-r--r-- /usr/share/man/man8/veyra.8.gz
drwxr-xr-x /var/
drwxr-xr-x /var/lib/
drwx------ /var/lib/veyra/"
contents "$client" "drwxr-xr-x /usr/
drwxr-xr-x /usr/bin/
-rwxr-xr-x /usr/bin/veyra_client
drwxr-xr-x /usr/share/
drwxr-xr-x /usr/share/applications/
-rw-r--r-- /usr/share/applications/veyra-client.desktop
drwxr-xr-x /usr/share/doc/
drwxr-xr-x /usr/share/doc/veyra-client/
-rw-r--r-- /usr/share/doc/veyra-client/changelog.gz
-rw-r--r-- /usr/share/doc/veyra-client/copyright
drwxr-xr-x /usr/share/icons/
drwxr-xr-x /usr/share/icons/hicolor/
${icons}drwxr-xr-x /usr/share/icons/hicolor/scalable/
drwxr-xr-x /usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- /usr/share/icons/hicolor/scalable/apps/veyra-client.svg
drwxr-xr-x /usr/share/man/
drwxr-xr-x /usr/share/man/man1/
-rw-r--r-- /usr/share/man/man1/veyra_client.1.gz"

# The fields that decide how the packages install: dependencies from dpkg-shlibdeps plus the QML modules,
# and the maintainer scripts of the core.
field() { dpkg-deb -f "$1" "$2"; }
expect_field() {  # expect_field DEB FIELD EXTENDED_REGEX
  if grep -qE -- "$3" <<<"$(field "$1" "$2")"; then echo "ok: $(basename "$1") $2 ~ $3"
  else echo "FAIL: $(basename "$1") $2 is \"$(field "$1" "$2")\", wanted ~ $3"; failures=$((failures + 1)); fi
}
expect_field "$core" Depends 'libnl-route-3-200'
expect_field "$core" Depends 'libssl3'
expect_field "$client" Depends 'libqt6quick6'
expect_field "$client" Depends 'libqt6widgets6'
expect_field "$client" Depends 'qml6-module-qtquick-controls'
expect_field "$client" Recommends 'veyra'
dpkg-deb -e "$core" "$out/control"
scripts=$(find "$out/control" -name '*rm' -o -name '*inst' | xargs -n1 basename | sort | tr '\n' ' ')
[ "$scripts" = "postinst postrm prerm " ] || { echo "FAIL: maintainer scripts of veyra: $scripts"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "FAIL: $failures check(s)"; exit 1; }
echo PASS
