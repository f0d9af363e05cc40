#!/usr/bin/env bash
# usage: weaken_python_refs.sh NM OBJCOPY IN.o OUT.o
# Copies IN.o to OUT.o with every undefined Py*/_Py* reference made weak.
set -euo pipefail
nm=$1 objcopy=$2 in=$3 out=$4
args=()
while read -r sym; do
  args+=("--weaken-symbol=$sym")
done < <("$nm" -u -P "$in" | awk '$2 == "U" && $1 ~ /^_?Py/ { print $1 }')
((${#args[@]})) || { echo "weaken_python_refs: no Python references in $in" >&2; exit 1; }
"$objcopy" "${args[@]}" "$in" "$out"
