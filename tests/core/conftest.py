import pytest


class Clock:
    """The wall clock the vault and the keeper read, moved by hand."""

    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture
def clock_start():
    return 1000.0


@pytest.fixture
def clock(monkeypatch, clock_start):
    # Imported here, not at load: the vault module sets up logging when first imported, and a
    # conftest loads before pytest's log capture is in place.
    from tarnvale.core import qubit_vault as qv
    from tarnvale.core import superposition_keeper as sk

    c = Clock(clock_start)
    monkeypatch.setattr(qv, "_clock", c)
    monkeypatch.setattr(sk, "_clock", c)
    return c
