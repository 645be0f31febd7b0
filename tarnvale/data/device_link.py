"""Client of the dataset service: dataset descriptions, split data and the catalogue.

The service speaks JSON over HTTP under one base URL:

    GET {base}/datasets                          {"datasets": [description, ...]}
    GET {base}/datasets/{id}                     description
    GET {base}/datasets/{id}/splits/{split}      one split as an npz archive of "inputs" and "labels"

A description holds "id", "name", "source", "description", "num_samples", "num_classes",
"splits" and "metadata". The dataset id and the split name are percent-encoded into the path, and
empty, "." and ".." are refused, so neither can change it. `api_key` travels in "X-API-Key", `jwt_token` as a Bearer token; neither
appears in logs, reprs or error texts. Split data is read with pickles refused. Every request has
a timeout and is made once (no retries). The default base URL is the setting
TARNVALE_DATASET_SERVICE_URL, read when a client is made.
"""

from __future__ import annotations

import io
import json
import logging
import os
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

logger = logging.getLogger(__name__)

BASE_URL_SETTING = "TARNVALE_DATASET_SERVICE_URL"
DEFAULT_BASE_URL = "http://127.0.0.1:8080/api/v1"


def default_base_url() -> str:
    """The service's base URL: the setting when set, else a local endpoint."""
    return os.environ.get(BASE_URL_SETTING) or DEFAULT_BASE_URL


def display_url(url: Any) -> str:
    """`url` as text with any password in it masked."""
    if not isinstance(url, str):
        return str(url)
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port is not None:
        host = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{parts.username}:***@{host}"))


class DatasetServiceError(RuntimeError):
    """A request the service refused or could not answer; carries the HTTP status (None when
    no answer came) and the URL."""

    def __init__(self, message: str, status: Optional[int] = None, url: str = "") -> None:
        super().__init__(message)
        self.status = status
        self.url = url


@dataclass
class DatasetDescription:
    id: str
    name: str
    source: Any = None
    description: Any = None
    num_samples: Any = None
    num_classes: Any = None
    splits: List[str] = field(default_factory=list)
    metadata: Dict[str, Any] = field(default_factory=dict)

    @classmethod
    def from_json(cls, record: Dict[str, Any]) -> "DatasetDescription":
        return cls(id=record.get("id"), name=record.get("name"), source=record.get("source"),
                   description=record.get("description"), num_samples=record.get("num_samples"),
                   num_classes=record.get("num_classes"), splits=list(record.get("splits") or []),
                   metadata=dict(record.get("metadata") or {}))


class BackendAPIClient:
    """Blocking client of the dataset service."""

    def __init__(self, base_url: Optional[str] = None, api_key: Optional[str] = None,
                 jwt_token: Optional[str] = None, timeout: float = 30.0) -> None:
        self.base_url = (base_url or default_base_url()).rstrip("/")
        self._api_key = api_key
        self._jwt_token = jwt_token
        self.timeout = timeout
        self._closed = False

    def __repr__(self) -> str:
        key = "'***'" if self._api_key else None
        token = "'***'" if self._jwt_token else None
        return f"BackendAPIClient(base_url={display_url(self.base_url)!r}, api_key={key}, jwt_token={token})"

    # -- transport -----------------------------------------------------------------------

    def _url(self, *segments: Any) -> str:
        texts = [str(segment) for segment in segments]
        # Percent-encoding keeps "/" inside a segment, but an empty, "." or ".." segment would
        # still be resolved by the server against its neighbours and reach another resource.
        for text in texts:
            if text in ("", ".", ".."):
                raise ValueError(f"A dataset id or split name cannot be {text!r}")
        return self.base_url + "".join("/" + urllib.parse.quote(text, safe="") for text in texts)

    def _get(self, url: str, accept: str) -> bytes:
        if self._closed:
            raise RuntimeError("BackendAPIClient is closed")
        headers = {"Accept": accept}
        if self._api_key:
            headers["X-API-Key"] = self._api_key
        if self._jwt_token:
            headers["Authorization"] = f"Bearer {self._jwt_token}"
        shown = display_url(url)
        logger.debug(f"GET {shown}")
        request = urllib.request.Request(url, headers=headers, method="GET")
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return answer.read()
        except urllib.error.HTTPError as exc:
            reason = exc.reason if isinstance(exc.reason, str) else ""
            raise DatasetServiceError(f"Dataset service answered HTTP {exc.code} {reason} for GET {shown}".replace(
                "  ", " "), status=exc.code, url=shown) from None
        except (urllib.error.URLError, OSError) as exc:
            reason = getattr(exc, "reason", exc)
            raise DatasetServiceError(f"Dataset service unreachable for GET {shown}: {reason}", url=shown) from None

    def _get_json(self, url: str) -> Any:
        body = self._get(url, "application/json")
        try:
            return json.loads(body)
        except ValueError as exc:
            raise DatasetServiceError(f"Dataset service sent invalid JSON for GET {display_url(url)}: {exc}",
                                      status=200, url=display_url(url)) from None

    # -- operations ----------------------------------------------------------------------

    def get_dataset(self, dataset_id: str) -> DatasetDescription:
        return DatasetDescription.from_json(self._get_json(self._url("datasets", dataset_id)))

    def download_dataset_data(self, dataset_id: str, split: str = "train",
                              format: str = "numpy") -> Tuple[np.ndarray, np.ndarray]:
        if format != "numpy":
            raise ValueError(f"Unsupported data format: {format}. Only 'numpy' is available")
        url = self._url("datasets", dataset_id, "splits", split)
        body = self._get(url, "application/octet-stream")
        try:
            with np.load(io.BytesIO(body), allow_pickle=False) as archive:
                return archive["inputs"], archive["labels"]
        except Exception as exc:
            raise DatasetServiceError(f"Dataset service sent unreadable data for GET {display_url(url)}: {exc}",
                                      status=200, url=display_url(url)) from None

    def list_datasets(self) -> List[DatasetDescription]:
        answer = self._get_json(self._url("datasets"))
        records = answer.get("datasets", []) if isinstance(answer, dict) else answer
        return [DatasetDescription.from_json(record) for record in records]

    def close(self) -> None:
        self._closed = True

    def __enter__(self) -> "BackendAPIClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
