#!/usr/bin/env bash
# Unpacks the ALSA plugin of Debian's pipewire-alsa into a folder of the
# build tree, for the tests' private PipeWire. The package conflicts with
# pulseaudio, which the other sound tests need, so it is never installed:
# it is downloaded from the package registry and unpacked.
#   scripts/pipewire-alsa.sh FOLDER   leaves FOLDER/libasound_module_pcm_pipewire.so
set -euo pipefail
dest="$1"
[ -f "$dest/libasound_module_pcm_pipewire.so" ] && exit 0
# The plugin must come from the same release as the installed libpipewire.
version="$(dpkg-query -W -f='${Version}' libpipewire-0.3-0 2>/dev/null || true)"
[ -n "$version" ] || { echo "libpipewire-0.3-0 is not installed (scripts/deps.sh test)" >&2; exit 1; }
work="$(mktemp -d)"
chmod 755 "$work"  # apt fetches as its own user
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq "pipewire-alsa=$version")
dpkg -x "$work"/pipewire-alsa_*.deb "$work/root"
mkdir -p "$dest"
find "$work/root" -name 'libasound_module_*_pipewire.so' -exec cp {} "$dest/" \;
[ -f "$dest/libasound_module_pcm_pipewire.so" ]
