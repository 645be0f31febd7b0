"""A first look at tarnvale: a Bell state on the mock device, the vector vault, and a few training
steps of a trainable layer. Public names only; `make demo` runs it."""

import asyncio
import logging

import numpy as np

import tarnvale
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.core import GateProgram


def main() -> None:
    print(f"tarnvale {tarnvale.__version__}")
    asyncio.run(bell_demo())
    asyncio.run(vault_demo())
    asyncio.run(training_demo())


async def bell_demo() -> None:
    """A gate program run on the mock device, which simulates it exactly on the engine."""
    bell = GateProgram(2).add_gate("H", 0).add_gate("CNOT", [0, 1])
    np.random.seed(7)  # the device draws its sampling seed from numpy's global generator
    result = await MockQuantumBackend().execute_circuit(bell, shots=1000)
    # Keys are bit strings with qubit 0 leftmost.
    print("Bell state on the mock device, 1000 shots:", dict(sorted(result.counts.items())))


async def vault_demo() -> None:
    """Records on the in-memory index, queried with and without a context."""
    # Set up logging before the vault loads, or it reports its progress at info level.
    logging.basicConfig(level=logging.WARNING)
    from tarnvale.core import DatabaseConfig, QubitVault

    rng = np.random.default_rng(7)
    topics = {"physics": rng.standard_normal(8), "biology": rng.standard_normal(8), "music": rng.standard_normal(8)}
    records = [
        {"id": f"{topic}-{i}", "vector": centre + 0.3 * rng.standard_normal(8), "metadata": {"topic": topic},
         # Science records also get a superposition state, measured by queries that name a context.
         **({"contexts": [("science", 1.0)]} if topic != "music" else {})}
        for topic, centre in topics.items() for i in range(4)
    ]
    config = DatabaseConfig(pinecone_api_key="", use_mock_pinecone=True, pinecone_dimension=8)
    async with QubitVault(config).connect() as vault:
        await vault.insert_batch(records)
        query = topics["physics"] + 0.6 * topics["music"]
        for label, context in (("without a context", None), ("with the context 'science'", "science")):
            print(f"Vault query {label}:")
            for hit in await vault.query(query, context=context, top_k=4):
                print(f"  {hit.id:<10} score={hit.score:+.4f}  source={hit.source}")
        stats = vault.get_stats()
        print(f"Vault: {len(records)} records, {stats['quantum_states']} superposition states, "
              f"{stats['metrics']['total_queries']} queries")


async def training_demo() -> None:
    """A trainable layer on the mock device learns the Bell distribution (half 00, half 11)."""
    from tarnvale.ml import HardwareEfficientQubitStage, PerturbSlope

    np.random.seed(3)
    device = MockQuantumBackend()
    layer = HardwareEfficientQubitStage(n_qubits=2, depth=1, backend=device)
    target = np.array([0.5, 0.0, 0.0, 0.5])
    # Entry 3 (the RZ angle of qubit 1) only changes a phase that the measurement cannot see.
    layer.freeze_parameters([3])

    def circuit_for(params: np.ndarray):
        """The layer's circuit at `params`, leaving the layer's own values in place."""
        saved, layer.parameters = layer.parameters, params
        try:
            return layer.build_circuit()
        finally:
            layer.parameters = saved

    def loss(result) -> float:
        # The result's probabilities are count / shots by bit string, qubit 0 leftmost.
        probabilities = np.array([result.probabilities.get(key, 0.0) for key in ("00", "01", "10", "11")])
        return float(np.sum((probabilities - target) ** 2))

    # SPSA, not the shift rule: this loss is not linear in the probabilities.
    estimator = PerturbSlope(device, c_initial=0.2)
    print(f"Training {layer!r} toward the Bell distribution:")
    for step in range(1, 11):
        probabilities = await layer.forward(None, shots=4000)
        gradient = await estimator.estimate_gradient(circuit_for, loss, layer.parameters, shots=4000,
                                                     frozen_indices={3})
        layer.update_parameters(layer.parameters - 1.5 * gradient.gradients)
        print(f"  step {step}: loss={np.sum((probabilities - target) ** 2):.4f}  "
              f"p={np.array2string(probabilities, precision=3, suppress_small=True)}")


if __name__ == "__main__":
    main()
