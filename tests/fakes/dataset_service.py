"""A local dataset service for tests: `BackendAPIClient` talks to it over HTTP.

`DatasetService` is an aiohttp application on 127.0.0.1, on its own thread and event loop, so the
blocking client can be called from anywhere. It serves datasets made of numpy arrays:

    GET /api/v1/datasets                         {"datasets": [description, ...]}
    GET /api/v1/datasets/{id}                    description
    GET /api/v1/datasets/{id}/splits/{split}     npz archive of "inputs" and "labels"

Test controls:
- `add(dataset_id, splits={name: (inputs, labels)}, name=..., listed_splits=..., **description)`.
- `api_key` / `jwt_token`: when set, requests must carry "X-API-Key" / "Authorization: Bearer"
  with them (401 otherwise).
- `fail(dataset_id, split, status=500 | "truncated" | "pickled", delay=0.0)`: that split answers
  with the status, a cut-off npz, or an npz holding pickled objects; `delay` holds the answer.
- `fail_path(regex, status)`: any path matching answers with the status (e.g. the listing).
- `redirect_path(regex, location, status=302)`: any path matching is redirected there.
- `json_path(regex, value)`: any path matching answers with `value` as JSON.
- `trickle_path(regex, interval)`: any path matching answers 200 and then one body byte per
  `interval` seconds, for as long as the client reads.
- `requests`: (method, raw path, headers with lower-case names) of every request, in order.

The `dataset_service` fixture starts one and points the client's default base URL at it.
"""

from __future__ import annotations

import asyncio
import io
import re
import threading
from urllib.parse import unquote
from typing import Any, Optional

import numpy as np
import pytest
from aiohttp import web

from fakes.loopback import LoopbackServer

API_PREFIX = "/api/v1"


class DatasetService(LoopbackServer):
    thread_name = "dataset-service"
    description = "local dataset service"

    def __init__(self, api_key: Optional[str] = None, jwt_token: Optional[str] = None) -> None:
        super().__init__()
        self.api_key = api_key
        self.jwt_token = jwt_token
        self.datasets: dict[str, dict] = {}
        self.requests: list[tuple[str, str, dict]] = []
        self._split_faults: dict[tuple[str, str], tuple[Any, float]] = {}
        self._path_faults: list[tuple[re.Pattern, Any]] = []
        self._lock = threading.Lock()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}{API_PREFIX}"

    # -- content and faults ----------------------------------------------------------------

    def add(self, dataset_id: str, splits: dict, name: str = "remote", listed_splits: Any = "all",
            **description: Any) -> None:
        record = {"id": dataset_id, "name": name, "source": "upload", "description": f"{name} data",
                  "num_samples": sum(len(x) for x, _ in splits.values()), "num_classes": None,
                  "splits": list(splits) if listed_splits == "all" else listed_splits, "metadata": {}}
        record.update(description)
        with self._lock:
            self.datasets[dataset_id] = {"record": record, "splits": splits}

    def fail(self, dataset_id: str, split: str, status: Any = 500, delay: float = 0.0) -> None:
        with self._lock:
            self._split_faults[(dataset_id, split)] = (status, delay)

    def _answer_path(self, pattern: str, answer: Any) -> None:
        with self._lock:
            self._path_faults.append((re.compile(pattern), answer))

    def fail_path(self, pattern: str, status: int) -> None:
        self._answer_path(pattern, lambda request: web.json_response({"error": "injected"}, status=status))

    def redirect_path(self, pattern: str, location: str, status: int = 302) -> None:
        self._answer_path(pattern, lambda request: web.Response(status=status, headers={"Location": location}))

    def json_path(self, pattern: str, value: Any) -> None:
        self._answer_path(pattern, lambda request: web.json_response(value))

    def trickle_path(self, pattern: str, interval: float) -> None:
        async def trickle(request: web.Request) -> web.StreamResponse:
            answer = web.StreamResponse(headers={"Content-Type": "application/json"})
            answer.content_length = 1 << 20
            await answer.prepare(request)
            try:
                while True:
                    await answer.write(b" ")
                    await asyncio.sleep(interval)
            except ConnectionError:  # the client gave up
                return answer

        self._answer_path(pattern, trickle)

    def _make_app(self) -> web.Application:
        app = web.Application()
        app.router.add_route("GET", "/{tail:.*}", self._dispatch)
        return app

    # -- answers ---------------------------------------------------------------------------

    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        path = request.rel_url.raw_path
        with self._lock:
            self.requests.append((request.method, path, {k.lower(): v for k, v in request.headers.items()}))
            path_faults = list(self._path_faults)
        if self.api_key is not None and request.headers.get("X-API-Key") != self.api_key:
            return web.json_response({"error": "bad key"}, status=401)
        if self.jwt_token is not None and request.headers.get("Authorization") != f"Bearer {self.jwt_token}":
            return web.json_response({"error": "bad token"}, status=401)
        for pattern, answer in path_faults:
            if pattern.fullmatch(path):
                return await answer(request) if asyncio.iscoroutinefunction(answer) else answer(request)
        if not path.startswith(API_PREFIX + "/"):
            return web.json_response({"error": "not found"}, status=404)
        # Segments stay percent-encoded until split, so an encoded "/" is one segment.
        segments = [unquote(part) for part in path[len(API_PREFIX) + 1:].split("/")]
        if segments == ["datasets"]:
            with self._lock:
                return web.json_response({"datasets": [d["record"] for d in self.datasets.values()]})
        if len(segments) == 2 and segments[0] == "datasets":
            entry = self.datasets.get(segments[1])
            if entry is None:
                return web.json_response({"error": "no such dataset"}, status=404)
            return web.json_response(entry["record"])
        if len(segments) == 4 and segments[0] == "datasets" and segments[2] == "splits":
            return await self._split(segments[1], segments[3])
        return web.json_response({"error": "not found"}, status=404)

    async def _split(self, dataset_id: str, split: str) -> web.StreamResponse:
        entry = self.datasets.get(dataset_id)
        if entry is None or split not in entry["splits"]:
            return web.json_response({"error": "no such split"}, status=404)
        fault, delay = self._split_faults.get((dataset_id, split), (None, 0.0))
        if delay:
            await asyncio.sleep(delay)
        inputs, labels = entry["splits"][split]
        buffer = io.BytesIO()
        if fault == "pickled":
            np.savez(buffer, inputs=np.array([{"x": 1}, None], dtype=object), labels=labels)
        else:
            np.savez(buffer, inputs=inputs, labels=labels)
        body = buffer.getvalue()
        if fault == "truncated":
            body = body[: len(body) // 2]
        elif isinstance(fault, int):
            return web.json_response({"error": "injected"}, status=fault)
        return web.Response(body=body, content_type="application/octet-stream")


@pytest.fixture
def dataset_service(monkeypatch: pytest.MonkeyPatch):
    """A running `DatasetService` that the client's default base URL points at."""
    from tarnvale.data.device_link import BASE_URL_SETTING

    service = DatasetService().start()
    monkeypatch.setenv(BASE_URL_SETTING, service.base_url)
    try:
        yield service
    finally:
        service.stop()


__all__ = ["DatasetService", "dataset_service"]
