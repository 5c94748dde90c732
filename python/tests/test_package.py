"""What a Python user expects of the package itself: its version, and an exception class per error code."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import mirvo
from mirvo import _errors, _native

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "mirvoreceive.h"

# Each error code of the receiving library: its class, and the built-in
# exception a caller catches it as.
CODES = {
    "ERR_ARGS": (mirvo.InvalidArgument, ValueError),
    "ERR_STATE": (mirvo.StateError, RuntimeError),
    "ERR_RESOLVE": (mirvo.HostNotFound, OSError),
    "ERR_REFUSED": (mirvo.Refused, ConnectionRefusedError),
    "ERR_TIMEOUT": (mirvo.Timeout, TimeoutError),
    "ERR_TRUNCATED": (mirvo.Truncated, ConnectionResetError),
    "ERR_PROTOCOL": (mirvo.ProtocolError, mirvo.Error),
    "ERR_REJECTED": (mirvo.Rejected, mirvo.ProtocolError),
    "ERR_SYSTEM": (mirvo.SocketError, OSError),
    "ERR_NOMEM": (mirvo.OutOfMemory, MemoryError),
    "ERR_STOPPED": (mirvo.Stopped, mirvo.SessionEnded),
}


def header_codes() -> dict[str, int]:
    text = HEADER.read_text()
    return {name: int(value) for name, value in re.findall(r"#define MIRVO_RX_(ERR_\w+) \((-\d+)\)", text)}


def test_the_package_has_the_projects_version_and_is_typed():
    assert mirvo.__version__ == os.environ["MIRVO_VERSION"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", mirvo.__version__)
    assert (pathlib.Path(mirvo.__file__).parent / "py.typed").is_file()


def test_every_error_code_of_the_header_is_exported_with_its_value():
    codes = header_codes()
    assert sorted(codes) == sorted(CODES), "a code of mirvoreceive.h has no exception class, or the reverse"
    assert {name: getattr(mirvo, name) for name in codes} == codes
    assert set(codes) <= set(mirvo.__all__)


@pytest.mark.parametrize("name", CODES.keys())
def test_each_error_code_raises_its_own_class_with_errno(name):
    kind, builtin = CODES[name]
    code = getattr(mirvo, name)
    error = _errors.from_code(code, "the library's text")
    assert type(error) is kind and kind.__module__ == "mirvo" and kind.__name__ in mirvo.__all__
    assert isinstance(error, builtin) and isinstance(error, mirvo.Error)
    assert error.errno == code and error.code == code  # code: the older name
    assert str(error) == "the library's text"


def test_one_class_per_code_and_the_session_classes_apart():
    classes = [kind for kind, _ in CODES.values()]
    assert len(set(classes)) == len(classes)
    # A send before any session is not a session that ended, and neither is
    # a closed object, which is a ValueError as a closed file's.
    assert not issubclass(mirvo.NoSession, mirvo.SessionEnded)
    assert issubclass(mirvo.Closed, ValueError) and not issubclass(mirvo.Closed, mirvo.SessionEnded)
    assert mirvo.Error("x").errno is None


# Imports mirvo in a fresh interpreter; an ImportError comes back as its class and text.
IMPORT = """
import sys
try:
    import mirvo
except ImportError as error:
    sys.stderr.write(f"{type(error).__module__}.{type(error).__name__}|{error}")
    sys.exit(3)
"""


def import_mirvo(packages: pathlib.Path, library_path: str, cwd: pathlib.Path) -> tuple[int, str]:
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    env.update(PYTHONPATH=str(packages), MIRVO_LIBRARY_PATH=library_path)
    done = subprocess.run([sys.executable, "-c", IMPORT], env=env, cwd=cwd, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr


@pytest.fixture
def not_a_library(tmp_path: pathlib.Path) -> pathlib.Path:
    """A folder holding a libmirvopython.so.1 that is text, not a library."""
    folder = tmp_path / "bad"
    folder.mkdir()
    (folder / _native.LIBRARY_NAME).write_text("not a library\n")
    return folder


def test_a_named_library_that_does_not_load_fails_the_import_in_one_line(
    tmp_path: pathlib.Path, not_a_library: pathlib.Path
) -> None:
    # The package's own folder holds a good library: it must not be loaded instead.
    code, text = import_mirvo(_native.LIBRARY_PATH.parents[1], str(not_a_library), tmp_path)
    expected = f"mirvo.NativeLibraryError|mirvo: cannot load {not_a_library / _native.LIBRARY_NAME}: "
    assert code == 3 and text.startswith(expected) and "\n" not in text, f"expected {expected}..., got {code}: {text}"


def test_the_current_directory_is_never_searched(not_a_library: pathlib.Path) -> None:
    # Empty and relative entries would name the current directory.
    code, text = import_mirvo(_native.LIBRARY_PATH.parents[1], ":.:bad", not_a_library.parent)
    assert code == 0, f"expected the package's own library, got {code}: {text}"


def test_no_library_anywhere_names_the_library_and_each_place_looked(tmp_path: pathlib.Path) -> None:
    packages = tmp_path / "packages"
    shutil.copytree(pathlib.Path(mirvo.__file__).parent, packages / "mirvo", ignore=shutil.ignore_patterns("*.so*"))
    empty = tmp_path / "empty"
    empty.mkdir()
    code, text = import_mirvo(packages, str(empty), tmp_path)
    if code == 0:
        pytest.skip(f"{_native.LIBRARY_NAME} is installed on this machine: the package finds it")
    places = [str(empty), str(packages / "mirvo"), _native.LOADER, *map(str, _native.FALLBACK_DIRECTORIES)]
    expected = f"mirvo.NativeLibraryError|mirvo: {_native.LIBRARY_NAME} not found in {', '.join(places)}"
    assert code == 3 and text.startswith(expected) and "\n" not in text, f"expected {expected}..., got {code}: {text}"
