"""Compiling a logical gate program onto a partly coupled device.

One `compile` places logical qubits on physical ones, routes two-qubit gates with
SWAP gates along shortest paths, lowers the result to the device's native gates and,
above optimisation level 0, runs the strategy optimiser's default pass over it.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Optional

import numpy as np  # noqa: F401  (the module needs numpy present, like its peers)

from tarnvale._args import check_int, check_type
from tarnvale.compiler.gate_decomposition import GateDecomposer
from tarnvale.compiler.topology import DeviceTopology, create_topology
from tarnvale.core import Gate, GateProgram, GateType
from tarnvale.optimization._rebuild import empty_like

logger = logging.getLogger(__name__)


@dataclass
class CompilationResult:
    """A compiled program with its placement, routing cost, depths and gate counts."""

    compiled_circuit: GateProgram
    initial_mapping: dict
    final_mapping: dict
    swap_count: int
    original_depth: int
    compiled_depth: int
    gate_count_original: int
    gate_count_compiled: int
    metadata: dict


class RouteLowering:
    """Compiles programs for one device topology and native gate set."""

    def __init__(self, topology: DeviceTopology, native_gates: Optional[set] = None, optimization_level: int = 2):
        check_type(native_gates, "native_gates", set, optional=True)
        optimization_level = check_int(optimization_level, "optimization_level")
        self.topology = topology
        self.decomposer = GateDecomposer(native_gates)
        self.optimization_level = optimization_level

    def compile(self, circuit: GateProgram) -> CompilationResult:
        if circuit.n_qubits > self.topology.n_qubits:
            raise ValueError(f"Circuit has {circuit.n_qubits} qubits but device only has {self.topology.n_qubits}")
        logger.info(f"Compiling circuit with {len(circuit.gates)} gates")

        initial_mapping = self._initial_placement(circuit)
        logger.debug(f"Initial placement: {initial_mapping}")

        routed, final_mapping, swap_count = self._route_circuit(circuit, initial_mapping)
        logger.info(f"Routing added {swap_count} SWAP gates")

        compiled = self.decomposer.decompose(routed)
        if self.optimization_level > 0:
            from tarnvale.core import GatePruner

            compiled = GatePruner().optimize(compiled)

        original_depth = self._calculate_depth(circuit)
        compiled_depth = self._calculate_depth(compiled)
        return CompilationResult(
            compiled_circuit=compiled,
            initial_mapping=initial_mapping,
            final_mapping=final_mapping,
            swap_count=swap_count,
            original_depth=original_depth,
            compiled_depth=compiled_depth,
            gate_count_original=len(circuit.gates),
            gate_count_compiled=len(compiled.gates),
            metadata={"topology": self.topology.name, "optimization_level": self.optimization_level},
        )

    # Placement ---------------------------------------------------------------------

    def _initial_placement(self, circuit: GateProgram) -> dict:
        """The most frequently coupled pair on coupled qubits, every other qubit by index."""
        interactions: dict[tuple, int] = {}
        for gate in circuit.gates:
            if len(gate.targets) == 2:
                a, b = gate.targets
                key = (min(a, b), max(a, b))
                interactions[key] = interactions.get(key, 0) + 1

        mapping: dict = {}
        used_physical: set = set()
        if interactions:
            a, b = max(interactions, key=interactions.__getitem__)  # ties: the pair seen first
            mapping[a] = 0
            used_physical.add(0)
            partner = self._find_connected_qubit(0, used_physical)
            mapping[b] = partner
            used_physical.add(partner)

        for logical in range(circuit.n_qubits):
            if logical in mapping:
                continue
            for physical in range(self.topology.n_qubits):
                if physical not in used_physical:
                    mapping[logical] = physical
                    used_physical.add(physical)
                    break
        return mapping

    def _find_connected_qubit(self, qubit: int, used: set) -> int:
        qubit = check_int(qubit, "qubit")
        check_type(used, "used", set)
        for neighbour in self.topology.get_neighbors(qubit):
            if neighbour not in used:
                return neighbour
        for physical in range(self.topology.n_qubits):
            if physical not in used:
                return physical
        return qubit + 1

    # Routing and depth -------------------------------------------------------------

    def _route_circuit(self, circuit: GateProgram, initial_mapping: dict) -> tuple[GateProgram, dict, int]:
        """Rewrites `circuit` onto physical qubits, walking qubits together with SWAPs.

        The permutation the SWAPs leave stays in force; the returned mapping says where
        every logical qubit ended. Gates with three or more targets are only remapped.
        """
        check_type(initial_mapping, "initial_mapping", dict)
        topology = self.topology
        # The gates keep their Parameter objects; the table keeps their names bindable.
        routed = empty_like(circuit, n_qubits=topology.n_qubits)
        current_mapping = dict(initial_mapping)
        reverse_mapping = {physical: logical for logical, physical in current_mapping.items()}
        swap_count = 0

        def rebuilt(gate: Gate, targets: list) -> Gate:
            return Gate(gate_type=gate.gate_type, targets=targets, parameters=gate.parameters, name=gate.name)

        for gate in circuit.gates:
            if len(gate.targets) == 2:
                t1, t2 = gate.targets
                p1, p2 = current_mapping[t1], current_mapping[t2]
                if not topology.is_connected(p1, p2):
                    path = topology.shortest_path(p1, p2)
                    if len(path) < 3:
                        # Emitting the gate on an uncoupled pair would hand back a program
                        # the device cannot run.
                        raise ValueError(f"Cannot route {gate.gate_type} on logical qubits ({t1}, {t2}): "
                                         f"no path between physical qubits {p1} and {p2} "
                                         f"in topology {topology.name}")
                    for i in range(len(path) - 2):
                        s1, s2 = path[i], path[i + 1]
                        routed.gates.append(Gate(gate_type=GateType.SWAP, targets=[s1, s2]))
                        swap_count += 1
                        l1 = reverse_mapping.pop(s1, None)
                        l2 = reverse_mapping.pop(s2, None)
                        if l1 is not None:
                            current_mapping[l1] = s2
                            reverse_mapping[s2] = l1
                        if l2 is not None:
                            current_mapping[l2] = s1
                            reverse_mapping[s1] = l2
                    p1, p2 = current_mapping[t1], current_mapping[t2]
                routed.gates.append(rebuilt(gate, [p1, p2]))
            else:
                routed.gates.append(rebuilt(gate, [current_mapping[t] for t in gate.targets]))
        return routed, current_mapping, swap_count

    def _calculate_depth(self, circuit: GateProgram) -> int:
        """Depth with every gate one time step; only targets count."""
        if not circuit.gates:
            return 0
        qubit_times = [0] * circuit.n_qubits
        for gate in circuit.gates:
            start_time = max(qubit_times[q] for q in gate.targets)
            for q in gate.targets:
                qubit_times[q] = start_time + 1
        return max(qubit_times)


def compile_circuit(circuit: GateProgram, topology: Optional[DeviceTopology] = None,
                    topology_type: str = "all_to_all", native_gates: Optional[set] = None,
                    optimization_level: int = 2) -> CompilationResult:
    """Compiles `circuit` for `topology`, or for a new topology of `topology_type` sized to it."""
    check_type(topology_type, "topology_type", str)
    check_type(native_gates, "native_gates", set, optional=True)
    optimization_level = check_int(optimization_level, "optimization_level")
    if topology is None:
        topology = create_topology(topology_type, n_qubits=circuit.n_qubits)
    return RouteLowering(topology, native_gates, optimization_level).compile(circuit)
