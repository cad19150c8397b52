#!/bin/sh
# check_install.sh <cmake> <build folder> <desktop_entry_check>: installs into fresh prefixes
# (a plain one, one holding a blank, and one holding quotes, a dollar and an ampersand) and checks the
# result.
set -eu
cmake="$1"
build="$2"
check_entry="$3"
top="$(mktemp -d "${TMPDIR:-/tmp}/vk-install-XXXXXX")"
trap 'rm -rf "$top"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (scripts/install-deps)"

check_prefix() {
  prefix="$1"
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null

  exe="$prefix/bin/velmora-korrivane"
  entry="$prefix/share/applications/net.velmora-korrivane.client.desktop"
  icon="$prefix/share/icons/hicolor/scalable/apps/net.velmora-korrivane.client.svg"
  [ -x "$exe" ] || fail "no executable at $exe"
  head -c 4 "$exe" | grep -q "ELF" || fail "$exe is not an ELF file"
  if readelf -S "$exe" | grep -q "\.debug_"; then fail "$exe carries debug data (not stripped)"; fi
  [ -f "$entry" ] || fail "no desktop entry at $entry"
  [ -f "$icon" ] || fail "no icon at $icon"
  desktop-file-validate "$entry" || fail "the desktop entry under $prefix is not valid"
  "$check_entry" "$entry" "$exe" || fail "GLib does not start $exe from $entry"
  grep -qx "Icon=net.velmora-korrivane.client" "$entry" || fail "the entry names another icon"
  echo "installed and valid under $prefix: $(grep '^Exec=' "$entry")"
}

check_prefix "$top/plain"
grep -qx "Exec=$top/plain/bin/velmora-korrivane" "$top/plain/share/applications/net.velmora-korrivane.client.desktop" \
  || fail "a plain prefix should give a plain Exec= line"
check_prefix "$top/my apps"
check_prefix "$top/it's \$HOME & \"odd\" apps"
