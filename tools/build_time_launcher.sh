#!/bin/sh
# Compiler launcher of tools/build_time.sh: runs one compile or link and, when CORV_BUILD_TIME_LOG
# names a file, appends "user-s system-s wall-s output" for it (the per-unit table of the report).
if [ -z "$CORV_BUILD_TIME_LOG" ]; then
  exec "$@"
fi
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
exec /usr/bin/time -a -o "$CORV_BUILD_TIME_LOG" -f "%U %S %e $out" "$@"
