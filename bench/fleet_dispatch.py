"""Fleet dispatcher overhead: 2,000 small circuits over four mock devices against a plain gather.

The peer awaits `execute_circuit` of every circuit on one mock device with one
`asyncio.gather`; the dispatcher ranks, deals, runs four shares concurrently, records
statistics and puts the results back into input order. Both run on the same event loop after
a warm-up; the best of a few rounds is compared.

    python bench/fleet_dispatch.py [--circuits 2000] [--repeat 5]
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.ml.fleet_dispatcher import BackendConfig, FleetDispatcher


def circuit(i: int):
    builder = CircuitBuilder(4)
    for q in range(4):
        if (i >> q) & 1:
            builder.x(q)
    return builder.h(0).cnot(0, 1).build()


def main(n: int, repeat: int) -> None:
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete
    circuits = [circuit(i) for i in range(n)]
    single = MockQuantumBackend("single")
    dispatcher = FleetDispatcher([BackendConfig(MockQuantumBackend(f"m{k}"), f"m{k}") for k in range(4)])

    async def peer():
        return await asyncio.gather(*(single.execute_circuit(c, 100) for c in circuits))

    async def ours():
        return await dispatcher.execute_distributed(circuits, 100)

    run(peer())
    run(ours())
    t_peer = best_time(lambda: run(peer()), max_runs=repeat)
    t_ours = best_time(lambda: run(ours()), max_runs=repeat)
    loop.close()
    print(f"{'label':<46} {'ratio':>7} {'goal':>7}")
    print(f"{f'execute_distributed {n} circuits / gather':<46} {t_ours / t_peer:>7.2f} {'<= 1.2':>7}")
    print(f"(ours {t_ours * 1e3:.1f} ms, peer {t_peer * 1e3:.1f} ms)")


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--circuits", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    main(args.circuits, args.repeat)
