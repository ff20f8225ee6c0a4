#!/usr/bin/env bash
# Installs the Debian packages that Velmora needs and this machine lacks.
#   scripts/deps.sh run    building and running the program
#   scripts/deps.sh test   also the test suite, its real-sound set-ups,
#                          the sanitizer and fuzz builds and the benchmarks
set -euo pipefail

run_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-wayland libxcb1-dev libasound2-dev libasound2-plugins libpulse-dev
  libpipewire-0.3-dev
  fonts-dejavu-core
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  pulseaudio alsa-utils sox
  clang-format
  pipewire pipewire-bin wireplumber dbus-daemon
  appstream desktop-file-utils file
  at-spi2-core dbus dbus-x11 python3-pyatspi xvfb x11-utils xdotool imagemagick
)

wanted=("${run_packages[@]}")
if [ "${1:-run}" = test ]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
