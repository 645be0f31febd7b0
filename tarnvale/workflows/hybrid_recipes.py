"""Small blocks for quantum–classical models: they call the user's callables and nothing else."""

from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import check_int, float_parameters

from ..core import GateProgram


class QuantumClassicalHybrid:
    """Optional classical preprocessing, the quantum component, optional postprocessing."""

    def __init__(
        self,
        quantum_component: Callable[[Any], Any],
        classical_preprocessor: Optional[Callable[[Any], Any]] = None,
        classical_postprocessor: Optional[Callable[[Any], Any]] = None,
    ):
        self.quantum_component = quantum_component
        self.classical_preprocessor = classical_preprocessor
        self.classical_postprocessor = classical_postprocessor

    def forward(self, x: Any) -> Any:
        if self.classical_preprocessor is not None:
            x = self.classical_preprocessor(x)
        x = self.quantum_component(x)
        if self.classical_postprocessor is not None:
            x = self.classical_postprocessor(x)
        return x

    def __call__(self, x: Any) -> Any:
        return self.forward(x)


class QuantumPreprocessor:
    """Classical data to a `GateProgram` through the user's encoding function."""

    def __init__(self, encoding_circuit: Callable[[np.ndarray], GateProgram], n_qubits: int):
        n_qubits = check_int(n_qubits, "n_qubits")
        self.encoding_circuit = encoding_circuit
        self.n_qubits = n_qubits

    def encode(self, data: np.ndarray) -> GateProgram:
        return self.encoding_circuit(data)

    def __call__(self, data: np.ndarray) -> GateProgram:
        return self.encode(data)


class QubitStage:
    """A trainable parameter vector handed, with the input, to the user's circuit builder."""

    def __init__(self, circuit_builder: Callable[[np.ndarray, np.ndarray], GateProgram], n_qubits: int,
                 n_parameters: int):
        n_qubits = check_int(n_qubits, "n_qubits")
        n_parameters = check_int(n_parameters, "n_parameters")
        self.circuit_builder = circuit_builder
        self.n_qubits = n_qubits
        self.n_parameters = n_parameters
        # Drawn from numpy's global generator: seeding numpy repeats the initial parameters.
        self.parameters = np.random.randn(n_parameters) * 0.1

    def forward(self, x: np.ndarray) -> GateProgram:
        return self.circuit_builder(x, self.parameters)

    def update_parameters(self, new_parameters: Any) -> None:
        values = float_parameters(new_parameters, "new_parameters", finite=True)
        if len(values) != self.n_parameters:
            raise ValueError(f"Expected {self.n_parameters} parameters, got {len(values)}")
        # The stage's own copy: a float64 array is taken as given by the reader.
        self.parameters = values.copy()

    def get_parameters(self) -> np.ndarray:
        return self.parameters.copy()

    def __call__(self, x: np.ndarray) -> GateProgram:
        return self.forward(x)


class ClassicalPostprocessor:
    """The user's function applied to quantum outputs."""

    def __init__(self, processing_function: Callable[[Any], Any]):
        self.processing_function = processing_function

    def process(self, quantum_output: Any) -> Any:
        return self.processing_function(quantum_output)

    def __call__(self, quantum_output: Any) -> Any:
        return self.process(quantum_output)


def create_hybrid_model(
    quantum_circuit: Callable[[Any], Any],
    preprocessing: Optional[Callable[[Any], Any]] = None,
    postprocessing: Optional[Callable[[Any], Any]] = None,
) -> QuantumClassicalHybrid:
    return QuantumClassicalHybrid(
        quantum_component=quantum_circuit,
        classical_preprocessor=preprocessing,
        classical_postprocessor=postprocessing,
    )
