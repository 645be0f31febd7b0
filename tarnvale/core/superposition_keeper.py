"""Per-record superposition states that decohere with time.

Beside every record inserted with contexts, the vault keeps a `QuantumState`: the
record's vector, its context labels with equal weights, and a coherence time in
milliseconds. Measuring a coherent state returns its vector; a state past its
coherence time is removed, by a measurement that finds it so or by the background
sweep that `start` runs.

Times are wall-clock seconds since the epoch (`_clock`); coherence times are
milliseconds.
"""

from __future__ import annotations

import asyncio
import logging
import numbers
import time
from dataclasses import dataclass
from enum import Enum
from typing import Any, List, Optional, Tuple

import numpy as np

from tarnvale._args import check_float, check_type

logger = logging.getLogger(__name__)

# The wall clock every coherence test reads; one reading per operation.
_clock = time.time

DEFAULT_COHERENCE_TIME_MS = 1000.0
DEFAULT_CHECK_INTERVAL_S = 60


class StateStatus(Enum):
    CREATED = "created"
    ACTIVE = "active"
    MEASURED = "measured"
    DECOHERED = "decohered"
    ARCHIVED = "archived"


@dataclass(eq=False)
class QuantumState:
    state_id: str
    vector: np.ndarray
    contexts: List[Tuple[str, float]]
    coherence_time: float
    creation_time: float
    status: StateStatus = StateStatus.CREATED
    measurement_count: int = 0
    last_measured: Optional[float] = None

    def __eq__(self, other: object) -> bool:
        # Field by field, the vector by value: `==` on arrays has no single truth value.
        if other.__class__ is not self.__class__:
            return NotImplemented
        return ((self.state_id, self.contexts, self.coherence_time, self.creation_time, self.status,
                 self.measurement_count, self.last_measured)
                == (other.state_id, other.contexts, other.coherence_time, other.creation_time, other.status,
                    other.measurement_count, other.last_measured)
                and np.array_equal(self.vector, other.vector))

    def is_coherent(self, current_time: float) -> bool:
        elapsed_ms = (check_float(current_time, "current_time") - self.creation_time) * 1000
        return elapsed_ms < self.coherence_time and self.status != StateStatus.DECOHERED


class SuperpositionKeeper:
    """The state map, its capacity, and the background decoherence sweep."""

    def __init__(self, config: Any = None):
        self.config = config
        self.states: dict[str, QuantumState] = {}
        self._lock = asyncio.Lock()
        self._decoherence_task: Optional[asyncio.Task] = None
        self._bad_interval: Any = None

    async def start(self) -> None:
        loop = asyncio.get_running_loop()
        task = self._decoherence_task
        # One sweep per keeper: a second start while the sweep runs on this loop keeps it.
        if task is not None and not task.done() and task.get_loop() is loop:
            return
        self._decoherence_task = loop.create_task(self._decoherence_loop())
        logger.info("State manager started")

    async def stop(self) -> None:
        task = self._decoherence_task
        # A pending task of another (finished) loop can be neither cancelled nor awaited here.
        if task is not None and (task.done() or task.get_loop() is asyncio.get_running_loop()):
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                # Drop the sweep's own cancellation; one aimed at the caller passes through.
                current = asyncio.current_task()
                if current is not None and current.cancelling():
                    raise
        logger.info("State manager stopped")

    async def create_superposition(self, state_id: str, vectors: list, contexts: list,
                                   coherence_time: Optional[float] = None) -> QuantumState:
        check_type(state_id, "state_id", str)
        check_type(vectors, "vectors", list)
        check_type(contexts, "contexts", list)
        coherence_time = check_float(coherence_time, "coherence_time", optional=True)
        async with self._lock:
            # A record's new state replaces its old one: that frees no room and needs none.
            if self.config and state_id not in self.states and len(self.states) >= self.config.max_quantum_states:
                await self._evict_oldest_state()
            weight = 1.0 / len(contexts)
            pairs = [(label, weight) for label in contexts]
            if not coherence_time:
                coherence_time = self.config.default_coherence_time if self.config else DEFAULT_COHERENCE_TIME_MS
            state = QuantumState(state_id=state_id, vector=vectors[0], contexts=pairs, coherence_time=coherence_time,
                                 creation_time=_clock(), status=StateStatus.ACTIVE)
            self.states[state_id] = state
            logger.debug(f"Created superposition state: {state_id}")
            return state

    async def measure_with_context(self, state_id: str, query_context: str) -> Optional[np.ndarray]:
        check_type(state_id, "state_id", str)
        check_type(query_context, "query_context", str)
        async with self._lock:
            state = self.states.get(state_id)
            if state is None:
                return None
            now = _clock()
            if not state.is_coherent(now):
                state.status = StateStatus.DECOHERED
                del self.states[state_id]
                return None
            state.status = StateStatus.MEASURED
            state.measurement_count += 1
            state.last_measured = now
            return state.vector

    # Sweep ---------------------------------------------------------------------------

    def _check_interval(self) -> float:
        value = self.config.decoherence_check_interval if self.config else DEFAULT_CHECK_INTERVAL_S
        if isinstance(value, numbers.Real) and value > 0:
            self._bad_interval = None
            return value
        # A setting that is no number would fail every pass, and one of zero or less would sweep
        # without pause and hold the loop: sweep at the default pace and say so once per bad
        # value instead of once per pass.
        if value is not self._bad_interval:
            self._bad_interval = value
            logger.error(f"Error in decoherence loop: invalid decoherence_check_interval {value!r}, "
                         f"using {DEFAULT_CHECK_INTERVAL_S}s")
        return DEFAULT_CHECK_INTERVAL_S

    async def _decoherence_loop(self) -> None:
        while True:
            try:
                await asyncio.sleep(self._check_interval())
                await self.apply_decoherence()
            except asyncio.CancelledError:
                return
            except Exception as e:
                logger.error(f"Error in decoherence loop: {e}")

    async def apply_decoherence(self) -> list[str]:
        async with self._lock:
            now = _clock()
            removed = []
            for state_id, state in list(self.states.items()):
                if not state.is_coherent(now):
                    state.status = StateStatus.DECOHERED
                    del self.states[state_id]
                    removed.append(state_id)
            return removed

    async def _evict_oldest_state(self) -> None:
        # Runs under the caller's hold of `_lock`, which is not re-entrant.
        if not self.states:
            return
        oldest_id = min(self.states, key=lambda sid: self.states[sid].creation_time)
        del self.states[oldest_id]
        logger.debug(f"Evicted state: {oldest_id}")

    # Queries -------------------------------------------------------------------------

    def get_active_count(self) -> int:
        now = _clock()
        return sum(1 for state in self.states.values() if state.is_coherent(now))

    def get_coherent_states(self) -> list[QuantumState]:
        now = _clock()
        return [state for state in self.states.values() if state.is_coherent(now)]

    def update_state(self, state_id: str, new_vector: Any) -> None:
        check_type(state_id, "state_id", str)
        state = self.states.get(state_id)
        if state is not None:
            state.vector = new_vector
            state.creation_time = _clock()

    async def remove_state(self, state_id: str) -> bool:
        """Forgets a record's state (its record was replaced without contexts); True when one was held."""
        check_type(state_id, "state_id", str)
        async with self._lock:
            return self.states.pop(state_id, None) is not None

    def get_state(self, state_id: str) -> Optional[QuantumState]:
        check_type(state_id, "state_id", str)
        state = self.states.get(state_id)
        if state is None:
            return None
        if state.is_coherent(_clock()):
            return state
        del self.states[state_id]
        return None

    def get_state_count(self) -> int:
        return self.get_active_count()
