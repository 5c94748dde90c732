"""Library calls that may block for long, made on a native worker thread.

The calling thread waits for each call in short slices, so the interpreter
runs its signal handlers between them: a Ctrl-C raises KeyboardInterrupt at
once instead of when the call returns. Only the main thread receives
signals, so other threads make their calls directly.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any

from . import _native
from ._errors import Error

# How long one wait lasts before the interpreter looks at its signals.
_SLICE_MS = 50

# Native calls the worker makes (python_host.h).
TX_DATA, RX_QUERY_ADDRESS, RX_CONNECT, RX_START, RX_RECEIVE, RX_BYE = 1, 2, 3, 4, 5, 6

# What the calls given up on point to: their buffers must outlive them, and
# a worker let go does not say when it is done. Only a Ctrl-C adds to it.
_held: list[Any] = []


def in_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


class Worker:
    """A native thread that makes one call at a time for its owner."""

    def __init__(self) -> None:
        self._lib = _native.library()
        pointer = self._lib.mirvo_py_worker_new()
        if not pointer:
            raise Error("cannot start a worker thread")
        self._pointer: int | None = pointer
        self._keep: tuple[Any, ...] = ()
        self.abandoned = False  # a KeyboardInterrupt left a call running

    def call(self, kind: int, a: Any = None, b: Any = None, n: int = 0, keep: tuple[Any, ...] = ()) -> int:
        """Makes the call and returns its result; a call given up on earlier is waited for first.

        A KeyboardInterrupt (or any exception a signal handler raises) while
        the call runs propagates at once and leaves it running (``abandoned``).
        """
        self.finish_abandoned()
        self._keep = keep
        if self._lib.mirvo_py_worker_start(self._pointer, kind, a, b, n) != 0:
            raise Error("the worker thread is busy")
        try:
            result = self._wait()
        except BaseException:
            self.abandoned = True
            raise
        self._keep = ()
        return result

    def finish_abandoned(self) -> int | None:
        """Waits (in slices) for a call given up on; its result, or None when there was none."""
        if not self.abandoned:
            return None
        result = self._wait()
        self.abandoned = False
        self._keep = ()
        return result

    def _wait(self) -> int:
        result = ctypes.c_int()
        while not self._lib.mirvo_py_worker_wait(self._pointer, _SLICE_MS, ctypes.byref(result)):
            pass
        return result.value

    def free(self, close_after: Any = None) -> None:
        """Lets the thread go once its call is over, closing the receiver handle ``close_after`` then."""
        if self._pointer is None:
            return
        if self.abandoned:
            _held.append(self._keep)
        self._lib.mirvo_py_worker_free(self._pointer, close_after)
        self._pointer = None
