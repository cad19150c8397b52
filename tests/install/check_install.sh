#!/bin/sh
# check_install.sh <cmake> <build folder>: installs into a fresh prefix and checks the result.
set -eu
cmake="$1"
build="$2"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/vk-install-XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

exe="$prefix/bin/velmora-korrivane"
entry="$prefix/share/applications/net.velmora-korrivane.client.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/net.velmora-korrivane.client.svg"
[ -x "$exe" ] || fail "no executable at $exe"
head -c 4 "$exe" | grep -q "ELF" || fail "$exe is not an ELF file"
if readelf -S "$exe" | grep -q "\.debug_"; then fail "$exe carries debug data (not stripped)"; fi
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (scripts/install-deps)"
desktop-file-validate "$entry" || fail "the desktop entry is not valid"
grep -qx "Exec=$exe" "$entry" || fail "the entry does not start $exe: $(grep '^Exec=' "$entry")"
grep -qx "Icon=net.velmora-korrivane.client" "$entry" || fail "the entry names another icon"
echo "installed and valid under $prefix"
