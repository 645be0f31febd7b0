#!/usr/bin/env bash
# Sets the project up from a fresh machine, one step at a time:
#   setup.sh system   system packages (compiler, GoogleTest, headless browser, LaTeX with quantikz)
#   setup.sh venv     the pinned virtual environment, outside the checkout, reused when present, and
#                     this checkout's own small environment layered on it (build/venv)
#   setup.sh install  builds the engine and installs the package into this checkout's environment
#   setup.sh run CMD  runs CMD on this checkout's installed package (waits while another command rebuilds it)
#   setup.sh run-python ARGS...  runs this checkout's interpreter on its installed package, as `run` does
#   setup.sh cmake DIR ARGS...  configures and builds DIR (under build/) with CMake
#   setup.sh ctest DIR ARGS...  builds the C++ tests in DIR as `cmake` does, then runs them
#   setup.sh dev      builds the engine beside the sources (tarnvale/_engine*.so)
#   setup.sh clean    removes every build of this checkout, the engine beside the sources included
#   setup.sh python   prints the interpreter of this checkout's environment
#   setup.sh tools    prints the folder of the build tools (cmake, ninja) of the pinned environment
#   setup.sh peers F  installs the peers pinned in requirements file F into the pinned environment
#   setup.sh torch-plan  says where torch would come from (a local wheel or the package index)
set -euo pipefail
# The commands run this checkout's own build: a PYTHONPATH set for other tools would put other sources
# before it (the Makefile says so once).
unset PYTHONPATH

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

# build/ may be a symlink to a folder elsewhere (another disk): that folder is made on first use.
make_build_dir() { mkdir -p "$(realpath -m "$ROOT/build")"; }

# Commands started together in one checkout take turns on build/.lock: whatever writes this checkout's
# builds (its environment, the installed package, the engine builds) holds it exclusively, and whatever
# runs them holds it shared until it ends, so that no run imports a package that another command is
# halfway through reinstalling. The lock lives in build/ so that `make clean` takes it with the rest.
BUILD_LOCK="$ROOT/build/.lock"
BUILD_LOCK_HELD=

lock_build() {  # -s (shared) or -x (exclusive); an exclusive lock already held serves both
  [ "$BUILD_LOCK_HELD" = -x ] && return 0
  local tries=0
  while :; do
    # A `make clean` between making build/ and opening the lock removes build/ again: try anew. A lock
    # that still cannot be opened after half a second never will be (read-only, immutable, another user's).
    if ! { make_build_dir && exec {BUILD_LOCK_FD}>>"$BUILD_LOCK"; } 2>/dev/null; then
      (( ++tries < 25 )) || cannot_lock
      sleep 0.02
      continue
    fi
    if ! flock -n "$1" "$BUILD_LOCK_FD"; then
      log "waiting for another command in this checkout to finish with build/ ($BUILD_LOCK)"
      flock "$1" "$BUILD_LOCK_FD"
    fi
    # `make clean` removes the lock file while it holds it: a lock on a removed file guards nothing. (-L: a
    # lock path that is a symlink names the file it points to.)
    if [ "$(stat -L -c %d:%i "/dev/fd/$BUILD_LOCK_FD")" = "$(stat -L -c %d:%i "$BUILD_LOCK" 2>/dev/null)" ]; then
      BUILD_LOCK_HELD=$1
      own_build
      return 0
    fi
    exec {BUILD_LOCK_FD}>&-
  done
}

unlock_build() {
  [ -n "$BUILD_LOCK_HELD" ] || return 0
  exec {BUILD_LOCK_FD}>&-
  BUILD_LOCK_HELD=
}

# The folder build/ leads to is this checkout's alone: one that another checkout's build/ reaches too would have
# each run, reinstall and clean the other's builds, and one that holds the checkout would be emptied with it
# by `make clean`. The folder names the checkout that builds there in BUILD_OWNER; one copied or moved
# away from its checkout is taken over.
BUILD_OWNER="$ROOT/build/.checkout"

own_build() {
  refuse_foreign_build
  [ "$(cat "$BUILD_OWNER" 2>/dev/null)" = "$(realpath "$ROOT")" ] && return 0
  # A build/ this user may lock but not write (a read-only folder) is still run from.
  printf '%s' "$(realpath "$ROOT")" >"$BUILD_OWNER.$$" 2>/dev/null && mv -f "$BUILD_OWNER.$$" "$BUILD_OWNER" 2>/dev/null || true
}

# Also before `make python` names the environment there, which needs no lock.
refuse_foreign_build() {
  local me dir owner
  me=$(realpath "$ROOT")
  dir=$(realpath -m "$ROOT/build")
  case $me/ in
    "${dir%/}"/*) log "build/ leads to $dir, which holds this checkout: link build/ to a folder of its own"; exit 1 ;;
  esac
  owner=$(cat "$BUILD_OWNER" 2>/dev/null) || owner=
  if [ -n "$owner" ] && [ "$owner" != "$me" ] && [ "$(realpath -m "$owner/build")" = "$dir" ]; then
    log "build/ leads to $dir, where the checkout $owner builds too: link this checkout's build/ to a folder of its own"
    exit 1
  fi
}

cannot_lock() {
  local reason link=
  reason=$( { make_build_dir && : >>"$BUILD_LOCK"; } 2>&1 ) || true
  [ -L "$ROOT/build" ] && link=", build/ being a link to $(realpath -m "$ROOT/build")"
  log "cannot open the lock file $BUILD_LOCK (${reason##*: }$link), on which this checkout's commands take turns:" \
      "make build/ and build/.lock writable by you (chown, chmod u+w, chattr -i, or a read-write mount)," \
      "or work in a clone of your own"
  exit 1
}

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
  refuse_foreign_build
  venv
  drop_stale_install
  checkout_venv_ready && return 0
  lock_build -x
  checkout_venv_ready && return 0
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
}

checkout_venv_ready() {
  [ -f "$CHECKOUT_VENV/.ready" ] && [ "$(cat "$CHECKOUT_VENV/.ready")" = "$VENV" ]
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

# The shared environment first, outside build/.lock (it may take long, under a lock of its own), then
# this checkout's, holding build/.lock for what follows.
locked_checkout_venv() {
  venv
  drop_stale_install
  lock_build -x
  checkout_venv
}

# CMake cannot configure or build under a path that holds one of these (tried with the CMake the lock file
# pins): said in one line before building rather than as a CMake log.
check_cmake_path() {
  local held
  case $1 in
    *';'*) held='a semicolon (;)' ;;
    *'"'*) held='a double quote (")' ;;
    *'\'*) held='a backslash (\)' ;;
    *'|'*) held='a vertical bar (|)' ;;
    *'['*|*']'*) held='a square bracket ([ or ])' ;;
    *'$('*')'*) held='$( with a ) after it' ;;
    *'$<'*'>'*) held='$< with a > after it' ;;
    *$'\n'*|*$'\r'*) held='a line break' ;;
    *)
      # A variable reference: ${, $ENV{, $CACHE{, or any other name CMake reads before a {.
      [[ $1 =~ \$[A-Za-z0-9/_.+-]*\{ ]] || return 0
      held=${BASH_REMATCH[0]} ;;
  esac
  log "CMake cannot build under a path that holds $held, as this checkout's does: move or rename the checkout"
  exit 1
}

install() {
  check_cmake_path "$ROOT"
  locked_checkout_venv
  # Ctrl-C during pip's install step leaves the old version set aside under names that start with "~",
  # which pip does not put back and warns about at every later install, and perhaps metadata of the new
  # one without its record, which pip cannot uninstall. Only pip writes those here.
  local leftover
  for leftover in "$CHECKOUT_VENV"/lib/python3*/site-packages/{~*,tarnvale-*.dist-info}; do
    [ -e "$leftover" ] || continue
    [[ ${leftover##*/} == tarnvale-* && -f $leftover/INSTALLER ]] && continue
    log "removing ${leftover##*/}, left by an interrupted install"
    rm -rf "$leftover"
  done
  log "building the engine and installing tarnvale into $CHECKOUT_VENV"
  # pip and the build tools come from the shared environment; the package lands in this checkout's.
  PATH="$VENV/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL=$(build_jobs) \
    "$CHECKOUT_PY" -m pip install -q --no-deps --no-build-isolation "$ROOT"
  installed || { log "the install did not land in $CHECKOUT_VENV: a pip setting sends it elsewhere" \
                     "(PIP_TARGET, PIP_PREFIX, PIP_ROOT, or the same in a pip.conf)"; exit 1; }
}

# Compiles and the C++ tests run as many jobs as make's -j asks, else one per processor this may run on. Not
# nproc alone: it follows the OMP_NUM_THREADS and OMP_THREAD_LIMIT caps the Makefile sets for the engine.
build_jobs() {
  local flags flag
  read -ra flags <<<"${MAKEFLAGS:-}"
  for flag in "${flags[@]}"; do
    case $flag in
      --) break ;;  # the variables given on make's command line follow
      -j[1-9]*) echo "${flag#-j}"; return ;;
    esac
  done
  env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc
}

# Configures and builds a CMake build folder of this checkout. One copied from another checkout names
# that checkout's sources in its cache, which CMake refuses to reuse: such a folder is built afresh.
cmake_build() {
  local src dir source
  src=$(realpath "$ROOT")
  check_cmake_path "$src"
  dir="$src/$1"
  shift
  lock_build -x
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$source" ] && [ "$(realpath -m "$source")" != "$src" ]; then
    log "${dir#"$src/"} was configured for the sources in $source: building it afresh"
    rm -rf "$dir"
  fi
  PATH="$VENV/bin:$PATH" cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  PATH="$VENV/bin:$PATH" cmake --build "$dir" -j "$(build_jobs)"
}

# The engine beside the sources, so that the interpreter run from the checkout's root imports the
# working tree.
dev() {
  system
  locked_checkout_venv
  cmake_build build/dev -DTARNVALE_BUILD_PYTHON=ON -DTARNVALE_BUILD_TESTS=OFF -DPython_EXECUTABLE="$CHECKOUT_PY"
  local built name
  for built in "$ROOT"/build/dev/_engine*.so; do
    name=$(basename "$built")
    # Replace by rename: processes that have the old module loaded keep their copy intact.
    cp "$built" "$ROOT/tarnvale/.$name.tmp"
    mv -f "$ROOT/tarnvale/.$name.tmp" "$ROOT/tarnvale/$name"
  done
}

# Every build of the checkout: build/ and the engine `dev` puts beside the sources. It waits for the
# commands running on them to end.
clean() {
  lock_build -x
  # The environment's mark first: a clean stopped halfway (Ctrl-C) leaves an environment that is remade, not
  # one without its pyvenv.cfg, whose interpreter is the machine's own Python.
  rm -f "$CHECKOUT_VENV/.ready"
  rm -f "$ROOT"/tarnvale/_engine*.so "$ROOT"/tarnvale/._engine*.so.tmp
  # The lock goes last: a command that starts meanwhile finds no lock file only once the rest is gone. (build/
  # may be a symlink: the slash has find empty the folder it points to, which stays, as does the link.)
  find "$ROOT/build/" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
  rm -f "$BUILD_LOCK"
  rmdir "$ROOT/build" 2>/dev/null || true
}

# The package installed whole: pip adds INSTALLER to its metadata once every file is in place.
installed() {
  checkout_venv_ready && compgen -G "$CHECKOUT_VENV/lib/python3*/site-packages/tarnvale-*.dist-info/INSTALLER" >/dev/null
}

# Runs a command on this checkout's installed package, holding the lock shared until it ends (the command
# keeps it). The install may be missing: a fresh checkout, an interrupted install, or a `make clean` that
# came between a command's set-up and its run. A command that sets itself up (TARNVALE_INSTALL_MISSING,
# from make demo, test and bench) installs it again; any other says how to install it.
run() {
  while :; do
    lock_build -s
    installed && break
    if [ -z "${TARNVALE_INSTALL_MISSING:-}" ]; then
      log "this checkout has no installed package in $CHECKOUT_VENV: run \`make setup\` (or \`make test\`) first"
      exit 1
    fi
    unlock_build
    log "the installed package of this checkout is gone (make clean?): installing it again"
    install
    unlock_build
  done
  exec "$@"
}

# Builds the C++ tests in DIR (under build/) and runs them on that build, holding the lock shared; a
# `make clean` between the two has them built again.
run_ctest() {
  local dir=$1
  while :; do
    cmake_build "$@"
    unlock_build
    lock_build -s
    [ -f "$ROOT/$dir/CTestTestfile.cmake" ] && break
    unlock_build
  done
  PATH="$VENV/bin:$PATH" exec ctest --test-dir "$ROOT/$dir" --output-on-failure -j "$(build_jobs)"
}

case "${1:-}" in
  system) system ;;
  venv) checkout_venv ;;
  install) install ;;
  run) [ $# -ge 2 ] || { echo "usage: $0 run COMMAND [ARGS...]" >&2; exit 2; }; shift; run "$@" ;;
  run-python) shift; run "$CHECKOUT_PY" "$@" ;;
  cmake) [ $# -ge 2 ] || { echo "usage: $0 cmake DIR [CMAKE_ARGS...]" >&2; exit 2; }; shift; cmake_build "$@" ;;
  ctest) [ $# -ge 2 ] || { echo "usage: $0 ctest DIR [CMAKE_ARGS...]" >&2; exit 2; }; shift; run_ctest "$@" ;;
  dev) dev ;;
  clean) clean ;;
  python) echo "$CHECKOUT_PY" ;;
  tools) echo "$VENV/bin" ;;
  peers) peers "${2:?usage: $0 peers REQUIREMENTS_FILE}" ;;
  torch-plan) torch_plan_line "$(torch_plan "$BASE_PYTHON")" ;;
  all) system; install ;;
  *) echo "usage: $0 system|venv|install|run CMD|run-python ARGS|cmake DIR|ctest DIR|dev|clean|python|tools|peers FILE|torch-plan|all" >&2; exit 2 ;;
esac
