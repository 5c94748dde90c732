"""Reading the runs that receiving services publish into NATS JetStream.

Over Debian's libnats (package libnats3.4), loaded when the first Consumer is
made. One message per block on subject ``mirvo.<producer>`` with the run and
the block's index in its headers; the runs' start and end messages are read
and left out of the iteration.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import threading
import time
from dataclasses import dataclass
from typing import Iterator, Sequence

from ._errors import Error, Timeout

_SUBJECT_PREFIX = "mirvo."
_NATS_OK = 0
_NATS_TIMEOUT = 26  # natsStatus NATS_TIMEOUT
_FETCH_SLICE_MS = 200  # Ctrl-C gets through between slices


@dataclass(frozen=True)
class Block:
    """One block of a run: ``data`` is its payload (16372 bytes)."""

    producer: str
    run: int
    index: int
    data: bytes


class _MsgList(ctypes.Structure):
    _fields_ = [("Msgs", ctypes.POINTER(ctypes.c_void_p)), ("Count", ctypes.c_int)]


_lock = threading.Lock()
_nats: ctypes.CDLL | None = None


def _library() -> ctypes.CDLL:
    global _nats
    with _lock:
        if _nats is not None:
            return _nats
        name = ctypes.util.find_library("nats")
        if name is None:
            raise Error("libnats is not installed (Debian package libnats3.4)")
        lib = ctypes.CDLL(name)
        p = ctypes.c_void_p
        pp = ctypes.POINTER(ctypes.c_void_p)
        signatures = {
            "natsOptions_Create": ([pp], ctypes.c_int),
            "natsOptions_SetServers": (
                [p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int], ctypes.c_int),
            "natsOptions_SetMaxReconnect": ([p, ctypes.c_int], ctypes.c_int),
            "natsOptions_Destroy": ([p], None),
            "natsConnection_Connect": ([pp, p], ctypes.c_int),
            "natsConnection_JetStream": ([pp, p, p], ctypes.c_int),
            "natsConnection_Destroy": ([p], None),
            "jsCtx_Destroy": ([p], None),
            "js_PullSubscribe": (
                [pp, p, ctypes.c_char_p, ctypes.c_char_p, p, p, ctypes.POINTER(ctypes.c_int)],
                ctypes.c_int,
            ),
            "natsSubscription_Fetch": (
                [ctypes.POINTER(_MsgList), p, ctypes.c_int, ctypes.c_int64,
                 ctypes.POINTER(ctypes.c_int)],
                ctypes.c_int,
            ),
            "natsSubscription_Destroy": ([p], None),
            "natsMsgList_Destroy": ([ctypes.POINTER(_MsgList)], None),
            "natsMsg_GetSubject": ([p], ctypes.c_char_p),
            "natsMsg_GetData": ([p], ctypes.c_void_p),
            "natsMsg_GetDataLength": ([p], ctypes.c_int),
            "natsMsgHeader_Get": (
                [p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)], ctypes.c_int),
            "natsMsg_Ack": ([p, p], ctypes.c_int),
            "natsMsg_Nak": ([p, p], ctypes.c_int),
            "natsStatus_GetText": ([ctypes.c_int], ctypes.c_char_p),
        }
        for function, (arguments, result) in signatures.items():
            f = getattr(lib, function)
            f.argtypes = arguments
            f.restype = result
        _nats = lib
        return lib


def _status_text(lib: ctypes.CDLL, status: int) -> str:
    return (lib.natsStatus_GetText(status) or b"?").decode("utf-8", "replace")


class Consumer:
    """A durable pull consumer of the stream the receiving services write.

    Parameters
    ----------
    servers:
        Server URLs, such as ``["nats://js-1:4222", "nats://js-2:4222"]``.
    durable:
        The consumer's durable name: a Consumer made again with the same name
        goes on after the last block it handed out.
    producer:
        Only this producer's runs (subject ``mirvo.<producer>``); all when None.
    idle:
        Iteration ends after this many seconds without a message; None waits
        until :meth:`close`, or Ctrl-C.

    Iterating yields :class:`Block` objects in the stream's order. A block is
    acknowledged when the next one is asked for, or at :meth:`close`, so one
    that the caller was still handling when it stopped comes again. A new
    durable starts at the stream's first message.

    Raises
    ------
    Error
        libnats is missing, no server answers, or the stream cannot be read.
    """

    def __init__(
        self,
        servers: Sequence[str],
        durable: str,
        producer: str | None = None,
        idle: float | None = None,
        batch: int = 64,
    ) -> None:
        if not servers:
            raise ValueError("no servers given")
        if not durable or any(not (c.isalnum() or c in "_-") for c in durable):
            raise ValueError(f"durable name {durable!r}: letters, digits, '_' and '-' only")
        self._lib = lib = _library()
        self._idle = idle
        self._batch = max(1, batch)
        self._connection = ctypes.c_void_p()
        self._context = ctypes.c_void_p()
        self._subscription = ctypes.c_void_p()
        self._list: _MsgList | None = None
        self._next = 0
        self._to_ack: ctypes.c_void_p | None = None
        options = ctypes.c_void_p()
        status = lib.natsOptions_Create(ctypes.byref(options))
        try:
            urls = (ctypes.c_char_p * len(servers))(*[s.encode() for s in servers])
            if status == _NATS_OK:
                status = lib.natsOptions_SetServers(options, urls, len(servers))
            if status == _NATS_OK:
                status = lib.natsOptions_SetMaxReconnect(options, -1)
            if status == _NATS_OK:
                status = lib.natsConnection_Connect(ctypes.byref(self._connection), options)
            if status != _NATS_OK:
                raise Error(f"cannot connect to {servers[0]}: {_status_text(lib, status)}")
        finally:
            lib.natsOptions_Destroy(options)
        status = lib.natsConnection_JetStream(ctypes.byref(self._context), self._connection, None)
        subject = (_SUBJECT_PREFIX + producer) if producer else _SUBJECT_PREFIX + ">"
        code = ctypes.c_int(0)
        if status == _NATS_OK:
            status = lib.js_PullSubscribe(
                ctypes.byref(self._subscription), self._context, subject.encode(),
                durable.encode(), None, None, ctypes.byref(code))
        if status != _NATS_OK:
            self.close()
            raise Error(f"cannot read {subject} as {durable}: {_status_text(lib, status)}"
                        + (f" (code {code.value})" if code.value else ""))

    def __enter__(self) -> "Consumer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Block]:
        while True:
            block = self.next_block()
            if block is None:
                return
            yield block

    def next_block(self) -> Block | None:
        """The next block, or None once ``idle`` seconds passed without one."""
        self._acknowledge()
        last = time.monotonic()
        while True:
            while self._list is not None and self._next < self._list.Count:
                message = ctypes.c_void_p(self._list.Msgs[self._next])
                self._next += 1
                block = self._block_of(message)
                if block is None:
                    self._lib.natsMsg_Ack(message, None)  # a run's start or end
                    continue
                self._to_ack = message
                return block
            self._release_list()
            if self._subscription.value is None:
                raise Error("the consumer is closed")
            if self._idle is not None and time.monotonic() - last >= self._idle:
                return None
            fetched = _MsgList()
            code = ctypes.c_int(0)
            status = self._lib.natsSubscription_Fetch(
                ctypes.byref(fetched), self._subscription, self._batch, _FETCH_SLICE_MS,
                ctypes.byref(code))
            if status == _NATS_OK and fetched.Count > 0:
                self._list, self._next = fetched, 0
            elif status not in (_NATS_OK, _NATS_TIMEOUT):
                self._lib.natsMsgList_Destroy(ctypes.byref(fetched))
                if self._idle is not None and time.monotonic() - last >= self._idle:
                    raise Timeout(
                        f"no message for {self._idle} s: {_status_text(self._lib, status)}")
                time.sleep(0.2)

    def close(self) -> None:
        """Acknowledges the last block handed out and hands the rest back."""
        lib = self._lib
        if self._subscription.value is not None:
            self._acknowledge()
            if self._list is not None:
                for i in range(self._next, self._list.Count):
                    lib.natsMsg_Nak(ctypes.c_void_p(self._list.Msgs[i]), None)
            self._release_list()
            lib.natsSubscription_Destroy(self._subscription)
            self._subscription = ctypes.c_void_p()
        if self._context.value is not None:
            lib.jsCtx_Destroy(self._context)
            self._context = ctypes.c_void_p()
        if self._connection.value is not None:
            lib.natsConnection_Destroy(self._connection)
            self._connection = ctypes.c_void_p()

    def _acknowledge(self) -> None:
        if self._to_ack is not None:
            self._lib.natsMsg_Ack(self._to_ack, None)
            self._to_ack = None

    def _release_list(self) -> None:
        if self._list is not None:
            self._lib.natsMsgList_Destroy(ctypes.byref(self._list))
            self._list = None

    def _header(self, message: ctypes.c_void_p, key: bytes) -> str | None:
        value = ctypes.c_char_p()
        if self._lib.natsMsgHeader_Get(message, key, ctypes.byref(value)) != _NATS_OK:
            return None
        return (value.value or b"").decode("utf-8", "replace")

    def _block_of(self, message: ctypes.c_void_p) -> Block | None:
        if self._header(message, b"Mirvo-Event") is not None:
            return None
        subject = (self._lib.natsMsg_GetSubject(message) or b"").decode("utf-8", "replace")
        run, index = self._header(message, b"Mirvo-Run"), self._header(message, b"Mirvo-Index")
        numbers = (run or "").isdigit() and (index or "").isdigit()
        if not subject.startswith(_SUBJECT_PREFIX) or not numbers:
            return None  # not a receiving service's block
        size = self._lib.natsMsg_GetDataLength(message)
        data = ctypes.string_at(self._lib.natsMsg_GetData(message), size) if size > 0 else b""
        return Block(subject[len(_SUBJECT_PREFIX):], int(run), int(index), data)
