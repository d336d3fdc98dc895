#!/usr/bin/env bash
# Installs the desktop component of a build into a scratch prefix and checks the entry and icons.
set -euo pipefail
build=$1
prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null

entry="$prefix/share/applications/app.varnwick.client.desktop"
fail() { echo "desktop install: $*" >&2; exit 1; }
[ -f "$entry" ] || fail "no launcher entry at $entry"
for line in '[Desktop Entry]' 'Type=Application' 'Name=Varnwick Client' 'Exec=varnwick' 'Icon=app.varnwick.client' 'Terminal=false'; do
  grep -qxF -- "$line" "$entry" || fail "the entry lacks the line $line"
done

for size in 16 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/app.varnwick.client.png"
  [ -f "$icon" ] || fail "no ${size} px icon"
  # The PNG header carries width and height as big-endian numbers at bytes 16 and 20.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size} px icon is ${width}x${height}"
done
grep -q '<title id="[^"]*">Varnwick</title>' "$prefix/share/icons/hicolor/scalable/apps/app.varnwick.client.svg" || fail "no scalable icon"
echo "desktop install: entry and 7 icons in place"
