"""Template rewriting: runs of gate types found in a program's gate list and replaced.

One call is one sweep: every template scans the whole list, the leftmost find of a
template wins over its later overlapping finds, and at one start the template listed
first wins. Built-in identities hold up to global phase. Rotation merging is a separate
pass over neighbouring rotations about one axis.
"""

from __future__ import annotations

from dataclasses import dataclass

from tarnvale._args import check_type
from tarnvale.core import Gate, GateProgram, GateType
from tarnvale.optimization._rebuild import copy_gate as _copy_gate, empty_like, rotation_angle

_ROTATIONS = frozenset({GateType.RX, GateType.RY, GateType.RZ})
_NEGLIGIBLE_ANGLE = 1e-10


@dataclass
class OptimizationTemplate:
    name: str
    pattern: list[GateType]
    replacement: list[GateType]
    pattern_qubits: int
    description: str
    savings: int


def standard_templates() -> list[OptimizationTemplate]:
    templates = [OptimizationTemplate("hadamard_cancel", [GateType.H, GateType.H], [], 1,
                                      "Cancel adjacent Hadamard gates", 2)]
    for pauli in (GateType.X, GateType.Y, GateType.Z):
        templates.append(OptimizationTemplate(f"{pauli}_cancel", [pauli, pauli], [], 1,
                                              f"Cancel adjacent {pauli} gates", 2))
    templates += [
        OptimizationTemplate("s_to_z", [GateType.S, GateType.S], [GateType.Z], 1, "Two S gates = Z gate", 1),
        OptimizationTemplate("t4_to_z", [GateType.T] * 4, [GateType.Z], 1, "Four T gates = Z gate", 3),
        OptimizationTemplate("xzx_simplify", [GateType.X, GateType.Z, GateType.X], [GateType.Z], 1,
                             "Simplify X Z X pattern", 2),
        OptimizationTemplate("hxh_to_z", [GateType.H, GateType.X, GateType.H], [GateType.Z], 1, "H X H = Z", 2),
        OptimizationTemplate("hzh_to_x", [GateType.H, GateType.Z, GateType.H], [GateType.X], 1, "H Z H = X", 2),
    ]
    return templates


class TemplateOptimizer:
    """Rewrites one program by its current list of templates."""

    def __init__(self, circuit: GateProgram):
        self.circuit = circuit
        self.templates: list[OptimizationTemplate] = standard_templates()

    def add_template(self, template: OptimizationTemplate) -> None:
        self.templates.append(template)

    def _matches_template(self, start_idx: int, template: OptimizationTemplate) -> bool:
        gates = self.circuit.gates
        pattern = template.pattern
        if start_idx + len(pattern) > len(gates):
            return False
        for k, gate_type in enumerate(pattern):
            if gates[start_idx + k].gate_type != gate_type:
                return False
        if template.pattern_qubits == 1:
            q = gates[start_idx].targets[0]
            for k in range(1, len(pattern)):
                targets = gates[start_idx + k].targets
                if len(targets) != 1 or targets[0] != q:
                    return False
        return True

    def find_matches(self) -> list[tuple[int, OptimizationTemplate]]:
        n = len(self.circuit.gates)
        matches = []
        for template in self.templates:
            length = len(template.pattern)
            if length == 0:
                continue  # an empty pattern would match everywhere without covering a gate
            i = 0
            while i <= n - length:
                if self._matches_template(i, template):
                    matches.append((i, template))
                    i += length
                else:
                    i += 1
        return matches

    def apply_templates(self) -> GateProgram:
        matches = self.find_matches()
        if not matches:
            return self.circuit
        # At one start the template listed first wins; finds come out template by template.
        first_at: dict[int, OptimizationTemplate] = {}
        for start, template in matches:
            first_at.setdefault(start, template)
        gates = list(self.circuit.gates)
        result = empty_like(self.circuit)
        i = 0
        while i < len(gates):
            template = first_at.get(i)
            if template is None:
                _copy_gate(result, gates[i])
                i += 1
                continue
            for gate in self._create_replacement_gates(i, template):
                _copy_gate(result, gate)
            i += len(template.pattern)
        return result

    def _create_replacement_gates(self, start_idx: int, template: OptimizationTemplate) -> list[Gate]:
        qubits = self.circuit.gates[start_idx].targets
        return [Gate(gate_type=gate_type, targets=qubits) for gate_type in template.replacement]


def match_and_replace_templates(circuit: GateProgram,
                                templates: list[OptimizationTemplate] | None = None) -> GateProgram:
    """One rewrite with the given templates (replacing the built-in ones), or the built-ins."""
    check_type(templates, "templates", list, optional=True)
    optimizer = TemplateOptimizer(circuit)
    if templates is not None:
        optimizer.templates = templates
    return optimizer.apply_templates()


def create_optimization_template(name: str, pattern_gates: list, replacement_gates: list,
                                 description: str = "") -> OptimizationTemplate:
    check_type(name, "name", str)
    check_type(pattern_gates, "pattern_gates", list)
    check_type(replacement_gates, "replacement_gates", list)
    check_type(description, "description", str)
    return OptimizationTemplate(name=name, pattern=pattern_gates, replacement=replacement_gates, pattern_qubits=1,
                                description=description, savings=len(pattern_gates) - len(replacement_gates))


def apply_peephole_optimization(circuit: GateProgram) -> GateProgram:
    return match_and_replace_templates(circuit)


def optimize_rotation_sequences(circuit: GateProgram) -> GateProgram:
    """Merges each run of neighbouring rotations about one axis on one qubit into one rotation.

    A bound parameter counts by its value; an unbound one cannot be summed (TypeError), and a
    NaN or infinite angle is refused (ValueError) rather than merged into a dropped run.
    """
    gates = circuit.gates
    result = empty_like(circuit)
    i = 0
    while i < len(gates):
        gate = gates[i]
        if gate.gate_type not in _ROTATIONS:
            _copy_gate(result, gate)
            i += 1
            continue
        rotation, q = gate.gate_type, gate.targets[0]
        total = rotation_angle(gate)
        j = i + 1
        while j < len(gates):
            following = gates[j]
            if following.gate_type != rotation or len(following.targets) != 1 or following.targets[0] != q:
                break
            total = total + rotation_angle(following)
            j += 1
        if abs(total) > _NEGLIGIBLE_ANGLE:
            result.add_gate(rotation, targets=[q], parameters={"angle": total})
        i = j
    return result
