"""Grover search programs, and multi-controlled X and Z gates written out in gate types.

Bitstrings read qubit 0 as the leftmost character. Every gate names all its qubits in `targets`.
"""

from __future__ import annotations

import math
from typing import Callable

from tarnvale._args import check_int, check_type
from tarnvale.core import GateProgram, GateType


# Multi-controlled gates ----------------------------------------------------------------------
#
# Written without ancillas, with the idle qubits of the register borrowed in whatever state they are
# and handed back unchanged. A CCX counts as one gate of the program, so Toffoli networks are cheap.

def _check_qubits(circuit, qubits: list[int]) -> None:
    """Every index in range and distinct, checked before anything is appended."""
    for q in qubits:
        if not 0 <= q < circuit.n_qubits:
            raise ValueError(f"Qubit indices must be in range [0, {circuit.n_qubits})")
    if len(set(qubits)) != len(qubits):
        raise ValueError(f"A multi-controlled gate needs distinct qubits, got {qubits}")


def _idle(circuit, busy: list[int]) -> list[int]:
    taken = set(busy)
    return [q for q in range(circuit.n_qubits) if q not in taken]


def _toffoli_ladder(circuit, controls: list[int], target: int, borrowed: list[int]) -> None:
    """X on `target` under k ≥ 3 controls with k − 2 borrowed qubits: 4(k − 2) CCX.

    The chain c0·c1 → a0, c2·a0 → a1, ..., c(k−1)·a(k−3) → target writes the AND into the target's
    toggle; running the chain under the target twice cancels what it leaves on the borrowed qubits.
    """
    k, a = len(controls), borrowed
    top = [controls[-1], a[k - 3], target]
    down = [[controls[i + 2], a[i], a[i + 1]] for i in range(k - 4, -1, -1)]
    chain = [*down, [controls[0], controls[1], a[0]], *reversed(down)]
    for targets in [top, *chain, top, *chain]:
        circuit.add_gate(GateType.CCX, targets)


def _mcx(circuit, controls: list[int], target: int, borrowed: list[int]) -> None:
    """X on `target` under every control; `borrowed` are idle qubits, restored whatever their state."""
    k = len(controls)
    if k == 0:
        circuit.add_gate(GateType.X, [target])
    elif k == 1:
        circuit.add_gate(GateType.CNOT, [controls[0], target])
    elif k == 2:
        circuit.add_gate(GateType.CCX, [*controls, target])
    elif len(borrowed) >= k - 2:
        _toffoli_ladder(circuit, controls, target, borrowed)
    elif borrowed:
        # Halves A and B around one borrowed b: b ^= AND(A); t ^= AND(B)·b; twice over, t ^= AND(A)·AND(B).
        # Each half borrows the other half, so both are ladders.
        b, rest = borrowed[0], borrowed[1:]
        half = (k + 1) // 2
        first, second = controls[:half], controls[half:]
        for _ in range(2):
            _mcx(circuit, first, b, [*second, target, *rest])
            _mcx(circuit, [*second, b], target, [*first, *rest])
    else:
        circuit.add_gate(GateType.H, [target])
        _mcz_whole_register(circuit, [*controls, target])
        circuit.add_gate(GateType.H, [target])


def _controlled_phase(circuit, qubits: list[int], angle: float, borrowed: list[int]) -> None:
    """The phase e^{i·angle} on the state with every qubit of `qubits` at 1, up to a global phase.

    With s the last qubit and C the AND of the others, angle·C·s = angle/2·(s + C − (s ⊕ C)): an RZ on s
    before and after toggling it by C, then the same with half the angle on one qubit fewer, s now idle.
    """
    *rest, s = qubits
    if not rest:
        circuit.add_gate(GateType.RZ, [s], parameters={"angle": angle})
        return
    circuit.add_gate(GateType.RZ, [s], parameters={"angle": angle / 2})
    _mcx(circuit, rest, s, borrowed)
    circuit.add_gate(GateType.RZ, [s], parameters={"angle": -angle / 2})
    _mcx(circuit, rest, s, borrowed)
    _controlled_phase(circuit, rest, angle / 2, [*borrowed, s])


def _mcz_whole_register(circuit, qubits: list[int]) -> None:
    """Z under the m − 1 ≥ 3 other qubits of `qubits` with no idle qubit to borrow.

    With qubits S, c, t and y the AND of S, π·y·c·t = π/2·c·t − π/2·(c ⊕ y)·t + π/2·y·t: two toggles of c
    by y, which borrow t, around a controlled phase on c and t, then the phase i under S and t, which
    borrows c. That phase peels one qubit per step with half the angle, each step two toggles of
    linear size, so the gate count grows as the square of m: below 7m².
    """
    *others, c, t = qubits
    _controlled_phase(circuit, [c, t], math.pi / 2, [])
    _mcx(circuit, others, c, [t])
    _controlled_phase(circuit, [c, t], -math.pi / 2, [])
    _mcx(circuit, others, c, [t])
    _controlled_phase(circuit, [*others, t], math.pi / 2, [c])


def _apply_multi_controlled_z(circuit, qubits) -> None:
    """Z on the last qubit controlled by the others, up to a global phase: Z, CZ, H·CCX·H, then
    H·(multi-controlled X)·H, or with no idle qubit in the register the whole-register form (below 7m²
    gates for m qubits)."""
    check_type(qubits, "qubits", list)
    qubits = [int(q) for q in qubits]
    if not qubits:
        raise ValueError("A multi-controlled Z needs at least one qubit")
    _check_qubits(circuit, qubits)
    *controls, target = qubits
    borrowed = _idle(circuit, qubits)
    if len(qubits) == 1:
        circuit.add_gate(GateType.Z, [target])
    elif len(qubits) == 2:
        circuit.add_gate(GateType.CZ, qubits)
    elif len(qubits) > 3 and not borrowed:
        _mcz_whole_register(circuit, qubits)
    else:
        circuit.add_gate(GateType.H, [target])
        _mcx(circuit, controls, target, borrowed)
        circuit.add_gate(GateType.H, [target])


def _apply_multi_controlled_x(circuit, controls, target) -> None:
    """X on `target` controlled by every qubit of `controls` (none: a plain X), up to a global phase.

    No ancilla: idle qubits of the register are borrowed and restored. With k controls, k − 2 idle
    qubits give a CCX ladder of 4(k − 2) gates; fewer but at least one split the controls in two ladders
    around one idle qubit, at most 8k gates; with none the whole-register form takes below 7(k + 1)² gates.
    """
    check_type(controls, "controls", list)
    target = check_int(target, "target")
    controls = [int(q) for q in controls]
    _check_qubits(circuit, [*controls, target])
    _mcx(circuit, controls, target, _idle(circuit, [*controls, target]))


# Search --------------------------------------------------------------------------------------

def _default_iterations(n_qubits: int, n_marked: int = 1) -> int:
    return max(1, int(math.pi / 4 * math.sqrt(2 ** n_qubits / n_marked)))


def _apply_diffusion(circuit) -> None:
    """2|ψ⟩⟨ψ| − I over every qubit (up to a global phase), |ψ⟩ the uniform superposition."""
    n = circuit.n_qubits
    for gate in (GateType.H, GateType.X):
        for q in range(n):
            circuit.add_gate(gate, [q])
    _apply_multi_controlled_z(circuit, list(range(n)))
    for gate in (GateType.X, GateType.H):
        for q in range(n):
            circuit.add_gate(gate, [q])


def grover_circuit(n_qubits, oracle, n_iterations=None) -> GateProgram:
    n_qubits = check_int(n_qubits, "n_qubits")
    n_iterations = check_int(n_iterations, "n_iterations", optional=True)
    count = _default_iterations(n_qubits) if n_iterations is None else n_iterations
    circuit = GateProgram(n_qubits)
    for q in range(n_qubits):
        circuit.add_gate(GateType.H, [q])
    for _ in range(count):
        oracle(circuit)
        _apply_diffusion(circuit)
    return circuit


def grover_diffusion(n_qubits) -> GateProgram:
    circuit = GateProgram(check_int(n_qubits, "n_qubits"))
    _apply_diffusion(circuit)
    return circuit


def create_oracle_from_bitstring(bitstring) -> Callable[[GateProgram], None]:
    """An oracle flipping the phase of the one basis state `bitstring` names ("0" is 0, anything else 1)."""
    check_type(bitstring, "bitstring", str)

    def oracle(circuit) -> None:
        n = circuit.n_qubits
        if len(bitstring) != n:
            raise ValueError(f"Bitstring length {len(bitstring)} != n_qubits {n}")
        zeros = [i for i, bit in enumerate(bitstring) if bit == "0"]
        for q in zeros:
            circuit.add_gate(GateType.X, [q])
        _apply_multi_controlled_z(circuit, list(range(n)))
        for q in zeros:
            circuit.add_gate(GateType.X, [q])

    return oracle


def grover_search(n_qubits, marked_states, n_iterations=None) -> GateProgram:
    """Search for every distinct state of `marked_states`, each marked once per iteration.

    With `n_iterations` None the count is max(1, trunc(π/4·√(2^n/M))) for M distinct states.
    """
    n_qubits = check_int(n_qubits, "n_qubits")
    check_type(marked_states, "marked_states", list)
    n_iterations = check_int(n_iterations, "n_iterations", optional=True)
    # First occurrence order; an entry listed twice would cancel its own oracle block.
    distinct = list(dict.fromkeys(marked_states)) if all(type(s) is str for s in marked_states) else marked_states
    if n_iterations is None:
        n_iterations = _default_iterations(n_qubits, max(1, len(distinct)))

    def multi_oracle(circuit) -> None:
        for state in distinct:
            create_oracle_from_bitstring(state)(circuit)

    return grover_circuit(n_qubits, multi_oracle, n_iterations)
