import shutil
import subprocess

import pytest

from tarnvale.core import GateProgram, GateType
from tarnvale.visualization.diagram_drawer import DiagramDrawer, VisualizationConfig, visualize_circuit
from program_checks import program_of as program


EVERY_KIND = program(4, ("H", [0]), ("CNOT", [0, 1]), ("CNOT", [3, 1]), ("CZ", [2, 0]), ("SWAP", [1, 3]),
                     ("RX", [2], None, {"angle": 0.3}), ("MS", [0, 3]), ("CCX", [0, 1, 2]), ("CSWAP", [3, 2, 1]),
                     ("GPI2", [1]), ("X", [2], [0]), ("CNOT", [2, 2]), ("CNOT", [0, 3]))


def lines_of(text):
    return [line.split(": ", 1)[1] for line in text.split("\n")]


def test_pinned_drawings():
    d = DiagramDrawer()
    assert d.visualize(GateProgram(2)) == "q0: ────\nq1: ────"
    assert lines_of(d.visualize(program(2, ("H", [0]), ("CNOT", [0, 1])))) == ["─────H──●─", "────────⊕─"]
    assert lines_of(d.visualize(program(3, ("RX", [1], None, {"angle": 1})))) == ["────────", "─────Rx─", "────────"]
    assert lines_of(d.visualize(program(4, ("CNOT", [2, 0])))) == ["─────⊕─", "─────│─", "─────●─", "───────"]
    assert lines_of(d.visualize(program(3, ("CZ", [0, 2])))) == ["─────●─", "───────", "─────●─"]
    assert lines_of(d.visualize(program(2, ("GPI2", [0])))) == ["─────GPI2─", "──────────"]


def test_every_line_ends_together_and_wires_stay_aligned():
    text = DiagramDrawer().visualize(EVERY_KIND)
    rows = lines_of(text)
    assert len({len(row) for row in rows}) == 1
    # The last CNOT (0 → 3) sits in one column on every wire, after MS, CCX, CSWAP and a one-qubit CNOT.
    column = rows[0].rindex("●")
    assert rows[3][column] == "⊕" and rows[1][column] == "│" and rows[2][column] == "│"
    wide = DiagramDrawer(VisualizationConfig(gate_symbols={GateType.X: "LONGX"}))
    rows = lines_of(wide.visualize(program(2, ("X", [0]), ("CNOT", [0, 1]))))
    assert len(set(map(len, rows))) == 1 and rows[0].index("●") == rows[1].index("⊕")


def test_config_and_module_function():
    config = VisualizationConfig()
    assert config.gate_symbols[GateType.SWAP] == "×" and len(config.gate_symbols) == 12
    assert VisualizationConfig().gate_symbols is not config.gate_symbols
    empty = DiagramDrawer(VisualizationConfig(gate_symbols={}))
    assert lines_of(empty.visualize(program(1, ("H", [0])))) == ["─────H─"]
    assert DiagramDrawer(VisualizationConfig(width=10)).visualize(EVERY_KIND) == DiagramDrawer().visualize(EVERY_KIND)
    assert visualize_circuit(EVERY_KIND) == DiagramDrawer(None).visualize(EVERY_KIND)
    keyed_by_text = DiagramDrawer(VisualizationConfig(gate_symbols={"H": "h"}))
    assert lines_of(keyed_by_text.visualize(program(1, ("H", [0])))) == ["─────h─"]
    with pytest.raises(TypeError):
        DiagramDrawer()._add_gate_to_lines(("────",), EVERY_KIND.gates[0], 1)


def test_layers_diagram_and_comparison():
    d = DiagramDrawer()
    one_qubit = program(2, ("H", [0]), ("X", [0]), ("Y", [1]), ("Z", [1]))
    layers = d._compute_circuit_layers(one_qubit)
    assert [[e["gate_type"] for e in layer] for layer in layers] == [["H"], ["X", "Y"], ["Z"]]
    assert one_qubit.depth == 2
    mixed = program(3, ("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("X", [2]), ("Z", [0]))
    assert [[e["gate_type"] for e in layer] for layer in d._compute_circuit_layers(mixed)] == [
        ["H", "H"], ["CNOT", "X"], ["Z"]]
    entry = d._compute_circuit_layers(mixed)[1][0]
    assert list(entry) == ["gate_type", "targets", "parameters"] and entry["targets"] is mixed.gates[2].targets
    data = d.get_circuit_diagram(mixed)
    assert list(data) == ["n_qubits", "n_gates", "depth", "layers", "ascii"] and data["ascii"] == d.visualize(mixed)
    same = d.compare_circuits(mixed, mixed)
    assert same["circuit1"] == same["circuit2"] and same["differences"] == {"gate_diff": 0, "depth_diff": 0}
    assert d.compare_circuits(one_qubit, mixed)["differences"] == {"gate_diff": 1, "depth_diff": 1}
    assert d.get_circuit_diagram(GateProgram(1))["layers"] == []


def test_latex_rows():
    d = DiagramDrawer()
    assert d.export_latex(GateProgram(2)) == "\\begin{quantikz}\n\\ket{0} &  \\\\\n\\ket{0} &  \\\\\n\\end{quantikz}"
    rows = d.export_latex(program(2, ("H", [0]), ("CNOT", [0, 1]))).split("\n")[1:3]
    assert rows == ["\\ket{0} & \\gate{H} & \\ctrl{1} \\\\", "\\ket{0} & \\qw & \\targ{} \\\\"]
    reverse = d.export_latex(program(2, ("CNOT", [1, 0]))).split("\n")[1:3]
    assert reverse == ["\\ket{0} & \\targ{} \\\\", "\\ket{0} & \\ctrl{-1} \\\\"]
    cz = d.export_latex(program(3, ("CZ", [2, 0]), ("SWAP", [0, 2]), ("MS", [0, 1]))).split("\n")[1:4]
    assert cz == ["\\ket{0} & \\control{} & \\swap{2} & \\gate{MS} \\\\", "\\ket{0} & \\qw & \\qw & \\gate{MS} \\\\",
                  "\\ket{0} & \\ctrl{-2} & \\targX{} & \\qw \\\\"]
    assert d.export_latex(EVERY_KIND).isascii()


@pytest.mark.skipif(shutil.which("pdflatex") is None, reason="pdflatex is not installed")
def test_latex_compiles_with_quantikz(tmp_path):
    body = DiagramDrawer().export_latex(EVERY_KIND)
    document = "\\documentclass{standalone}\n\\usepackage{tikz}\n\\usetikzlibrary{quantikz}\n\\begin{document}\n"
    (tmp_path / "circuit.tex").write_text(document + body + "\n\\end{document}\n", encoding="utf-8")
    run = subprocess.run(["pdflatex", "-interaction=nonstopmode", "-halt-on-error", "circuit.tex"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-2000:]
    assert (tmp_path / "circuit.pdf").stat().st_size > 0
