"""Stream data blocks from a producer to a server over TCP (libmirvotransfer).

Both ends of the protocol, for Debian's python3:

* :class:`Receiver` -- the server end. It asks a producer for its address
  (port 3000), starts a streaming session on port 3001 and yields the
  producer's blocks until the producer ends the stream; leaving early ends
  the session with a bye::

      with mirvo.Receiver("daq-7", timeout=30) as rx:
          print(rx.address)
          for block in rx:          # read-only memoryview of 16372 bytes
              handle(block)

* :class:`Producer` -- the producer end, one per process. This process
  serves ports 3000 and 3001 and sends one block per call::

      p = mirvo.Producer("my-instrument")
      p.wait_for_server(timeout=60)
      p.send(data)                  # 1 to 16372 bytes
      p.close()                     # end-of-data message

* :class:`Consumer` -- reads the runs receiving services publish into a
  NATS JetStream stream (over Debian's libnats), with a durable name so
  that a consumer made again goes on where it was::

      with mirvo.Consumer(["nats://js-1:4222"], durable="monitor") as c:
          for block in c:           # Block(producer, run, index, data)
              handle(block.data)

Every block is PAYLOAD_SIZE (16372) bytes on the wire. Failures raise
:class:`Error` or one of its subclasses with the library's text, one class
per failure a caller handles differently, each also a subclass of the
built-in exception for its kind: :class:`Timeout` (TimeoutError),
:class:`Refused` (ConnectionRefusedError), :class:`Truncated`
(ConnectionResetError), :class:`SocketError`, :class:`HostNotFound` and
:class:`DamagedRun` (OSError), :class:`Closed`, :class:`InvalidArgument` and
:class:`CatalogTooNew` (ValueError),
:class:`StateError` (RuntimeError), :class:`OutOfMemory` (MemoryError),
:class:`NativeLibraryError` (ImportError, raised by ``import mirvo``);
:class:`ProtocolError` with :class:`Rejected`, :class:`SessionEnded` with
:class:`Stopped`, and :class:`NoSession`. ``errno`` holds the receiving
library's error code, one of the ``ERR_*`` constants here (negative), or
the system's errno (positive). The producer library's banner and error reports go to the
logging logger "mirvo"; its worker threads leave every signal to the
interpreter's main thread.

:func:`runs` reads what a receiving service stored: its catalog's rows, each
run's blocks as a numpy array (raw files) or an h5py dataset (HDF5), served
only once its files hold what the catalog says (else :class:`DamagedRun`, an
OSError; ``blocks(partial=True)`` gives the whole part)::

    for run in mirvo.runs("/var/lib/mirvod", producer="daq-1"):
        print(run.run, run.end_reason, run.blocks().shape)

:func:`status` reads what a running service shows on its HTTP endpoint::

    for producer in mirvo.status("http://127.0.0.1:9464")["producers"]:
        print(producer["name"], producer["state"])
"""

from ._errors import (
    ERR_ARGS,
    ERR_NOMEM,
    ERR_PROTOCOL,
    ERR_REFUSED,
    ERR_REJECTED,
    ERR_RESOLVE,
    ERR_STATE,
    ERR_STOPPED,
    ERR_SYSTEM,
    ERR_TIMEOUT,
    ERR_TRUNCATED,
    CatalogTooNew,
    Closed,
    DamagedRun,
    Error,
    HostNotFound,
    InvalidArgument,
    NativeLibraryError,
    NoSession,
    OutOfMemory,
    ProtocolError,
    Refused,
    Rejected,
    SessionEnded,
    SocketError,
    StateError,
    Stopped,
    Timeout,
    Truncated,
)
from . import _native
from ._protocol import ADDRESS_PORT, DATA_PORT, MESSAGE_SIZE, PAYLOAD_SIZE
from .consumer import Block, Consumer
from .producer import Producer
from ._version import __version__
from .receiver import Receiver
from .runs import Damage, Run, WholeBlocks, runs
from .status import status

__all__ = [
    "__version__",
    "Receiver",
    "Consumer",
    "Block",
    "Producer",
    "runs",
    "Run",
    "WholeBlocks",
    "Damage",
    "status",
    "Error",
    "SessionEnded",
    "Stopped",
    "NoSession",
    "Closed",
    "DamagedRun",
    "CatalogTooNew",
    "Timeout",
    "Refused",
    "HostNotFound",
    "ProtocolError",
    "Truncated",
    "Rejected",
    "SocketError",
    "StateError",
    "InvalidArgument",
    "OutOfMemory",
    "NativeLibraryError",
    "ERR_ARGS",
    "ERR_STATE",
    "ERR_RESOLVE",
    "ERR_REFUSED",
    "ERR_TIMEOUT",
    "ERR_TRUNCATED",
    "ERR_PROTOCOL",
    "ERR_REJECTED",
    "ERR_SYSTEM",
    "ERR_NOMEM",
    "ERR_STOPPED",
    "PAYLOAD_SIZE",
    "MESSAGE_SIZE",
    "DATA_PORT",
    "ADDRESS_PORT",
]

# The public classes are documented and printed as mirvo's own.
for _name in __all__:
    if isinstance(globals()[_name], type):
        globals()[_name].__module__ = __name__
del _name

# A missing library is said at import, not at the first Producer or Receiver.
_native.library()
