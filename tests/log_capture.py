"""One fixture shape for tests that read a module's log lines."""

import logging

import pytest


def messages_fixture(logger_name: str):
    """A `logs` fixture: `logs(level)` lists the messages `logger_name` wrote at that level (DEBUG and up
    captured)."""

    @pytest.fixture
    def logs(caplog):
        caplog.set_level(logging.DEBUG, logger=logger_name)
        return lambda level: [r.getMessage() for r in caplog.records if r.name == logger_name and r.levelno == level]

    return logs
