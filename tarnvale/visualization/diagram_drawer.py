"""Circuit drawings: Unicode wire diagrams, layer data, comparisons and LaTeX for quantikz."""

from __future__ import annotations

from dataclasses import dataclass

from tarnvale._args import check_int, check_type
from tarnvale.core import GateProgram, GateType

_WIRE = "─"


def _default_symbols() -> dict:
    return {
        GateType.H: "H", GateType.X: "X", GateType.Y: "Y", GateType.Z: "Z", GateType.S: "S", GateType.T: "T",
        GateType.CNOT: "⊕", GateType.CZ: "●", GateType.SWAP: "×",
        GateType.RX: "Rx", GateType.RY: "Ry", GateType.RZ: "Rz",
    }


@dataclass
class VisualizationConfig:
    width: int = 80
    show_measurements: bool = True
    show_barriers: bool = True
    gate_symbols: dict | None = None

    def __post_init__(self) -> None:
        if self.gate_symbols is None:
            self.gate_symbols = _default_symbols()


class DiagramDrawer:
    """Draws gate programs as text; `config.gate_symbols` names the gates."""

    def __init__(self, config: VisualizationConfig | None = None):
        self.config = config if config else VisualizationConfig()

    def _symbol(self, gate) -> str:
        symbol = self.config.gate_symbols.get(gate.gate_type)
        return symbol if symbol is not None else gate.gate_type.name

    # Wire diagram ------------------------------------------------------------------------------

    def visualize(self, circuit: GateProgram) -> str:
        lines = self._create_qubit_lines(circuit.n_qubits)
        for gate in circuit.gates:
            self._add_gate_to_lines(lines, gate, circuit.n_qubits)
        return "\n".join(f"q{i}: {line}" for i, line in enumerate(lines))

    def _create_qubit_lines(self, n_qubits) -> list[str]:
        n_qubits = check_int(n_qubits, "n_qubits")
        return [_WIRE * 4 for _ in range(max(n_qubits, 0))]

    def _add_gate_to_lines(self, lines, gate, n_qubits) -> None:
        """Appends one gate's column; afterwards every line is padded to the longest, so that the
        lines always end in the same column and later gates stay aligned with their wires."""
        check_type(lines, "lines", list)
        n_qubits = check_int(n_qubits, "n_qubits")
        symbol = self._symbol(gate)
        targets = gate.targets

        def line_index(q: int) -> int:
            if not 0 <= q < len(lines):
                raise IndexError(f"qubit {q} is outside the {len(lines)} drawn line(s)")
            return q

        if gate.gate_type == GateType.CNOT:
            control, target = line_index(targets[0]), line_index(targets[1])
            low, high = min(control, target), max(control, target)
            lines[control] += "─●─"
            for q in range(low + 1, high):
                lines[q] += "─│─"
            lines[target] += "─⊕─"
            for q in range(len(lines)):
                if q < low or q > high:
                    lines[q] += "───"
        elif len(targets) == 1:
            t = line_index(targets[0])
            text = f"─{symbol}─"
            for q in range(len(lines)):
                lines[q] += text if q == t else _WIRE * len(text)
        else:
            for q in range(len(lines)):
                lines[q] += f"─{symbol}─" if q in targets else "───"
        longest = max((len(line) for line in lines), default=0)
        for q, line in enumerate(lines):
            if len(line) < longest:
                lines[q] = line + _WIRE * (longest - len(line))

    # Layers, comparison and LaTeX ------------------------------------------------------------------

    def get_circuit_diagram(self, circuit: GateProgram) -> dict:
        layers = self._compute_circuit_layers(circuit)
        return {"n_qubits": circuit.n_qubits, "n_gates": len(circuit.gates), "depth": circuit.depth,
                "layers": layers, "ascii": self.visualize(circuit)}

    def _compute_circuit_layers(self, circuit: GateProgram) -> list[list[dict]]:
        """Maximal runs of consecutive gates with disjoint targets (gates never move past each other)."""
        layers: list[list[dict]] = []
        current: list[dict] = []
        used: set = set()
        for gate in circuit.gates:
            qubits = set(gate.targets)
            if qubits & used:
                if current:
                    layers.append(current)
                current, used = [], set()
            current.append({"gate_type": gate.gate_type.name, "targets": gate.targets,
                            "parameters": gate.parameters})
            used |= qubits
        if current:
            layers.append(current)
        return layers

    def compare_circuits(self, circuit1: GateProgram, circuit2: GateProgram) -> dict:
        first = {"ascii": self.visualize(circuit1), "n_gates": len(circuit1.gates), "depth": circuit1.depth}
        second = {"ascii": self.visualize(circuit2), "n_gates": len(circuit2.gates), "depth": circuit2.depth}
        return {"circuit1": first, "circuit2": second,
                "differences": {"gate_diff": second["n_gates"] - first["n_gates"],
                                "depth_diff": second["depth"] - first["depth"]}}

    def _latex_cell(self, gate, q: int) -> str:
        """quantikz's own commands for CNOT, CZ and SWAP (offsets signed), a box for other gates."""
        targets = gate.targets
        pairs = {GateType.CNOT: ("\\ctrl", "\\targ{}"), GateType.CZ: ("\\ctrl", "\\control{}"),
                 GateType.SWAP: ("\\swap", "\\targX{}")}
        if gate.gate_type in pairs:
            if len(targets) == 2 and targets[0] != targets[1]:
                first, second = targets
                if q == first:
                    return f"{pairs[gate.gate_type][0]}{{{second - first}}}"
                if q == second:
                    return pairs[gate.gate_type][1]
                return "\\qw"
            # Not a pair of qubits: a box named by the type, which LaTeX can typeset.
            return f"\\gate{{{gate.gate_type.name}}}" if q in targets else "\\qw"
        if q in targets:
            return f"\\gate{{{self._symbol(gate)}}}"
        return "\\qw"

    def export_latex(self, circuit: GateProgram) -> str:
        lines = ["\\begin{quantikz}"]
        for q in range(circuit.n_qubits):
            cells = [self._latex_cell(gate, q) for gate in circuit.gates]
            lines.append("\\ket{0} & " + " & ".join(cells) + " \\\\")
        lines.append("\\end{quantikz}")
        return "\n".join(lines)


def visualize_circuit(circuit: GateProgram, config: VisualizationConfig | None = None) -> str:
    return DiagramDrawer(config).visualize(circuit)
