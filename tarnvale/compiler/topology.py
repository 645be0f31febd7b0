"""Device topologies: which physical qubits a two-qubit gate can act on directly.

A topology is an undirected coupling graph over physical qubits 0 to n_qubits - 1.
Neighbours are always listed in ascending order and shortest paths come from a
breadth-first search that visits neighbours in that order, so placement and routing
are repeatable.
"""

from __future__ import annotations

import math
from collections import deque
from typing import Iterable, Optional

from tarnvale._args import check_int, check_type


class DeviceTopology:
    """The coupling graph of a device."""

    def __init__(self, n_qubits: int, edges: list, name: str = "custom"):
        n_qubits = check_int(n_qubits, "n_qubits")
        check_type(edges, "edges", list)
        check_type(name, "name", str)
        if n_qubits < 1:
            raise ValueError("A topology needs at least 1 qubit")
        self.n_qubits = n_qubits
        self.name = name
        neighbours: list[set[int]] = [set() for _ in range(n_qubits)]
        for edge in edges:
            if len(edge) != 2:
                raise ValueError(f"Edge {edge!r} must join exactly two qubits")
            a, b = (check_int(q, "edges") for q in edge)
            if not (0 <= a < n_qubits and 0 <= b < n_qubits):
                raise ValueError(f"Edge ({a}, {b}) is outside the device's qubits [0, {n_qubits})")
            if a == b:
                raise ValueError(f"Edge ({a}, {b}) couples a qubit to itself")
            neighbours[a].add(b)
            neighbours[b].add(a)
        self._neighbours: list[tuple[int, ...]] = [tuple(sorted(qs)) for qs in neighbours]

    @property
    def edges(self) -> list[tuple[int, int]]:
        """Each coupled pair once, smaller qubit first, in ascending order."""
        return [(a, b) for a, qs in enumerate(self._neighbours) for b in qs if a < b]

    def _check_qubit(self, qubit) -> int:
        qubit = check_int(qubit, "qubit")
        if not 0 <= qubit < self.n_qubits:
            raise ValueError(f"Qubit {qubit} is not on the device (qubits 0 to {self.n_qubits - 1})")
        return qubit

    def get_neighbors(self, qubit: int) -> list[int]:
        return list(self._neighbours[self._check_qubit(qubit)])

    def is_connected(self, qubit1: int, qubit2: int) -> bool:
        qubit1 = self._check_qubit(qubit1)
        qubit2 = self._check_qubit(qubit2)
        return qubit2 in self._neighbours[qubit1]

    def shortest_path(self, start: int, end: int) -> list[int]:
        """Physical qubits from `start` to `end` inclusive, each two in a row coupled.

        Returns [start] when the two are the same qubit and [] when no path joins them.
        """
        start = self._check_qubit(start)
        end = self._check_qubit(end)
        if start == end:
            return [start]
        previous: dict[int, int] = {start: start}
        queue = deque([start])
        while queue:
            qubit = queue.popleft()
            for neighbour in self._neighbours[qubit]:
                if neighbour in previous:
                    continue
                previous[neighbour] = qubit
                if neighbour == end:
                    return self._walk_back(previous, start, end)
                queue.append(neighbour)
        return []

    @staticmethod
    def _walk_back(previous: dict[int, int], start: int, end: int) -> list[int]:
        path = [end]
        while path[-1] != start:
            path.append(previous[path[-1]])
        path.reverse()
        return path

    def __repr__(self) -> str:
        return f"DeviceTopology(name={self.name!r}, n_qubits={self.n_qubits}, n_edges={len(self.edges)})"


def _all_to_all(n: int) -> Iterable[tuple[int, int]]:
    return ((a, b) for a in range(n) for b in range(a + 1, n))


def _linear(n: int) -> Iterable[tuple[int, int]]:
    return ((q, q + 1) for q in range(n - 1))


def _grid(rows: int, cols: int) -> Iterable[tuple[int, int]]:
    for r in range(rows):
        for c in range(cols):
            q = r * cols + c
            if c + 1 < cols:
                yield q, q + 1
            if r + 1 < rows:
                yield q, q + cols


def create_topology(topology_type: str, n_qubits: Optional[int] = None, rows: Optional[int] = None,
                    cols: Optional[int] = None) -> DeviceTopology:
    """A standard topology: "all_to_all", "linear" or "grid".

    "all_to_all" and "linear" need `n_qubits`. "grid" takes `rows` and `cols` (qubit
    r * cols + c sits in row r, column c); given only `n_qubits`, it is the most nearly
    square grid that holds that many qubits, with no more rows than columns.
    """
    check_type(topology_type, "topology_type", str)
    n_qubits = check_int(n_qubits, "n_qubits", optional=True)
    rows = check_int(rows, "rows", optional=True)
    cols = check_int(cols, "cols", optional=True)

    if topology_type == "grid":
        if rows is None or cols is None:
            if rows is not None or cols is not None or n_qubits is None:
                raise ValueError("A grid topology needs both 'rows' and 'cols', or 'n_qubits'")
            if n_qubits < 1:
                raise ValueError("A topology needs at least 1 qubit")
            rows = math.isqrt(n_qubits)
            cols = -(-n_qubits // rows)
        elif rows < 1 or cols < 1:
            raise ValueError("A grid needs at least 1 row and 1 column")
        elif n_qubits is not None and n_qubits != rows * cols:
            raise ValueError(f"A {rows}x{cols} grid has {rows * cols} qubits, not {n_qubits}")
        return DeviceTopology(rows * cols, list(_grid(rows, cols)), name=f"grid_{rows}x{cols}")

    if topology_type in ("all_to_all", "linear"):
        if n_qubits is None:
            raise ValueError(f"A {topology_type} topology needs 'n_qubits'")
        edges = _all_to_all(n_qubits) if topology_type == "all_to_all" else _linear(n_qubits)
        return DeviceTopology(n_qubits, list(edges), name=f"{topology_type}_{n_qubits}")

    raise ValueError(f"Unknown topology type: {topology_type}")
