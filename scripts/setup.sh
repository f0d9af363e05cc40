#!/usr/bin/env bash
# Installs what the build and tests need on a Debian 12 machine and prepares
# .venv (CPython 3.13 with cffi, numpy, pytest). Safe to run again: it only
# touches apt when a package is missing and pip when the pins changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
REQS="$ROOT/scripts/requirements.txt"

say() { printf '[setup] %s\n' "$*"; }

# --- Debian packages ---------------------------------------------------------
# binutils: objdump/objcopy for the EVEX check and the module's weak Python refs.
# clang-19 + libclang-rt-19-dev: fuzzing builds (clang 19 takes libstdc++'s <expected>). mesa-vulkan-drivers: software
# Vulkan for the WebGPU backend.
APT_PKGS=(cmake make g++ gcc binutils git libgtest-dev clang-19 libclang-rt-19-dev mesa-vulkan-drivers)

# Runs an apt command, waiting while another apt or dpkg process holds its
# lock (an unattended upgrade, another setup) instead of failing at once;
# gives up after TAZU_APT_WAIT seconds (default 600). Other failures end it.
apt_wait() {
  local limit="${TAZU_APT_WAIT:-600}" start=$SECONDS out rc
  out="$(mktemp)"
  while true; do
    rc=0
    "$@" -o DPkg::Lock::Timeout=60 </dev/null >"$out" 2>&1 || rc=$?
    if ((rc == 0)); then rm -f "$out"; return 0; fi
    if ! grep -qiE 'could not (get|open) lock|unable to (acquire|lock)|is another process using it' "$out"; then
      cat "$out" >&2; rm -f "$out"; return "$rc"
    fi
    if ((SECONDS - start >= limit)); then
      cat "$out" >&2; rm -f "$out"
      say "apt lock still held after ${limit}s; giving up"
      return "$rc"
    fi
    say "waiting for the apt lock (held by another process)"
    sleep 5
  done
}

missing=()
for p in "${APT_PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  say "installing: ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { say "need root (or sudo) to install: ${missing[*]}"; exit 1; }
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt_wait "${SUDO[@]}" apt-get update -qq
  apt_wait "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- CPython 3.13 ------------------------------------------------------------
find_python313() {
  local root cand
  root="${PYENV_ROOT:-}"
  if [[ -z $root ]] && command -v pyenv >/dev/null; then root="$(pyenv root)"; fi
  [[ -z $root ]] && root="$HOME/.pyenv"
  for cand in "$root"/versions/3.13*/bin/python3.13; do
    [[ -x $cand ]] && { echo "$cand"; return 0; }
  done
  command -v python3.13 && return 0
  return 1
}

venv_ok() {
  [[ -x $VENV/bin/python ]] &&
    "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null
}

if ! venv_ok; then
  PY313="$(find_python313)" || { say "CPython 3.13 not found (expected under \$(pyenv root)/versions/3.13*)"; exit 1; }
  say "creating .venv from $PY313"
  rm -rf "$VENV"
  "$PY313" -m venv "$VENV"
fi

# Headers for building the extension module come with the interpreter.
inc="$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
[[ -f $inc/Python.h ]] || { say "Python.h missing in $inc"; exit 1; }

stamp="$VENV/.tazu-requirements"
if ! cmp -s "$REQS" "$stamp"; then
  say "installing Python packages from scripts/requirements.txt"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-input -r "$REQS" </dev/null
  cp "$REQS" "$stamp"
fi
say "ready"
