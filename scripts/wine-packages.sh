#!/usr/bin/env bash
# Debian packages of the Wine test lane: Wine's 64-bit user32, the mingw-w64 compiler for the test
# scene and a virtual X server, installed when missing. Without them the lane's tests skip, so a
# failed install is reported and not fatal.
bash "$(dirname "$0")/system-packages.sh" wine wine64 gcc-mingw-w64-x86-64-win32 xvfb xauth ||
  echo "Wine test lane: its packages could not be installed; its tests will skip" >&2
