import os

# Keep every test's threads within the machine: the engine, Lightning, qsim and torch all use OpenMP.
os.environ.setdefault("OMP_NUM_THREADS", "2")
os.environ.setdefault("TARNVALE_NUM_THREADS", os.environ["OMP_NUM_THREADS"])
for var in ("NO_PROXY", "no_proxy"):
    os.environ[var] = ",".join(filter(None, ["127.0.0.1,localhost", os.environ.get(var, "")]))

# Property tests: CI runs a fixed-seed profile so that a red run can be repeated from the log; locally
# the default profile draws new examples each run. Neither keeps a timing deadline: shared machines
# stall, and a slow example is not a wrong one.
from hypothesis import HealthCheck, settings

settings.register_profile("ci", derandomize=True, deadline=None, database=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("dev", deadline=None, print_blob=True, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "dev"))
