"""IonQ REST job client: a batch submitted and polled concurrently against one request at a time.

Both clients talk to the local IonQ service with the same per-request latency and make the same
requests per circuit (a POST, then two GETs of the job: status and result). The plain client is an
aiohttp session sending them one after another; `VendorJobPool` overlaps them over its pooled
connections.

    python -P bench/vendor_job_pool.py [--circuits 200] [--latency 0.01] [--connections 5]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time

import aiohttp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

from fakes.ionq_server import TEST_API_KEY, IonQServer  # noqa: E402

from tarnvale.ml.vendor_job_pool import JobStatus, VendorJobPool  # noqa: E402

BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


async def plain_client(base_url: str, circuits: list) -> int:
    headers = {"Authorization": f"Bearer {TEST_API_KEY}", "Content-Type": "application/json"}
    completed = 0
    async with aiohttp.ClientSession(headers=headers) as session:
        ids = []
        for i, circuit in enumerate(circuits):
            body = {"target": "simulator", "shots": 100, "name": f"batch_{i}", "input": circuit}
            async with session.post(f"{base_url}/jobs", json=body) as response:
                response.raise_for_status()
                ids.append((await response.json())["id"])
        for job_id in ids:
            for _ in range(2):  # status, then result
                async with session.get(f"{base_url}/jobs/{job_id}") as response:
                    response.raise_for_status()
                    record = await response.json()
            completed += record["status"] == "completed"
    return completed


async def pooled_client(base_url: str, circuits: list, connections: int) -> int:
    async with VendorJobPool(TEST_API_KEY, max_connections=connections, base_url=base_url) as pool:
        ids = await pool.submit_batch(circuits, target="simulator", shots=100)
        results = await pool.get_results_parallel(ids, polling_interval=0.01)
    return sum(result.status == JobStatus.COMPLETED for result in results)


def timed(coro) -> tuple[float, int]:
    start = time.perf_counter()
    completed = asyncio.run(coro)
    return time.perf_counter() - start, completed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--circuits", type=int, default=200)
    parser.add_argument("--latency", type=float, default=0.01)
    parser.add_argument("--connections", type=int, default=5)
    args = parser.parse_args()
    circuits = [BELL] * args.circuits
    with IonQServer(latency=args.latency) as server:
        plain, plain_done = timed(plain_client(server.api_url(), circuits))
        server.reset_in_flight()
        pooled, pooled_done = timed(pooled_client(server.api_url(), circuits, args.connections))
        in_flight = server.max_in_flight
    assert plain_done == pooled_done == args.circuits, (plain_done, pooled_done)
    print(f"{args.circuits} circuits, {args.latency * 1000:.0f} ms per request; plain {plain:.3f}s, "
          f"pool {pooled:.3f}s, at most {in_flight} requests in flight")
    print(f"{'label':<56} {'ratio':>7}  goal")
    print(f"{f'VendorJobPool ({args.connections} connections) / sequential aiohttp':<56} {pooled / plain:>7.3f}  <= 0.35")


if __name__ == "__main__":
    main()
