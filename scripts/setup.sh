#!/usr/bin/env bash
# Sets the project up from a fresh machine, one step at a time:
#   setup.sh system   system packages (compiler, GoogleTest, headless browser, LaTeX with quantikz)
#   setup.sh venv     the pinned virtual environment, outside the checkout, reused when present
#   setup.sh install  builds the engine and installs the package into that environment
#   setup.sh python   prints the environment's interpreter
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOCK="$ROOT/requirements/lock.txt"
BASE_PYTHON=${TARNVALE_BASE_PYTHON:-$(command -v python3.11 || command -v python3)}
KEY=$( { cat "$LOCK"; "$BASE_PYTHON" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/tarnvale
VENV="$CACHE/venv-$KEY"
PY="$VENV/bin/python"

log() { echo "[setup] $*" >&2; }

system() {
  local missing=()
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  compgen -G '/usr/lib/*/cmake/GTest/GTestConfig.cmake' >/dev/null \
    || compgen -G '/usr/lib/cmake/GTest/GTestConfig.cmake' >/dev/null || missing+=(libgtest-dev)
  # The plot exporter drives a headless browser to write images.
  command -v chromium-headless-shell >/dev/null || missing+=(chromium-headless-shell)
  # The LaTeX export of circuit diagrams is compiled with pdflatex and quantikz in the tests.
  local tex=()
  { command -v pdflatex >/dev/null && kpsewhich quantikz.sty >/dev/null 2>&1; } \
    || tex+=(texlive-latex-extra texlive-pictures)
  [ ${#missing[@]} -eq 0 ] && [ ${#tex[@]} -eq 0 ] && return 0
  local pkgs
  pkgs=$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')
  if [ "$(id -u)" -ne 0 ]; then
    log "missing system packages: $pkgs ${tex[*]}"
    log "run: sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y $pkgs" \
        "&& sudo apt-get install -y --no-install-recommends ${tex[*]}"
    exit 1
  fi
  log "installing system packages: $pkgs ${tex[*]}"
  apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $pkgs >/dev/null
  [ ${#tex[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${tex[@]}" >/dev/null
}

venv() {
  [ -f "$VENV/.ready" ] && return 0
  mkdir -p "$CACHE"
  # Concurrent runs (several checkouts, parallel make) build one environment, one at a time.
  exec 9>"$CACHE/.lock-$KEY"
  flock 9
  [ -f "$VENV/.ready" ] && return 0
  "$BASE_PYTHON" -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version' \
    || { log "CPython 3.11 is required (set TARNVALE_BASE_PYTHON)"; exit 1; }
  log "creating $VENV"
  rm -rf "$VENV"
  mkdir -p "$CACHE"
  "$BASE_PYTHON" -m venv "$VENV"
  "$PY" -m pip install -q "$(grep -E '^pip==' "$ROOT/requirements/tools.txt")"
  # torch must come from the machine's local wheel: any other build is several GB.
  if ! "$PY" -m pip install -q --no-deps --no-index "$(grep -E '^torch==' "$LOCK")"; then
    log "torch $(grep -E '^torch==' "$LOCK" | cut -d= -f3) was not found among pip's local wheels (pip config list: find-links)."
    log "Refusing to download a multi-GB build; install that wheel locally and retry."
    exit 1
  fi
  "$PY" -m pip install -q -r "$LOCK"
  "$PY" -m pip check
  touch "$VENV/.ready"
}

install() {
  log "building the engine and installing tarnvale"
  "$PY" -m pip install -q --no-deps --no-build-isolation "$ROOT"
}

case "${1:-}" in
  system) system ;;
  venv) venv ;;
  install) install ;;
  python) echo "$PY" ;;
  all) system; venv; install ;;
  *) echo "usage: $0 system|venv|install|python|all" >&2; exit 2 ;;
esac
