"""A self-contained registry of devices with health probes, monitoring and selection.

Devices are registered by class, as ready instances, or by module path plus factory
name, and are created lazily on their first load. The supervisor asks of a device
only `health_check`, `is_available` or `get_capabilities` (for probes and listings)
and `close` (for unloading and for a device replaced by registering its name again);
it never awaits `initialize`. A probe written as a coroutine is run to completion on
the probing thread's event loop (the monitor thread has its own); on a thread whose
loop is running it cannot be, and the probe fails saying so.

One plain (non re-entrant) lock is held for the whole of each registration, load and
unload, device calls included: code running under it must not call a locking
operation of the same manager.
"""

from __future__ import annotations

import asyncio
import importlib
import inspect
import logging
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime
from enum import Enum
from typing import Any, Callable, Dict, Optional

from tarnvale import _aio
from tarnvale._args import check_bool, check_float, check_int, check_type

logger = logging.getLogger(__name__)

# How long stopping the monitor waits for its thread (seconds).
_MONITOR_JOIN_TIMEOUT = 5.0


class BackendStatus(Enum):
    """Backend health status."""

    UNKNOWN = "unknown"
    INITIALIZING = "initializing"
    HEALTHY = "healthy"
    DEGRADED = "degraded"
    UNHEALTHY = "unhealthy"
    OFFLINE = "offline"


@dataclass
class BackendHealth:
    """Health information for a backend."""

    status: BackendStatus
    last_check: datetime
    response_time: float
    success_rate: float
    error_count: int
    total_requests: int
    message: str = ""

    def is_available(self) -> bool:
        return self.status in (BackendStatus.HEALTHY, BackendStatus.DEGRADED)


@dataclass
class BackendRegistry:
    """Registry entry for a backend."""

    name: str
    backend_class: Optional[type] = None
    backend_instance: Optional[Any] = None
    module_path: Optional[str] = None
    factory_function: Optional[Callable[[], Any]] = None
    config: Dict[str, Any] = field(default_factory=dict)
    metadata: Dict[str, Any] = field(default_factory=dict)
    health: Optional[BackendHealth] = None
    auto_load: bool = True
    priority: int = 100

    def is_loaded(self) -> bool:
        return self.backend_instance is not None


def _fresh_health() -> BackendHealth:
    return BackendHealth(status=BackendStatus.UNKNOWN, last_check=datetime.now(), response_time=0.0,
                         success_rate=1.0, error_count=0, total_requests=0, message="")


async def _await(awaitable: Any) -> Any:
    return await awaitable


def _blocking(value: Any, operation: str) -> Any:
    """A device call's value; an awaitable one is run to completion on this thread's event loop.

    A thread whose loop is running cannot block on it: the coroutine is closed (so it is never left
    unawaited) and RuntimeError says the call must be blocking.
    """
    if not inspect.isawaitable(value):
        return value
    if _aio.in_running_loop():
        if inspect.iscoroutine(value):
            value.close()
        raise RuntimeError(f"{operation} returned an awaitable, which cannot be awaited on a thread running "
                           f"an event loop: the probe must be blocking")
    return _aio.thread_event_loop().run_until_complete(_await(value))


class EnhancedBackendManager:
    """Registers, loads, probes, monitors and selects devices by name."""

    def __init__(self, health_check_interval: int = 60):
        health_check_interval = check_int(health_check_interval, "health_check_interval")
        self.registry: Dict[str, BackendRegistry] = {}
        self.health_check_interval = health_check_interval
        self._health_monitor_thread: Optional[threading.Thread] = None
        self._monitoring_active = False
        self._lock = threading.Lock()
        # Guards a probe's write against an unload between its check and its write; held briefly,
        # never around a device call, and taken after `_lock` where both are held.
        self._health_lock = threading.Lock()
        # Each monitor run has its own stop event, so a restart never revives an old thread.
        self._monitor_stop: Optional[threading.Event] = None
        # Close coroutines scheduled on a running loop; kept so they are not collected mid-flight.
        self._pending_closes: set[asyncio.Future] = set()
        logger.info("EnhancedBackendManager initialized")

    # Registration --------------------------------------------------------------

    def register_backend_class(self, name: str, backend_class: Any, config: Optional[dict] = None,
                               metadata: Optional[dict] = None, auto_load: bool = True, priority: int = 100) -> None:
        check_type(name, "name", str)
        check_type(config, "config", dict, optional=True)
        check_type(metadata, "metadata", dict, optional=True)
        auto_load = check_bool(auto_load)
        priority = check_int(priority, "priority")
        with self._lock:
            self._store(name, BackendRegistry(
                name=name, backend_class=backend_class, config=config or {}, metadata=metadata or {},
                health=_fresh_health(), auto_load=auto_load, priority=priority))
            logger.info(f"Registered backend class: {name} (priority={priority})")

    def register_backend_instance(self, name: str, backend_instance: Any, metadata: Optional[dict] = None,
                                  priority: int = 100) -> None:
        check_type(name, "name", str)
        check_type(metadata, "metadata", dict, optional=True)
        priority = check_int(priority, "priority")
        with self._lock:
            self._store(name, BackendRegistry(
                name=name, backend_instance=backend_instance, metadata=metadata or {},
                health=_fresh_health(), priority=priority))
            logger.info(f"Registered backend instance: {name}")
            self._check_backend_health(name)

    def register_backend_module(self, name: str, module_path: str, factory_function: str = "create_backend",
                                config: Optional[dict] = None, metadata: Optional[dict] = None,
                                auto_load: bool = True, priority: int = 100) -> None:
        """Register a device created at load time by `module_path`.`factory_function`(**config).

        The module is imported and its factory run when the device is loaded, so
        `module_path` must come from trusted configuration, never from user input.
        """
        check_type(name, "name", str)
        check_type(module_path, "module_path", str)
        check_type(factory_function, "factory_function", str)
        check_type(config, "config", dict, optional=True)
        check_type(metadata, "metadata", dict, optional=True)
        auto_load = check_bool(auto_load)
        priority = check_int(priority, "priority")

        def factory() -> Any:
            return self._load_from_module(module_path, factory_function, config)

        with self._lock:
            self._store(name, BackendRegistry(
                name=name, module_path=module_path, factory_function=factory, config=config or {},
                metadata=metadata or {}, health=_fresh_health(), auto_load=auto_load, priority=priority))
            logger.info(f"Registered backend module: {name} from {module_path}")

    def _store(self, name: str, entry: BackendRegistry) -> None:
        """Put `entry` under `name` (held `_lock`); a loaded device it replaces is closed, as an unload
        would close it, unless another entry still holds that device."""
        old = self.registry.get(name)
        self.registry[name] = entry
        if old is None or old.backend_instance is None:
            return
        device = old.backend_instance
        if any(other.backend_instance is device for other in self.registry.values()):
            return
        with self._health_lock:
            old.backend_instance = None
            old.health.status = BackendStatus.OFFLINE
        logger.info(f"Backend {name} re-registered; closing the device it replaces")
        if hasattr(device, "close"):
            self._close_device(name, device)

    # Health probe --------------------------------------------------------------

    def _check_backend_health(self, name: str) -> None:
        """Probe one device. Takes no lock, so locked operations may call it.

        The probe's outcome is written only if the same device is still loaded when it ends:
        a sweep that started before an unload must not turn the unloaded device healthy again.
        """
        entry = self.registry.get(name)
        if entry is None:
            return
        health = entry.health
        backend = entry.backend_instance
        if backend is None:
            health.status = BackendStatus.OFFLINE
            return
        outcome: dict[str, Any] = {}
        start = time.time()
        try:
            if hasattr(backend, "health_check"):
                healthy = _blocking(backend.health_check(), "health_check")
                elapsed = time.time() - start
                if healthy:
                    outcome = {"status": BackendStatus.HEALTHY, "response_time": elapsed,
                               "message": "Health check passed"}
                else:
                    outcome = {"status": BackendStatus.UNHEALTHY, "message": "Health check failed"}
            elif hasattr(backend, "is_available"):
                available = _blocking(backend.is_available(), "is_available")
                elapsed = time.time() - start
                if available:
                    outcome = {"status": BackendStatus.HEALTHY, "response_time": elapsed}
                else:
                    outcome = {"status": BackendStatus.OFFLINE}
            elif hasattr(backend, "get_capabilities"):
                _blocking(backend.get_capabilities(), "get_capabilities")
                outcome = {"status": BackendStatus.HEALTHY, "response_time": time.time() - start}
            else:
                outcome = {"status": BackendStatus.HEALTHY, "response_time": 0.0}
        except Exception as e:
            outcome = {"status": BackendStatus.UNHEALTHY, "message": str(e)}
            logger.warning(f"Health check failed for {name}: {e}")
        with self._health_lock:
            if entry.backend_instance is not backend:
                return  # unloaded or replaced while the probe ran: its status is not ours to set
            for key, value in outcome.items():
                setattr(health, key, value)
            health.last_check = datetime.now()

    def check_all_health(self) -> None:
        """Probe every loaded device, one after another, on the calling thread."""
        for name, entry in list(self.registry.items()):
            if entry.is_loaded():
                self._check_backend_health(name)

    # Loading -------------------------------------------------------------------

    def _load_from_module(self, module_path: str, factory_name: str, config: Optional[dict]) -> Any:
        try:
            module = importlib.import_module(module_path)
            factory = getattr(module, factory_name)
            return factory(**config) if config else factory()
        except Exception as e:
            logger.error(f"Failed to load backend from {module_path}.{factory_name}: {e}")
            raise

    def load_backend(self, name: str) -> Any:
        check_type(name, "name", str)
        with self._lock:
            if name not in self.registry:
                raise ValueError(f"Backend '{name}' not registered")
            entry = self.registry[name]
            if entry.is_loaded():
                return entry.backend_instance
            try:
                entry.health.status = BackendStatus.INITIALIZING
                logger.info(f"Loading backend: {name}")
                if entry.backend_class:
                    entry.backend_instance = entry.backend_class(**entry.config)
                elif entry.factory_function:
                    entry.backend_instance = entry.factory_function()
                else:
                    raise RuntimeError(f"No backend_class or factory_function for {name}")
                self._check_backend_health(name)
                logger.info(f"Successfully loaded backend: {name}")
                return entry.backend_instance
            except Exception as e:
                entry.health.status = BackendStatus.OFFLINE
                entry.health.message = str(e)
                logger.error(f"Failed to load backend {name}: {e}")
                raise RuntimeError(f"Failed to load backend {name}: {e}")

    def get_backend(self, name: str, auto_load: bool = True) -> Any:
        check_type(name, "name", str)
        auto_load = check_bool(auto_load)
        if name not in self.registry:
            raise ValueError(f"Backend '{name}' not registered")
        entry = self.registry[name]
        if entry.is_loaded():
            return entry.backend_instance
        if auto_load:
            return self.load_backend(name)
        raise RuntimeError(f"Backend '{name}' not loaded")

    # Selection and listing ------------------------------------------------------

    def get_healthy_backend(self, name: Optional[str] = None, min_success_rate: float = 0.8) -> Any:
        """The named device if it is healthy enough, else (no name) the best available one.

        Best: lowest priority number, then highest success rate, then registry order.
        """
        check_type(name, "name", str, optional=True)
        min_success_rate = check_float(min_success_rate, "min_success_rate")
        if name:
            backend = self.get_backend(name)
            health = self.registry[name].health
            if not health.is_available():
                raise RuntimeError(f"Backend '{name}' is not healthy (status={health.status.value})")
            if health.success_rate < min_success_rate:
                raise RuntimeError(f"Backend '{name}' success rate too low: {health.success_rate:.2f}")
            return backend

        candidates = [
            (entry_name, entry) for entry_name, entry in list(self.registry.items())
            if entry.health and entry.health.is_available() and entry.health.success_rate >= min_success_rate
        ]
        if not candidates:
            raise RuntimeError("No healthy backends available")
        candidates.sort(key=lambda pair: (pair[1].priority, -pair[1].health.success_rate))
        best_name, best = candidates[0]
        logger.info(f"Selected healthy backend: {best_name} (priority={best.priority}, "
                    f"success_rate={best.health.success_rate:.2f})")
        return self.get_backend(best_name)

    def list_backends(self) -> list[dict[str, Any]]:
        listing = []
        # A snapshot: registrations on other threads must not break the walk.
        for name, entry in list(self.registry.items()):
            info: dict[str, Any] = {
                "name": name,
                "loaded": entry.is_loaded(),
                "priority": entry.priority,
                "auto_load": entry.auto_load,
                "metadata": entry.metadata,
            }
            if entry.health:
                health = entry.health
                info["health"] = {
                    "status": health.status.value,
                    "last_check": health.last_check.isoformat(),
                    "response_time": health.response_time,
                    "success_rate": health.success_rate,
                    "error_count": health.error_count,
                    "total_requests": health.total_requests,
                    "message": health.message,
                }
            if entry.is_loaded() and hasattr(entry.backend_instance, "get_capabilities"):
                try:
                    capabilities = _blocking(entry.backend_instance.get_capabilities(), "get_capabilities")
                    info["max_qubits"] = capabilities.max_qubits
                    backend_type = capabilities.backend_type
                    info["backend_type"] = (backend_type.value if hasattr(backend_type, "value")
                                            else str(backend_type))
                except Exception:  # the listing never fails on a device's account
                    pass
            listing.append(info)
        return listing

    # Unloading -----------------------------------------------------------------

    def _close_device(self, name: str, backend: Any) -> None:
        """Call `close`; run a returned awaitable to completion, or on the thread's running loop.

        A thread whose loop is running cannot block on the coroutine, and the device's
        resources (an HTTP session, say) belong to that loop, so the close is scheduled
        there as a task and its outcome logged when it ends.
        """
        try:
            result = backend.close()
            if not inspect.isawaitable(result):
                return
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                _aio.run_sync(_await(result), f"Cannot close backend {name} inside a running event loop")
                return
            task = asyncio.ensure_future(result, loop=loop)
            self._pending_closes.add(task)
            task.add_done_callback(lambda t: self._close_done(name, t))
            logger.info(f"Scheduled close of backend {name} on the running event loop")
        except Exception as e:
            logger.warning(f"Error closing backend {name}: {e}")

    def _close_done(self, name: str, task: asyncio.Future) -> None:
        self._pending_closes.discard(task)
        if task.cancelled():
            logger.warning(f"Error closing backend {name}: close was cancelled")
            return
        error = task.exception()
        if isinstance(error, Exception):
            logger.warning(f"Error closing backend {name}: {error}")

    def unload_backend(self, name: str) -> None:
        check_type(name, "name", str)
        with self._lock:
            if name not in self.registry:
                return
            entry = self.registry[name]
            if not entry.backend_instance:
                return
            backend = entry.backend_instance
            with self._health_lock:
                entry.backend_instance = None
                entry.health.status = BackendStatus.OFFLINE
            if hasattr(backend, "close"):
                self._close_device(name, backend)
            logger.info(f"Unloaded backend: {name}")

    def unregister_backend(self, name: str) -> None:
        check_type(name, "name", str)
        self.unload_backend(name)
        with self._lock:
            if name in self.registry:
                del self.registry[name]
                logger.info(f"Unregistered backend: {name}")

    # Monitoring, statistics and shutdown -----------------------------------------

    def start_health_monitoring(self, interval: Optional[int] = None) -> None:
        interval = check_int(interval, "interval", optional=True)
        if self._monitoring_active:
            logger.warning("Health monitoring already active")
            return
        check_interval = interval if interval else self.health_check_interval
        if check_interval <= 0:
            logger.info("Health monitoring disabled (interval <= 0)")
            return
        stop = threading.Event()

        def monitor_loop() -> None:
            logger.info(f"Health monitoring started (interval={check_interval}s)")
            while not stop.is_set():
                try:
                    self.check_all_health()
                except Exception as e:
                    logger.error(f"Error in health monitoring: {e}")
                # Waiting on the event lets a stop end the thread at once instead of after its sleep.
                stop.wait(check_interval)
            # The loop that awaited coroutine probes on this thread, if any, ends with it.
            loop = _aio.peek_thread_loop()
            if loop is not None and not loop.is_closed():
                loop.close()
            logger.info("Health monitoring stopped")

        self._monitoring_active = True
        self._monitor_stop = stop
        self._health_monitor_thread = threading.Thread(target=monitor_loop, daemon=True)
        self._health_monitor_thread.start()

    def stop_health_monitoring(self) -> None:
        if not self._monitoring_active:
            return
        self._monitoring_active = False
        if self._monitor_stop is not None:
            self._monitor_stop.set()
        thread = self._health_monitor_thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=_MONITOR_JOIN_TIMEOUT)
        logger.info("Health monitoring stopped")

    def update_backend_stats(self, name: str, success: bool, execution_time: Optional[float] = None) -> None:
        """Record one execution: the success rate is a moving average weighting the newest outcome 0.1."""
        check_type(name, "name", str)
        success = check_bool(success)
        execution_time = check_float(execution_time, "execution_time", optional=True)
        if name not in self.registry:
            return
        health = self.registry[name].health
        health.total_requests += 1
        if success:
            sample = 0.1
        else:
            health.error_count += 1
            sample = 0.0
        health.success_rate = 0.9 * health.success_rate + sample
        if execution_time is not None:
            health.response_time = 0.9 * health.response_time + 0.1 * execution_time
        if health.success_rate < 0.5:
            health.status = BackendStatus.UNHEALTHY
        elif health.success_rate < 0.8:
            health.status = BackendStatus.DEGRADED

    def shutdown(self) -> None:
        """Stop monitoring and unload every device; entries stay registered and reload on demand."""
        logger.info("Shutting down EnhancedBackendManager")
        self.stop_health_monitoring()
        for name in list(self.registry.keys()):
            self.unload_backend(name)


def create_device_supervisor(backends: Optional[dict] = None,
                             health_check_interval: int = 60) -> EnhancedBackendManager:
    """A manager holding `backends` (name to class or instance); monitoring is not started."""
    check_type(backends, "backends", dict, optional=True)
    health_check_interval = check_int(health_check_interval, "health_check_interval")
    manager = EnhancedBackendManager(health_check_interval=health_check_interval)
    if backends:
        for name, value in backends.items():
            if inspect.isclass(value):
                manager.register_backend_class(name, value)
            else:
                manager.register_backend_instance(name, value)
    return manager
