"""Tunneling search: ranking by a distance discounted by a barrier-crossing probability.

A candidate at distance d from the query crosses a barrier of height b with the
probability P = min(1, exp(-2·sqrt(2b)·d)), as a particle tunnels through a square
barrier; candidates are ranked by d·(1 - b·P). The crosser also builds an
amplitude-amplification circuit from a vector and runs it on its device, clusters
histories into regimes, and finds the precursors of an event.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Coroutine

import numpy as np

from tarnvale._args import check_float, check_int, check_type
from tarnvale.backends.device_contract import CircuitBuilder, GateType, QuantumBackend, QuantumCircuit  # noqa: F401

REGIME_PASSES = 10
REGIME_NOISE = 0.3  # noise scale of the first pass, shrinking linearly to a tenth of it
PRECURSOR_SIMILARITY = 0.7
PRECURSOR_BARRIER = 0.9
PRECURSOR_TOP_K = 3


@dataclass(eq=False)
class TunnelingResult:
    vector: np.ndarray
    distance: float
    tunneling_probability: float

    def __eq__(self, other: object) -> bool:
        # The vector by value: `==` on arrays has no single truth value.
        if other.__class__ is not self.__class__:
            return NotImplemented
        return ((self.distance, self.tunneling_probability) == (other.distance, other.tunneling_probability)
                and np.array_equal(self.vector, other.vector))


class BarrierCrosser:
    def __init__(self, quantum_backend: QuantumBackend):
        # Owned by whoever built it: never checked, initialised or closed here.
        self.quantum_backend = quantum_backend

    # Search --------------------------------------------------------------------------

    def tunnel_search(self, query: np.ndarray, candidates: list, barrier_threshold: float = 0.8,
                      top_k: int = 10) -> list[TunnelingResult]:
        # A NaN key compares false both ways and leaves the order of every other result arbitrary:
        # a NaN barrier or distance is refused, and so is an infinite barrier (inf times 0 is NaN).
        barrier = check_float(barrier_threshold, "barrier_threshold", text=True, finite=True)
        top_k = check_int(top_k, "top_k")
        if top_k < 0:
            raise ValueError(f"Argument 'top_k' must be non-negative, got {top_k}")
        check_type(candidates, "candidates", list)
        shape = np.shape(query)
        results = []
        for i, candidate in enumerate(candidates):
            # numpy would broadcast a candidate of another shape against the query.
            if np.shape(candidate) != shape:
                raise ValueError(f"candidate {i} has shape {np.shape(candidate)}, the query {shape}")
            distance = float(np.linalg.norm(query - candidate))
            if math.isnan(distance):
                raise ValueError(f"candidate {i} is at a NaN distance from the query (a NaN in the vectors, "
                                 f"or an infinity of the same sign in both)")
            probability = self._calculate_tunneling_probability(distance, barrier)
            results.append(TunnelingResult(vector=candidate, distance=distance, tunneling_probability=probability))
        results.sort(key=lambda r: r.distance * (1 - barrier * r.tunneling_probability))
        return results[:top_k]

    def _calculate_tunneling_probability(self, distance: float, barrier: float) -> float:
        d = check_float(distance, "distance", text=True)
        b = check_float(barrier, "barrier", text=True)
        kappa = np.sqrt(2 * b)  # NaN for a negative barrier, which then crosses freely
        transmission = np.exp(-2 * kappa * d)
        return float(transmission) if transmission < 1.0 else 1.0

    def _cosine_similarity(self, a: np.ndarray, b: np.ndarray) -> float:
        return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))

    # Circuits ------------------------------------------------------------------------

    def quantum_tunneling_circuit(self, source: np.ndarray, target: Any, barrier: float
                                  ) -> Coroutine[Any, Any, QuantumCircuit]:
        """Loads the leading components as RY angles, then amplitude-amplification rounds.

        `target` and `barrier` do not shape the circuit.
        """
        check_float(barrier, "barrier", text=True)
        return self._build_tunneling_circuit(source)

    async def _build_tunneling_circuit(self, source: np.ndarray) -> QuantumCircuit:
        n = int(np.ceil(np.log2(len(source))))
        builder = CircuitBuilder(n)
        normalised = source / np.linalg.norm(source)
        for i in range(min(n, len(normalised))):
            a = float(np.abs(normalised[i]))
            if a > 1e-10:
                builder.ry(i, 2 * np.arcsin(min(a, 1.0)))
        iterations = int(np.pi / 4 * np.sqrt(2**n))
        for _ in range(iterations):
            for i in range(n):
                builder.h(i)
            if n >= 2:
                builder.cz(0, 1)
            for i in range(n):
                builder.h(i).x(i)
            if n >= 2:
                builder.cz(0, 1)
            for i in range(n):
                builder.x(i).h(i)
        builder.measure_all()
        return builder.build()

    def execute_tunneling_search(self, source: np.ndarray, target: Any, barrier: float, shots: int = 1000
                                 ) -> Coroutine[Any, Any, Any]:
        barrier = check_float(barrier, "barrier", text=True)
        shots = check_int(shots, "shots")
        return self._execute_tunneling_search(source, target, barrier, shots)

    async def _execute_tunneling_search(self, source: np.ndarray, target: Any, barrier: float, shots: int) -> Any:
        circuit = await self.quantum_tunneling_circuit(source, target, barrier)
        return await self.quantum_backend.execute_circuit(circuit, shots=shots)

    # Histories -----------------------------------------------------------------------

    def discover_regimes(self, historical_data: list, n_regimes: int = 3) -> list[list[int]]:
        """k-means whose assignments get normal noise shrinking over the passes.

        Draws from numpy's global generator: the initial centres, then N·k normal
        values per pass (vector by vector), so a seeded generator repeats the result.
        """
        check_type(historical_data, "historical_data", list)
        k = check_int(n_regimes, "n_regimes")
        n = len(historical_data)
        # Nothing to split, or no regimes to split into: no clusters, and nothing drawn.
        if n == 0 or k == 0:
            return []
        picks = np.random.choice(n, k, replace=False)
        points = np.asarray(historical_data).reshape(n, -1)
        centres = points[picks].astype(np.result_type(points.dtype, np.float64))
        clusters: list[list[int]] = []
        for t in range(REGIME_PASSES):
            distances = np.linalg.norm(points[:, None, :] - centres[None, :, :], axis=2)
            # One draw of k values per vector, in list order: the same stream as
            # drawing vector by vector.
            noise = np.random.randn(n, k) * (REGIME_NOISE * (1 - t / REGIME_PASSES))
            assignment = np.argmin(distances + noise, axis=1)
            clusters = [np.flatnonzero(assignment == i).tolist() for i in range(k)]
            for i, members in enumerate(clusters):
                if members:
                    centres[i] = points[members].mean(axis=0)
        return clusters

    def find_precursors(self, target_event: np.ndarray, historical_states: list, lookback_window: int = 10
                        ) -> list[np.ndarray]:
        check_type(historical_states, "historical_states", list)
        window = check_int(lookback_window, "lookback_window")
        precursors = []
        for i, entry in enumerate(historical_states):
            state, _timestamp = entry
            if self._cosine_similarity(state, target_event) > PRECURSOR_SIMILARITY:
                lookback = [s for s, _ in historical_states[max(0, i - window):i]]
                if lookback:
                    nearest = self.tunnel_search(target_event, lookback, barrier_threshold=PRECURSOR_BARRIER,
                                                 top_k=PRECURSOR_TOP_K)
                    precursors.extend(result.vector for result in nearest)
        return precursors
