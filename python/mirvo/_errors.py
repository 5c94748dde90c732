"""The exceptions of the package: every failure is an Error with the library's text."""

from __future__ import annotations


class Error(Exception):
    """A transfer failed; the text says what failed, in the library's words.

    ``code`` is the receiving library's error code (a negative MIRVO_RX_ERR_*
    value of mirvoreceive.h), or None for the producer's failures.
    """

    code: int | None = None


class SessionEnded(Error):
    """The streaming session is over (or none was running): the block was not sent.

    The server ended it with a bye, the producer closed it, or the connection
    broke. A Producer can wait for the next server's session; a Receiver is done.

    ``reason`` says, for a Producer, how the session ended: ``"bye"`` (the
    server's), ``"close"``, ``"write failed"`` or ``"connection lost"`` (the
    last two: blocks sent just before may not have arrived), or None when no
    session has ended yet.
    """

    reason: str | None = None


class Timeout(Error, TimeoutError):
    """A wait ran out of time (also caught by ``except TimeoutError``)."""


class Refused(Error, ConnectionRefusedError):
    """Nobody listens on the producer's port: no producer runs there (yet)."""


class ProtocolError(Error):
    """The producer broke the protocol: a malformed or cut message, or a refused command."""
