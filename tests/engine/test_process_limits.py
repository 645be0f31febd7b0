"""The engine under fork and under memory limits: parallel calls in a forked child complete,
and running out of memory raises MemoryError instead of ending the interpreter."""

import os
import signal

import numpy as np
import pytest

from tarnvale import _engine
from tarnvale._lowering import lower_ops
import fresh_python


def test_forked_child_completes_parallel_simulation_and_search():
    # Sizes above the parallel threshold, run in the parent first so its thread pool exists.
    program = lower_ops(18, [("H", [q]) for q in range(18)] + [("CNOT", [q, q + 1]) for q in range(17)])
    want_state = program.state()
    rows = np.random.default_rng(1).normal(size=(40_000, 64)).astype(np.float32)
    index = _engine.VectorIndex(64, "cosine")
    index.upsert([f"r{i}" for i in range(len(rows))], rows)
    want_hits = index.query(rows[7], 5)
    pid = os.fork()
    if pid == 0:  # the child: any hang is ended by the alarm, any failure by its exit code
        code = 3
        try:
            signal.alarm(15)
            same_state = np.allclose(program.state(), want_state, atol=1e-12)
            ids, scores = index.query(rows[7], 5)
            code = 0 if same_state and ids == want_hits[0] and np.array_equal(scores, want_hits[1]) else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert not os.WIFSIGNALED(status), f"child killed by signal {os.WTERMSIG(status)} (hung)"
    assert os.WEXITSTATUS(status) == 0


# Each case runs in a fresh interpreter: the engine's threads are started first, then the
# address space is capped a little above what is in use and the call is made under the cap.
LIMITED = """
import os
os.environ["TARNVALE_NUM_THREADS"] = "2"  # parallel regions with per-thread buffers, whatever the run's setting
import resource
import numpy as np
from tarnvale import _engine
from tarnvale._lowering import lower_ops

def in_use():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

if "{call}" == "query":
    ids, rows = [str(i) for i in range(1_000_000)], np.ones((1_000_000, 4), np.float32)
    index = _engine.VectorIndex(4, "dot")
    index.upsert(ids, rows)  # ids and rows stay alive: their memory is not free for the heaps
    index.query(np.ones(4, np.float32), 10)
    call = lambda: index.query(np.ones(4, np.float32), 10**9)
else:
    state = lower_ops(22, [("H", [q]) for q in range(22)]).state()
    _engine.marginal(state, [0, 1])
    call = {{
        "marginal": lambda: _engine.marginal(state, list(range(20))),
        "sample": lambda: _engine.sample(state, 1000, 1),
        "state": lambda: lower_ops(26, []).state(),
    }}["{call}"]
resource.setrlimit(resource.RLIMIT_AS, (in_use() + {extra}, resource.RLIM_INFINITY))
try:
    call()
    print("ran")
except MemoryError as e:
    print("MemoryError:", e)
"""


@pytest.mark.parametrize("call, extra_mib, want", [
    # Per-thread partial distributions (8 MiB each) that do not fit beside the result.
    ("marginal", 12, "MemoryError"),
    # Per-thread heaps for a top-k as large as the index.
    ("query", 24, "MemoryError"),
    # Sampling draws from the amplitudes: no 32 MiB probability buffer is needed.
    ("sample", 8, "ran"),
    # Checked against what is available, with a message, before allocating.
    ("state", 64, "MemoryError: a state vector of 26 qubits needs 1.0 GiB"),
])
def test_memory_exhaustion_raises(call, extra_mib, want):
    done = fresh_python.run(LIMITED.format(call=call, extra=extra_mib << 20), timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().startswith(want), done.stdout
