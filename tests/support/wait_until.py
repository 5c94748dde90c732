"""A test's wait for the state it is about to check: a bounded poll that,
when it gives up, says what it waited for and what it saw last."""

from __future__ import annotations

import time
from typing import Any, Callable, TypeVar

Seen = TypeVar("Seen")


def wait_until(what: str, look: Callable[[], Seen], limit: float,
               done: Callable[[Seen], Any] = bool, step: float = 0.1) -> Seen:
    """Calls look() until done(what it returned) holds, at most `limit`
    seconds; returns what it saw then. A look that fails with OSError (a
    service not answering yet) counts as one that saw nothing."""
    deadline = time.monotonic() + limit
    while True:
        try:
            seen = look()
        except OSError as error:
            seen = error
        else:
            if done(seen):
                return seen
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {limit:g} s: {what}; last seen: {seen!r}")
        time.sleep(step)
