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
import time

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.ml.fleet_dispatcher import BackendConfig, FleetDispatcher


def circuit(i: int):
    builder = CircuitBuilder(4)
    for q in range(4):
        if (i >> q) & 1:
            builder.x(q)
    return builder.h(0).cnot(0, 1).build()


async def best_of(repeat: int, make) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        await make()
        times.append(time.perf_counter() - start)
    return min(times)


async def main(n: int, repeat: int) -> None:
    circuits = [circuit(i) for i in range(n)]
    single = MockQuantumBackend("single")
    dispatcher = FleetDispatcher([BackendConfig(MockQuantumBackend(f"m{k}"), f"m{k}") for k in range(4)])

    def peer():
        return asyncio.gather(*(single.execute_circuit(c, 100) for c in circuits))

    def ours():
        return dispatcher.execute_distributed(circuits, 100)

    await peer()
    await ours()
    t_peer = await best_of(repeat, peer)
    t_ours = await best_of(repeat, ours)
    print(f"{'label':<46} {'ratio':>7} {'goal':>7}")
    print(f"{f'execute_distributed {n} circuits / gather':<46} {t_ours / t_peer:>7.2f} {'<= 1.2':>7}")
    print(f"(ours {t_ours * 1e3:.1f} ms, peer {t_peer * 1e3:.1f} ms)")


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--circuits", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    asyncio.run(main(args.circuits, args.repeat))
