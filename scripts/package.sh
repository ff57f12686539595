#!/usr/bin/env bash
# Makes the Debian package from a built folder (cpack -G DEB) and checks it: lintian without
# errors (warnings are printed), the desktop entry and the AppStream metainfo valid, and the
# files where an administrator expects them. ./test runs it on build/.
#   scripts/package.sh [BUILD_DIR]
source "$(dirname "$0")/common.sh"
BUILD="$ROOT/${1:-build}"

rm -f "$BUILD"/qelvaro_*.deb
(cd "$BUILD" && cpack -G DEB >cpack.log 2>&1) || { cat "$BUILD/cpack.log"; exit 1; }
DEB=$(ls "$BUILD"/qelvaro_*_amd64.deb)
echo "== package: $DEB ($(du -k "$DEB" | cut -f1) KiB)"
dpkg-deb --field "$DEB" Depends | sed 's/^/   Depends: /'

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
dpkg-deb --extract "$DEB" "$TMP/root"
dpkg-deb --control "$DEB" "$TMP/control"

fail() { echo "package: $*" >&2; exit 1; }
for f in usr/bin/qelvaro usr/bin/qelvaro-labsim etc/qelvaro/qelvaro.ini \
         usr/share/applications/org.qelvaro.Qelvaro.desktop \
         usr/share/icons/hicolor/scalable/apps/qelvaro.svg \
         usr/share/metainfo/org.qelvaro.Qelvaro.metainfo.xml \
         usr/share/man/man1/qelvaro.1.gz usr/share/man/man1/qelvaro-labsim.1.gz \
         usr/share/doc/qelvaro/copyright; do
    [ -f "$TMP/root/$f" ] || fail "missing /$f"
done
grep -qx /etc/qelvaro/qelvaro.ini "$TMP/control/conffiles" || fail "the settings are no conffile"
# The file holds the database password: never readable by all, even before postinst.
[ "$(stat -c %a "$TMP/root/etc/qelvaro/qelvaro.ini")" = 640 ] || fail "settings not mode 0640"
# The installed program reads /etc and leaves its updates to the package manager.
"$TMP/root/usr/bin/qelvaro" --help | grep -q "/etc/qelvaro/qelvaro.ini" ||
    fail "/usr/bin/qelvaro is not the installed program"

desktop-file-validate "$TMP/root/usr/share/applications/org.qelvaro.Qelvaro.desktop"
appstreamcli validate --no-net "$TMP/root/usr/share/metainfo/org.qelvaro.Qelvaro.metainfo.xml"

echo "== lintian"
lintian --fail-on error "$DEB"
echo "== package checked"
