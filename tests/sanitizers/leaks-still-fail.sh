#!/usr/bin/env bash
# The leak suppressions silence the web engine's own leaks only: a GObject and a GLib
# string lost by a program of ours must still be reported, and fail it.
#   leaks-still-fail.sh <leak_probe>
set -u
unset CVL_SANITIZER_LOGS
. "$(dirname "$0")/env.sh"
if out=$("$1" 2>&1); then
  echo "$out"
  echo "FAIL: the probe lost memory and still exited 0"
  exit 1
fi
# The string (36 characters and its end) and the GObject's 24-byte instance, both
# allocated through g_malloc, so reported as one stack.
if ! printf '%s\n' "$out" | grep -q "Direct leak of 61 byte(s) in 2 object(s)"; then
  printf '%s\n' "$out"
  echo "FAIL: the lost string and GObject are not both reported"
  exit 1
fi
