"""Client of the dataset service: dataset descriptions, split data and the catalogue.

The service speaks JSON over HTTP under one base URL:

    GET {base}/datasets                          {"datasets": [description, ...]}
    GET {base}/datasets/{id}                     description
    GET {base}/datasets/{id}/splits/{split}      one split as an npz archive of "inputs" and "labels"

A description holds "id", "name", "source", "description", "num_samples", "num_classes",
"splits" and "metadata". The dataset id and the split name are percent-encoded into the path, and
empty, "." and ".." are refused, so neither can change it. `api_key` travels in "X-API-Key", `jwt_token` as a Bearer token; neither
appears in logs, reprs or error texts, and neither follows a redirect to another scheme, host or
port; a key or token that is not text, or holds a line break, is refused when the client is made. Split data is read
with pickles refused. `timeout` bounds each whole request (connection, headers and body), which is
made once (no retries); redirects are followed to http and https URLs only, so none leaves that
bound. Every failure of a request is a `DatasetServiceError`.
The default base URL is the setting TARNVALE_DATASET_SERVICE_URL, read when a client is made.
"""

from __future__ import annotations

import http.client
import io
import json
import logging
import math
import os
import socket
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from tarnvale._args import check_header_secret
from tarnvale._redact import mask_url, redact, url_secrets

logger = logging.getLogger(__name__)

BASE_URL_SETTING = "TARNVALE_DATASET_SERVICE_URL"
DEFAULT_BASE_URL = "http://127.0.0.1:8080/api/v1"


def default_base_url() -> str:
    """The service's base URL: the setting when set, else a local endpoint."""
    return os.environ.get(BASE_URL_SETTING) or DEFAULT_BASE_URL


def display_url(url: Any) -> str:
    """`url` as text with any password in it masked."""
    return mask_url(url) if isinstance(url, str) else str(url)


def _origin(url: str) -> Tuple[str, str, Optional[int]]:
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:  # not a number: matches no origin
        return scheme, "", -1
    return scheme, (parts.hostname or "").lower(), port or {"http": 80, "https": 443}.get(scheme)


# -- one request under one deadline ----------------------------------------------------------


def _time_left(deadline: float) -> Optional[float]:
    if deadline == math.inf:
        return None
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the request's time is up")
    return left


class _DeadlineReader(io.RawIOBase):
    """Socket reads that together end by the deadline, however slowly the bytes trickle in."""

    def __init__(self, sock: socket.socket, inner: Any, deadline: float) -> None:
        super().__init__()
        self._sock = sock
        self._inner = inner  # the response's own reader: closing it lets the socket close
        self._deadline = deadline

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        self._sock.settimeout(_time_left(self._deadline))
        return self._sock.recv_into(buffer)

    def close(self) -> None:
        if not self.closed:
            self._inner.close()
        super().close()


class _DeadlineResponse(http.client.HTTPResponse):
    def __init__(self, sock: socket.socket, *args: Any, deadline: float, **kwargs: Any) -> None:
        super().__init__(sock, *args, **kwargs)
        self.fp = io.BufferedReader(_DeadlineReader(sock, self.fp, deadline))


class _DeadlineConnectionMixin:
    def __init__(self, *args: Any, deadline: float, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.deadline = deadline
        self.response_class = lambda sock, *a, **k: _DeadlineResponse(sock, *a, deadline=deadline, **k)

    def connect(self) -> None:
        self.timeout = _time_left(self.deadline)
        super().connect()


class _DeadlineHTTPConnection(_DeadlineConnectionMixin, http.client.HTTPConnection):
    pass


class _DeadlineHTTPSConnection(_DeadlineConnectionMixin, http.client.HTTPSConnection):
    pass


class _DeadlineHandlerMixin:
    _connections = {http.client.HTTPConnection: _DeadlineHTTPConnection,
                    http.client.HTTPSConnection: _DeadlineHTTPSConnection}

    def __init__(self, deadline: float, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.deadline = deadline

    def do_open(self, http_class: Any, request: Any, **kwargs: Any) -> Any:
        connection = self._connections[http_class]
        return super().do_open(lambda host, **k: connection(host, deadline=self.deadline, **k), request, **kwargs)


class _DeadlineHTTPHandler(_DeadlineHandlerMixin, urllib.request.HTTPHandler):
    pass


class _DeadlineHTTPSHandler(_DeadlineHandlerMixin, urllib.request.HTTPSHandler):
    pass


class _CredentialsStayHome(urllib.request.HTTPRedirectHandler):
    """Follows redirects within http and https; the credentials go along only to the configured
    origin."""

    def __init__(self, origin: Tuple[str, str, Optional[int]], credentials: Dict[str, str],
                 shown_url: str) -> None:
        super().__init__()
        self.origin = origin
        self.credentials = credentials
        self.shown_url = shown_url

    def redirect_request(self, req: Any, fp: Any, code: int, msg: str, headers: Any, newurl: str) -> Any:
        # urllib would follow to ftp too, whose handler knows no whole-request deadline.
        scheme = urllib.parse.urlsplit(newurl).scheme.lower()
        if scheme not in ("http", "https"):
            fp.close()
            raise DatasetServiceError(f"Dataset service redirected GET {self.shown_url} to a URL of scheme "
                                      f"'{scheme}'; only http and https redirects are followed", status=code,
                                      url=self.shown_url)
        follow = super().redirect_request(req, fp, code, msg, headers, newurl)
        if follow is not None and _origin(newurl) == self.origin:
            for name, value in self.credentials.items():
                follow.add_unredirected_header(name, value)
        return follow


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


_JSON_NAMES = {dict: "object", list: "array", str: "string", bool: "boolean", int: "number",
               float: "number", type(None): "null", (dict, list): "object or array"}


def _json_name(value: Any) -> str:
    return _JSON_NAMES.get(type(value), type(value).__name__)


class BackendAPIClient:
    """Blocking client of the dataset service."""

    def __init__(self, base_url: Optional[str] = None, api_key: Optional[str] = None,
                 jwt_token: Optional[str] = None, timeout: float = 30.0) -> None:
        self.base_url = (base_url or default_base_url()).rstrip("/")
        self._api_key = check_header_secret(api_key, "api_key", optional=True)
        self._jwt_token = check_header_secret(jwt_token, "jwt_token", optional=True)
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

    def _secrets(self) -> List[Any]:
        return [*url_secrets(self.base_url), self._api_key, self._jwt_token]

    def _get(self, url: str, accept: str) -> bytes:
        if self._closed:
            raise RuntimeError("BackendAPIClient is closed")
        credentials = {}
        if self._api_key:
            credentials["X-API-Key"] = self._api_key
        if self._jwt_token:
            credentials["Authorization"] = f"Bearer {self._jwt_token}"
        shown = display_url(url)
        logger.debug(f"GET {shown}")
        deadline = math.inf if self.timeout is None else time.monotonic() + self.timeout
        try:
            request = urllib.request.Request(url, headers={"Accept": accept}, method="GET")
            # Not copied by redirects: the redirect handler gives them back for this origin only.
            for name, value in credentials.items():
                request.add_unredirected_header(name, value)
            opener = urllib.request.build_opener(_DeadlineHTTPHandler(deadline), _DeadlineHTTPSHandler(deadline),
                                                 _CredentialsStayHome(_origin(self.base_url), credentials, shown))
            with opener.open(request, timeout=self.timeout) as answer:
                return answer.read()
        except DatasetServiceError:
            raise
        except urllib.error.HTTPError as exc:
            reason = exc.reason if isinstance(exc.reason, str) else ""
            message = f"Dataset service answered HTTP {exc.code} {reason} for GET {shown}".replace("  ", " ")
            raise DatasetServiceError(redact(message, self._secrets()), status=exc.code, url=shown) from None
        except Exception as exc:
            if time.monotonic() >= deadline:
                reason: Any = f"no whole answer within {self.timeout} s"
            else:
                reason = getattr(exc, "reason", None) or exc
            message = f"Dataset service unreachable for GET {shown}: {reason}"
            raise DatasetServiceError(redact(message, self._secrets()), url=shown) from None

    def _get_json(self, url: str, shape: Any = dict) -> Any:
        body = self._get(url, "application/json")
        try:
            answer = json.loads(body)
        except ValueError as exc:
            raise DatasetServiceError(f"Dataset service sent invalid JSON for GET {display_url(url)}: {exc}",
                                      status=200, url=display_url(url)) from None
        if not isinstance(answer, shape):
            raise self._malformed(url, f"expected a JSON {_JSON_NAMES[shape]}, got {_json_name(answer)}")
        return answer

    def _malformed(self, url: str, what: str) -> "DatasetServiceError":
        return DatasetServiceError(f"Dataset service sent a malformed answer for GET {display_url(url)}: {what}",
                                   status=200, url=display_url(url))

    # -- operations ----------------------------------------------------------------------

    def get_dataset(self, dataset_id: str) -> DatasetDescription:
        url = self._url("datasets", dataset_id)
        return self._description(url, self._get_json(url))

    def _description(self, url: str, record: Any) -> DatasetDescription:
        if not isinstance(record, dict):
            raise self._malformed(url, f"a dataset description is {_json_name(record)}, not an object")
        try:
            return DatasetDescription.from_json(record)
        except (TypeError, ValueError) as exc:  # "splits" or "metadata" of the wrong kind
            raise self._malformed(url, f"unusable dataset description: {exc}") from None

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
        url = self._url("datasets")
        answer = self._get_json(url, (dict, list))
        records = answer.get("datasets", []) if isinstance(answer, dict) else answer
        if not isinstance(records, list):
            raise self._malformed(url, f"the listing is {_json_name(records)}, not an array")
        return [self._description(url, record) for record in records]

    def close(self) -> None:
        self._closed = True

    def __enter__(self) -> "BackendAPIClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
