"""Text views of quantum states: Bloch vectors and a Unicode Bloch sphere, amplitude listings,
density-matrix grids, probability bars and pure-state comparisons.

Basis labels write an index in base 2 with qubit 0 (the most significant digit) leftmost.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from tarnvale._args import check_float, check_int, check_type

_SPHERE = [
    "        |z⟩",
    "         │",
    "         ●",
    "        ╱│╲",
    "       ╱ │ ╲",
    "      ╱  │  ╲",
    "  |y⟩───●───|x⟩",
    "      ╲  │  ╱",
    "       ╲ │ ╱",
    "        ╲│╱",
    "         ●",
    "         │",
    "       |-z⟩",
]


@dataclass
class BlochVector:
    x: float
    y: float
    z: float

    @classmethod
    def from_state(cls, state) -> "BlochVector":
        """The Bloch vector of α|0⟩ + β|1⟩ at any scale and global phase: (⟨X⟩, ⟨Y⟩, ⟨Z⟩)."""
        if len(state) != 2:
            raise ValueError("State must be a 2-element vector for single qubit")
        amplitudes = np.asarray(state, dtype=complex)
        with np.errstate(invalid="ignore", divide="ignore"):
            alpha, beta = amplitudes / np.linalg.norm(amplitudes)
        product = np.conj(alpha) * beta  # ᾱβ: |+i⟩ = (1, i)/√2 lies at y = +1
        return cls(x=float(2 * product.real), y=float(2 * product.imag),
                   z=float(abs(alpha) ** 2 - abs(beta) ** 2))

    def to_angles(self) -> tuple[float, float]:
        """(θ, φ) in radians: θ = arccos z, φ = atan2(y, x)."""
        with np.errstate(invalid="ignore"):
            theta = float(np.arccos(self.z))
        return theta, float(math.atan2(self.y, self.x))


class BlochSphere:
    """Labelled Bloch vectors, drawn as a fixed Unicode sphere followed by one entry per state."""

    def __init__(self):
        self.states: list[tuple[str, BlochVector]] = []

    def add_state(self, state, label="") -> None:
        check_type(label, "label", str)
        vector = BlochVector.from_state(state)
        self.states.append((label, vector))

    def clear(self) -> None:
        self.states = []

    def get_ascii_representation(self) -> str:
        lines = list(_SPHERE)
        if self.states:
            lines.append("\nStates:")
        for label, vector in self.states:
            theta, phi = vector.to_angles()
            lines.append(f"  {label}: θ={theta:.3f}, φ={phi:.3f}")
            lines.append(f"    (x={vector.x:.3f}, y={vector.y:.3f}, z={vector.z:.3f})")
        return "\n".join(lines)

    def get_state_data(self) -> list[dict]:
        data = []
        for label, vector in self.states:
            theta, phi = vector.to_angles()
            data.append({"label": label, "x": vector.x, "y": vector.y, "z": vector.z, "theta": theta, "phi": phi})
        return data


def _n_qubits(length: int) -> int:
    return int(np.log2(length))


def _label(index: int, n_qubits: int) -> str:
    return format(index, f"0{n_qubits}b")


class BlochPlotter:
    """Text views of state vectors, density matrices and probabilities."""

    def visualize_statevector(self, state, threshold=1e-10) -> str:
        threshold = check_float(threshold, "threshold")
        state = np.asarray(state)
        n = _n_qubits(len(state))
        lines = [f"State vector (n_qubits={n}):", "=" * 50]
        for index, amplitude in enumerate(state):
            if not abs(amplitude) > threshold:
                continue
            re, im = float(np.real(amplitude)), float(np.imag(amplitude))
            if abs(im) < threshold:
                text = f"{re:+.4f}"
            elif abs(re) < threshold:
                text = f"{im:+.4f}i"
            else:
                text = f"{re:+.4f}{im:+.4f}i"
            lines.append(f"|{_label(index, n)}⟩: {text}  (prob: {abs(amplitude) ** 2:.4f})")
        return "\n".join(lines)

    def visualize_density_matrix(self, rho, threshold=1e-10) -> str:
        threshold = check_float(threshold, "threshold")
        rho = np.asarray(rho)
        dim = rho.shape[0]
        lines = [f"Density matrix (n_qubits={_n_qubits(dim)}, dim={dim}×{dim}):", "=" * 50]
        for i in range(dim):
            cells = []
            for j in range(dim):
                element = rho[i, j]
                if abs(element) > threshold:
                    re, im = float(np.real(element)), float(np.imag(element))
                    if abs(im) < threshold:
                        cells.append(f"{re:+.3f}")
                    elif abs(re) < threshold:
                        cells.append(f"{im:+.3f}i")
                    else:
                        cells.append(f"{re:.2f}{im:+.2f}i")
                else:
                    cells.append("  0  ")
            lines.append(" ".join(cells))
        trace, purity = np.trace(rho), np.trace(rho @ rho)
        # A complex matrix prints its complex trace and purity, e.g. "1.0000+0.0000j".
        trace = complex(trace) if np.iscomplexobj(trace) else float(trace)
        purity = complex(purity) if np.iscomplexobj(purity) else float(purity)
        lines += ["", f"Trace: {trace:.4f}", f"Purity: {purity:.4f}"]
        return "\n".join(lines)

    def visualize_probabilities(self, state, top_k=None) -> str:
        top_k = check_int(top_k, "top_k", optional=True)
        probabilities = np.abs(np.asarray(state)) ** 2
        n = _n_qubits(len(probabilities))
        order = np.argsort(probabilities, kind="stable")[::-1]
        if top_k:
            order = order[:top_k]
        lines = [f"Measurement probabilities (n_qubits={n}):", "=" * 60]
        max_prob = probabilities[order[0]] if len(order) else 1.0
        for index in order:
            p = probabilities[index]
            bar = "█" * (int(40 * p / max_prob) if max_prob > 0 else 0)
            lines.append(f"|{_label(int(index), n)}⟩ {p:.4f} {bar}")
        return "\n".join(lines)

    def create_bloch_sphere(self, state) -> BlochSphere:
        if len(state) != 2:
            raise ValueError("Bloch sphere only for single-qubit states")
        sphere = BlochSphere()
        sphere.add_state(state, "ψ")
        return sphere

    def compare_states(self, state1, state2) -> dict:
        """Overlap, fidelity F = overlap², trace distance √(1 − F) of two pure states, orthogonality."""
        with np.errstate(invalid="ignore", divide="ignore"):
            a = np.asarray(state1) / np.linalg.norm(state1)
            b = np.asarray(state2) / np.linalg.norm(state2)
            overlap = float(abs(np.vdot(a.ravel(), b.ravel())))
        fidelity = overlap ** 2
        distance = math.sqrt(max(0.0, 1.0 - fidelity)) if not math.isnan(fidelity) else float("nan")
        return {"overlap": overlap, "fidelity": fidelity, "trace_distance": distance,
                "are_orthogonal": fidelity < 1e-10}


def visualize_state(state, mode="statevector") -> str:
    check_type(mode, "mode", str)
    plotter = BlochPlotter()
    if mode == "statevector":
        return plotter.visualize_statevector(state)
    if mode == "density":
        return plotter.visualize_density_matrix(state)
    if mode == "probabilities":
        return plotter.visualize_probabilities(state)
    raise ValueError(f"Unknown mode: {mode}")
