#!/usr/bin/env bash
# Installs the build into a fresh folder and checks what the desktop gets:
# the program, its desktop entry, its icon at every size of the theme, and
# metainfo that software centres accept.
#   install_check.sh <build folder>
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/velmora"
desktop-file-validate "$prefix/share/applications/velmora.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/org.velmora.Velmora.metainfo.xml" >/dev/null
for size in 16 22 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/velmora.png"
  # "PNG image data, N x N, 8-bit/color RGBA": the size, and an alpha channel.
  file -b "$png" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" ||
    { echo "$png: $(file -b "$png")"; exit 1; }
done
# The ground is transparent, the drawing is not.
/usr/bin/convert "$prefix/share/icons/hicolor/256x256/apps/velmora.png" -format '%[fx:p{0,0}.a] %[fx:p{160,60}.a]' info: |
  grep -qx '0 1' || { echo "the icon's ground is not transparent"; exit 1; }
echo "installed layout ok"
