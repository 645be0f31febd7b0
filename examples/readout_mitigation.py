"""Readout-error mitigation of the mock device's noisy counts.

`MeasurementErrorMitigator.calibrate` runs calibration programs through an executor you supply
(a function from a `GateProgram` to a counts dict) and learns the confusion matrix; `mitigate`
then undoes it on measured counts. Bit order: the library's devices write qubit 0 as the
leftmost character of a bit string, while the mitigator reads qubit 0 as the rightmost (a key read
as a binary number has qubit q at bit q), so the executor and the measured counts reverse every
key before they reach it. The noisy mock device mixes the exact distribution with the uniform one
and flips each read bit with probability `noise_level`. Run with --quick for fewer shots.
"""

import asyncio
import sys

import numpy as np

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.core import GateProgram
from tarnvale.mitigation import MeasurementErrorMitigator

QUICK = "--quick" in sys.argv[1:]
SHOTS = 2000 if QUICK else 20000


def device_counts(device: MockQuantumBackend, program: GateProgram) -> dict:
    """Counts of one run, keys as the device writes them (qubit 0 leftmost)."""
    return asyncio.run(device.execute_circuit(program, shots=SHOTS)).counts


def to_mitigator_order(counts: dict) -> dict:
    return {key[::-1]: value for key, value in counts.items()}


def main() -> None:
    np.random.seed(11)  # the device draws each run's sampling seed from numpy
    device = MockQuantumBackend(noise_level=0.05)
    n = 3
    mitigator = MeasurementErrorMitigator(n_qubits=n, tensored=True)
    mitigator.calibrate(lambda program: to_mitigator_order(device_counts(device, program)))

    # Half |001⟩, half |111⟩ (qubit 0 leftmost): qubits 0 and 1 entangled, qubit 2 flipped.
    program = GateProgram(n).add_gate("H", 0).add_gate("CNOT", [0, 1]).add_gate("X", 2)
    ideal = {"001": 0.5, "111": 0.5}
    result = mitigator.mitigate(to_mitigator_order(device_counts(device, program)))
    print(f"{n} qubits, {SHOTS} shots, noise level {device.noise_level}; ideal {ideal}")
    for label, probabilities in (("raw", result.raw_probabilities), ("mitigated", result.mitigated_probabilities)):
        # Index i has qubit q at bit q: reversing its binary form gives the library's key.
        by_key = {format(i, f"0{n}b")[::-1]: p for i, p in enumerate(probabilities)}
        distance = 0.5 * sum(abs(by_key[key] - ideal.get(key, 0.0)) for key in by_key)
        print(f"  {label:9s} P(001)={by_key['001']:.3f} P(111)={by_key['111']:.3f}  "
              f"distance to ideal {distance:.3f}")

if __name__ == "__main__":
    main()
