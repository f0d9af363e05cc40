#!/usr/bin/env bash
# Fails when a file under src/ includes from a layer above its own:
# core < storage, runtime < graph < graph/program, graph/opt < backend < package < api.
cd "$(dirname "${BASH_SOURCE[0]}")/.." && grep -rnoE '^#include "[a-z_]+(/(program|opt))?' src | awk -F'[:"]' '
  function rank(p) { return p ~ /^(api)/ ? 6 : p ~ /^package/ ? 5 : p ~ /^backend/ ? 4 : p ~ /^graph\/(program|opt)/ ? 3 : p ~ /^graph/ ? 2 : p ~ /^(storage|runtime)/ ? 1 : 0 }
  { from = substr($1, 5); to = $4; if (rank(to) > rank(from)) { print "upward include: " $1 ":" $2 " -> " to; bad = 1 } }
  END { exit bad }'
