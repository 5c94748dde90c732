"""Fixtures: scenarios in forked children, each with a process-wide service of its own."""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import sys
import traceback
from typing import Any, Callable

import pytest

# The wait and the service's limits, shared with the service's other tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))


@pytest.fixture(autouse=True)
def private_ports() -> None:
    """The producer's ports are fixed: only a private network namespace keeps
    the tests off the machine's own ports 3000 and 3001."""
    if os.environ.get("MIRVO_NETNS_INSIDE") != "1":
        pytest.skip("needs a private network namespace: run through tests/support/netns-run")


def _run(result: Any, body: Callable[..., Any], args: tuple[Any, ...]) -> None:
    try:
        result.send((True, body(*args)))
    except BaseException:
        result.send((False, traceback.format_exc()))


class Child:
    """body(*args) running in a forked process; result() gives what it returned."""

    def __init__(self, body: Callable[..., Any], args: tuple[Any, ...]) -> None:
        context = multiprocessing.get_context("fork")
        self._results, sender = context.Pipe(duplex=False)
        self.process = context.Process(target=_run, args=(sender, body, args), daemon=True)
        self.process.start()
        sender.close()

    def result(self, limit: float = 60.0) -> Any:
        if not self._results.poll(limit):
            self.stop()
            raise AssertionError(f"the child did not finish within {limit:g} s")
        try:
            ok, value = self._results.recv()
        except EOFError:
            self.process.join(10)
            raise AssertionError(f"the child ended without a result, exit code {self.process.exitcode}")
        self.process.join(10)
        if not ok:
            raise AssertionError(f"the child failed:\n{value}")
        return value

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.kill()
        self.process.join(10)


@pytest.fixture
def child() -> Any:
    """Starts child processes (child(body, *args)); every one is reaped at the end."""
    started: list[Child] = []

    def start(body: Callable[..., Any], *args: Any) -> Child:
        started.append(Child(body, args))
        return started[-1]

    yield start
    for process in started:
        process.stop()
