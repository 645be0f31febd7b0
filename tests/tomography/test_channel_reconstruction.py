import numpy as np
import pytest

from tarnvale.tomography.channel_reconstruction import (ChannelReconstruction, chi_matrix_reconstruction,
                                                        generate_input_states, pauli_transfer_matrix,
                                                        reconstruct_process)

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
S = np.diag([1, 1j])
CNOT = np.eye(4)[[0, 1, 3, 2]]


def unitary_channel(u):
    return [u]


def amplitude_damping(gamma, n_qubits=1, qubit=0):
    """Kraus operators of amplitude damping on one factor of an n-qubit register."""
    k0 = np.array([[1, 0], [0, np.sqrt(1 - gamma)]])
    k1 = np.array([[0, np.sqrt(gamma)], [0, 0]])
    out = []
    for k in (k0, k1):
        factors = [k if q == qubit else np.eye(2) for q in range(n_qubits)]
        m = factors[0]
        for f in factors[1:]:
            m = np.kron(m, f)
        out.append(m)
    return out


def apply(kraus):
    return lambda rho: sum(k @ rho @ k.conj().T for k in kraus)


CHANNELS = [
    (1, unitary_channel(H)),
    (1, unitary_channel(S)),
    (1, amplitude_damping(0.3)),
    (2, unitary_channel(CNOT)),
    (2, unitary_channel(np.kron(H, S) @ CNOT)),
    (2, amplitude_damping(0.4, 2, 1)),
]


@pytest.mark.parametrize("n, kraus", CHANNELS)
def test_reconstruction_equals_qiskit(n, kraus):
    from qiskit.quantum_info import PTM, Chi, Kraus

    channel = Kraus(kraus)
    expected_ptm, expected_chi = PTM(channel).data, Chi(channel).data / 2 ** n
    result = reconstruct_process(apply(kraus), n)
    assert list(result) == ["chi_matrix", "ptm", "average_fidelity"]
    np.testing.assert_allclose(result["ptm"], expected_ptm, atol=1e-9)
    np.testing.assert_allclose(result["chi_matrix"], expected_chi, atol=1e-9)
    assert result["ptm"].dtype == np.float64 and result["chi_matrix"].dtype == np.complex128
    pairs = [(rho, apply(kraus)(rho)) for rho in generate_input_states(n)]
    np.testing.assert_allclose(pauli_transfer_matrix(pairs, n), expected_ptm, atol=1e-9)
    np.testing.assert_allclose(chi_matrix_reconstruction(pairs, n), expected_chi, atol=1e-9)


def test_fidelities():
    result = reconstruct_process(apply([H]), 1)
    assert result["average_fidelity"] == pytest.approx(1 / 3)
    container = ChannelReconstruction(1)
    for rho in generate_input_states(1):
        container.add_input_output(rho, H @ rho @ H)
    assert container.process_fidelity(result["chi_matrix"]) == pytest.approx(1.0)
    assert container.process_fidelity(-np.eye(4)) == 0.0
    for n in (1, 2, 3):
        assert reconstruct_process(lambda rho: rho, n)["average_fidelity"] == pytest.approx(1.0)
    constant = reconstruct_process(lambda rho: np.array([[1, 0], [0, 0]]), 1)
    assert constant["average_fidelity"] == pytest.approx(0.5)


def test_input_states():
    one = generate_input_states(1)
    assert len(one) == 6 and [m.dtype.kind for m in one] == ["i", "i", "f", "c", "f", "c"]
    assert all(np.trace(m) == pytest.approx(1) for m in one)
    two = generate_input_states(2)
    assert len(two) == 36
    np.testing.assert_array_equal(two[1], np.kron(one[0], one[1]))  # qubit 0 varies slowest
    np.testing.assert_array_equal(two[6], np.kron(one[1], one[0]))
    assert generate_input_states(0)[0].tolist() == [[1.0]]
    defaults = ChannelReconstruction(2).input_states
    assert len(defaults) == 16 and len(ChannelReconstruction(1).input_states) == 4
    np.testing.assert_array_equal(defaults[5], np.kron(one[1], one[1]))
    assert [m.dtype.kind for m in ChannelReconstruction(1).input_states] == ["i", "i", "f", "c"]


def test_container_fields():
    given = [np.eye(2) / 2]
    c = ChannelReconstruction(2.7)
    assert (c.n_qubits, c.dim, c.input_output_pairs) == (2, 4, [])
    assert ChannelReconstruction(1, given).input_states is given
    assert len(ChannelReconstruction(1, []).input_states) == 4
    with pytest.raises(TypeError):
        ChannelReconstruction("1")
    with pytest.raises(TypeError):
        ChannelReconstruction(1, (np.eye(2),))
    assert ChannelReconstruction(1).average_gate_fidelity() == 0.0
    zero, one = np.diag([1, 0]), np.diag([0, 1])
    c = ChannelReconstruction(1)
    c.add_input_output(zero, one)
    assert c.average_gate_fidelity() == 0.0
    c = ChannelReconstruction(2)
    c.add_input_output(np.eye(4) / 4, np.eye(4) / 4)
    assert c.average_gate_fidelity() == pytest.approx(0.25)


@pytest.mark.parametrize("pairs, n, message", [
    ([], 1, "span 0 of the 4"),
    ([(np.diag([1, 0]), np.diag([1, 0])), (np.diag([0, 1]), np.diag([0, 1]))], 1, "span 2 of the 4"),
    ([(s, s) for s in generate_input_states(1)], 2, r"shape \(2, 2\)"),
    ([(s, np.eye(3)) for s in generate_input_states(1)], 1, r"shape \(3, 3\)"),
])
def test_insufficient_or_malformed_pairs(pairs, n, message):
    container = ChannelReconstruction(n)
    for rho_in, rho_out in pairs:
        container.add_input_output(rho_in, rho_out)
    before = list(container.input_output_pairs)
    for call in (container.reconstruct_pauli_transfer_matrix, container.reconstruct_chi_matrix):
        with pytest.raises(ValueError, match=message):
            call()
    assert container.input_output_pairs == before
    with pytest.raises(ValueError, match=message):
        pauli_transfer_matrix(pairs, n)


def test_argument_checks():
    with pytest.raises(TypeError):
        pauli_transfer_matrix(tuple(), 1)
    with pytest.raises(ValueError):
        pauli_transfer_matrix([(1, 2, 3)], 1)
    with pytest.raises(TypeError):
        reconstruct_process(lambda rho: rho, 1, "100")
    identity = lambda rho: rho
    first, second = reconstruct_process(identity, 1, 5), reconstruct_process(identity, 1)
    np.testing.assert_array_equal(first["ptm"], second["ptm"])
