"""Loads the package's native library and declares the C functions it uses.

libmirvopython.so.1 defines the producer's host routines and brings
libmirvotransfer and libmirvoreceive in as its dependencies, so that the
transfer library's references to the host routines resolve to it. Its
messages go to the logging logger "mirvo". The package installed with the
libraries has it beside this file (a link into the library directory); a
package installed by pip finds it through the loader (the system's library
directories, LD_LIBRARY_PATH).
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import pathlib
import threading

from ._errors import Error

LIBRARY_NAME = "libmirvopython.so.1"
LIBRARY_PATH = pathlib.Path(__file__).with_name(LIBRARY_NAME)

logger = logging.getLogger("mirvo")

# msgDefineMessage levels: 3 for the library's banner, 5 for its error reports.
_LOG_LEVELS = {3: logging.INFO, 5: logging.ERROR}

_MessageHandler = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p)


def _log_message(level: int, text: bytes | None) -> None:
    try:
        logging_level = _LOG_LEVELS.get(level, logging.ERROR if level > 5 else logging.INFO)
        logger.log(logging_level, "%s", (text or b"").decode("utf-8", "replace"))
    except Exception:  # an exception must not unwind into the library's thread
        pass


_handler = _MessageHandler(_log_message)
_load_lock = threading.Lock()
_library: ctypes.CDLL | None = None


def _declare(lib: ctypes.CDLL) -> None:
    c_int, c_char_p, c_ushort = ctypes.c_int, ctypes.c_char_p, ctypes.c_ushort
    handle, buffer, size = ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t
    signatures = {
        "mirvo_py_set_message_handler": ([_MessageHandler], None),
        "mirvo_py_worker_new": ([], ctypes.c_void_p),
        "mirvo_py_worker_start": ([ctypes.c_void_p, c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long], c_int),
        "mirvo_py_worker_wait": ([ctypes.c_void_p, c_int, ctypes.POINTER(c_int)], c_int),
        "mirvo_py_worker_free": ([ctypes.c_void_p, ctypes.c_void_p], None),
        "MIRVOtransferInit": ([c_char_p], c_int),
        "MIRVOtransferClose": ([], None),
        "MIRVOtransferTxData": ([ctypes.c_void_p, c_int, c_int], c_int),
        "MIRVOtransferTxWait": ([], c_int),
        "MIRVOtransferState": ([], c_int),
        "MIRVOtransferStatus": ([], c_int),
        "MIRVOtransferSetVerbose": ([c_ushort], c_int),
        "MIRVOtransferUseOverlap": ([c_int], c_int),
        "MIRVOtransferEndReason": ([], c_int),
        "mirvo_rx_open": ([ctypes.POINTER(handle), c_char_p, c_int], c_int),
        "mirvo_rx_close": ([handle], None),
        "mirvo_rx_set_timeout": ([handle, c_int], c_int),
        "mirvo_rx_query_address": ([handle, buffer, size], c_int),
        "mirvo_rx_connect": ([handle], c_int),
        "mirvo_rx_start": ([handle], c_int),
        "mirvo_rx_receive": ([handle, buffer, size, ctypes.c_void_p], c_int),
        "mirvo_rx_bye": ([handle, ctypes.POINTER(ctypes.c_uint64)], c_int),
        "mirvo_rx_request_bye": ([handle], c_int),
        "mirvo_rx_stop": ([handle], c_int),
        "mirvo_rx_fd": ([handle], c_int),
        "mirvo_rx_strerror": ([c_int], c_char_p),
        "mirvo_rx_last_error": ([handle, buffer, size], c_int),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def _load() -> ctypes.CDLL:
    if not LIBRARY_PATH.exists():
        try:
            return ctypes.CDLL(LIBRARY_NAME)
        except OSError as error:
            raise OSError(
                f"{error} (not beside the package in {LIBRARY_PATH.parent} either: install the"
                " mirvotransfer libraries, or name their directory in LD_LIBRARY_PATH)"
            ) from None
    # The real path: its run path finds the transfer libraries beside it.
    return ctypes.CDLL(str(LIBRARY_PATH.resolve()))


def library() -> ctypes.CDLL:
    """The native library, loaded and set up at the first call."""
    global _library
    with _load_lock:
        if _library is None:
            try:
                lib = _load()
                _declare(lib)
            except (OSError, AttributeError) as error:
                raise Error(f"cannot load mirvo's native library: {error}") from None
            lib.mirvo_py_set_message_handler(_handler)
            # No call into Python once the interpreter is going away.
            atexit.register(lib.mirvo_py_set_message_handler, _MessageHandler())
            _library = lib
        return _library
