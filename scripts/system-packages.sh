#!/usr/bin/env bash
# Debian packages that the PyPI wheels need at run time (Qt's offscreen platform: GL, EGL,
# fontconfig, xkbcommon, glib, dbus), and a C++ compiler (g++) when the machine has none (CMake
# and Ninja come from PyPI); or else the packages named as arguments. Installs only what is
# missing; a no-op otherwise.
set -euo pipefail
packages=(libgl1 libegl1 libopengl0 libfontconfig1 libxkbcommon0 libglib2.0-0 libdbus-1-3 libx11-6 libx11-xcb1)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
compiler=""
for c in ${CXX:-} c++ g++ clang++; do
  command -v "$c" >/dev/null && { compiler=$c; break; }
done
[ -n "$compiler" ] || [ $# -gt 0 ] || missing+=(g++)
[ ${#missing[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null; then
  echo "missing system packages (no apt-get here): ${missing[*]}" >&2
  exit 0
fi
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
