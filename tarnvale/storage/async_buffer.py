"""A bounded, thread-safe FIFO between a thread that produces rows and one that consumes them."""

from __future__ import annotations

import threading
from collections import deque
from typing import Any, Dict, Optional

from tarnvale._args import check_int, check_type


class BufferFullError(RuntimeError):
    """`push` on a full buffer: the row is refused, never silently dropped."""


class AsyncBuffer:
    """`push` never waits: on a full buffer it raises `BufferFullError`. `pop(timeout)` returns
    the oldest row, or None when none came within `timeout` seconds (0: no wait). A `maxsize`
    of 0 or below means no bound."""

    def __init__(self, maxsize: int = 1000, name: str = "buffer") -> None:
        self.maxsize = check_int(maxsize, "maxsize")
        self.name = check_type(name, "name", str)
        self._items: deque = deque()
        self._ready = threading.Condition(threading.Lock())
        self._pushed = 0
        self._popped = 0

    def push(self, item: Any) -> None:
        with self._ready:
            if 0 < self.maxsize <= len(self._items):
                raise BufferFullError(f"AsyncBuffer '{self.name}' is full ({self.maxsize} items); "
                                      "the consumer is not keeping up")
            self._items.append(item)
            self._pushed += 1
            self._ready.notify()

    def pop(self, timeout: Optional[float] = 0.5) -> Any:
        with self._ready:
            if not self._items and (timeout is None or timeout > 0):
                self._ready.wait_for(lambda: self._items, timeout)
            if not self._items:
                return None
            self._popped += 1
            return self._items.popleft()

    def __len__(self) -> int:
        with self._ready:
            return len(self._items)

    def stats(self) -> Dict[str, Any]:
        with self._ready:
            return {"name": self.name, "size": len(self._items), "maxsize": self.maxsize,
                    "pushed": self._pushed, "popped": self._popped}
