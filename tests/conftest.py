import os

# Keep every test's threads within the machine: the engine, Lightning, qsim and torch all use OpenMP.
os.environ.setdefault("OMP_NUM_THREADS", "2")
os.environ.setdefault("TARNVALE_NUM_THREADS", os.environ["OMP_NUM_THREADS"])
for var in ("NO_PROXY", "no_proxy"):
    os.environ[var] = ",".join(filter(None, ["127.0.0.1,localhost", os.environ.get(var, "")]))
