import os

# Keep every test's threads within the machine: the engine, Lightning, qsim and torch all use OpenMP.
os.environ.setdefault("OMP_NUM_THREADS", "2")
os.environ.setdefault("TARNVALE_NUM_THREADS", os.environ["OMP_NUM_THREADS"])
for var in ("NO_PROXY", "no_proxy"):
    os.environ[var] = ",".join(filter(None, ["127.0.0.1,localhost", os.environ.get(var, "")]))
# The plot exporter drives a headless browser that it does not find by itself; set-up installs
# the system's one under this name.
if not os.environ.get("BROWSER_PATH"):
    import shutil

    _browser = shutil.which("chromium-headless-shell")
    if _browser:
        os.environ["BROWSER_PATH"] = _browser
