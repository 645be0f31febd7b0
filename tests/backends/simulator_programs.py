"""Random gate programs and the checks that compare a simulator device's answers with the engine's."""

import numpy as np
import pytest

from program_checks import fidelity, random_program
from tarnvale import _engine
from tarnvale._lowering import bitstring, lower_gate_program
from tarnvale.core import GateProgram, GateType

# The devices' gate set, in the order they report it.
TWELVE = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T,
          GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP]


def program(n_qubits, *gates):
    """A program from (kind, qubits[, parameters]) tuples."""
    p = GateProgram(n_qubits)
    for gate in gates:
        p.add_gate(*gate[:2], parameters=gate[2] if len(gate) > 2 else None)
    return p


def engine_state(program: GateProgram) -> np.ndarray:
    """Reference state; qubit 0 is the most significant index bit, as in PennyLane and Cirq."""
    return lower_gate_program(program).state()


def assert_counts_match(counts: dict, state: np.ndarray, shots: int) -> None:
    """Every outcome's count within 5σ of its expectation (plus one count for outcomes that are nearly never seen)."""
    n = int(state.size).bit_length() - 1
    assert all(len(key) == n for key in counts)
    assert sum(counts.values()) == shots
    p = np.abs(state) ** 2
    observed = np.array([counts.get(bitstring(i, n), 0) for i in range(state.size)])
    expected = shots * p
    sigma = np.sqrt(shots * p * (1 - p))
    worst = int(np.argmax(np.abs(observed - expected) - 5 * sigma))
    assert np.all(np.abs(observed - expected) <= 5 * sigma + 1), (
        f"outcome {bitstring(worst, n)}: observed {observed[worst]}, expected {expected[worst]:.1f}")


def assert_agrees_with_engine(device, seed, n_qubits, idle, fidelity_tolerance, z_tolerance):
    """State, 4000 samples and ⟨Z⟩ on qubit 0 of a random program as the engine has them; returns the samples."""
    p = random_program(seed, n_qubits, 8 * n_qubits, TWELVE, idle=idle)
    reference = engine_state(p)

    state = device.get_state_vector(p)
    assert state.shape == (2**n_qubits,)
    assert fidelity(state, reference) >= 1 - fidelity_tolerance

    shots = 4000
    result = device.execute(p, shots=shots)
    assert_counts_match(result.counts, reference, shots)

    z0 = _engine.expval_z(reference)[0]
    assert device.compute_expectation(p, "Z") == pytest.approx(z0, abs=z_tolerance)
    return result
