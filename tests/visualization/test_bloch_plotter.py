import math

import numpy as np
import pytest

from tarnvale.visualization.bloch_plotter import BlochPlotter, BlochSphere, BlochVector, visualize_state

R2 = 1 / math.sqrt(2)
SPHERE = ["        |z⟩", "         │", "         ●", "        ╱│╲", "       ╱ │ ╲", "      ╱  │  ╲",
          "  |y⟩───●───|x⟩", "      ╲  │  ╱", "       ╲ │ ╱", "        ╲│╱", "         ●", "         │", "       |-z⟩"]
PAULI = [np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])]


def test_vectors_equal_pauli_expectations():
    rng = np.random.default_rng(1)
    for _ in range(50):
        psi = rng.normal(size=2) + 1j * rng.normal(size=2)
        scaled = psi * rng.uniform(0.1, 5) * np.exp(1j * rng.uniform(0, 2 * np.pi))
        rho = np.outer(psi, psi.conj()) / np.vdot(psi, psi).real
        v = BlochVector.from_state(scaled)
        np.testing.assert_allclose([v.x, v.y, v.z], [np.trace(rho @ p).real for p in PAULI], atol=1e-12)


@pytest.mark.parametrize("state, vector, angles", [
    ([1, 0], (0, 0, 1), (0, 0)),
    ([0, 1], (0, 0, -1), (math.pi, 0)),
    ([1, 1], (1, 0, 0), (math.pi / 2, 0)),
    ([R2, 1j * R2], (0, 1, 0), (math.pi / 2, math.pi / 2)),
    ([R2, -1j * R2], (0, -1, 0), (math.pi / 2, -math.pi / 2)),
])
def test_pinned_vectors(state, vector, angles):
    v = BlochVector.from_state(np.array(state))
    assert (v.x, v.y, v.z) == pytest.approx(vector, abs=1e-12)
    assert v.to_angles() == pytest.approx(angles, abs=1e-7)
    assert all(type(c) is float for c in (v.x, v.y, v.z))


def test_sphere_text():
    sphere = BlochSphere()
    assert sphere.get_ascii_representation() == "\n".join(SPHERE)
    sphere.add_state(np.array([1, 0]), "a")
    sphere.add_state(np.array([R2, 1j * R2]), "a")
    text = sphere.get_ascii_representation()
    assert text.split("\n")[13:] == ["", "States:", "  a: θ=0.000, φ=0.000", "    (x=0.000, y=0.000, z=1.000)",
                                     "  a: θ=1.571, φ=1.571", "    (x=0.000, y=1.000, z=0.000)"]
    assert [entry["label"] for entry in sphere.get_state_data()] == ["a", "a"]
    assert list(sphere.get_state_data()[0]) == ["label", "x", "y", "z", "theta", "phi"]
    kept = sphere.states
    sphere.clear()
    assert sphere.states == [] and len(kept) == 2 and sphere.get_state_data() == []
    assert sphere.get_ascii_representation().count("\n") == 12


def test_sphere_errors():
    sphere = BlochSphere()
    sphere.add_state([1, 0])
    for bad in ([1], [1, 0, 0]):
        with pytest.raises(ValueError, match="State must be a 2-element vector for single qubit"):
            sphere.add_state(bad)
    with pytest.raises(TypeError, match="'label'"):
        sphere.add_state([1, 0], None)
    assert len(sphere.states) == 1
    v = BlochVector.from_state(np.zeros(2))
    assert math.isnan(v.x) and all(math.isnan(a) for a in v.to_angles())


def test_statevector_view():
    plotter = BlochPlotter()
    text = plotter.visualize_statevector(np.array([R2, 0, 0, R2]))
    assert text.split("\n") == ["State vector (n_qubits=2):", "=" * 50, "|00⟩: +0.7071  (prob: 0.5000)",
                                "|11⟩: +0.7071  (prob: 0.5000)"]
    mixed = plotter.visualize_statevector(np.array([-R2, 1j * R2, (1 + 1j) / 2]))
    assert mixed.split("\n")[2:] == ["|0⟩: -0.7071  (prob: 0.5000)", "|1⟩: +0.7071i  (prob: 0.5000)",
                                     "|10⟩: +0.5000+0.5000i  (prob: 0.5000)"]
    assert plotter.visualize_statevector(np.array([1e-10, 0])).split("\n")[2:] == []


def test_density_view():
    plotter = BlochPlotter()
    assert plotter.visualize_density_matrix(np.diag([1.0, 0.0])).split("\n") == [
        "Density matrix (n_qubits=1, dim=2×2):", "=" * 50, "+1.000   0  ", "  0     0  ", "", "Trace: 1.0000",
        "Purity: 1.0000"]
    half = plotter.visualize_density_matrix(np.full((2, 2), 0.5)).split("\n")
    assert half[2:4] == ["+0.500 +0.500", "+0.500 +0.500"] and half[-1] == "Purity: 1.0000"
    complex_rho = np.array([[0.5, 0.5 - 0.5j], [-0.5 + 0.5j, 0.5]])
    lines = plotter.visualize_density_matrix(complex_rho).split("\n")
    assert lines[2] == "+0.500 0.50-0.50i" and lines[3] == "-0.50+0.50i +0.500"
    assert lines[-2] == "Trace: 1.0000+0.0000j"
    assert visualize_state(complex_rho, "density") == plotter.visualize_density_matrix(complex_rho)


def test_probability_view():
    plotter = BlochPlotter()
    lines = plotter.visualize_probabilities(np.array([R2, 0, 0, R2])).split("\n")
    assert lines[0] == "Measurement probabilities (n_qubits=2):" and lines[1] == "=" * 60
    assert lines[2:] == ["|11⟩ 0.5000 " + "█" * 40, "|00⟩ 0.5000 " + "█" * 40, "|10⟩ 0.0000 ", "|01⟩ 0.0000 "]
    assert plotter.visualize_probabilities(np.array([R2, 0, 0, R2]), 1).split("\n")[2:] == ["|11⟩ 0.5000 " + "█" * 40]
    assert "|01⟩" not in plotter.visualize_probabilities(np.array([R2, 0, 0, R2]), -1)
    assert plotter.visualize_probabilities(np.array([R2, R2])).split("\n")[2].startswith("|1⟩")
    with pytest.raises(TypeError, match="'top_k'"):
        plotter.visualize_probabilities(np.array([1, 0]), "1")


def test_compare_states_is_the_trace_distance():
    plotter = BlochPlotter()
    rng = np.random.default_rng(3)
    for _ in range(30):
        a = rng.normal(size=4) + 1j * rng.normal(size=4)
        b = rng.normal(size=4) + 1j * rng.normal(size=4)
        rho = np.outer(a, a.conj()) / np.vdot(a, a).real
        sigma = np.outer(b, b.conj()) / np.vdot(b, b).real
        expected = 0.5 * np.abs(np.linalg.eigvalsh(rho - sigma)).sum()
        assert plotter.compare_states(a, b)["trace_distance"] == pytest.approx(expected, abs=1e-12)
    assert plotter.compare_states(np.array([1, 0]), np.array([R2, R2])) == {
        "overlap": pytest.approx(R2), "fidelity": pytest.approx(0.5), "trace_distance": pytest.approx(R2),
        "are_orthogonal": False}
    assert plotter.compare_states(np.array([1, 0]), np.array([0, 1])) == {
        "overlap": 0.0, "fidelity": 0.0, "trace_distance": 1.0, "are_orthogonal": True}
    for _ in range(20):
        psi = rng.normal(size=8) + 1j * rng.normal(size=8)
        assert plotter.compare_states(psi, psi)["trace_distance"] == pytest.approx(0.0, abs=1e-7)


def test_bloch_sphere_and_modes():
    sphere = BlochPlotter().create_bloch_sphere(np.array([1, 0]))
    assert sphere.states[0][0] == "ψ" and sphere.states[0][1] == BlochVector(0.0, 0.0, 1.0)
    with pytest.raises(ValueError, match="Bloch sphere only for single-qubit states"):
        BlochPlotter().create_bloch_sphere(np.ones(4))
    with pytest.raises(ValueError, match="Unknown mode: Density"):
        visualize_state(np.eye(2), "Density")
    with pytest.raises(TypeError, match="'mode'"):
        visualize_state(np.eye(2), None)
    assert visualize_state(np.array([1, 0])) == BlochPlotter().visualize_statevector(np.array([1, 0]))
