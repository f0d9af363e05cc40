#!/usr/bin/env bash
# Fails when a file under src/ includes from a folder above its own, or sits in
# a folder the order below does not name. Every folder has a place of its own
# (a subfolder shares its folder's: storage/manager is storage), so no two
# folders include each other.
layers="core storage runtime graph graph/program graph/opt graph/compile backend package api"
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
{
    find src -name '*.h' -o -name '*.cpp' | sed 's/^/file:/'
    grep -rnoE '^#include "[a-z_/]+\.h"' src
} | awk -F'[:"]' -v layers="$layers" '
  BEGIN { n = split(layers, order, " ") }
  # The place of the deepest named folder holding `dir`, 0 for none.
  function rank(dir,   best, i) {
    best = 0
    for (i = 1; i <= n; ++i)
      if (dir == order[i] || index(dir, order[i] "/") == 1) best = i
    return best
  }
  function folder(path) { return sub(/\/[^\/]*$/, "", path) ? path : "" }
  $1 == "file" {
    f = folder(substr($2, 5))
    if (!rank(f) && !(f in told)) { print "folder not in the order: src/" f; told[f] = 1; bad = 1 }
    next
  }
  $4 ~ /\// {
    from = rank(folder(substr($1, 5))); to = rank(folder($4))
    if (!to) { print "include from a folder not in the order: " $1 ":" $2 " -> " $4; bad = 1 }
    else if (to > from) { print "upward include: " $1 ":" $2 " -> " $4; bad = 1 }
  }
  END {
    if (bad) exit 1
    line = order[1]
    for (i = 2; i <= n; ++i) line = line " < " order[i]
    print "includes follow one strict folder order: " line
  }'
