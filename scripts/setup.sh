#!/usr/bin/env bash
# Sets the project up from a fresh machine, one step at a time:
#   setup.sh system   system packages (compiler, GoogleTest, headless browser, LaTeX with quantikz)
#   setup.sh venv     the pinned virtual environment, outside the checkout, reused when present, and
#                     this checkout's own small environment layered on it (build/venv)
#   setup.sh install  builds the engine and installs the package into this checkout's environment
#   setup.sh python   prints the interpreter of this checkout's environment
#   setup.sh tools    prints the folder of the build tools (cmake, ninja) of the pinned environment
#   setup.sh peers F  installs the peers pinned in requirements file F into the pinned environment
#   setup.sh torch-plan  says where torch would come from (a local wheel or the package index)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOCK="$ROOT/requirements/lock.txt"
BASE_PYTHON=${TARNVALE_BASE_PYTHON:-$(command -v python3.11 || command -v python3)}
KEY=$( { cat "$LOCK"; "$BASE_PYTHON" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/tarnvale
VENV="$CACHE/venv-$KEY"
PY="$VENV/bin/python"
# The pinned dependencies are shared by every checkout on the machine; the package itself is not:
# each checkout installs its build into its own environment, which sees the shared one through a
# .pth file, so that two checkouts used at once never test each other's code.
CHECKOUT_VENV="$ROOT/build/venv"
CHECKOUT_PY="$CHECKOUT_VENV/bin/python"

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
  [ -f "$VENV/.ready" ] && { exec 9>&-; return 0; }
  "$BASE_PYTHON" -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version' \
    || { log "CPython 3.11 is required (set TARNVALE_BASE_PYTHON)"; exit 1; }
  log "creating $VENV"
  rm -rf "$VENV"
  mkdir -p "$CACHE"
  "$BASE_PYTHON" -m venv "$VENV"
  "$PY" -m pip install -q "$(grep -E '^pip==' "$ROOT/requirements/tools.txt")"
  install_torch
  "$PY" -m pip install -q -r "$LOCK"
  "$PY" -m pip check
  touch "$VENV/.ready"
  exec 9>&-
}

# This checkout's environment: an empty venv of the same interpreter whose site-packages adds the
# shared one after its own (site.addsitedir also runs the .pth files there). Cheap to make, so it is
# remade whenever it points elsewhere (a changed lock file gives another shared environment).
checkout_venv() {
  venv
  drop_stale_install
  [ -f "$CHECKOUT_VENV/.ready" ] && [ "$(cat "$CHECKOUT_VENV/.ready")" = "$VENV" ] && return 0
  mkdir -p "$ROOT/build"
  exec 8>"$ROOT/build/.venv.lock"
  flock 8
  [ -f "$CHECKOUT_VENV/.ready" ] && [ "$(cat "$CHECKOUT_VENV/.ready")" = "$VENV" ] && { exec 8>&-; return 0; }
  rm -rf "$CHECKOUT_VENV"
  # Made by the shared environment's interpreter, the venv runs the same base Python.
  "$PY" -m venv --without-pip "$CHECKOUT_VENV"
  "$PY" - "$CHECKOUT_PY" <<'PTH'
import subprocess, sys, sysconfig
shared = sorted({sysconfig.get_path("purelib"), sysconfig.get_path("platlib")})
own = subprocess.run([sys.argv[1], "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                     capture_output=True, text=True, check=True).stdout.strip()
with open(f"{own}/_tarnvale_shared_env.pth", "w") as pth:
    pth.write("".join(f"import site; site.addsitedir({path!r})\n" for path in shared))
PTH
  echo "$VENV" >"$CHECKOUT_VENV/.ready"
  exec 8>&-
}

# Earlier set-ups installed the package into the shared environment, where every checkout without an
# install of its own would import it: take it out.
drop_stale_install() {
  compgen -G "$VENV/lib/python3*/site-packages/tarnvale-*.dist-info" >/dev/null || return 0
  exec 9>"$CACHE/.lock-$KEY"
  flock 9
  compgen -G "$VENV/lib/python3*/site-packages/tarnvale-*.dist-info" >/dev/null || { exec 9>&-; return 0; }
  log "removing the tarnvale installed in the shared environment $VENV (each checkout now installs its own)"
  "$PY" -m pip uninstall -q -y tarnvale
  exec 9>&-
}

peers() {
  venv
  exec 9>"$CACHE/.lock-$KEY"
  flock 9
  "$PY" -m pip install -q -r "$1" -c "$LOCK"
  exec 9>&-
}

TORCH_PIN=$(grep -E '^torch==' "$LOCK")

# Where torch comes from: a local wheel among pip's find-links first (no download), else the
# package index, whose Linux x86_64 wheels are CUDA builds of several GB (other platforms get CPU builds).
torch_plan() {
  local pip_python=$1
  if "$pip_python" -m pip install -q --dry-run --no-deps --no-index "$TORCH_PIN" >/dev/null 2>&1; then
    echo local
  elif [ "$(uname -s)-$(uname -m)" = Linux-x86_64 ]; then
    echo index-cuda
  else
    echo index-cpu
  fi
}

torch_plan_line() {
  case "$1" in
    local) echo "torch: $TORCH_PIN from a local wheel" ;;
    index-cpu) echo "torch: no local wheel; $TORCH_PIN from the package index (CPU build)" ;;
    index-cuda) echo "torch: no local wheel, and the package index has no CPU build of $TORCH_PIN for Linux x86_64; installing its CUDA build (several GB)" ;;
  esac
}

install_torch() {
  local plan
  plan=$(torch_plan "$PY")
  log "$(torch_plan_line "$plan")"
  if [ "$plan" = local ]; then
    "$PY" -m pip install -q --no-deps --no-index "$TORCH_PIN"
  else
    "$PY" -m pip install -q "$TORCH_PIN"
  fi
}

install() {
  checkout_venv
  log "building the engine and installing tarnvale into $CHECKOUT_VENV"
  # pip and the build tools come from the shared environment; the package lands in this checkout's.
  PATH="$VENV/bin:$PATH" "$CHECKOUT_PY" -m pip install -q --no-deps --no-build-isolation "$ROOT"
}

case "${1:-}" in
  system) system ;;
  venv) checkout_venv ;;
  install) install ;;
  python) echo "$CHECKOUT_PY" ;;
  tools) echo "$VENV/bin" ;;
  peers) peers "${2:?usage: $0 peers REQUIREMENTS_FILE}" ;;
  torch-plan) torch_plan_line "$(torch_plan "$BASE_PYTHON")" ;;
  all) system; install ;;
  *) echo "usage: $0 system|venv|install|python|tools|peers FILE|torch-plan|all" >&2; exit 2 ;;
esac
