"""The set-up script and the Makefile: each checkout's own environment over the shared one, commands
started together in one checkout, the builds that `make clean` removes, and where torch comes from
(the choice only: no download here)."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import time
from pathlib import Path

import numpy
import pytest

ROOT = Path(__file__).resolve().parent.parent
SETUP = ROOT / "scripts" / "setup.sh"


def torch_plan(**env) -> str:
    done = subprocess.run(["bash", str(SETUP), "torch-plan"], env={**os.environ, **env}, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_missing_local_wheel_falls_back_to_the_index(tmp_path):
    line = torch_plan(PIP_FIND_LINKS=str(tmp_path))
    assert line.startswith("torch: no local wheel")
    assert "package index" in line
    assert len(line.splitlines()) == 1


def test_local_wheel_is_taken_first():
    links = [Path(p) for p in os.environ.get("PIP_FIND_LINKS", "").split()]
    if not any(p.is_dir() and any(p.glob("torch-*.whl")) for p in links):
        pytest.skip("no local torch wheel on this machine")
    line = torch_plan()
    assert line.startswith("torch: torch==") and line.endswith("from a local wheel")


# Two checkouts on one machine ---------------------------------------------------------------------------

BASE_PYTHON = sys._base_executable


def _site_packages(venv: Path) -> Path:
    return next(venv.glob("lib/python3*/site-packages"))


def _ready_cache(folder: Path) -> Path:
    """A cache folder whose shared environment is ready: a venv over the pinned one this run uses, so
    that the set-up reuses it and nothing lands in the machine's own."""
    lock = (ROOT / "requirements" / "lock.txt").read_bytes()
    key = hashlib.sha256(lock + f"{sys.version}\n".encode()).hexdigest()[:16]
    shared = folder / "cache" / "tarnvale" / f"venv-{key}"
    subprocess.run([BASE_PYTHON, "-m", "venv", "--without-pip", str(shared)], check=True, timeout=60)
    pinned = Path(numpy.__file__).resolve().parents[1]
    (_site_packages(shared) / "pinned.pth").write_text(f"import site; site.addsitedir({str(pinned)!r})\n")
    (shared / ".ready").touch()
    return folder / "cache"


@pytest.fixture
def cache(tmp_path):
    return _ready_cache(tmp_path)


def _checkout(folder: Path, version: str) -> Path:
    """A checkout of a small package named tarnvale, with the project's set-up script, lock file and Makefile."""
    for part in ("scripts/setup.sh", "requirements/lock.txt", "requirements/tools.txt", "Makefile"):
        (folder / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / part, folder / part)
    (folder / "tarnvale").mkdir()
    (folder / "tarnvale" / "__init__.py").write_text(f"__version__ = {version!r}\n")
    (folder / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["setuptools"]\nbuild-backend = "setuptools.build_meta"\n'
        f'[project]\nname = "tarnvale"\nversion = "{version}"\n[tool.setuptools]\npackages = ["tarnvale"]\n')
    return folder


def _env(cache: Path) -> dict[str, str]:
    env = {**os.environ, "XDG_CACHE_HOME": str(cache), "TARNVALE_BASE_PYTHON": BASE_PYTHON}
    env.pop("PYTHONPATH", None)
    # Under `make test` this run itself is one that installs what is missing: the checkouts here must not be.
    env.pop("TARNVALE_INSTALL_MISSING", None)
    # Nor do the flags of the make that runs this (its -j among them) reach the makes of the checkouts.
    env.pop("MAKEFLAGS", None)
    return env


def _setup(checkout: Path, step: str, cache: Path) -> subprocess.Popen:
    return subprocess.Popen(["bash", str(checkout / "scripts" / "setup.sh"), step], env=_env(cache), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _finish(process: subprocess.Popen) -> str:
    out, err = process.communicate(timeout=240)
    assert process.returncode == 0, err
    return out.strip()


def _shared_packages(cache: Path) -> list[str]:
    (shared,) = (cache / "tarnvale").glob("venv-*")
    return sorted(path.name for path in _site_packages(shared).glob("tarnvale*"))


@pytest.mark.timeout(300)
def test_two_checkouts_installed_at_once_each_import_their_own(tmp_path, cache):
    checkouts = {version: _checkout(tmp_path / version, version) for version in ("1.0", "2.0")}
    for process in [_setup(checkout, "install", cache) for checkout in checkouts.values()]:
        _finish(process)
    for version, checkout in checkouts.items():
        python = _finish(_setup(checkout, "python", cache))
        assert Path(python).is_relative_to(checkout)
        # From outside the checkout: the installed package, with the pinned dependencies beside it.
        done = subprocess.run([python, "-c", "import numpy, tarnvale; print(tarnvale.__version__, tarnvale.__file__)"],
                              cwd=tmp_path, capture_output=True, text=True, timeout=60, check=True)
        found, where = done.stdout.split()
        assert found == version and Path(where).is_relative_to(checkout / "build")
    assert _shared_packages(cache) == []


def test_a_package_left_in_the_shared_environment_is_taken_out(tmp_path, cache):
    (shared,) = (cache / "tarnvale").glob("venv-*")
    old = _checkout(tmp_path / "old", "0.9")
    subprocess.run([shared / "bin" / "python", "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation",
                    str(old)], check=True, capture_output=True, timeout=120)
    assert _shared_packages(cache)
    checkout = _checkout(tmp_path / "new", "1.0")
    _finish(_setup(checkout, "venv", cache))
    assert _shared_packages(cache) == []
    python = _finish(_setup(checkout, "python", cache))
    done = subprocess.run([python, "-c", "import tarnvale"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert "No module named 'tarnvale'" in done.stderr


# Commands run at once in one checkout --------------------------------------------------------------------

PARTS = [f"part{i}" for i in range(200)]


def _many_part_checkout(folder: Path) -> Path:
    """A checkout whose package has many modules, so that a reinstall has it half in place for a while;
    its quickstart and its test import every one of them."""
    checkout = _checkout(folder, "1.0")
    for name in PARTS:
        (checkout / "tarnvale" / f"{name}.py").write_text(f"NAME = {name!r}\n")
    import_all = f"for name in {PARTS!r}:\n    assert importlib.import_module(f'tarnvale.{{name}}').NAME == name\n"
    (checkout / "examples").mkdir()
    (checkout / "examples" / "quickstart.py").write_text(
        f"import importlib\nimport tarnvale\n{import_all}print('tarnvale', tarnvale.__version__)\n")
    # The test says when it has started, imports the package once told to go on, and notes that it ran.
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_parts.py").write_text(
        "import importlib, os, pathlib, time\nimport tarnvale\n\n"
        "def test_parts():\n    pathlib.Path(os.environ['STARTED']).touch()\n"
        "    deadline = time.monotonic() + 120\n"
        "    while not os.path.exists(os.environ['GO_ON']) and time.monotonic() < deadline:\n        time.sleep(0.05)\n"
        + textwrap.indent(import_all, "    ")
        + "    with open(os.environ['ORDER'], 'a') as order:\n        order.write('run\\n')\n")
    return checkout


def _make(checkout: Path, cache: Path, *args: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(["make", *args], cwd=cwd or checkout, env=_env(cache), capture_output=True, text=True,
                          timeout=240)


@pytest.mark.timeout(600)
def test_two_demos_started_together_in_one_checkout_both_succeed(tmp_path, cache):
    checkout = _many_part_checkout(tmp_path / "my projects" / "tarnvale")
    _finish(_setup(checkout, "install", cache))
    for _ in range(3):
        demos = [subprocess.Popen(["make", "demo"], cwd=checkout, env=_env(cache), text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(2)]
        for demo in demos:
            out, _ = demo.communicate(timeout=240)
            assert demo.returncode == 0, out
            assert "tarnvale 1.0" in out


def _wait_for(path: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 120
    while not path.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert path.exists(), process.communicate()[0]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("target", ["setup", "clean"])
def test_a_reinstall_or_clean_waits_for_a_test_run_of_the_checkout(tmp_path, cache, target):
    checkout = _many_part_checkout(tmp_path / "my projects" / "tarnvale")
    _finish(_setup(checkout, "install", cache))
    started, go_on, order = tmp_path / "started", tmp_path / "go on", tmp_path / "order.log"
    env = {**_env(cache), "STARTED": str(started), "GO_ON": str(go_on), "ORDER": str(order)}
    run = subprocess.Popen(["make", "-o", "setup", "test-py", "PYTEST_ARGS=-q -p no:cacheprovider tests/test_parts.py"],
                           cwd=checkout, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    _wait_for(started, run)
    other = subprocess.Popen(["make", target], cwd=checkout, env=env, text=True, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    said = ""
    for line in other.stdout:  # until it says that it waits for the run, or ends
        said += line
        if "waiting for another command" in line:
            break
    go_on.touch()
    said += other.communicate(timeout=240)[0]
    assert other.returncode == 0, said
    with order.open("a") as log:
        log.write(f"{target}\n")
    out, _ = run.communicate(timeout=240)
    assert run.returncode == 0, out
    assert order.read_text() == f"run\n{target}\n", said


# make dev, make clean, make python -----------------------------------------------------------------------

ENGINE = "_engine" + sysconfig.get_config_var("EXT_SUFFIX")


def _with_tools(cache: Path) -> Path:
    """The cache, with this machine's pinned build tools in its shared environment."""
    tools = Path(_finish(subprocess.Popen(["bash", str(SETUP), "tools"], text=True, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)))
    (shared,) = (cache / "tarnvale").glob("venv-*")
    for tool in ("cmake", "ctest", "ninja"):
        (shared / "bin" / tool).symlink_to(tools / tool)
    return cache


@pytest.fixture
def tool_cache(cache):
    return _with_tools(cache)


def _stand_in_engine(checkout: Path) -> Path:
    """Gives the checkout a CMake project that builds a stand-in engine file and has one C++ test, in no time."""
    (checkout / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(stand_in NONE)\n"
        f"add_custom_command(OUTPUT {ENGINE} COMMAND ${{CMAKE_COMMAND}} -E touch {ENGINE})\n"
        f"add_custom_target(engine ALL DEPENDS {ENGINE})\n"
        "enable_testing()\nadd_test(NAME stand_in COMMAND ${CMAKE_COMMAND} -E true)\n")
    return checkout


def _engine_checkout(folder: Path) -> Path:
    return _stand_in_engine(_checkout(folder, "1.0"))


def _engines_beside_the_sources(checkout: Path) -> list[str]:
    return sorted(path.name for path in (checkout / "tarnvale").iterdir() if "_engine" in path.name)


@pytest.mark.timeout(300)
def test_make_dev_builds_over_a_build_copied_from_another_checkout(tmp_path, tool_cache):
    first, second = (_engine_checkout(tmp_path / name) for name in ("first", "second copy"))
    done = _make(first, tool_cache, "dev")
    assert done.returncode == 0, done.stderr
    shutil.copytree(first / "build", second / "build", symlinks=True)
    done = _make(second, tool_cache, "dev")
    assert done.returncode == 0, done.stderr
    assert _engines_beside_the_sources(second) == [ENGINE]


@pytest.mark.timeout(300)
def test_make_clean_removes_every_build_the_dev_engine_included(tmp_path, tool_cache):
    checkout = _engine_checkout(tmp_path / "my projects" / "tarnvale")
    done = _make(checkout, tool_cache, "dev")
    assert done.returncode == 0, done.stderr
    assert _engines_beside_the_sources(checkout) == [ENGINE]
    (checkout / "tarnvale" / f".{ENGINE}.tmp").touch()  # what an interrupted `make dev` leaves
    done = _make(checkout, tool_cache, "clean")
    assert done.returncode == 0, done.stderr
    assert _engines_beside_the_sources(checkout) == []
    assert not (checkout / "build").exists()


def _make_version() -> tuple[int, ...]:
    found = re.match(r"GNU Make (\d+)\.(\d+)", subprocess.run(["make", "--version"], capture_output=True,
                                                               text=True).stdout)
    return tuple(int(part) for part in found.groups()) if found else (0,)


@pytest.mark.skipif(_make_version() < (4, 4), reason="GNU make before 4.4 prints 'Entering directory' before it "
                                                     "reads a makefile: only the caller's --no-print-directory helps")
@pytest.mark.parametrize("how", ["-C", "inside another make"])
def test_make_python_prints_the_interpreter_alone(tmp_path, cache, how):
    checkout = _checkout(tmp_path / "my projects" / "tarnvale", "1.0")
    if how == "-C":
        done = _make(checkout, cache, "-C", str(checkout), "python", cwd=tmp_path)
    else:
        (tmp_path / "Makefile").write_text(f"all:\n\t@echo \"[$$($(MAKE) -C '{checkout}' python)]\"\n")
        done = _make(checkout, cache, "-C", str(tmp_path), cwd=tmp_path)
        assert done.stdout.count("[") == 1, done.stdout
        done.stdout = done.stdout.split("[")[1].split("]")[0]
    assert done.returncode == 0, done.stderr
    python = Path(done.stdout.rstrip("\n"))
    assert python == checkout / "build" / "venv" / "bin" / "python" and python.exists()


# The package run from the checkout's root ----------------------------------------------------------------

@pytest.mark.parametrize("statement", ["from tarnvale import _engine", "import tarnvale._lowering"])
def test_running_the_sources_without_their_engine_says_to_run_make_dev(tmp_path, statement):
    shutil.copytree(ROOT / "tarnvale", tmp_path / "tarnvale", ignore=shutil.ignore_patterns("_engine*", "__pycache__"))
    done = subprocess.run([sys.executable, "-c", statement], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert done.returncode == 1
    assert "cannot import name '_engine' from 'tarnvale'" in done.stderr
    assert "Run `make dev` in the checkout" in done.stderr


# make clean between a command's set-up and its run --------------------------------------------------------

@pytest.fixture(scope="module")
def module_cache(tmp_path_factory):
    return _with_tools(_ready_cache(tmp_path_factory.mktemp("shared")))


VERSION_TEST = "import tarnvale\n\ndef test_version():\n    assert tarnvale.__version__ == '1.0'\n"


@pytest.fixture(scope="module")
def full_checkout(tmp_path_factory):
    """A checkout that `make demo`, `make test` and `make bench` run in: many modules (an install that takes
    a while), a stand-in engine with one C++ test, a Python test and two benchmarks."""
    checkout = _stand_in_engine(_many_part_checkout(tmp_path_factory.mktemp("full") / "my projects" / "tarnvale"))
    (checkout / "tests" / "test_version.py").write_text(VERSION_TEST)
    (checkout / "bench").mkdir()
    for name in ("run", "ratios"):
        (checkout / "bench" / f"{name}.py").write_text(f"import tarnvale\nprint('bench {name}', tarnvale.__version__)\n")
    (checkout / "bench" / "workloads.py").touch()
    pins = (ROOT / "requirements" / "lock.txt").read_text().splitlines()
    (checkout / "requirements" / "bench.txt").write_text(next(pin for pin in pins if pin.startswith("numpy==")) + "\n")
    return checkout


@pytest.mark.timeout(600)
@pytest.mark.parametrize("target, rounds, said", [
    ("demo", 3, "tarnvale 1.0"),
    ("test", 1, "1 passed"),
    ("bench", 1, "bench ratios 1.0"),
])
def test_a_clean_during_the_install_step_leaves_the_command_whole(full_checkout, module_cache, target, rounds, said):
    for _ in range(rounds):
        command = subprocess.Popen(["make", target, "PYTEST_ARGS=-q -p no:cacheprovider tests/test_version.py",
                                    "THREAD_LIMIT_TESTS=-q -p no:cacheprovider tests/test_version.py"],
                                   cwd=full_checkout, env=_env(module_cache), text=True, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        out = ""
        for line in command.stdout:  # until its install step has begun
            out += line
            if "installing tarnvale into" in line:
                break
        clean = _make(full_checkout, module_cache, "clean")
        out += command.communicate(timeout=240)[0]
        assert clean.returncode == 0, clean.stderr
        assert command.returncode == 0, out
        assert said in out


# A lock that cannot be opened ---------------------------------------------------------------------------

@pytest.fixture(params=["directory", "immutable", "read-only file", "read-only mount", "build/ linked under a file"])
def unopenable_lock(request, tmp_path):
    """A checkout whose build/.lock cannot be opened for writing, and the command prefix that runs there."""
    checkout = _checkout(tmp_path / "my projects" / "tarnvale", "1.0")
    lock = checkout / "build" / ".lock"
    prefix = []
    if request.param == "build/ linked under a file":
        (tmp_path / "a file").touch()
        lock.parent.symlink_to(tmp_path / "a file" / "build")
    else:
        lock.parent.mkdir()
    if request.param == "directory":
        lock.mkdir()
    elif request.param == "immutable":
        lock.touch()
        if not shutil.which("chattr") or subprocess.run(["chattr", "+i", lock], capture_output=True).returncode:
            pytest.skip("chattr +i cannot be set here")
        request.addfinalizer(lambda: subprocess.run(["chattr", "-i", lock], check=True))
    elif request.param == "read-only file":
        lock.touch()
        lock.chmod(0o444)
    elif request.param == "read-only mount":
        prefix = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" "$0" && mount -o remount,ro,bind "$0" && exec "$@"',
                  lock.parent]
        if not shutil.which("unshare") or subprocess.run([*prefix, "true"], capture_output=True).returncode:
            pytest.skip("no read-only bind mount here")
    if not prefix:
        try:
            lock.open("a").close()
        except OSError:
            pass
        else:
            pytest.skip(f"a {request.param} lock can be opened here (root)")
    return checkout, prefix


def _make_within(seconds: float, checkout: Path, env: dict[str, str], *args: str,
                 prefix: list = ()) -> subprocess.CompletedProcess:
    """`make ARGS` in its own session, killed with all it started if it still runs after SECONDS."""
    make = subprocess.Popen([*prefix, "make", *args], cwd=checkout, env=env, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = make.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(make.pid, signal.SIGKILL)
        out, err = make.communicate()
        pytest.fail(f"make {' '.join(args)} still runs after {seconds} s:\n{err[-2000:]}")
    return subprocess.CompletedProcess(make.args, make.returncode, out, err)


@pytest.mark.parametrize("target", ["test-py", "clean"])
def test_a_lock_that_cannot_be_opened_is_an_error_not_a_hang(tmp_path, unopenable_lock, target):
    checkout, prefix = unopenable_lock
    done = _make_within(15, checkout, _env(tmp_path / "cache"), "-s", target, prefix=prefix)
    assert done.returncode != 0
    assert f"cannot open the lock file {checkout / 'build' / '.lock'}" in done.stderr
    assert "writable" in done.stderr
    if (checkout / "build").is_symlink():
        assert f"build/ being a link to {(checkout / 'build').readlink()}" in done.stderr, done.stderr


@pytest.mark.parametrize("target", ["a file elsewhere", "a file yet to be made"])
def test_a_lock_that_is_a_symlink_is_taken(tmp_path, target):
    checkout = _checkout(tmp_path / "my projects" / "tarnvale", "1.0")
    (checkout / "build").mkdir()
    elsewhere = tmp_path / "elsewhere.lock"
    if target == "a file elsewhere":
        elsewhere.touch()
    (checkout / "build" / ".lock").symlink_to(elsewhere)
    test_py = _make_within(15, checkout, _env(tmp_path / "cache"), "-s", "test-py")
    assert test_py.returncode != 0
    assert "run `make setup` (or `make test`) first" in test_py.stderr
    clean = _make_within(15, checkout, _env(tmp_path / "cache"), "-s", "clean")
    assert clean.returncode == 0, clean.stderr
    assert not (checkout / "build").exists()


# A missing or interrupted install -----------------------------------------------------------------------

def _demo_checkout(folder: Path) -> Path:
    """A checkout with a quickstart that prints the version and one test of it."""
    checkout = _checkout(folder, "1.0")
    (checkout / "examples").mkdir()
    (checkout / "examples" / "quickstart.py").write_text("import tarnvale\nprint('tarnvale', tarnvale.__version__)\n")
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_version.py").write_text(VERSION_TEST)
    return checkout


def _test_py_says_to_set_up_and_demo_installs(checkout: Path, cache: Path) -> subprocess.CompletedProcess:
    test_py = _make(checkout, cache, "test-py", "PYTEST_ARGS=-q -p no:cacheprovider tests/test_version.py")
    assert test_py.returncode != 0, test_py.stdout
    assert "run `make setup` (or `make test`) first" in test_py.stderr
    demo = _make(checkout, cache, "demo")
    assert demo.returncode == 0, demo.stderr
    assert "tarnvale 1.0" in demo.stdout
    return demo


@pytest.mark.timeout(300)
@pytest.mark.parametrize("state", ["fresh checkout", "interrupted install", "interrupted install, new files begun"])
def test_a_missing_install_says_to_set_up_and_the_next_setup_heals_an_interrupted_one(tmp_path, module_cache, state):
    checkout = _demo_checkout(tmp_path / "my projects" / "tarnvale")
    if state != "fresh checkout":
        _finish(_setup(checkout, "install", module_cache))
        # What Ctrl-C during pip's install step leaves: the old version set aside under "~" names, which pip
        # does not put back, and perhaps some of the new files, up to part of their metadata.
        site = _site_packages(checkout / "build" / "venv")
        (site / "tarnvale").rename(site / "~arnvale")
        (site / "tarnvale-1.0.dist-info").rename(site / "~arnvale-1.0.dist-info")
        if state.endswith("begun"):
            (site / "tarnvale").mkdir()
            shutil.copy(checkout / "tarnvale" / "__init__.py", site / "tarnvale")
            (site / "tarnvale-1.0.dist-info").mkdir()
            for name in ("METADATA", "WHEEL"):
                shutil.copy(site / "~arnvale-1.0.dist-info" / name, site / "tarnvale-1.0.dist-info")
    demo = _test_py_says_to_set_up_and_demo_installs(checkout, module_cache)
    assert "Ignoring" not in demo.stderr
    site = _site_packages(checkout / "build" / "venv")
    assert sorted(path.name for path in site.iterdir() if path.suffix != ".pth") == ["tarnvale", "tarnvale-1.0.dist-info"]


@pytest.mark.timeout(300)
def test_an_interrupted_clean_leaves_no_environment_that_passes_for_whole(tmp_path, module_cache):
    checkout = _demo_checkout(tmp_path / "my projects" / "tarnvale")
    _finish(_setup(checkout, "install", module_cache))
    venv = checkout / "build" / "venv"
    # Enough files in the environment that Ctrl-C reaches the clean halfway through removing it.
    bulk = _site_packages(venv) / "bulk"
    bulk.mkdir()
    for name in range(20000):
        (bulk / str(name)).touch()
    clean = subprocess.Popen(["make", "-s", "clean"], cwd=checkout, env=_env(module_cache), start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while bulk.exists() and len(os.listdir(bulk)) == 20000 and time.monotonic() < deadline:
        time.sleep(0.001)
    os.killpg(clean.pid, signal.SIGINT)
    clean.wait(timeout=60)
    # The dev loop's interpreter: this checkout's environment over the pinned one, not the machine's own Python,
    # into which a set-up would install the package.
    python = _make(checkout, module_cache, "-s", "python").stdout.strip()
    done = subprocess.run([python, "-c", "import numpy, sys; print(sys.prefix)"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()) == venv
    _test_py_says_to_set_up_and_demo_installs(checkout, module_cache)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("target", ["setup", "demo"])
def test_an_install_that_pip_puts_elsewhere_is_an_error_not_a_loop(tmp_path, module_cache, target):
    checkout = _demo_checkout(tmp_path / "my projects" / "tarnvale")
    env = {**_env(module_cache), "PIP_TARGET": str(tmp_path / "elsewhere")}
    done = _make_within(60, checkout, env, target)
    assert done.returncode != 0, done.stdout
    assert f"the install did not land in {checkout / 'build' / 'venv'}" in done.stderr


# The checkout's path and the user's environment ---------------------------------------------------------

def _engine_with_a_gtest(checkout: Path) -> Path:
    """Gives the checkout the project's own CMakeLists.txt over a one-source engine with one GoogleTest, so
    that `make test-cpp` builds and discovers C++ tests as the project does, in seconds."""
    shutil.copy(ROOT / "CMakeLists.txt", checkout / "CMakeLists.txt")
    for part, text in {
        "engine/include/tarnvale/one.hpp": "#pragma once\nnamespace tarnvale { int one(); }\n",
        "engine/src/one.cpp": '#include "tarnvale/one.hpp"\nint tarnvale::one() { return 1; }\n',
        "engine/tests/test_one.cpp": '#include <gtest/gtest.h>\n#include "tarnvale/one.hpp"\n'
                                     "TEST(One, IsOne) { EXPECT_EQ(tarnvale::one(), 1); }\n",
    }.items():
        (checkout / part).parent.mkdir(parents=True, exist_ok=True)
        (checkout / part).write_text(text)
    return checkout


def _folder(path: Path) -> Path:
    try:
        path.mkdir(parents=True)
    except OSError as exc:
        pytest.skip(f"this filesystem refuses the name {path.name!r}: {exc}")
    return path


@pytest.mark.timeout(300)
@pytest.mark.parametrize("folder", ["my projects é", "cost$1x", "it's", "a (b) & c*?", "$<x"])
def test_every_command_runs_in_a_checkout_whose_path_the_shell_would_read(tmp_path, module_cache, folder):
    checkout = _engine_with_a_gtest(_demo_checkout(_folder(tmp_path / folder) / "tarnvale"))
    # An older copy beside it, whose name a * or ? in the checkout's path would match: none of its C++ is built.
    old = _folder(tmp_path / f"{folder} old") / "tarnvale" / "engine" / "tests"
    old.mkdir(parents=True)
    (old / "test_old.cpp").write_text('#include <gtest/gtest.h>\nTEST(Old, IsNotBuilt) { FAIL(); }\n')
    _finish(_setup(checkout, "install", module_cache))
    # -o setup: the set-up step (system packages, engine build) is done above.
    demo = _make(checkout, module_cache, "-s", "-o", "setup", "demo")
    assert demo.returncode == 0 and "tarnvale 1.0" in demo.stdout, demo.stdout + demo.stderr
    test_py = _make(checkout, module_cache, "-s", "test-py", "PYTEST_ARGS=-q -p no:cacheprovider tests/test_version.py")
    assert test_py.returncode == 0 and "1 passed" in test_py.stdout, test_py.stdout + test_py.stderr
    python = _make(checkout, module_cache, "-s", "python")
    assert python.returncode == 0, python.stderr
    assert python.stdout == f"{checkout / 'build' / 'venv' / 'bin' / 'python'}\n"
    test_cpp = _make(checkout, module_cache, "-s", "test-cpp")
    assert test_cpp.returncode == 0, test_cpp.stdout[-3000:] + test_cpp.stderr[-3000:]
    assert "One.IsOne" in test_cpp.stdout and "100% tests passed" in test_cpp.stdout


@pytest.mark.timeout(300)
@pytest.mark.parametrize("held, named", [
    (";", "a semicolon (;)"),
    ('"', 'a double quote (")'),
    ("\\", "a backslash (\\)"),
    ("|", "a vertical bar (|)"),
    ("[1]", "a square bracket ([ or ])"),
    ("${x}", "${"),
    ("$ENV{HOME}", "$ENV{"),
    ("$(x)", "$( with a ) after it"),
    ("$<x>", "$< with a > after it"),
    ("\n", "a line break"),
])
def test_a_path_cmake_cannot_build_under_is_named_before_building(tmp_path, module_cache, held, named):
    checkout = _engine_with_a_gtest(_checkout(_folder(tmp_path / f"cost{held}x") / "tarnvale", "1.0"))
    for target in ("setup", "dev", "test-cpp"):
        said = _refusal(_make(checkout, module_cache, "-s", target))
        assert said == f"[setup] CMake cannot build under a path that holds {named}, as this checkout's does: " \
                       "move or rename the checkout"
    assert not any(checkout.glob("build/*/CMakeCache.txt"))


def _refusal(done: subprocess.CompletedProcess) -> str:
    """The one line of ours that a refused `make -s` says, before make's own saying which target failed."""
    assert done.returncode != 0, done.stdout[-3000:] + done.stderr[-3000:]
    said, *makes = done.stderr.splitlines() or [""]
    assert all(line.startswith("make") for line in makes) and not done.stdout, done.stdout[-3000:] + done.stderr[-3000:]
    return said


def _where_checkout(folder: Path) -> Path:
    """A checkout whose quickstart prints where the tarnvale it imports lives, and whose test asserts that it
    is the checkout's installed build; with a stand-in engine, so that `make test` runs there too."""
    checkout = _stand_in_engine(_checkout(folder, "1.0"))
    (checkout / "examples").mkdir()
    (checkout / "examples" / "quickstart.py").write_text(
        "import tarnvale\nprint('tarnvale', tarnvale.__version__, 'from', tarnvale.__file__)\n")
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_installed.py").write_text(
        "import os, tarnvale\n\ndef test_installed():\n"
        "    assert tarnvale.__file__.startswith(os.path.join(os.getcwd(), 'build', 'venv', ''))\n")
    return checkout


@pytest.mark.timeout(300)
@pytest.mark.parametrize("target, pythonpath", [
    ("demo", "."),
    ("demo", "another checkout"),
    ("test-py", "."),
    ("test", "another checkout"),
    ("test", "another checkout, on make's command line"),
])
def test_pythonpath_never_replaces_the_checkouts_installed_build(tmp_path, module_cache, target, pythonpath):
    checkout = _where_checkout(tmp_path / "tarnvale")
    _finish(_setup(checkout, "install", module_cache))
    # Sources that are not the installed build: the working tree, or another clone of a later version.
    other = _checkout(tmp_path / "other's $1", "2.0")
    value = "." if pythonpath == "." else str(other)
    env, given = _env(module_cache), []
    if pythonpath.endswith("command line"):
        given = [f"PYTHONPATH={value}"]
    else:
        env["PYTHONPATH"] = value
    tests = "-q -p no:cacheprovider tests/test_installed.py"
    done = subprocess.run(["make", "-s", "-o", "setup", target, f"PYTEST_ARGS={tests}", f"THREAD_LIMIT_TESTS={tests}",
                           *given], cwd=checkout, env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    if target == "demo":
        assert f"tarnvale 1.0 from {_site_packages(checkout / 'build' / 'venv') / 'tarnvale'}" in done.stdout
    else:
        assert done.stdout.count("1 passed") == (2 if target == "test" else 1), done.stdout
    # Said once, even by `make test`, whose steps are makes of their own.
    assert done.stderr.count("PYTHONPATH") == 1, done.stderr
    assert f"[setup] PYTHONPATH is ignored ({value}): " in done.stderr, done.stderr


@pytest.mark.timeout(300)
@pytest.mark.parametrize("target", ["a folder elsewhere", "a folder yet to be made"])
def test_make_clean_empties_the_folder_a_build_symlink_points_to(tmp_path, module_cache, target):
    checkout = _engine_checkout(tmp_path / "tarnvale")
    elsewhere = tmp_path / "other disk" / "tarnvale-build"
    if target == "a folder elsewhere":
        elsewhere.mkdir(parents=True)
    (checkout / "build").symlink_to(elsewhere)
    for step in ("dev", "test-cpp"):
        done = _make(checkout, module_cache, step)
        assert done.returncode == 0, done.stderr[-3000:]
    assert {path.name for path in elsewhere.iterdir()} >= {"dev", "ctest", "venv"}
    done = _make(checkout, module_cache, "clean")
    assert done.returncode == 0, done.stderr
    assert (checkout / "build").resolve() == elsewhere and list(elsewhere.iterdir()) == []
    assert _engines_beside_the_sources(checkout) == []


@pytest.mark.timeout(300)
@pytest.mark.parametrize("shared", ["a folder both build/ link to", "the first checkout's build/"])
def test_two_checkouts_never_share_one_build_folder(tmp_path, module_cache, shared):
    first, second = _where_checkout(tmp_path / "first"), _checkout(tmp_path / "second", "2.0")
    if shared == "the first checkout's build/":
        folder = first / "build"
        folder.mkdir()
    else:
        folder = tmp_path / "other disk" / "build"
        folder.mkdir(parents=True)
        (first / "build").symlink_to(folder)
    (second / "build").symlink_to(os.path.relpath(folder, second))
    _finish(_setup(first, "install", module_cache))
    # Each would install over, rebuild and clean the other's builds: the second is refused before it touches them.
    for target in ("setup", "test-py", "clean", "python"):
        said = _refusal(_make(second, module_cache, "-s", target))
        assert said == f"[setup] build/ leads to {folder.resolve()}, where the checkout {first.resolve()} builds " \
                       "too: link this checkout's build/ to a folder of its own"
    demo = _make(first, module_cache, "-s", "-o", "setup", "demo")
    assert demo.returncode == 0 and "tarnvale 1.0 from" in demo.stdout, demo.stdout + demo.stderr
    # Once the first checkout no longer builds there, the folder is free.
    first.rename(tmp_path / "first, moved")
    _finish(_setup(second, "install", module_cache))


def _tree(folder: Path) -> set[str]:
    return {os.path.join(top, name) for top, dirs, files in os.walk(folder) for name in dirs + files}


@pytest.mark.parametrize("link", [".", ".."])
def test_a_build_link_to_the_checkout_or_a_folder_holding_it_is_refused(tmp_path, module_cache, link):
    checkout = _demo_checkout(tmp_path / "my projects" / "tarnvale")
    (checkout / "build").symlink_to(link)
    before = _tree(tmp_path)
    # make clean would empty the folder, the checkout with it.
    for target in ("clean", "demo"):
        said = _refusal(_make(checkout, module_cache, "-s", target))
        assert said == f"[setup] build/ leads to {(checkout / link).resolve()}, which holds this checkout: " \
                       "link build/ to a folder of its own"
    assert before <= _tree(tmp_path)


def _recording(cache: Path, log: Path) -> Path:
    """The cache, with its cmake and ctest writing each command line to LOG before they run."""
    (shared,) = (cache / "tarnvale").glob("venv-*")
    for tool in ("cmake", "ctest"):
        wrapper = shared / "bin" / tool
        real = wrapper.resolve()
        wrapper.unlink()
        wrapper.write_text(f'#!/bin/sh\necho {tool} "$@" >>"$TOOL_LOG"\nexec "{real}" "$@"\n')
        wrapper.chmod(0o755)
    return cache


# What the machine has to build with: the processors this process may run on.
PROCESSORS = len(os.sched_getaffinity(0))


@pytest.mark.timeout(300)
@pytest.mark.parametrize("command, settings, jobs", [
    (["make", "test-cpp"], {}, PROCESSORS),
    (["make", "test-cpp"], {"OMP_THREAD_LIMIT": "1"}, PROCESSORS),  # as `make test` runs the C++ tests a second time
    (["make", "-j3", "test-cpp"], {}, 3),
    (["make", "test-cpp"], {"MAKEFLAGS": "-j3"}, 3),
    # Limited to one processor: one job, not one per processor the machine has.
    (["taskset", "-c", str(min(os.sched_getaffinity(0))), "make", "test-cpp"], {}, 1),
    (["make", "dev"], {}, PROCESSORS),
])
def test_builds_and_cpp_tests_use_the_machines_processors(tmp_path, tool_cache, command, settings, jobs):
    if not shutil.which(command[0]):
        pytest.skip(f"no {command[0]} here")
    checkout = _engine_checkout(tmp_path / "tarnvale")
    log = tmp_path / "tools.log"
    env = {**_env(_recording(tool_cache, log)), "TOOL_LOG": str(log), **settings}
    done = subprocess.run(command, cwd=checkout, env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    runs = [line for line in log.read_text().splitlines() if line.startswith("ctest") or "--build" in line]
    assert runs and all(f" -j {jobs}" in line for line in runs), runs
