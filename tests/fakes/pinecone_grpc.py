"""A stand-in for the Pinecone gRPC client, swapped in at the SDK boundary.

The gRPC client cannot be pointed at a local server, so `install` replaces
`pinecone.grpc.PineconeGRPC` with a fake client bound to one `FakePineconeService`.
The real package still provides the request and answer types (`ServerlessSpec`,
`QueryResponse`, `ScoredVector`, `UpsertResponse`). The service records every call
and answers like Pinecone: exact top-k on the engine's vector index, stored values
only when `include_values` is set, metadata only when `include_metadata` is set.

    service = FakePineconeService(existing={"quantum-vectors": (768, "cosine")})
    install(monkeypatch, service)
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any

import numpy as np
import pinecone
import pinecone.grpc

from tarnvale import _engine


# Pinecone's metric names, as the engine spells them.
ENGINE_METRICS = {"cosine": "cosine", "dotproduct": "dot", "euclidean": "euclidean"}


class FakeIndex:
    def __init__(self, service: "FakePineconeService", name: str, dimension: int, metric: str):
        self.service, self.name, self.dimension = service, name, dimension
        self._rows = _engine.VectorIndex(dimension, metric=ENGINE_METRICS[metric])
        self._records: dict[str, dict] = {}

    def upsert(self, *, vectors: list, **kwargs: Any) -> pinecone.UpsertResponse:
        self.service.calls.append(("upsert", {"index": self.name, "vectors": vectors, **kwargs}))
        if not vectors:
            return pinecone.UpsertResponse(upserted_count=0)
        ids = [record["id"] for record in vectors]
        rows = np.asarray([record["values"] for record in vectors], dtype=np.float32)
        if rows.ndim != 2 or rows.shape[1] != self.dimension:
            raise ValueError(f"Vector dimension {rows.shape[-1]} does not match the dimension of the index "
                             f"{self.dimension}")
        self._rows.upsert(ids, rows)
        for record in vectors:
            self._records[record["id"]] = {"values": list(record["values"]), "metadata": record.get("metadata")}
        return pinecone.UpsertResponse(upserted_count=len(vectors))

    def query(self, *, top_k: int, vector: list, include_values: bool = False, include_metadata: bool = False,
              **kwargs: Any) -> pinecone.QueryResponse:
        self.service.calls.append(("query", {"index": self.name, "top_k": top_k, "vector": vector,
                                             "include_values": include_values,
                                             "include_metadata": include_metadata, **kwargs}))
        if not 1 <= top_k <= 10_000:
            raise ValueError(f"top_k must be between 1 and 10000, got {top_k}")
        ids, scores = self._rows.query(np.asarray(vector, dtype=np.float32), top_k)
        matches = [
            pinecone.ScoredVector(
                id=i, score=float(s),
                values=list(self._records[i]["values"]) if include_values else [],
                metadata=self._records[i]["metadata"] if include_metadata else None)
            for i, s in zip(ids, scores.tolist())
        ]
        return pinecone.QueryResponse(matches=matches, namespace="")


class FakePineconeService:
    def __init__(self, existing: dict[str, tuple[int, str]] | None = None):
        self.calls: list[tuple[str, dict]] = []
        self.indexes = {name: FakeIndex(self, name, dim, metric) for name, (dim, metric) in (existing or {}).items()}

    def client(self, api_key: str | None = None, **kwargs: Any) -> "FakePineconeGRPC":
        self.calls.append(("PineconeGRPC", {"api_key": api_key, **kwargs}))
        return FakePineconeGRPC(self)


class FakePineconeGRPC:
    def __init__(self, service: FakePineconeService):
        self.service = service

    def list_indexes(self) -> list:
        self.service.calls.append(("list_indexes", {}))
        return [SimpleNamespace(name=name) for name in self.service.indexes]

    def create_index(self, *, name: str, dimension: int, metric: str, spec: Any, **kwargs: Any) -> None:
        self.service.calls.append(("create_index", {"name": name, "dimension": dimension, "metric": metric,
                                                    "spec": spec, **kwargs}))
        if name in self.service.indexes:
            raise ValueError(f"Resource {name} already exists")
        self.service.indexes[name] = FakeIndex(self.service, name, dimension, metric)

    def Index(self, name: str) -> FakeIndex:  # noqa: N802  the SDK's spelling
        self.service.calls.append(("Index", {"name": name}))
        if name not in self.service.indexes:
            raise ValueError(f"Resource {name} not found")
        return self.service.indexes[name]


def install(monkeypatch: Any, service: FakePineconeService) -> FakePineconeService:
    monkeypatch.setattr(pinecone.grpc, "PineconeGRPC", service.client)
    return service
