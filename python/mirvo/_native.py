"""Loads the package's native library and declares the C functions it uses.

libmirvopython.so.1 defines the producer's host routines and brings
libmirvotransfer and libmirvoreceive in as its dependencies, so that the
transfer library's references to the host routines resolve to it. Its
messages go to the logging logger "mirvo".

The package loads it at import and looks for it, in this order:

1. each directory named in ``MIRVO_LIBRARY_PATH`` (separated by ``:``;
   empty and relative entries are ignored, so never the current directory);
2. the package's own folder (the build tree, or the link the project's
   install puts there);
3. the loader's own search (``LD_LIBRARY_PATH``, ``/etc/ld.so.cache``);
4. ``/usr/lib/x86_64-linux-gnu`` (the .deb) and ``/usr/local/lib`` (a
   ``cmake --install`` to the default prefix, which the loader misses until
   ``ldconfig`` runs).

The first file found is the one loaded: its dependencies come from beside
it (its run path) or the loader. A file found that does not load is an
error, not a reason to go on looking elsewhere.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import os
import pathlib
import threading

from ._errors import NativeLibraryError

LIBRARY_NAME = "libmirvopython.so.1"
LIBRARY_PATH = pathlib.Path(__file__).with_name(LIBRARY_NAME)
LIBRARY_PATH_VARIABLE = "MIRVO_LIBRARY_PATH"
# The product is built for Linux x86-64 only.
FALLBACK_DIRECTORIES = (pathlib.Path("/usr/lib/x86_64-linux-gnu"), pathlib.Path("/usr/local/lib"))
LOADER = "the loader's path (LD_LIBRARY_PATH, /etc/ld.so.cache)"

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
        "mirvo_rx_set_option": ([handle, c_char_p, ctypes.c_int64], c_int),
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


def _variable_directories() -> list[pathlib.Path]:
    entries = os.environ.get(LIBRARY_PATH_VARIABLE, "").split(":")
    return [pathlib.Path(entry) for entry in entries if entry.startswith("/")]


def _failed(path: object, error: OSError, tried: list[str]) -> NativeLibraryError:
    return _not_loaded(f"cannot load {path}: {error}", tried, str(path))


def _not_loaded(text: str, tried: list[str], path: str | None = None) -> NativeLibraryError:
    error = NativeLibraryError(f"mirvo: {text}", name="mirvo", path=path)
    error.library = LIBRARY_NAME
    error.tried = tuple(tried)
    return error


def _first_in(directories: list[pathlib.Path], tried: list[str]) -> ctypes.CDLL | None:
    for directory in directories:
        candidate = directory / LIBRARY_NAME
        tried.append(str(directory))
        if candidate.exists():
            # The real path: its run path finds the transfer libraries beside it.
            try:
                return ctypes.CDLL(str(candidate.resolve()))
            except OSError as error:
                raise _failed(candidate, error, tried) from None
    return None


def _load() -> ctypes.CDLL:
    tried: list[str] = []
    lib = _first_in([*_variable_directories(), LIBRARY_PATH.parent], tried)
    if lib is not None:
        return lib
    tried.append(LOADER)
    try:
        return ctypes.CDLL(LIBRARY_NAME)
    except OSError as error:
        # A dependency the loader could not find names itself, not this library.
        if not str(error).startswith(f"{LIBRARY_NAME}:"):
            raise _failed(LIBRARY_NAME, error, tried) from None
    lib = _first_in(list(FALLBACK_DIRECTORIES), tried)
    if lib is not None:
        return lib
    unset = "" if LIBRARY_PATH_VARIABLE in os.environ else f" ({LIBRARY_PATH_VARIABLE} unset)"
    raise _not_loaded(
        f"{LIBRARY_NAME} not found in {', '.join(tried)}{unset}: install the mirvotransfer libraries,"
        f" or name their directory in {LIBRARY_PATH_VARIABLE}",
        tried,
    )


def library() -> ctypes.CDLL:
    """The native library, loaded and set up at the first call.

    Returns
    -------
    ctypes.CDLL
        libmirvopython.so.1 with its functions declared.

    Raises
    ------
    NativeLibraryError
        The library is nowhere in the search order, or the file found does
        not load (a dependency missing, a library older than the package).
    """
    global _library
    with _load_lock:
        if _library is None:
            lib = _load()
            try:
                _declare(lib)
            except AttributeError as error:
                # An older library beside a newer package.
                raise _not_loaded(f"{lib._name} lacks a function: {error}", [], lib._name) from None
            lib.mirvo_py_set_message_handler(_handler)
            # No call into Python once the interpreter is going away.
            atexit.register(lib.mirvo_py_set_message_handler, _MessageHandler())
            _library = lib
        return _library
