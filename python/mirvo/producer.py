"""The producer end: this process hands its blocks to a server."""

from __future__ import annotations

import ctypes
import ipaddress
import os
import socket
import threading
import time

from . import _blocking, _native
from ._closing import Closing
from ._errors import Closed, Error, NoSession, SessionEnded, SocketError, Timeout, with_errno
from ._protocol import ADDRESS_PORT, ADDRESS_TEXT_LIMIT, CONTROL_SIZE, DATA_PORT, MESSAGE_SIZE, PAYLOAD_SIZE

# The transfer service is process-wide and cannot be started twice: a
# second start would end no session but leave an end-of-data message pending,
# to open the next server's session. One Producer per process.
_claim_lock = threading.Lock()
_made: tuple[int, str] | None = None  # the process that made the Producer, and its address

_POLL_SECONDS = 0.005
# The end-of-data message is written with a 5-second time-out; the session's
# end follows at once.
_CLOSE_WAIT_SECONDS = 10.0

# MIRVOtransferEndReason: the reason's name, and what it means for the caller.
_ENDINGS = {
    1: ("bye", "the server ended it with a bye"),
    2: ("close", "the producer closed it"),
    3: ("write failed", "a write to the server failed; the last blocks sent may not have arrived"),
    4: ("connection lost", "the connection to the server was lost; the last blocks sent may not have arrived"),
}


class _Block:
    """An owned message buffer: 12 bytes of room for the library's header, then the block."""

    def __init__(self) -> None:
        self.memory = bytearray(MESSAGE_SIZE)
        # Held so that the bytearray can never be resized under the library.
        self._pinned = (ctypes.c_char * MESSAGE_SIZE).from_buffer(self.memory)
        self.address = ctypes.addressof(self._pinned)
        self.filled = 0

    def fill(self, data: memoryview) -> None:
        size = data.nbytes
        end = CONTROL_SIZE + size
        self.memory[CONTROL_SIZE:end] = data
        if size < self.filled:  # no bytes of an earlier block go out behind a shorter one
            self.memory[end : CONTROL_SIZE + self.filled] = bytes(self.filled - size)
        self.filled = size


class Producer(Closing):
    """This process as the producer: it serves ports 3000 and 3001 and streams blocks.

    Creating a Producer starts the transfer service of libmirvotransfer: the
    address service on port 3000 hands out ``address``, and a server that
    connects to port 3001 and sends CMD_INIT and CMD_READ starts a streaming
    session, in which every :meth:`send` goes out as one 16384-byte data
    message. The first Producer of a process pauses 2 seconds while the
    service starts.

    The service is process-wide and stays up until the process ends: a
    process makes one Producer, and a second one raises :class:`Error`, also
    after the first is closed. It does not survive ``fork``: a child process
    cannot use a service its parent started (it may make its own when the
    parent made none).

    Sessions come and go: when a server ends a session, :meth:`send` raises
    :class:`SessionEnded`, and :meth:`wait_for_server` waits for the next one,
    with the same Producer. Only a send made while no session streams
    raises: when the next session has already started, the block goes there. :meth:`close` ends the current session with an
    end-of-data message, for good.

    The library prints its diagnostics on the process's standard output
    (file descriptor 1, not ``sys.stdout``); its banner and error reports
    also go to the logger "mirvo".

    Before the service starts, the Producer checks that ports 3000 and 3001
    can be bound on the listen address (``MIRVO_LISTEN``, or every local
    address) and that ``MIRVO_LISTEN`` is a unicast address of this host, and
    raises :class:`Error` with the reason otherwise. A program that takes a
    port between that check and the service's start still ends the process
    with status 1 (the reason on standard error and at the logger "mirvo"):
    the service cannot run without its ports.

    Delivery: :meth:`send` returning means the block was handed to the
    kernel (without overlap mode; with it, posted to be), not that the server
    received it. When the server or the link dies, up to the send buffer's
    and the server's receive buffer's worth of blocks (``tcp_window`` each,
    plus what the kernels add) may be lost although their sends returned;
    the next :meth:`send` raises :class:`SessionEnded` with ``reason``
    ``"write failed"`` or ``"connection lost"``. Which blocks arrived is
    known on the receiving side: the receiver's verification of the block
    sequence, or the storing service's catalog.

    Usable as a context manager, which closes it.

    Parameters
    ----------
    address : str
        The address text the address service hands out: at most 79 bytes
        (UTF-8), without a zero byte.
    overlap : bool
        Lets :meth:`send` return while its block is still being sent (the
        block is copied first, so the caller's buffer is free at once).
    verbose : bool
        Turns on the library's trace lines.
    trace : bool
        Adds the socket layer's trace of every transfer (a few hundred bytes
        per block); off by default (the Producer sets ``MIRVO_TRACE=off`` in
        the process's environment before the service starts).
    tcp_window : int or None
        The library's ``TcpWind``, the send buffer of the data connection:
        for a real link size it to rate x round trip (4 MiB for 400 MiB/s at
        10 ms); the default, 16384 bytes, suits loopback.

    Raises
    ------
    ValueError
        The address text is too long or has a zero byte, or ``tcp_window``
        is no number of bytes above 0.
    SocketError
        Port 3000 or 3001 cannot be bound on the listen address (``errno``
        is the system's, as ``errno.EADDRINUSE``).
    Error
        This process made its Producer already (or its parent did, before
        a fork), ``MIRVO_LISTEN`` is no unicast address of this host, or the
        service did not start.
    """

    # Makes the main thread's sends; created by the first of them.
    _worker: _blocking.Worker | None = None

    def __init__(
        self,
        address: str,
        *,
        overlap: bool = False,
        verbose: bool = False,
        trace: bool = False,
        tcp_window: int | None = None,
    ) -> None:
        text = address.encode()
        if b"\0" in text or len(text) > ADDRESS_TEXT_LIMIT:
            raise ValueError(
                f"the address text must be at most {ADDRESS_TEXT_LIMIT} bytes without a zero byte"
            )
        if tcp_window is not None and (not isinstance(tcp_window, int) or not 0 < tcp_window < 2**31):
            raise ValueError(f"tcp_window must be a number of bytes above 0, not {tcp_window!r}")
        self._address = address
        self._overlap = bool(overlap)
        self._blocks = [_Block() for _ in range(2 if self._overlap else 1)]
        self._next = 0
        self._send_lock = threading.Lock()
        self._closed = True
        lib = _native.library()
        _claim(address)
        try:
            _check_ports(os.environ.get("MIRVO_LISTEN"))
        except Error:
            _unclaim()
            raise
        if not trace:
            os.environ["MIRVO_TRACE"] = "off"
        elif os.environ.get("MIRVO_TRACE") == "off":
            del os.environ["MIRVO_TRACE"]
        if tcp_window is not None:
            ctypes.c_int.in_dll(lib, "TcpWind").value = tcp_window
        lib.MIRVOtransferSetVerbose(1 if verbose else 0)
        if self._overlap:
            lib.MIRVOtransferUseOverlap(1)
        if lib.MIRVOtransferInit(text) != 0:
            _unclaim()  # nothing started: a later Producer may try again
            raise Error("the transfer service failed to start: a worker thread did not start")
        self._lib = lib
        self._closed = False

    @property
    def address(self) -> str:
        """The address text the address service hands out."""
        return self._address

    @property
    def overlap(self) -> bool:
        """True when :meth:`send` returns before its block is sent."""
        return self._overlap

    @property
    def streaming(self) -> bool:
        """True while a server's streaming session is active."""
        return not self._closed and self._lib.MIRVOtransferStatus() == 1

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has been called."""
        return self._closed

    def wait_for_server(self, timeout: float | None = None) -> None:
        """Waits until a server's CMD_READ has started a streaming session.

        Returns at once while a session is active.

        Parameters
        ----------
        timeout : float or None
            How long to wait, in seconds; None: for ever.

        Raises
        ------
        Timeout
            No session started within ``timeout``.
        Closed
            The Producer is closed.
        KeyboardInterrupt
            A Ctrl-C, at once.
        """
        self._check_open()
        with self._send_lock:
            self._finish_interrupted_send(report=False)
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._lib.MIRVOtransferStatus() == 0:
            if deadline is not None and time.monotonic() >= deadline:
                raise Timeout(f"no server started a session within {timeout:g} s")
            time.sleep(_POLL_SECONDS)

    def send(self, data: bytes | bytearray | memoryview) -> None:
        """Sends one block: any contiguous bytes-like object of 1 to 16372 bytes.

        The block is copied, so ``data`` may be reused as soon as this returns;
        a shorter block is padded with zeros, as every block on the wire has
        16372 bytes. Without overlap mode this returns once the block is
        written, or its write has failed: a server that stops reading holds
        it for the library's 25-second write time-out, after which the block
        is lost and the session over.

        A Ctrl-C while the call waits raises KeyboardInterrupt at once; the
        block's fate is then unknown, as the library may still be writing it.
        The Producer's next call waits for that write: the next ``send``
        raises :class:`SessionEnded` (and does not send its own block) when
        the interrupted block was not sent, and goes on when it was.

        Parameters
        ----------
        data : bytes-like
            The block, 1 to 16372 bytes.

        Raises
        ------
        NoSession
            No server has started a session yet: this block was not sent.
        SessionEnded
            The session ended (``reason`` says how): this block was not sent.
        Closed
            The Producer is closed.
        ValueError
            ``data`` is empty, longer than a block, or not contiguous.
        TypeError
            ``data`` is not a bytes-like object.
        KeyboardInterrupt
            A Ctrl-C, at once.
        """
        view = memoryview(data)
        if not view.c_contiguous:
            raise ValueError("the block must be a contiguous buffer")
        view = view.cast("B")
        if not 0 < view.nbytes <= PAYLOAD_SIZE:
            raise ValueError(f"a block has 1 to {PAYLOAD_SIZE} bytes, not {view.nbytes}")
        with self._send_lock:
            self._check_open()
            self._finish_interrupted_send(report=True)
            # In overlap mode the other buffer may still be on its way; this one
            # was finished before the last post went out.
            block = self._blocks[self._next]
            block.fill(view)
            if self._tx_data(block, view.nbytes) != 0:
                raise self._ended()
            self._next = (self._next + 1) % len(self._blocks)

    def _tx_data(self, block: _Block, size: int) -> int:
        address = block.address + CONTROL_SIZE
        if not _blocking.in_main_thread():
            return self._lib.MIRVOtransferTxData(address, 0, size)
        if self._worker is None:
            self._worker = _blocking.Worker()
        try:
            return self._worker.call(_blocking.TX_DATA, address, None, size, keep=(block,))
        except KeyboardInterrupt as interrupt:
            raise KeyboardInterrupt(
                "the block's fate is unknown: the library may still be writing it;"
                " the Producer's next send says whether it went out"
            ) from interrupt

    def _finish_interrupted_send(self, report: bool) -> None:
        """Waits for a send that a Ctrl-C left running; with ``report``, raises when its block was lost."""
        result = None if self._worker is None else self._worker.finish_abandoned()
        if result is None:
            return
        if result == 0:
            self._next = (self._next + 1) % len(self._blocks)
        elif report:
            ended = self._ended()
            ended.args = (f"the block whose send was interrupted was not sent: {ended}",)
            raise ended

    def close(self) -> None:
        """Ends the session with an end-of-data message; the Producer is done.

        Waits (a few seconds at most) until the message is out, so the process
        may end right after. Without an active session nothing is sent. The
        service keeps its ports until the process ends. Calling close again
        does nothing.
        """
        with self._send_lock:
            if self._closed:
                return
            self._finish_interrupted_send(report=False)
            self._closed = True
            self._end_session()

    def _end_session(self) -> None:
        lib = self._lib
        if lib.MIRVOtransferStatus() == 0:
            return
        # Behind a block still being sent, the end-of-data message follows it.
        lib.MIRVOtransferClose()
        deadline = time.monotonic() + _CLOSE_WAIT_SECONDS
        while lib.MIRVOtransferStatus() != 0 and time.monotonic() < deadline:
            time.sleep(_POLL_SECONDS)

    def _ended(self) -> SessionEnded | NoSession:
        ending = _ENDINGS.get(self._lib.MIRVOtransferEndReason())
        if ending is None:
            return NoSession("no streaming session: none started yet")
        ended = SessionEnded(f"no streaming session: {ending[1]}")
        ended.reason = ending[0]
        return ended

    def _check_open(self) -> None:
        if self._closed:
            raise Closed("the producer is closed")

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("streaming" if self.streaming else "waiting")
        return f"<mirvo.Producer {self._address!r} {state}>"


def _broadcast_addresses() -> set[str]:
    """The broadcast addresses the kernel answers, from its table of local routes."""
    found = set()
    last = None
    try:
        with open("/proc/net/fib_trie", encoding="ascii", errors="replace") as table:
            for line in table:
                if "-- " in line:
                    last = line.split("-- ", 1)[1].split()[0]
                elif last is not None and "BROADCAST" in line:
                    found.add(last)
    except OSError:
        pass
    return found


def _check_ports(listen: str | None) -> None:
    """Raises Error where the service could not make its listening sockets,
    which would end the process."""
    host = "0.0.0.0"
    if listen is not None:
        try:
            parsed = ipaddress.IPv4Address(listen)
        except ValueError:
            raise Error(f"MIRVO_LISTEN {listen!r} is not an IPv4 address") from None
        if parsed.is_unspecified:
            raise Error(f"MIRVO_LISTEN {listen!r} is the unspecified address (unset it to listen on every address)")
        if parsed.is_multicast:
            raise Error(f"MIRVO_LISTEN {listen!r} is a multicast address")
        if str(parsed) == "255.255.255.255" or str(parsed) in _broadcast_addresses():
            raise Error(f"MIRVO_LISTEN {listen!r} is a broadcast address")
        if parsed.is_reserved:
            raise Error(f"MIRVO_LISTEN {listen!r} is a reserved address")
        host = str(parsed)
    for port in (DATA_PORT, ADDRESS_PORT):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # As the service binds: a connection of an earlier run in TIME_WAIT does not count.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((host, port))
        except OSError as error:
            text = f"the transfer service cannot listen on {host}:{port}: {error.strerror}"
            raise with_errno(SocketError, text, error.errno) from None
        finally:
            probe.close()


def _claim(address: str) -> None:
    global _made
    with _claim_lock:
        if _made is not None:
            pid, first = _made
            if pid != os.getpid():
                raise Error("the parent process made a Producer; the transfer service does not survive fork")
            raise Error(
                f"this process has made its Producer ({first!r}); the transfer service is"
                " process-wide and cannot be started twice"
            )
        _made = (os.getpid(), address)


def _unclaim() -> None:
    global _made
    with _claim_lock:
        _made = None
