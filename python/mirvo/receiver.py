"""The server end: asks a producer for its blocks (libmirvoreceive)."""

from __future__ import annotations

import array
import ctypes
import fcntl
import math
import termios
import threading
import time
from typing import Any, Callable, Mapping, TypeVar

from . import _blocking, _native
from ._closing import Closing
from ._errors import ERR_ARGS, ERR_TIMEOUT, Closed, Error, Refused, StateError, Stopped, from_code
from ._protocol import CONTROL_SIZE, MESSAGE_SIZE

# Results of mirvo_rx_receive (mirvoreceive.h).
_BLOCK, _END, _CLOSED = 1, 2, 3
# The library's longest time-out, in milliseconds (a C int); a longer one is no limit.
_LONGEST_MS = 2**31 - 1
_ADDRESS_RECORD_SIZE = 80
_RETRY_SECONDS = 0.05

_Message = ctypes.c_char * MESSAGE_SIZE
T = TypeVar("T")

# The receiving library's options (mirvo_rx_set_option), each an int whose
# range the library checks: ``timeout`` sets the first, in seconds;
# ``options`` takes the others.
OPTIONS = ("timeout_ms", "receive_buffer")
_TIMEOUT_OPTION = OPTIONS[0]


def _milliseconds(timeout: float | None) -> int:
    """The library's milliseconds: 0 (no limit) for None and for what lies beyond its longest wait."""
    if timeout is None:
        return 0
    if not timeout > 0:  # also NaN
        raise ValueError(f"the time-out must be a positive number of seconds, or None for no limit, not {timeout!r}")
    if math.isinf(timeout) or timeout * 1000 > _LONGEST_MS:
        return 0
    return max(1, math.ceil(timeout * 1000))


def _host_bytes(host: str | bytes) -> bytes:
    """The host as the library takes it: text without a zero byte, which would cut it short."""
    if isinstance(host, str):
        encoded = host.encode()
    elif isinstance(host, bytes):
        encoded = host
    else:
        raise TypeError(f"the host must be str or bytes, not {type(host).__name__}")
    if b"\0" in encoded:
        raise ValueError(f"the host must not contain a zero byte: {host!r}")
    return encoded


def _checked_options(options: Mapping[str, int] | None) -> dict[str, int]:
    """The options as the library takes them; their ranges are the library's to check."""
    checked: dict[str, int] = {}
    for name, value in (options or {}).items():
        if name == _TIMEOUT_OPTION:
            raise from_code(ERR_ARGS, f"set {_TIMEOUT_OPTION} with timeout=, in seconds")
        if name not in OPTIONS:
            raise from_code(ERR_ARGS, f"no option {name!r} (options: {', '.join(OPTIONS[1:])})")
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"the option {name} takes an int, not {type(value).__name__}")
        checked[name] = value
    return checked


class Receiver(Closing):
    """A streaming session with one producer: iterate over it for the blocks.

    ``Receiver(host)`` asks the producer at ``host`` for its address text
    (port 3000; ``query_address=False`` skips it), connects to its data port
    3001 with CMD_INIT and starts the stream with CMD_READ. Iterating yields
    one read-only ``memoryview`` of 16372 bytes per block, in order, until
    the producer sends its end-of-data message or closes the connection.
    Each block has a buffer of its own, so blocks may be kept;
    ``numpy.frombuffer(block, dtype)`` views one without a copy.

    With ``connect=False`` the constructor does no network work, not even
    the host name's resolution: :meth:`open` does all of it later.

    :meth:`close` (and leaving a ``with`` block) ends a session that is still
    streaming with a bye connection, and waits until the producer has closed
    it. :meth:`bye` does the same from another thread, and the loop then
    ends at the next block boundary.

    A Ctrl-C raises KeyboardInterrupt at once (within 0.2 s) in every
    blocking call of the main thread: :meth:`open`, iteration, :meth:`bye`.
    The library's wait is stopped and the Receiver is ``interrupted``: it
    yields no more blocks, and :meth:`close` (leaving the ``with`` block)
    still ends the session with a bye. Only the resolution of a host name,
    at the start of :meth:`open`, is not interrupted.

    Parameters
    ----------
    host : str or bytes
        The producer's host: a dotted IPv4 number or a name.
    timeout : float or None
        The deadline of every step in seconds, however the producer paces
        its bytes: connecting with CMD_INIT, the address exchange, each whole
        block, the bye. A producer that trickles a block fails like a silent
        one. None is no limit, and so is a time-out beyond the library's
        longest wait (2147483 s, about 24.8 days).
    wait : float
        How long :meth:`open` keeps trying while nobody listens on the
        producer's ports yet, in seconds (0: try once).
    query_address : bool
        Whether :meth:`open` asks for the producer's address text first.
    connect : bool
        Whether the constructor calls :meth:`open`.
    options : mapping of str to int
        The library's other options by name (:attr:`OPTIONS`), each an int,
        set before :meth:`open` connects: "receive_buffer", the data
        connection's receive buffer (SO_RCVBUF) in bytes, 0 for the system's
        default.

    Raises
    ------
    TypeError
        ``host`` is neither str nor bytes, or an option's value no int.
    ValueError
        ``host`` has a zero byte, or ``timeout`` is zero, negative or NaN;
        :class:`InvalidArgument` for an option the library does not have,
        and from :meth:`open` for a value out of the option's range.
    Error
        With ``connect=True``, what :meth:`open` raises.
    """

    OPTIONS = OPTIONS

    def __init__(
        self,
        host: str | bytes = "127.0.0.1",
        *,
        timeout: float | None = 30.0,
        wait: float = 0.0,
        query_address: bool = True,
        connect: bool = True,
        options: Mapping[str, int] | None = None,
    ) -> None:
        self._host = host
        self._handle: ctypes.c_void_p | None = None
        self._closed = False
        self._worker: _blocking.Worker | None = None
        self._host_bytes = _host_bytes(host)
        _milliseconds(timeout)
        self._options = _checked_options(options)
        self._lib = _native.library()
        self._address: str | None = None
        self._blocks = 0
        self._end_of_data = False
        self._over = False
        self._interrupted = False
        self._queued = array.array("i", [0])
        self._receive_lock = threading.Lock()
        self._handle_lock = threading.Lock()
        self._timeout = timeout
        self._wait = wait
        self._query = query_address
        if connect:
            self.open()

    def open(self, *, wait: float | None = None) -> None:
        """Connects to the producer and starts its stream.

        Resolves the host, asks for the address text (unless
        ``query_address=False``), connects to port 3001 with CMD_INIT and
        sends CMD_READ. A failed open leaves the Receiver as it was before:
        it may be opened again.

        Parameters
        ----------
        wait : float or None
            How long to keep trying while nobody listens on the producer's
            ports, in seconds (0: try once); None: the constructor's ``wait``.

        Raises
        ------
        Closed
            The Receiver is closed.
        StateError
            It is open already.
        HostNotFound
            The host name has no IPv4 address.
        Refused
            Nobody listens on the producer's ports (after ``wait``).
        Timeout
            The producer stayed silent past the time-out.
        InvalidArgument
            An option's value is out of its range.
        ProtocolError
            The producer broke the protocol (:class:`Rejected`: it refused
            CMD_INIT).
        KeyboardInterrupt
            A Ctrl-C in the main thread.
        """
        with self._receive_lock, self._handle_lock:
            if self._closed:
                raise Closed("the receiver is closed")
            if self._handle is not None:
                raise StateError("the receiver is open already")
            handle = ctypes.c_void_p()
            code = self._lib.mirvo_rx_open(ctypes.byref(handle), self._host_bytes, _milliseconds(self._timeout))
            if code < 0:
                text = self._lib.mirvo_rx_strerror(code).decode()
                raise from_code(code, f"cannot receive from {self._host!r}: {text}")
            self._handle = handle
            self._interrupted = False
            deadline = time.monotonic() + (self._wait if wait is None else wait)
            try:
                for name, value in self._options.items():
                    self._set_option(name, value)
                self._worker = _blocking.Worker()
                if self._query:
                    self._address = self._until_listening(deadline, self._query_address)
                self._until_listening(deadline, self._connect)
                self._check(self._call(_blocking.RX_START))
            except BaseException:
                self._release()
                self._interrupted = False
                raise
            self._over = False

    @property
    def host(self) -> str | bytes:
        """The producer's host, as given."""
        return self._host

    @property
    def address(self) -> str | None:
        """The producer's address text (None when it was not asked for)."""
        return self._address

    @property
    def timeout(self) -> float | None:
        """The deadline of each step, in seconds (None: no limit); may be changed."""
        return self._timeout

    @timeout.setter
    def timeout(self, timeout: float | None) -> None:
        milliseconds = _milliseconds(timeout)
        with self._handle_lock:
            if self._handle is not None:
                self._set_option(_TIMEOUT_OPTION, milliseconds)
            self._timeout = timeout

    @property
    def blocks(self) -> int:
        """Blocks received so far."""
        return self._blocks

    @property
    def end_of_data(self) -> bool:
        """True once the producer's end-of-data message has arrived."""
        return self._end_of_data

    @property
    def interrupted(self) -> bool:
        """True once a KeyboardInterrupt stopped one of its calls: it takes no more blocks."""
        return self._interrupted

    @property
    def state(self) -> str:
        """"new" (not opened yet), "streaming", "over" (the session ended), "interrupted" or "closed"."""
        if self._closed:
            return "closed"
        if self._handle is None:
            return "new"
        if self._interrupted:
            return "interrupted"
        return "over" if self._over else "streaming"

    def __iter__(self) -> Receiver:
        return self

    def __next__(self) -> memoryview:
        """The next block, a read-only memoryview of 16372 bytes.

        Raises
        ------
        StopIteration
            The producer ended the stream, or a bye ended the session.
        Closed
            The Receiver is closed.
        StateError
            It was not opened.
        Stopped
            A Ctrl-C interrupted it earlier: it takes no more blocks.
        Timeout
            No whole block arrived within the time-out; iterating may go on.
        ProtocolError
            The producer broke the protocol (:class:`Truncated`: it closed
            inside a message; :class:`Rejected`: it refused CMD_READ).
        SocketError
            The connection failed.
        KeyboardInterrupt
            A Ctrl-C in the main thread.
        """
        with self._receive_lock:
            if self._closed:
                raise Closed("the receiver is closed")
            if self._handle is None:
                raise StateError("the receiver is not open: call open() first")
            if self._interrupted:
                raise Stopped("the receiver was interrupted: it takes no more blocks")
            if self._over:
                raise StopIteration
            message = _Message()
            if self._whole_message_queued():  # no wait: no need to leave this thread
                result = self._lib.mirvo_rx_receive(self._handle, message, MESSAGE_SIZE, None)
            else:
                result = self._call(_blocking.RX_RECEIVE, message, MESSAGE_SIZE, keep=(message,))
            if result == _BLOCK:
                self._blocks += 1
                return memoryview(message).cast("B")[CONTROL_SIZE:].toreadonly()
            if result == _END:
                self._end_of_data = True
            if result in (_END, _CLOSED):
                self._over = True
                raise StopIteration
            if result != ERR_TIMEOUT:
                self._over = True
            raise self._failure(result)

    def bye(self) -> int:
        """Ends the session with a bye.

        Waits until the producer has closed the data connection, within the
        time-out. Does nothing when the session is already over, or the
        Receiver is not open. May be called from another thread while one
        iterates: that loop ends at the next block. A Ctrl-C during the wait
        raises KeyboardInterrupt at once; the bye then completes on its own,
        within 1 s (the time-out, if shorter), and so does the bye of an
        interrupted Receiver's :meth:`close`.

        Returns
        -------
        int
            The number of blocks the producer still sent and that were
            discarded, one cut off at the deadline included.

        Raises
        ------
        Timeout
            The producer kept the session open past the time-out (a producer
            that sends no further block does).
        Error
            The bye connection failed (:class:`Refused`, :class:`SocketError`, ...).
        """
        with self._handle_lock:
            if self._handle is None:
                return 0
            discarded = ctypes.c_uint64()
            code = self._call(_blocking.RX_BYE, ctypes.byref(discarded), keep=(discarded,))
            self._over = True
            self._check(code)
            return discarded.value

    def close(self) -> None:
        """Ends a session still streaming with a bye, then closes every connection.

        The producer ends the session after its next block, so against a
        producer that sends none the bye waits out the time-out. A failed bye
        is logged (logger "mirvo") and not raised: the connections are closed
        all the same, and an exception that left the ``with`` block stays the
        one that is seen. Closing again does nothing.
        """
        try:
            self.bye()
        except Error as error:
            _native.logger.warning("bye to %s: %s", self._host, error)
        finally:
            self._free()

    def _free(self) -> None:
        with self._receive_lock, self._handle_lock:
            self._release()
            self._closed = True

    def _release(self) -> None:
        """Gives the handle and the worker back; the caller holds both locks."""
        if self._worker is not None:
            # A call given up on may still run: the worker closes the
            # handle once it is over.
            self._worker.free(self._handle)
            self._worker = None
        elif self._handle is not None:
            self._lib.mirvo_rx_close(self._handle)
        self._handle = None
        self._over = True

    def _call(self, kind: int, b: Any = None, n: int = 0, keep: tuple[Any, ...] = ()) -> int:
        """A blocking call of the library on the handle; in the main thread a Ctrl-C stops it."""
        lib = self._lib
        if not _blocking.in_main_thread() or self._worker is None:
            direct: dict[int, Callable[[], int]] = {
                _blocking.RX_QUERY_ADDRESS: lambda: lib.mirvo_rx_query_address(self._handle, b, n),
                _blocking.RX_CONNECT: lambda: lib.mirvo_rx_connect(self._handle),
                _blocking.RX_START: lambda: lib.mirvo_rx_start(self._handle),
                _blocking.RX_RECEIVE: lambda: lib.mirvo_rx_receive(self._handle, b, n, None),
                _blocking.RX_BYE: lambda: lib.mirvo_rx_bye(self._handle, b),
            }
            return direct[kind]()
        try:
            return self._worker.call(kind, self._handle, b, n, keep=keep)
        except BaseException:
            # The library's wait ends within 0.2 s; later calls but the bye
            # return at once.
            lib.mirvo_rx_stop(self._handle)
            self._interrupted = True
            raise

    def _whole_message_queued(self) -> bool:
        fd = self._lib.mirvo_rx_fd(self._handle)
        if fd < 0:
            return False
        try:
            fcntl.ioctl(fd, termios.FIONREAD, self._queued)
        except OSError:
            return False
        return self._queued[0] >= MESSAGE_SIZE

    def _query_address(self) -> str:
        record = ctypes.create_string_buffer(_ADDRESS_RECORD_SIZE)
        self._check(self._call(_blocking.RX_QUERY_ADDRESS, record, _ADDRESS_RECORD_SIZE, keep=(record,)))
        return record.value.decode("utf-8", "backslashreplace")

    def _connect(self) -> None:
        self._check(self._call(_blocking.RX_CONNECT))

    @staticmethod
    def _until_listening(deadline: float, step: Callable[[], T]) -> T:
        while True:
            try:
                return step()
            except Refused:
                if time.monotonic() >= deadline:
                    raise
            time.sleep(_RETRY_SECONDS)

    def _set_option(self, name: str, value: int) -> None:
        if not -(2**63) <= value < 2**63:  # beyond what the call takes
            raise from_code(ERR_ARGS, f"option {name} takes a 64-bit int, not {value}")
        self._check(self._lib.mirvo_rx_set_option(self._handle, name.encode(), value))

    def _check(self, code: int) -> None:
        if code < 0:
            raise self._failure(code)

    def _failure(self, code: int) -> Error:
        text = ctypes.create_string_buffer(512)
        self._lib.mirvo_rx_last_error(self._handle, text, len(text))
        detail = text.value.decode("utf-8", "replace") or self._lib.mirvo_rx_strerror(code).decode()
        return from_code(code, detail)

    def __del__(self) -> None:
        # A Receiver dropped unclosed gives its descriptors back, without a bye.
        if getattr(self, "_handle", None) is not None:
            self._free()

    def __repr__(self) -> str:
        return f"<mirvo.Receiver {self._host!r} {self.state}, {self._blocks} blocks>"
