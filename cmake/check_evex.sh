#!/usr/bin/env bash
# usage: check_evex.sh OBJDUMP LIBRARY [OBJECT...]
#
# The library runs on x86-64-v3 processors; AVX-512 code may only live in the
# v4 kernel tiers (k_v4, k_v4_novnni), and VNNI dot products only in the
# tiers that ask for them (k_v3_vnni, k_v4), each called after the processor
# was probed. Fails (and removes LIBRARY, so the next build checks again) when
#  - an OBJECT holds an EVEX-encoded instruction (first byte 0x62 after any
#    segment or address-size prefix) or names a zmm or mask register;
#  - a function of LIBRARY holding such an instruction is not in a v4 tier's
#    namespace: an inline or template copy from a v4 object that the linker
#    picked for every caller;
#  - a function of LIBRARY holding a VNNI dot product (VPDPBUSD and kin, in
#    either encoding) is not in k_v3_vnni or k_v4.
# OBJDUMP must be GNU objdump (binutils): the scan reads its output format.
# Clang's -fsanitize=function puts 8 data bytes before each function (the
# magic c1 05 ca fe, then a type hash); objdump decodes them as instructions,
# and a hash byte 0x62 would read as EVEX, so those bytes are skipped.
set -euo pipefail
export LC_ALL=C
objdump=$1 lib=$2
shift 2
if ! "$objdump" --version 2>/dev/null | head -n 1 | grep -q '^GNU objdump'; then
  echo "EVEX check failed: '$objdump' is not GNU objdump (binutils)" >&2
  rm -f "$lib"
  exit 1
fi

# Prints "function<TAB>instruction<TAB>file" for every AVX-512 instruction
# (with VNNI=1: for every VNNI dot product).
scan() {
  "$objdump" -d -C -w --insn-width=15 "$@" | awk -F '\t' -v vnni="${VNNI:-0}" '
    function hex(s,   v, k) {
      v = 0
      for (k = 1; k <= length(s); k++) v = v * 16 + index("0123456789abcdef", substr(s, k, 1)) - 1
      return v
    }
    /:[ \t]+file format / { file = $0; sub(/:[ \t]+file format .*/, "", file); next }
    /^Disassembly of section / { magic = 0; skip_end = -1; next }
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      a = $1; gsub(/[ :]/, "", a); addr = hex(a)
      n = split($2, b, " ")
      # The function-type prefix decodes as "fe ca" then "05 c1 h h h", then the last hash byte.
      if (magic && addr == magic_at + 2 && b[1] == "05" && b[2] == "c1") skip_end = magic_at + 8
      magic = (n == 2 && b[1] == "fe" && b[2] == "ca")
      magic_at = addr
      if (addr < skip_end) next
      if (vnni) { if ($3 ~ /vpdp(bu|ws)sds?[ \t]/) print fn "\t" $3 "\t" file; next }
      i = 1
      while (i <= n && b[i] ~ /^(26|2e|36|3e|64|65|67)$/) i++
      if ((i <= n && b[i] == "62") || $3 ~ /%zmm|%k[0-7]([^0-9]|$)/) print fn "\t" $3 "\t" file
    }'
}

report() {
  echo "EVEX check failed: $1" >&2
  head -n 20 <<<"$2" | sed 's/^/  /' >&2
  rm -f "$lib"
  exit 1
}

if (($#)); then
  hits=$(scan "$@")
  [[ -z $hits ]] || report "AVX-512 instructions in objects built for x86-64-v3" "$hits"
fi

hits=$(scan "$lib" | awk -F '\t' 'index($1, "k_v4::") == 0 && index($1, "k_v4_novnni::") == 0')
[[ -z $hits ]] || report "AVX-512 code outside the k_v4 and k_v4_novnni namespaces in $(basename "$lib")" "$hits"

hits=$(VNNI=1 scan "$lib" | awk -F '\t' 'index($1, "k_v4::") == 0 && index($1, "k_v3_vnni::") == 0')
[[ -z $hits ]] || report "VNNI dot products outside the k_v3_vnni and k_v4 namespaces in $(basename "$lib")" "$hits"
