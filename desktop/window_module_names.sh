#!/bin/sh
# window_module_names.sh NM MODULE OUT: writes a linker script naming, as
# EXTERN, every name of our own (namespace rz) that the window module takes
# from the program, so that the program is linked with each of them even
# where the windowless host alone would not need it.
set -eu
nm=$1 module=$2 out=$3
{
  echo "/* Generated from the window module; names the program must define. */"
  echo "EXTERN("
  "$nm" -D --undefined-only --format=posix "$module" | awk '{print $1}' | grep '2rz' | sed 's/@.*//'
  echo ")"
} >"$out.tmp"
mv "$out.tmp" "$out"
