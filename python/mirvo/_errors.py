"""The exceptions of the package, one class per failure a caller handles differently.

Each subclasses the built-in exception a Python caller already catches for
that kind of failure (TimeoutError, ConnectionRefusedError, ValueError, ...),
and :class:`Error` for every failure of the package.
"""

from __future__ import annotations

# Error codes of mirvoreceive.h (MIRVO_RX_ERR_*).
ERR_ARGS = -1
ERR_STATE = -2
ERR_RESOLVE = -3
ERR_REFUSED = -4
ERR_TIMEOUT = -5
ERR_TRUNCATED = -6
ERR_PROTOCOL = -7
ERR_REJECTED = -8
ERR_SYSTEM = -9
ERR_NOMEM = -10
ERR_STOPPED = -11


class Error(Exception):
    """A transfer failed; the text says what failed, in the library's words.

    Attributes
    ----------
    errno : int or None
        The receiving library's error code, a negative ``ERR_*`` value
        (``mirvo.ERR_TIMEOUT``, ...); the operating system's error number
        (positive, as ``errno.EADDRINUSE``) where a system call of the
        package failed; None where there is neither.
    """

    errno: int | None = None

    @property
    def code(self) -> int | None:
        """The older name of :attr:`errno`."""
        return self.errno

    @code.setter
    def code(self, value: int | None) -> None:
        self.errno = value


class InvalidArgument(Error, ValueError):
    """The library refused an argument (``ERR_ARGS``)."""


class StateError(Error, RuntimeError):
    """A call out of order (``ERR_STATE``): a Receiver not opened, or opened twice."""


class HostNotFound(Error, OSError):
    """The producer's host name has no IPv4 address (``ERR_RESOLVE``)."""


class Refused(Error, ConnectionRefusedError):
    """Nobody listens on the producer's port: no producer runs there (yet) (``ERR_REFUSED``)."""


class Timeout(Error, TimeoutError):
    """A wait ran out of time (``ERR_TIMEOUT``); also caught by ``except TimeoutError``."""


class ProtocolError(Error):
    """The producer broke the protocol: a malformed reply, header or address record (``ERR_PROTOCOL``).

    Also the base of :class:`Truncated` and :class:`Rejected`.
    """


class Truncated(ProtocolError, ConnectionResetError):
    """The producer's connection ended inside a reply or a message (``ERR_TRUNCATED``).

    What a producer that crashed or was killed mid-stream leaves; also caught
    by ``except ConnectionError``.
    """


class Rejected(ProtocolError):
    """The producer refused a command: REPLY_FAIL to CMD_INIT or CMD_READ (``ERR_REJECTED``)."""


class SocketError(Error, OSError):
    """A socket call failed (``ERR_SYSTEM``, or the system's errno); the text has its cause."""


class OutOfMemory(Error, MemoryError):
    """The library could not allocate (``ERR_NOMEM``)."""


class SessionEnded(Error):
    """The streaming session is over: the block was not sent, or the Receiver takes no more.

    The server ended it with a bye, the producer closed it, or the connection
    broke. A Producer can wait for the next server's session; a Receiver is done.

    Attributes
    ----------
    reason : str or None
        For a Producer, how the session ended: ``"bye"`` (the server's),
        ``"close"``, ``"write failed"`` or ``"connection lost"`` (the last
        two: blocks sent just before may not have arrived).
    """

    reason: str | None = None


class Stopped(SessionEnded):
    """A Ctrl-C stopped the Receiver's wait (``ERR_STOPPED``): it takes no more blocks."""


class NoSession(Error):
    """No server has started a streaming session yet: the block was not sent.

    :meth:`Producer.wait_for_server` waits for one.
    """


class Closed(Error, ValueError):
    """The object is closed, as a closed file raises ValueError."""


class DamagedRun(Error, OSError):
    """A stored run's files do not hold what its catalog row says: a file is cut, missing or not the run's.

    Its blocks would come out of place or incomplete, so none are served;
    ``run.blocks(partial=True)`` gives the whole part instead. The text
    names each file with the bytes expected and found.

    Attributes
    ----------
    damage : tuple of mirvo.Damage
        Each mismatch: the file, the bytes it should hold and the bytes it holds.
    """

    damage: tuple = ()


class CatalogTooNew(Error, ValueError):
    """The service's catalog has a newer schema than this package reads: update mirvo.

    Attributes
    ----------
    schema : int
        The catalog's schema number (its ``PRAGMA user_version``).
    """

    schema: int = 0


class NativeLibraryError(Error, ImportError):
    """``import mirvo`` found no libmirvopython.so.1, or the file found does not load.

    The text, one line, names the library and each place looked, in order
    (``MIRVO_LIBRARY_PATH``, the package's folder, the loader's path, the
    system's library directories), or the file found and the loader's reason.

    Attributes
    ----------
    library : str
        The file name looked for, ``"libmirvopython.so.1"``.
    tried : tuple of str
        The places looked, in order.
    """

    library: str = ""
    tried: tuple[str, ...] = ()


# The class of each code; a code not listed is a plain Error.
_BY_CODE: dict[int, type[Error]] = {
    ERR_ARGS: InvalidArgument,
    ERR_STATE: StateError,
    ERR_RESOLVE: HostNotFound,
    ERR_REFUSED: Refused,
    ERR_TIMEOUT: Timeout,
    ERR_TRUNCATED: Truncated,
    ERR_PROTOCOL: ProtocolError,
    ERR_REJECTED: Rejected,
    ERR_SYSTEM: SocketError,
    ERR_NOMEM: OutOfMemory,
    ERR_STOPPED: Stopped,
}


def from_code(code: int, text: str) -> Error:
    """The exception for the library's error ``code``, with ``text`` and ``errno`` set."""
    error = _BY_CODE.get(code, Error)(text)
    error.errno = code
    return error


def with_errno(kind: type[Error], text: str, number: int | None) -> Error:
    """An exception of ``kind`` with the system's error ``number``."""
    error = kind(text)
    error.errno = number
    return error
