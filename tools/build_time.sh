#!/bin/bash
# Compile-time benchmark: a clean Release build of the whole tree (every default target: areas,
# test programs, benchmarks, fuzz replay) with ccache off, into a scratch folder, on -j $(nproc)
# (or -j N given as the second argument). Prints the CPU seconds (user + system) per 1,000 lines of
# app/src, the wall time and the heaviest translation units.
#
#   tools/build_time.sh [scratch-dir] [jobs] [cmake options...]
#
# Options after the job count go to the configure step, e.g. -DCORV_UNITY=OFF to measure every file
# compiled alone against the default batches.
# The scratch folder is removed afterwards unless it was given. CPU time is the figure to compare:
# wall time depends on what else the machine is doing.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${2:-$(nproc)}
extra=("${@:3}")
if [ -n "${1:-}" ]; then
  dir=$1
  keep=1
else
  dir=$(mktemp -d /tmp/corv-build-time.XXXXXX)
  keep=0
fi
cleanup() { [ "$keep" = 1 ] || rm -rf "$dir"; }
trap cleanup EXIT
rm -rf "$dir"
mkdir -p "$dir"
log=$dir/units.txt
: > "$log"
launcher=$src/tools/build_time_launcher.sh
export CCACHE_DISABLE=1
cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORV_WERROR=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" \
  -DCCACHE_PROGRAM="$launcher" "${extra[@]}" > "$dir/configure.txt"
export CORV_BUILD_TIME_LOG=$log
/usr/bin/time -f "%e %U %S" -o "$dir/total.txt" cmake --build "$dir/build" -j "$jobs" > "$dir/build.txt"
unset CORV_BUILD_TIME_LOG
read -r wall user sys < "$dir/total.txt"
lines=$(find "$src/app/src" \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | xargs -0 cat | wc -l)
awk -v wall="$wall" -v user="$user" -v sys="$sys" -v lines="$lines" -v jobs="$jobs" -v opts="${extra[*]:+ (${extra[*]})}" -v unitlog="$log" 'BEGIN {
  cpu = user + sys
  printf "clean build, -j %d, ccache off%s: %.0f s wall, %.0f s user + %.0f s system = %.0f CPU-s\n", jobs, opts, wall, user, sys, cpu
  printf "app/src: %d lines, %.1f CPU-s per 1,000 lines\n", lines, cpu * 1000 / lines
  while ((getline line < unitlog) > 0) {
    n = split(line, f, " ")
    if (n < 4 || f[1] !~ /^[0-9.]+$/) continue
    units++
    unit_cpu[f[4]] = f[1] + f[2]
    total += f[1] + f[2]
  }
  printf "%d compiles and links logged, %.0f CPU-s of them\n", units, total
}'
echo "heaviest units (CPU-s, output):"
awk '$1 ~ /^[0-9.]+$/ && NF >= 4 { printf "%7.1f  %s\n", $1 + $2, $4 }' "$log" | sort -rn | head -"${CORV_BUILD_TIME_TOP:-15}" \
  | sed "s|$dir/build/||"
