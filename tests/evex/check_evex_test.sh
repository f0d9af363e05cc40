#!/usr/bin/env bash
# usage: check_evex_test.sh OBJDUMP
#
# Runs cmake/check_evex.sh with the build's objdump on small assembled
# objects and libraries: AVX-512 code outside the v4 tiers and VNNI dot
# products outside the VNNI tiers must fail the check,
# clean code must pass it, including clang's function-type prefix data (as
# -fsanitize=function emits it) whose hash holds a byte 0x62.
set -uo pipefail
export LC_ALL=C
objdump=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/../../cmake/check_evex.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The prefix as clang emits it: magic 0xc105cafe, then the type hash (here
# with 0x62 as its last byte, which objdump decodes on its own).
prefix='.long 0xc105cafe
.long 0x62030201'

# name | kind (obj: an object of the v3 build; lib: the linked library) |
# function symbol | expected | body
cases=(
  "v3 code|obj|f|pass|vaddps %ymm0, %ymm1, %ymm2"
  "prefix with hash byte 0x62|obj|f|pass|$prefix
f_body: vaddps %ymm0, %ymm1, %ymm2"
  "zmm register|obj|f|fail|vaddps %zmm0, %zmm1, %zmm2"
  "EVEX-encoded xmm instruction|obj|f|fail|{evex} vaddps %xmm0, %xmm1, %xmm2"
  "mask register|obj|f|fail|kmovw %k1, %eax"
  "EVEX right after a prefix|obj|f|fail|$prefix
f_body: {evex} vaddps %xmm0, %xmm1, %xmm2"
  "EVEX in k_v4 in the library|lib|_ZN4tazu4k_v41fEv|pass|vaddps %zmm0, %zmm1, %zmm2"
  "EVEX outside k_v4 in the library|lib|_ZN4tazu4k_v31fEv|fail|vaddps %zmm0, %zmm1, %zmm2"
  "EVEX in k_v4_novnni in the library|lib|_ZN4tazu11k_v4_novnni1fEv|pass|vaddps %zmm0, %zmm1, %zmm2"
  "VNNI dot product in k_v3_vnni in the library|lib|_ZN4tazu9k_v3_vnni1fEv|pass|{vex} vpdpbusd %ymm0, %ymm1, %ymm2"
  "VNNI dot product in k_v4_novnni in the library|lib|_ZN4tazu11k_v4_novnni1fEv|fail|vpdpbusd %zmm0, %zmm1, %zmm2"
  "VNNI dot product in k_v3 in the library|lib|_ZN4tazu4k_v31fEv|fail|{vex} vpdpbusd %ymm0, %ymm1, %ymm2"
  "prefix with hash byte 0x62 in the library|lib|_ZN4tazu4k_v31fEv|pass|$prefix
f_body: vaddps %ymm0, %ymm1, %ymm2"
)

failed=0 passed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name kind sym want body <<<"${c%%$'\n'*}"
  rest=""
  [[ $c == *$'\n'* ]] && rest="${c#*$'\n'}"
  [[ -n $rest ]] && body="$body"$'\n'"$rest"
  # A prefix sits before the function's symbol, as clang places it; in the
  # library another function and its padding come first, as after linking.
  asm=".section .text.$sym,\"ax\",@progbits"
  [[ $kind == lib ]] && asm="$asm
before: nop
ret
.p2align 4, 0xcc"
  if [[ $body == *f_body:* ]]; then
    asm="$asm
${body/f_body:/.globl $sym
.type $sym,@function
$sym:}
ret"
  else
    asm="$asm
.globl $sym
.type $sym,@function
$sym:
$body
ret"
  fi
  printf '%s\n' "$asm" >"$work/t.s"
  as -o "$work/t.o" "$work/t.s" || { echo "FAIL $name: does not assemble"; failed=$((failed + 1)); continue; }
  ld -shared -o "$work/libt.so" "$work/t.o" || { echo "FAIL $name: does not link"; failed=$((failed + 1)); continue; }
  if [[ $kind == obj ]]; then
    # A clean library beside the planted object, so only the object is judged.
    printf '.text\n.globl g\ng: ret\n' >"$work/c.s" && as -o "$work/c.o" "$work/c.s" &&
      ld -shared -o "$work/libt.so" "$work/c.o"
    args=("$work/libt.so" "$work/t.o")
  else
    args=("$work/libt.so")
  fi
  if bash "$check" "$objdump" "${args[@]}" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  if [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: check said $got, expected $want"
    sed 's/^/  /' "$work/out"
    failed=$((failed + 1))
  fi
done
echo "check_evex: $passed passed, $failed failed"
((failed == 0))
