"""The exceptions of the package: every failure is an Error with the library's text."""


class Error(Exception):
    """A transfer failed; the text says what failed, in the library's words."""


class SessionEnded(Error):
    """The streaming session is over (or none was running): the block was not sent.

    The server ended it with a bye, the producer closed it, or the connection
    broke. A Producer can wait for the next server's session; a Receiver is done.
    """


class Timeout(Error, TimeoutError):
    """A wait ran out of time (also caught by ``except TimeoutError``)."""
