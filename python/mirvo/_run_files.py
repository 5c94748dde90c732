"""What a stored run's files should hold, checked against what they hold.

The store writes a raw run's blocks one after another into ``run-<n>.dat``,
then ``run-<n>.1.dat``, ...: every file but the last holds the same number of
whole blocks (as many as its size limit takes), the last one the rest. From
the catalog's block and file counts and the files themselves, each file's
expected size follows; a file that differs is damage, and the blocks after
it would come out of place.
"""

from __future__ import annotations

import collections
import dataclasses
import json
import os
import pathlib
import re
from typing import Any, Dict, List, Optional, Tuple

from ._protocol import PAYLOAD_SIZE


@dataclasses.dataclass(frozen=True)
class Damage:
    """One way a run's files differ from what its catalog row says.

    Attributes:
        path: the file.
        expected_bytes: what it should hold; None for a file that is not one
            of the run's.
        found_bytes: what it holds; None for a missing file.
        text: the mismatch in words, the file first.
    """

    path: pathlib.Path
    expected_bytes: Optional[int]
    found_bytes: Optional[int]
    text: str

    def __str__(self) -> str:
        return self.text


@dataclasses.dataclass
class RawCheck:
    """A raw run's files as checked: the rows each gives, in order, and the damage.

    ``rows`` covers the files up to the first damaged one, that one with its
    whole blocks before the damage, so it is the whole part of the run.
    """

    paths: List[pathlib.Path]
    rows: List[int]
    damage: List[Damage]


def data_file_name(run: int, index: int) -> str:
    return f"run-{run}.dat" if index == 0 else f"run-{run}.{index}.dat"


def _present_files(folder: pathlib.Path, run: int) -> Dict[int, int]:
    """The run's raw files in the folder: the size of each by its index."""
    pattern = re.compile(rf"run-{run}(?:\.([1-9][0-9]*))?\.dat")
    sizes: Dict[int, int] = {}
    try:
        entries = os.scandir(folder)
    except FileNotFoundError:
        return sizes
    with entries:
        for entry in entries:
            match = pattern.fullmatch(entry.name)
            if not match:
                continue
            try:
                if entry.is_file():
                    sizes[int(match.group(1) or 0)] = entry.stat().st_size
            except FileNotFoundError:  # removed while listed
                continue
    return sizes


def _blocks_per_file(blocks: int, files: int, sizes: Dict[int, int]) -> int:
    """How many blocks each file but the last holds, as most of the files agree.

    The catalog bounds it: ``files`` files of that many blocks, the last one
    holding 0 to that many, make ``blocks``.
    """
    low = max(1, -(-blocks // files))
    high = blocks // (files - 1)
    votes: collections.Counter = collections.Counter()
    for index in range(files):
        size = sizes.get(index)
        if size is None or size % PAYLOAD_SIZE:
            continue
        rows = size // PAYLOAD_SIZE
        if index == files - 1:  # the last file's rest gives it too
            if (blocks - rows) % (files - 1):
                continue
            rows = (blocks - rows) // (files - 1)
        if low <= rows <= high:
            votes[rows] += 1
    return votes.most_common(1)[0][0] if votes else low


def _expected_rows(ended: bool, blocks: int, files: int, sizes: Dict[int, int]) -> Tuple[List[int], bool]:
    """The rows each of the run's files should hold; whether the last one's is known.

    A run that goes on has no count in its catalog row yet: its files agree
    with each other, and the last one grows.
    """
    if not ended:
        files = max(sizes) + 1 if sizes else 0
        per_file = max((size // PAYLOAD_SIZE for size in sizes.values()), default=0)
        return [per_file] * files, False
    if files <= 1:
        return [blocks] * files, True
    per_file = _blocks_per_file(blocks, files, sizes)
    return [per_file] * (files - 1) + [max(0, blocks - per_file * (files - 1))], True


def check_raw(folder: pathlib.Path, run: int, ended: bool, blocks: int, files: int) -> RawCheck:
    """Checks a raw run's files against the catalog's ``blocks`` in ``files`` files.

    For a run that goes on (not ``ended``) the files are checked against each
    other: none missing before the last, each but the last as long as the
    longest; a partial block the writer has not finished is left out.
    """
    sizes = _present_files(folder, run)
    expected, last_known = _expected_rows(ended, blocks, files, sizes)
    count = len(expected)
    result = RawCheck([], [], [])
    whole = True
    for index, rows in enumerate(expected):
        path = folder / data_file_name(run, index)
        found = sizes.get(index)
        if index == count - 1 and not last_known and found is not None:
            rows = found // PAYLOAD_SIZE  # still growing: whole blocks only
            found = rows * PAYLOAD_SIZE
        want = rows * PAYLOAD_SIZE
        if found is None:
            result.damage.append(Damage(path, want, None, f"{path} is missing, expected {want} bytes"))
        elif found != want:
            result.damage.append(Damage(path, want, found, f"{path} holds {found} bytes, expected {want}"))
        if whole and found is not None:
            result.paths.append(path)
            result.rows.append(min(found, want) // PAYLOAD_SIZE)
        whole = whole and found == want
    for index in sorted(set(sizes) - set(range(count))):
        path = folder / data_file_name(run, index)
        text = f"{path} holds {sizes[index]} bytes and is not one of the run's {count} files"
        result.damage.append(Damage(path, None, sizes[index], text))
    return result


def check_sidecar(folder: pathlib.Path, run: int, blocks: int, files: int) -> List[Damage]:
    """Checks an ended raw run's sidecar, ``run-<n>.json``, against its catalog row.

    A run without one is not damaged: the catalog is the record, the sidecar
    a copy next to the files.
    """
    path = folder / f"run-{run}.json"
    try:
        content = path.read_bytes()
    except FileNotFoundError:
        return []
    try:
        sidecar: Any = json.loads(content)
        said = (sidecar["blocks"], sidecar["files"], sidecar["data_files"])
    except (ValueError, KeyError, TypeError) as error:
        return [Damage(path, None, len(content), f"{path} is not a run's sidecar: {error}")]
    names = [data_file_name(run, index) for index in range(files)]
    said_blocks, said_files, said_names = said
    if said == (blocks, files, names):
        return []
    want = blocks * PAYLOAD_SIZE
    if said_blocks != blocks:
        found = said_blocks * PAYLOAD_SIZE if isinstance(said_blocks, int) else None
        text = f"{path} says {said_blocks} blocks ({found} bytes), the catalog {blocks} ({want} bytes)"
        return [Damage(path, want, found, text)]
    listed = f"{len(said_names)} data files" if isinstance(said_names, list) else f"data files {said_names!r}"
    text = f"{path} lists {listed} ({said_files} in its count), expected the catalog's {files}"
    return [Damage(path, want, want, text)]


def check_hdf5(path: pathlib.Path, file: Any, rows: int, blocks: int) -> List[Damage]:
    """Checks an ended HDF5 run: its rows and its own block count against the catalog's ``blocks``."""
    damage = []
    want = blocks * PAYLOAD_SIZE
    if rows != blocks:
        found = rows * PAYLOAD_SIZE
        text = f"{path} holds {rows} blocks ({found} bytes), expected {blocks} ({want} bytes)"
        damage.append(Damage(path, want, found, text))
    # The file's own count, written when its run ended.
    said = file.attrs.get("blocks")
    if file.attrs.get("end_reason") and said is not None and int(said) != blocks:
        found = int(said) * PAYLOAD_SIZE
        text = f"{path} says it holds {int(said)} blocks ({found} bytes), the catalog {blocks} ({want} bytes)"
        damage.append(Damage(path, want, found, text))
    return damage
