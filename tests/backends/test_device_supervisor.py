import asyncio
import logging
import threading
import time

import pytest

from tarnvale.backends import device_supervisor as sup
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import BackendCapabilities, BackendType, GateType
from tarnvale.backends.device_supervisor import (
    BackendHealth,
    BackendRegistry,
    BackendStatus,
    EnhancedBackendManager,
    create_device_supervisor,
)

LOGGER = "tarnvale.backends.device_supervisor"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def lines(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelname == level)]

    return lines


@pytest.fixture
def manager():
    m = EnhancedBackendManager()
    yield m
    m.stop_health_monitoring()


class Device:
    """A device offering only what each test gives it."""

    def __init__(self, **ops):
        self.closed = 0
        for name, op in ops.items():
            setattr(self, name, op)


class Counter:
    made = 0

    def __init__(self, **config):
        Counter.made += 1
        self.config = config

    def is_available(self):
        return True


def boom(text):
    def raiser(*args, **kwargs):
        raise RuntimeError(text)
    return raiser


# Records ------------------------------------------------------------------------------


def test_records_and_fresh_manager(manager):
    assert [s.value for s in BackendStatus] == ["unknown", "initializing", "healthy", "degraded", "unhealthy",
                                                "offline"]
    assert BackendStatus.HEALTHY != "healthy"
    health = BackendHealth(BackendStatus.DEGRADED, None, 0.0, 1.0, 0, 0)
    assert health.message == "" and health.is_available()
    assert not BackendHealth(BackendStatus.UNKNOWN, None, 0.0, 1.0, 0, 0).is_available()
    entry = BackendRegistry("x")
    assert (entry.config, entry.metadata, entry.auto_load, entry.priority, entry.is_loaded()) == ({}, {}, True, 100,
                                                                                                 False)
    assert entry.config is not BackendRegistry("y").config
    assert BackendRegistry("x", backend_instance=0).is_loaded()  # falsy devices still count as loaded
    assert (manager.registry, manager.health_check_interval, manager._health_monitor_thread) == ({}, 60, None)


# Registration -------------------------------------------------------------------------


def test_three_ways_of_registration(manager, logs, tmp_path, monkeypatch):
    (tmp_path / "supervised_device_mod.py").write_text(
        "from tarnvale.backends.backend_manager import MockQuantumBackend\n"
        "def create_backend(**config):\n"
        "    return MockQuantumBackend(name='mod', **config)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    config = {"x": 1}
    manager.register_backend_class("cls", Counter, config=config, priority=2.9)
    manager.register_backend_instance("inst", MockQuantumBackend(), metadata={"k": "v"})
    manager.register_backend_module("mod", "supervised_device_mod", config={"max_qubits": 4}, auto_load=0)
    assert logs("INFO")[-3:] == ["Registered backend class: cls (priority=2)", "Registered backend instance: inst",
                                 "Registered backend module: mod from supervised_device_mod"]
    cls, inst, mod = (manager.registry[n] for n in ("cls", "inst", "mod"))
    assert cls.config is config and cls.priority == 2 and cls.health.status is BackendStatus.UNKNOWN
    assert not cls.is_loaded() and cls.health.success_rate == 1.0
    assert inst.is_loaded() and inst.health.status is BackendStatus.HEALTHY  # probed at once
    assert mod.module_path == "supervised_device_mod" and mod.auto_load is False and not mod.is_loaded()
    config["y"] = 2  # keys added before the first load reach the class
    assert manager.load_backend("cls").config == {"x": 1, "y": 2}
    device = manager.load_backend("mod")
    assert isinstance(device, MockQuantumBackend) and device.max_qubits == 4
    assert manager.registry["mod"].health.status is BackendStatus.HEALTHY


def test_replacing_a_name_keeps_its_place_and_closes_the_old_device(manager, logs):
    old = Device(close=lambda: setattr(old, "closed", 1))
    manager.register_backend_instance("a", old)
    manager.register_backend_class("b", Counter)
    manager.register_backend_class("a", Counter, config={}, priority=7)
    assert list(manager.registry) == ["a", "b"]
    assert manager.registry["a"].backend_class is Counter and manager.registry["a"].priority == 7
    assert manager.registry["a"].config == {} and not manager.registry["a"].is_loaded() and old.closed == 1


@pytest.mark.parametrize("call, text", [
    (lambda m: m.register_backend_class(1, Counter), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda m: m.register_backend_instance(type("S", (str,), {})("x"), None),
     "Argument 'name' has incorrect type (expected str, got S)"),
    (lambda m: m.register_backend_module("m", "p", factory_function=len),
     "Argument 'factory_function' has incorrect type (expected str, got builtin_function_or_method)"),
    (lambda m: m.register_backend_class("m", Counter, config=[]),
     "Argument 'config' has incorrect type (expected dict, got list)"),
    (lambda m: m.register_backend_class("m", Counter, priority="1"),
     "Argument 'priority' has incorrect type (expected int, got str)"),
])
def test_registration_argument_checks(manager, call, text):
    with pytest.raises(TypeError) as info:
        call(manager)
    assert str(info.value) == text and manager.registry == {}


# Health probe -------------------------------------------------------------------------


@pytest.mark.parametrize("ops, status, message, response_time", [
    ({"health_check": lambda: 1, "is_available": lambda: False}, BackendStatus.HEALTHY, "Health check passed", 0.25),
    ({"health_check": lambda: [], "is_available": lambda: True}, BackendStatus.UNHEALTHY, "Health check failed", 9.0),
    ({"is_available": lambda: True, "get_capabilities": boom("x")}, BackendStatus.HEALTHY, "old", 0.25),
    ({"is_available": lambda: False}, BackendStatus.OFFLINE, "old", 9.0),
    ({"get_capabilities": lambda: None}, BackendStatus.HEALTHY, "old", 0.25),
    ({}, BackendStatus.HEALTHY, "old", 0.0),
    ({"health_check": boom("probe broke")}, BackendStatus.UNHEALTHY, "probe broke", 9.0),
])
def test_probe_takes_the_first_operation_present(manager, monkeypatch, logs, ops, status, message, response_time):
    manager.register_backend_class("d", lambda: Device(**ops))
    manager.load_backend("d")
    health = manager.registry["d"].health
    health.message, health.response_time = "old", 9.0
    clock = iter([100.0, 100.25])
    monkeypatch.setattr(sup.time, "time", lambda: next(clock))
    manager._check_backend_health("d")
    assert (health.status, health.message, health.response_time) == (status, message, response_time)
    if message == "probe broke":
        assert logs("WARNING")[-1] == "Health check failed for d: probe broke"


def test_probe_of_unloaded_or_unknown_names(manager):
    manager.register_backend_class("d", Counter)
    health = manager.registry["d"].health
    stamp = health.last_check
    manager._check_backend_health("d")
    manager._check_backend_health("nobody")
    assert health.status is BackendStatus.OFFLINE and health.last_check == stamp
    manager.register_backend_class("e", Counter)
    manager.check_all_health()  # probes loaded entries only
    assert manager.registry["e"].health.status is BackendStatus.UNKNOWN


def test_instance_registration_probe_outcomes(manager):
    manager.register_backend_instance("none", None)
    manager.register_backend_instance("bad", Device(health_check=boom("no link")))
    assert manager.registry["none"].health.status is BackendStatus.OFFLINE
    bad = manager.registry["bad"].health
    assert (bad.status, bad.message) == (BackendStatus.UNHEALTHY, "no link")


# Loading and fetching -----------------------------------------------------------------


def test_load_failures_and_retries(manager, logs):
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) == 1:
            raise OSError("port busy")
        return Device()

    manager.register_backend_class("f", flaky)
    with pytest.raises(RuntimeError) as info:
        manager.load_backend("f")
    assert str(info.value) == "Failed to load backend f: port busy"
    assert isinstance(info.value.__context__, OSError) and info.value.__cause__ is None
    entry = manager.registry["f"]
    assert (entry.health.status, entry.health.message, entry.is_loaded()) == (BackendStatus.OFFLINE, "port busy",
                                                                              False)
    assert logs("ERROR")[-1] == "Failed to load backend f: port busy"
    device = manager.load_backend("f")
    assert len(calls) == 2 and manager.load_backend("f") is device and len(calls) == 2
    assert logs("INFO")[-2:] == ["Loading backend: f", "Successfully loaded backend: f"]
    with pytest.raises(ValueError, match="^Backend 'zz' not registered$"):
        manager.load_backend("zz")


def test_module_load_failure_logs_twice(manager, logs):
    manager.register_backend_module("m", "json", factory_function="create_nothing")
    with pytest.raises(RuntimeError) as info:
        manager.load_backend("m")
    assert str(info.value) == ("Failed to load backend m: module 'json' has no attribute 'create_nothing'")
    assert logs("ERROR")[-2:] == [
        "Failed to load backend from json.create_nothing: module 'json' has no attribute 'create_nothing'",
        "Failed to load backend m: module 'json' has no attribute 'create_nothing'"]


def test_factory_returning_none_and_instance_entries_cannot_reload(manager):
    manager.register_backend_class("n", lambda: None)
    assert manager.load_backend("n") is None
    assert manager.registry["n"].health.status is BackendStatus.OFFLINE
    manager.register_backend_instance("i", Device())
    manager.unload_backend("i")
    with pytest.raises(RuntimeError, match="^Failed to load backend i: No backend_class or factory_function for i$"):
        manager.get_backend("i")


def test_get_backend(manager):
    manager.register_backend_class("c", Counter)
    with pytest.raises(RuntimeError, match="^Backend 'c' not loaded$"):
        manager.get_backend("c", auto_load=False)
    device = manager.get_backend("c")
    assert manager.get_backend("c", auto_load=False) is device
    with pytest.raises(ValueError, match="^Backend 'x' not registered$"):
        manager.get_backend("x")


def test_two_threads_loading_one_name_create_one_device(manager):
    made, gate = [], threading.Event()

    def slow():
        gate.wait(5)
        made.append(Device())
        return made[-1]

    manager.register_backend_class("s", slow)
    got = []
    threads = [threading.Thread(target=lambda: got.append(manager.load_backend("s"))) for _ in range(2)]
    for t in threads:
        t.start()
    gate.set()
    for t in threads:
        t.join(5)
    assert len(made) == 1 and got == [made[0], made[0]]


# Selection ----------------------------------------------------------------------------


def add_available(manager, name, priority, rate):
    manager.register_backend_instance(name, Device(), priority=priority)
    manager.registry[name].health.success_rate = rate


@pytest.mark.parametrize("entries, expected", [
    ([("A", 100, 0.95), ("B", 50, 0.85)], "B"),
    ([("A", 100, 0.85), ("B", 100, 0.95)], "B"),
    ([("A", 100, 0.9), ("B", 100, 0.9)], "A"),
    ([("A", 100, 0.79), ("B", 200, 0.8)], "B"),
])
def test_best_available_by_priority_then_rate_then_order(manager, logs, entries, expected):
    for entry in entries:
        add_available(manager, *entry)
    assert manager.get_healthy_backend() is manager.registry[expected].backend_instance
    assert manager.get_healthy_backend("") is manager.registry[expected].backend_instance
    priority, rate = next((p, r) for n, p, r in entries if n == expected)
    assert logs("INFO")[-1] == f"Selected healthy backend: {expected} (priority={priority}, success_rate={rate:.2f})"


def test_selection_refusals(manager):
    manager.register_backend_class("never_loaded", Counter)
    with pytest.raises(RuntimeError, match="^No healthy backends available$"):
        manager.get_healthy_backend()
    # Named: loads and probes, then judges.
    assert isinstance(manager.get_healthy_backend("never_loaded"), Counter)
    manager.register_backend_instance("off", Device(is_available=lambda: False))
    with pytest.raises(RuntimeError, match=r"^Backend 'off' is not healthy \(status=offline\)$"):
        manager.get_healthy_backend("off")
    add_available(manager, "low", 100, 0.75)
    with pytest.raises(RuntimeError, match="^Backend 'low' success rate too low: 0.75$"):
        manager.get_healthy_backend("low")
    assert manager.get_healthy_backend("low", min_success_rate=0.75) is manager.registry["low"].backend_instance


def test_chosen_device_that_fails_to_load_raises(manager):
    manager.register_backend_class("broken", boom("no hardware"))
    manager.registry["broken"].health.status = BackendStatus.DEGRADED  # as statistics can leave it
    manager.register_backend_instance("fine", Device(), priority=500)
    with pytest.raises(RuntimeError, match="^Failed to load backend broken: no hardware$"):
        manager.get_healthy_backend(min_success_rate=0.5)


# Listing ------------------------------------------------------------------------------


def test_listing(manager):
    assert manager.list_backends() == []
    caps = BackendCapabilities(7, [GateType.HADAMARD], BackendType.QPU)
    manager.register_backend_instance("caps", Device(get_capabilities=lambda: caps), metadata={"site": "lab"})
    manager.register_backend_instance("plain", Device())
    manager.register_backend_instance("bad", Device(get_capabilities=boom("gone")))
    manager.register_backend_class("idle", Counter, auto_load=False, priority=3)
    listing = manager.list_backends()
    assert [d["name"] for d in listing] == ["caps", "plain", "bad", "idle"]
    first = listing[0]
    assert list(first) == ["name", "loaded", "priority", "auto_load", "metadata", "health", "max_qubits",
                           "backend_type"]
    assert (first["max_qubits"], first["backend_type"]) == (7, "qpu")
    assert first["metadata"] is manager.registry["caps"].metadata
    assert list(first["health"]) == ["status", "last_check", "response_time", "success_rate", "error_count",
                                     "total_requests", "message"]
    assert first["health"]["status"] == "healthy" and isinstance(first["health"]["last_check"], str)
    assert "max_qubits" not in listing[1] and "max_qubits" not in listing[2]
    assert listing[2]["health"]["status"] == "unhealthy"
    assert listing[3]["loaded"] is False and listing[3]["auto_load"] is False and listing[3]["priority"] == 3


# Unloading ----------------------------------------------------------------------------


class AsyncClosing:
    def __init__(self, fail=False):
        self.closed, self.fail, self.loop = False, fail, None

    async def close(self):
        await asyncio.sleep(0)
        self.loop = asyncio.get_running_loop()
        if self.fail:
            raise RuntimeError("session lost")
        self.closed = True


def test_unload_runs_close_coroutine_and_survives_close_errors(manager, logs):
    device = AsyncClosing()
    manager.register_backend_instance("a", device)
    manager.unload_backend("a")
    assert device.closed and manager.registry["a"].health.status is BackendStatus.OFFLINE
    assert logs("INFO")[-1] == "Unloaded backend: a"
    manager.register_backend_instance("f", AsyncClosing(fail=True))
    manager.unload_backend("f")
    assert logs("WARNING")[-1] == "Error closing backend f: session lost" and not manager.registry["f"].is_loaded()
    manager.register_backend_instance("s", Device(close=boom("stuck")))
    manager.unload_backend("s")
    assert logs("WARNING")[-1] == "Error closing backend s: stuck"
    assert not manager.registry["s"].is_loaded() and logs("INFO")[-1] == "Unloaded backend: s"
    count = len(logs())
    manager.unload_backend("s")
    manager.unload_backend("nobody")
    manager.unregister_backend("nobody")
    assert len(logs()) == count


def test_unload_inside_a_running_loop_closes_on_that_loop(manager, logs):
    good, bad = AsyncClosing(), AsyncClosing(fail=True)
    manager.register_backend_instance("good", good)
    manager.register_backend_instance("bad", bad)

    async def main():
        manager.unload_backend("good")
        manager.unload_backend("bad")
        assert not good.closed and manager.registry["good"].health.status is BackendStatus.OFFLINE
        for _ in range(10):
            await asyncio.sleep(0)
        return asyncio.get_running_loop()

    loop = asyncio.run(main())
    assert good.closed and good.loop is loop and bad.loop is loop
    assert "Scheduled close of backend good on the running event loop" in logs("INFO")
    assert logs("WARNING")[-1] == "Error closing backend bad: session lost"
    assert manager._pending_closes == set()


def test_unregister(manager, logs):
    device = AsyncClosing()
    manager.register_backend_instance("a", device)
    manager.unregister_backend("a")
    assert device.closed and "a" not in manager.registry
    assert logs("INFO")[-2:] == ["Unloaded backend: a", "Unregistered backend: a"]


def test_create_device_supervisor():
    assert create_device_supervisor({}).registry == {}
    instance = Device()
    m = create_device_supervisor({"cls": Counter, "inst": instance, "fn": lambda: None}, health_check_interval=5)
    assert m.health_check_interval == 5
    assert m.registry["cls"].health.status is BackendStatus.UNKNOWN and not m.registry["cls"].is_loaded()
    assert m.registry["inst"].backend_instance is instance
    assert m.registry["inst"].health.status is BackendStatus.HEALTHY
    assert m.registry["fn"].is_loaded()  # a function is an instance here


# Statistics ---------------------------------------------------------------------------


def test_failures_degrade_then_mark_unhealthy(manager):
    manager.register_backend_instance("d", Device())
    health = manager.registry["d"].health
    statuses = []
    for _ in range(7):
        manager.update_backend_stats("d", False)
        statuses.append(health.status)
    assert statuses == [BackendStatus.HEALTHY] * 2 + [BackendStatus.DEGRADED] * 4 + [BackendStatus.UNHEALTHY]
    assert health.success_rate == pytest.approx(0.9**7)
    assert (health.error_count, health.total_requests) == (7, 7)
    for _ in range(20):
        manager.update_backend_stats("d", True)
    # Recovery passes through the degraded band and stays there: only a probe restores HEALTHY.
    assert health.success_rate > 0.9 and health.status is BackendStatus.DEGRADED
    manager._check_backend_health("d")
    assert health.status is BackendStatus.HEALTHY


@pytest.mark.parametrize("start_rate, success, new_rate, status", [
    (0.5555555555555556, False, 0.5, BackendStatus.DEGRADED),
    (0.888888888888889, False, 0.8, BackendStatus.HEALTHY),
    (0.7777777777777778, True, 0.8, BackendStatus.HEALTHY),
    (0.9**3, True, 0.9 * 0.9**3 + 0.1, BackendStatus.DEGRADED),
])
def test_success_rate_thresholds(manager, start_rate, success, new_rate, status):
    manager.register_backend_instance("d", Device())
    health = manager.registry["d"].health
    health.success_rate = start_rate
    manager.update_backend_stats("d", success)
    assert health.success_rate == new_rate and health.status is status


def test_response_time_blend_and_unknown_names(manager):
    manager.register_backend_instance("d", Device())
    health = manager.registry["d"].health
    health.response_time = 1.0
    manager.update_backend_stats("d", True)
    assert health.response_time == 1.0
    manager.update_backend_stats("d", True, execution_time=2)
    assert health.response_time == pytest.approx(1.1)
    manager.update_backend_stats("nobody", False)


# Monitor thread -----------------------------------------------------------------------


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.005)


def test_monitor_probes_and_stops_without_leaving_a_thread(manager, logs):
    before = threading.active_count()
    probes = []
    manager.register_backend_instance("d", Device(health_check=lambda: probes.append(1) or True))
    manager.start_health_monitoring(interval=1)
    manager.start_health_monitoring(interval=1)
    assert threading.active_count() == before + 1 and manager._health_monitor_thread.daemon
    wait_for(lambda: len(probes) >= 2)  # registration's probe, then the first pass
    assert "Health monitoring already active" in logs("WARNING")
    started = time.monotonic()
    manager.stop_health_monitoring()
    assert time.monotonic() - started < 1.0  # the stop wakes the sleeping monitor
    assert not manager._health_monitor_thread.is_alive() and threading.active_count() == before
    info = logs("INFO")
    assert "Health monitoring started (interval=1s)" in info and info.count("Health monitoring stopped") == 2
    count = len(logs())
    manager.stop_health_monitoring()
    assert len(logs()) == count


@pytest.mark.parametrize("manager_interval, interval, runs", [
    (60, 0, True), (60, None, True), (60, -5, False), (0, None, False), (-1, 2.7, True),
])
def test_monitor_interval_choice(logs, manager_interval, interval, runs):
    m = EnhancedBackendManager(health_check_interval=manager_interval)
    try:
        m.start_health_monitoring(interval)
        assert m._monitoring_active is runs
        if runs:
            expected = interval if interval else manager_interval
            wait_for(lambda: any(line.startswith("Health monitoring started") for line in logs()))
            assert f"Health monitoring started (interval={int(expected)}s)" in logs("INFO")
        else:
            assert logs("INFO")[-1] == "Health monitoring disabled (interval <= 0)"
            assert m._health_monitor_thread is None
    finally:
        m.stop_health_monitoring()


def test_monitor_logs_a_failing_pass_and_carries_on(manager, logs):
    manager.register_backend_instance("d", Device())
    manager.registry["d"].health = None  # a probe of this entry fails outside its guard
    manager.start_health_monitoring(interval=1)
    wait_for(lambda: logs("ERROR"))
    assert logs("ERROR")[0] == "Error in health monitoring: 'NoneType' object has no attribute 'status'"
    assert manager._health_monitor_thread.is_alive()


def test_restart_after_a_timed_out_stop_leaves_one_monitor(manager, monkeypatch):
    monkeypatch.setattr(sup, "_MONITOR_JOIN_TIMEOUT", 0.05)
    before = threading.active_count()
    in_probe, release = threading.Event(), threading.Event()

    def slow_probe():
        if threading.current_thread() is not threading.main_thread():
            in_probe.set()
            release.wait(5)
        return True

    manager.register_backend_instance("slow", Device(health_check=slow_probe))
    manager.start_health_monitoring(interval=1)
    old = manager._health_monitor_thread
    assert in_probe.wait(5)
    manager.stop_health_monitoring()  # the join gives up: the old thread is stuck in its probe
    assert old.is_alive()
    manager.start_health_monitoring(interval=1)
    new = manager._health_monitor_thread
    release.set()
    old.join(5)
    assert not old.is_alive() and new.is_alive() and threading.active_count() == before + 1
    manager.stop_health_monitoring()
    assert threading.active_count() == before


def test_shutdown_unloads_everything_and_stays_usable(manager, logs):
    manager.register_backend_class("c", Counter)
    manager.load_backend("c")
    device = AsyncClosing()
    manager.register_backend_instance("a", device)
    manager.register_backend_class("idle", Counter)
    manager.start_health_monitoring(interval=1)
    manager.shutdown()
    assert "Shutting down EnhancedBackendManager" in logs("INFO") and not manager._monitoring_active
    listing = {d["name"]: d for d in manager.list_backends()}
    assert all(not d["loaded"] for d in listing.values()) and device.closed
    assert [listing[n]["health"]["status"] for n in ("c", "a", "idle")] == ["offline", "offline", "unknown"]
    assert isinstance(manager.get_backend("c"), Counter)


class Gated:
    """A device whose health check, once armed, waits for the test to release it."""

    def __init__(self, **config):
        self.armed, self.in_probe, self.release = False, threading.Event(), threading.Event()
        Gated.last = self

    def health_check(self):
        if self.armed:
            self.in_probe.set()
            assert self.release.wait(5)
        return True


@pytest.mark.parametrize("by_class", [False, True])
def test_sweep_running_across_an_unload_leaves_the_device_offline(manager, by_class):
    if by_class:
        manager.register_backend_class("gated", Gated, priority=1)
        gated = manager.load_backend("gated")
    else:
        gated = Gated()
        manager.register_backend_instance("gated", gated, priority=1)
    manager.register_backend_instance("other", Device(health_check=lambda: True), priority=2)
    gated.armed = True
    sweep = threading.Thread(target=manager.check_all_health)
    sweep.start()
    assert gated.in_probe.wait(5)
    manager.unload_backend("gated")  # while the sweep's probe of it is still running
    gated.release.set()
    sweep.join(5)
    assert not sweep.is_alive()
    assert manager.registry["gated"].health.status is BackendStatus.OFFLINE
    chosen = manager.get_healthy_backend()
    assert chosen is manager.registry["other"].backend_instance
    assert not manager.registry["gated"].is_loaded()


# Probes written as coroutines, and devices replaced by re-registration -----------------------------


class AsyncProbe:
    """A device whose one probe operation is a coroutine function answering `answer`."""

    def __init__(self, operation, answer):
        self.ran, self.loops = 0, []

        async def probe():
            await asyncio.sleep(0)
            self.ran += 1
            self.loops.append(asyncio.get_running_loop())
            if isinstance(answer, Exception):
                raise answer
            return answer

        setattr(self, operation, probe)


@pytest.fixture
def unawaited():
    """The "never awaited" warnings the test body leaves behind."""
    import gc
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = []
        yield found
        gc.collect()
        found.extend(str(w.message) for w in caught if "never awaited" in str(w.message))


@pytest.mark.parametrize("operation, answer, status, message", [
    ("health_check", False, BackendStatus.UNHEALTHY, "Health check failed"),
    ("health_check", True, BackendStatus.HEALTHY, "Health check passed"),
    ("is_available", False, BackendStatus.OFFLINE, ""),
    ("is_available", True, BackendStatus.HEALTHY, ""),
    ("get_capabilities", ConnectionError("no link"), BackendStatus.UNHEALTHY, "no link"),
], ids=["health_check false", "health_check true", "is_available false", "is_available true",
        "get_capabilities raises"])
def test_a_probe_written_as_a_coroutine_is_awaited(manager, unawaited, operation, answer, status, message):
    device = AsyncProbe(operation, answer)
    manager.register_backend_instance("a", device)
    health = manager.registry["a"].health
    assert (health.status, health.message, device.ran) == (status, message, 1)
    if status is not BackendStatus.HEALTHY:
        with pytest.raises(RuntimeError, match="No healthy backends available"):
            manager.get_healthy_backend()
    assert unawaited == []


@pytest.mark.parametrize("operation", ["health_check", "is_available", "get_capabilities"])
def test_a_coroutine_probe_inside_a_running_loop_fails_with_a_message(manager, logs, unawaited, operation):
    device = AsyncProbe(operation, True)

    async def main():
        manager.register_backend_instance("a", device)

    asyncio.run(main())
    health = manager.registry["a"].health
    assert health.status is BackendStatus.UNHEALTHY and "the probe must be blocking" in health.message
    assert logs("WARNING")[-1] == f"Health check failed for a: {health.message}"
    assert device.ran == 0 and unawaited == []


def test_the_monitor_thread_awaits_coroutine_probes_on_its_own_loop(manager):
    device = AsyncProbe("health_check", True)
    manager.register_backend_instance("a", device)
    manager.start_health_monitoring(interval=1)
    wait_for(lambda: device.ran >= 2)
    manager.stop_health_monitoring()
    monitor_loop = device.loops[1]
    assert monitor_loop is not device.loops[0] and monitor_loop.is_closed()
    assert manager.registry["a"].health.status is BackendStatus.HEALTHY


def test_a_listing_awaits_coroutine_capabilities(manager, unawaited):
    caps = BackendCapabilities(max_qubits=5, supported_gates=list(GateType), backend_type=BackendType.MOCK)
    device = AsyncProbe("get_capabilities", caps)
    device.is_available = lambda: True
    manager.register_backend_instance("a", device)
    (entry,) = manager.list_backends()
    assert (entry["max_qubits"], entry["backend_type"]) == (5, "mock") and unawaited == []


@pytest.mark.parametrize("register", [
    lambda m, new: m.register_backend_instance("a", new),
    lambda m, new: m.register_backend_class("a", Counter),
    lambda m, new: m.register_backend_module("a", "supervised_device_mod"),
], ids=["instance", "class", "module"])
def test_registering_a_name_again_closes_the_device_it_replaces(manager, logs, register):
    old = AsyncClosing()
    manager.register_backend_instance("a", old)
    register(manager, Device())
    assert old.closed and list(manager.registry) == ["a"]
    assert "Backend a re-registered; closing the device it replaces" in logs("INFO")


def test_a_device_still_registered_elsewhere_is_not_closed_on_replacement(manager):
    shared = AsyncClosing()
    manager.register_backend_instance("a", shared)
    manager.register_backend_instance("b", shared)
    manager.register_backend_instance("a", Device())
    manager.register_backend_instance("b", shared)  # the same device again
    assert not shared.closed
