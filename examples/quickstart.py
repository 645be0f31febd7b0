"""A first look at tarnvale."""

import asyncio
import logging

import numpy as np

import tarnvale
from tarnvale._lowering import lower_ops


def main() -> None:
    print(f"tarnvale {tarnvale.__version__}")
    bell = lower_ops(2, [("H", [0]), ("CNOT", [0, 1])])
    counts = bell.sample_counts(shots=1000, seed=7)
    print("Bell state on the engine, 1000 shots:", dict(sorted(counts.items())))
    asyncio.run(vault_demo())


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


if __name__ == "__main__":
    main()
