#!/usr/bin/env bash
# Installs the Debian package into a fresh minimal Debian root and runs it there as an
# administrator and a laboratory user would: apt resolves the package's dependencies,
# `qelvaro --version` answers, a user outside group qelvaro is told the settings cannot be read,
# a user in it gets a logon from `qelvaro --check`, and the console runs under Xvfb against a
# `qelvaro-labsim` database; its screenshot is saved. Takes minutes (it fetches a base system
# from the Debian mirror apt uses here). Root only; not part of ./test.
#   scripts/try-package.sh [PACKAGE.deb]      (default: the package in build/, made if missing)
source "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || { echo "try-package: run as root (debootstrap, chroot)" >&2; exit 1; }
OUT="$ROOT/build/try-package"
mkdir -p "$OUT"

DEB="${1:-}"
if [ -z "$DEB" ]; then
    configure_build build "${NORMAL_BUILD_OPTIONS[@]}" -- qelvaro-installed qelvaro-labsim \
        qelvaro_dist_files xshot
    DEB=$(ls "$ROOT"/build/qelvaro_*_amd64.deb 2>/dev/null | head -1 || true)
    if [ -z "$DEB" ]; then
        (cd "$ROOT/build" && cpack -G DEB >cpack.log)
        DEB=$(ls "$ROOT"/build/qelvaro_*_amd64.deb)
    fi
fi
XSHOT="$ROOT/build/tools/xshot/xshot"
[ -x "$XSHOT" ] || cmake --build "$ROOT/build" --target xshot

# The mirror apt already uses (deb822 sources first, then the one-line format).
MIRROR=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' |
         grep -v security | head -1 || true)
if [ -z "$MIRROR" ]; then
    MIRROR=$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
             grep -v security | awk '{print $2}' | head -1 || true)
fi
[ -n "$MIRROR" ] || { echo "try-package: no Debian mirror in /etc/apt" >&2; exit 1; }

TARGET=$(mktemp -d /var/tmp/qelvaro-try.XXXXXX)
chmod 755 "$TARGET" # the root folder of the new system: its users must reach everything
XVFB_PID=""
cleanup() {
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    for m in dev/pts dev proc; do umount -l "$TARGET/$m" 2>/dev/null || true; done
    rm -rf --one-file-system "$TARGET"
}
trap cleanup EXIT
in_root() { chroot "$TARGET" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

echo "== debootstrap --variant=minbase bookworm from $MIRROR into $TARGET"
CACHE=/var/cache/qelvaro-try-package
mkdir -p "$CACHE"
debootstrap --variant=minbase --cache-dir="$CACHE" bookworm "$TARGET" "$MIRROR" \
    >"$OUT/debootstrap.log" 2>&1 || { tail -20 "$OUT/debootstrap.log"; exit 1; }
mount -t proc proc "$TARGET/proc"
mount --bind /dev "$TARGET/dev"
mount --bind /dev/pts "$TARGET/dev/pts"
cp /etc/resolv.conf "$TARGET/etc/resolv.conf" 2>/dev/null || true

echo "== apt installs $(basename "$DEB") with its dependencies"
cp "$DEB" "$TARGET/tmp/"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/$(basename "$DEB")" >"$OUT/apt.log" 2>&1 || { tail -30 "$OUT/apt.log"; exit 1; }
echo "   $(grep -c '^Setting up' "$OUT/apt.log") packages set up"

echo "== qelvaro --version"
VERSION=$(in_root qelvaro --version)
echo "   $VERSION"
[[ "$VERSION" == "qelvaro "* ]] || { echo "try-package: unexpected version output" >&2; exit 1; }
[ "$(in_root stat -c '%a %U:%G' /etc/qelvaro/qelvaro.ini)" = "640 root:qelvaro" ] ||
    { echo "try-package: /etc/qelvaro/qelvaro.ini is not 0640 root:qelvaro" >&2; exit 1; }

# Two users: "visitor" outside group qelvaro, "lab" added to it as the README says.
in_root useradd --create-home visitor
in_root useradd --create-home lab
in_root adduser --quiet lab qelvaro
as_user() { local u="$1"; shift; in_root runuser -u "$u" -- env HOME="/home/$u" "$@"; }

echo "== a user outside group qelvaro is told the settings cannot be read"
as_user visitor qelvaro --check >"$OUT/check-visitor.txt" 2>&1 || true
grep -F "settings file: /etc/qelvaro/qelvaro.ini (exists but cannot be read: Permission denied" \
    "$OUT/check-visitor.txt" || { cat "$OUT/check-visitor.txt"; exit 1; }

echo "== a lab database made by qelvaro-labsim, kept changing"
in_root mkdir -p /srv/lab
in_root qelvaro-labsim init /srv/lab/cotton.db >/dev/null
in_root chmod -R a+rX /srv/lab
in_root sh -c 'qelvaro-labsim run /srv/lab/cotton.db >/srv/lab/labsim.log 2>&1 &'
as_user lab mkdir -p /home/lab/.config/qelvaro
as_user lab sh -c 'printf "[database]\ndriver=QSQLITE\nname=/srv/lab/cotton.db\n" \
    >/home/lab/.config/qelvaro/qelvaro.ini'

echo "== qelvaro --check as a member of group qelvaro"
as_user lab qelvaro --check >"$OUT/check-lab.txt" 2>&1 ||
    { cat "$OUT/check-lab.txt"; exit 1; }
grep -E "settings file: /etc/qelvaro/qelvaro.ini \(read\)|logon: ok" "$OUT/check-lab.txt"

echo "== the console under Xvfb"
DISPLAY_NUMBER=97
while [ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ]; do DISPLAY_NUMBER=$((DISPLAY_NUMBER + 1)); done
# The root shares this machine's network, so the console reaches the server's abstract socket.
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x800x24 -nolisten tcp -ac >"$OUT/xvfb.log" 2>&1 &
XVFB_PID=$!
sleep 2
as_user lab sh -c "mkdir -p -m 700 /tmp/runtime-lab && DISPLAY=:$DISPLAY_NUMBER \
    XDG_RUNTIME_DIR=/tmp/runtime-lab qelvaro >/tmp/console.log 2>&1 & echo \$! >/tmp/console.pid"
sleep 25
CONSOLE_PID=$(cat "$TARGET/tmp/console.pid")
if ! kill -0 "$CONSOLE_PID" 2>/dev/null; then
    echo "try-package: the console ended early:" >&2
    cat "$TARGET/tmp/console.log" >&2
    exit 1
fi
mkdir -p -m 700 "$OUT/xdg-runtime"
DISPLAY=":$DISPLAY_NUMBER" XDG_RUNTIME_DIR="$OUT/xdg-runtime" "$XSHOT" "$OUT/console.png"
kill "$CONSOLE_PID"
pkill_root() { for p in /proc/[0-9]*; do [ "$(readlink "$p/root")" = "$TARGET" ] && kill "${p#/proc/}" 2>/dev/null; done; true; }
sleep 1
pkill_root
echo "== screenshot: $OUT/console.png"
echo "== try-package passed"
