"""The runs a receiving service stored: its catalog, and each run's blocks.

A run is one receiving session of a producer. The service keeps a row per run
in ``DATA_DIR/catalog.sqlite`` and the run's blocks under
``DATA_DIR/<producer>/<UTC date>/``: as raw files (``run-<n>.dat``, then
``run-<n>.1.dat``, ... once a file reached its size limit) or as one HDF5 file
(``run-<n>.h5``, datasets ``blocks`` and ``arrival_ns``). Reading never
changes anything: the catalog is opened read-only, so a running service can
keep writing it. Blocks are served only once the files are checked against
the catalog: a cut, missing or extra file raises :class:`DamagedRun`.
"""

from __future__ import annotations

import datetime
import json
import os
import pathlib
import re
import sqlite3
import urllib.parse
from typing import TYPE_CHECKING, Any, Dict, List, Literal, NamedTuple, Optional, Sequence, Union, overload

from . import _catalog, _run_files
from ._errors import CatalogTooNew, DamagedRun
from ._protocol import PAYLOAD_SIZE
from ._run_files import Damage

if TYPE_CHECKING:
    import h5py
    import numpy

__all__ = ["Run", "runs", "WholeBlocks", "Damage"]

_CATALOG = "catalog.sqlite"
# Damage listed in an exception's text; all of it is in its ``damage``.
_DAMAGE_NAMED = 5
# The store refuses any other name, since paths are made of it; a catalog
# that holds one anyway is not followed outside its data directory.
_PRODUCER_NAME = re.compile(r"[A-Za-z0-9_.-]+")
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class WholeBlocks(NamedTuple):
    """What ``run.blocks(partial=True)`` gives: the whole part of a run, and what is not whole.

    Attributes:
        blocks: the run's blocks from its first one up to the first damage,
            in order, as :meth:`Run.blocks` gives them.
        count: how many blocks that is; the run's ``block_count`` when it is whole.
        damage: each mismatch between the files and the catalog, as
            :class:`DamagedRun` names them; empty when the run is whole.
    """

    blocks: Union["numpy.ndarray", "h5py.Dataset"]
    count: int
    damage: Sequence[Damage]


class Run:
    """One run: its catalog row as attributes, its blocks from its files.

    Attributes:
        producer, run: the producer's name and the run's number (from 1).
        address: the producer's own address text, as the bytes it sent.
        started, ended: ISO-8601 UTC texts; ``ended`` is None while the run goes on.
        started_ns, ended_ns: the same as nanoseconds since the epoch.
        block_count, bytes: the blocks (of PAYLOAD_SIZE bytes) and bytes stored,
            as of the run's end; a run that goes on has more in its files.
        end_reason: "end-of-data", "closed", "failed", "timeout", "stopped",
            "interrupted" or "storage-failed"; None while the run goes on.
        files: how many data files the run has.
        lost, duplicated, reordered, corrupt: what verification found.
        error: why the run ended, or "".
        metadata: the operator's fields for the run, as the service's
            configuration gave them when it began (``[metadata]`` and the
            producer's ``[producer.metadata]``): a dict of str to str, int
            or float; empty where none were given.
        folder: the folder of the run's files.
        format: "hdf5" where the run has an HDF5 file, else "raw".

    An HDF5 run keeps its file open once read; :meth:`close` (or ``with``)
    closes it.
    """

    def __init__(self, data_dir: pathlib.Path, row: sqlite3.Row) -> None:
        self.producer: str = row["producer"]
        self.run: int = row["run"]
        address = row["address"]
        if isinstance(address, str):
            address = address.encode("utf-8", "surrogateescape")
        self.address: bytes = bytes(address)
        self.started: str = row["started"]
        self.ended: Optional[str] = row["ended"]
        self.started_ns: int = row["started_ns"]
        self.ended_ns: Optional[int] = row["ended_ns"]
        self.block_count: int = row["blocks"]
        self.bytes: int = row["bytes"]
        self.end_reason: Optional[str] = row["end_reason"]
        self.files: int = row["files"]
        self.lost: int = row["lost"]
        self.duplicated: int = row["duplicated"]
        self.reordered: int = row["reordered"]
        self.corrupt: int = row["corrupt"]
        self.error: str = row["error"]
        self.metadata: Dict[str, Union[str, int, float]] = _metadata(row["metadata"])
        started = _EPOCH + datetime.timedelta(microseconds=self.started_ns // 1000)
        self.folder: pathlib.Path = data_dir / self.producer / started.strftime("%Y-%m-%d")
        self._h5file: Any = None
        self._datasets: Dict[str, Any] = {}

    @property
    def format(self) -> str:
        return "hdf5" if self.hdf5_path.exists() else "raw"

    @property
    def hdf5_path(self) -> pathlib.Path:
        """The run's HDF5 file, ``run-<n>.h5`` (whether or not it exists)."""
        return self.folder / f"run-{self.run}.h5"

    def raw_paths(self) -> List[pathlib.Path]:
        """The raw data files of the run, in order (none for an HDF5 run)."""
        paths = []
        index = 0
        while True:  # bounded by the files on disk, numbered without gaps
            name = f"run-{self.run}.dat" if index == 0 else f"run-{self.run}.{index}.dat"
            path = self.folder / name
            if not path.exists():
                return paths
            paths.append(path)
            index += 1

    @overload
    def blocks(self, partial: Literal[False] = False) -> Union["numpy.ndarray", "h5py.Dataset"]: ...

    @overload
    def blocks(self, partial: Literal[True]) -> WholeBlocks: ...

    def blocks(self, partial: bool = False) -> Union["numpy.ndarray", "h5py.Dataset", WholeBlocks]:
        """The run's blocks, one row of PAYLOAD_SIZE uint8 each, once its files are checked.

        The files must hold what the catalog says (for an ended raw run, also
        what its sidecar ``run-<n>.json`` says): every file of the run there,
        each of the size the blocks before and after it leave it, no other
        file of the run. A run that goes on is checked as far as its files
        show: none missing before the last one, each but the last as long as
        the longest.

        Parameters:
            partial: False to raise where the run is not whole; True to get
                its whole part: the blocks from the first one up to the first
                damage (a cut file gives its whole blocks before the cut),
                never a block after a gap.

        Returns:
            With ``partial`` False, for an HDF5 run the h5py dataset
            ``blocks`` of shape (N, 16372): it reads only what is sliced
            (``run.blocks()[i]``, ``numpy.asarray(run.blocks())``). The file
            is opened for SWMR reading, so a run that goes on can be read
            while it grows; each call refreshes the same dataset to the rows
            its writer has flushed (every 20 ms).

            For a raw run, a read-only numpy memory map of shape (N, 16372)
            over its file: nothing is read until used. A run rotated into
            several files gives one array of all of them, which numpy must
            copy into memory (the files' lengths are not page multiples, so
            they cannot be mapped one after another); :meth:`block_files`
            gives the maps of each file without a copy. A partial block a
            running writer has not finished is left out.

            With ``partial`` True, a :class:`WholeBlocks` ``(blocks, count,
            damage)``: those blocks in the same form (an HDF5 run whose file
            holds more rows than its catalog row gives the rows counted, read
            into memory), their count, and the damage found.

        Raises:
            DamagedRun: ``partial`` is False and a file is cut, missing, longer
                than it should be or not the run's, or the sidecar disagrees;
                the text names each file with the bytes expected and found.
            FileNotFoundError: the run has no data file here (its blocks went
                only to the stream, or its writer has not made the file yet).
            ImportError: an HDF5 run without h5py (Debian's python3-h5py).
            OSError: a file cannot be read.
        """
        if self.format == "hdf5":
            return self._hdf5_blocks(partial)
        import numpy

        check = self._check_raw()
        if not check.paths and not check.damage:
            raise FileNotFoundError(f"run {self.run} of {self.producer} has no data file in {self.folder}")
        if not partial:
            self._refuse(check.damage)
        maps = [_block_map(path, rows) for path, rows in zip(check.paths, check.rows)]
        if not maps:
            maps = [numpy.empty((0, PAYLOAD_SIZE), dtype=numpy.uint8)]
        blocks = maps[0] if len(maps) == 1 else numpy.concatenate(maps)
        if not partial:
            return blocks
        return WholeBlocks(blocks, sum(check.rows), tuple(check.damage))

    def block_files(self) -> List["numpy.ndarray"]:
        """The blocks of each raw data file as read-only memory maps (N_i, 16372).

        The files are checked as :meth:`blocks` checks them.

        Returns:
            One map per file, in order; empty for an HDF5 run.

        Raises:
            DamagedRun: a file is cut, missing, longer than it should be or
                not the run's, or the sidecar disagrees.
            OSError: a file cannot be read.
        """
        if self.format == "hdf5":
            return []
        check = self._check_raw()
        self._refuse(check.damage)
        return [_block_map(path, rows) for path, rows in zip(check.paths, check.rows)]

    def arrival_ns(self) -> Optional["numpy.ndarray"]:
        """When each block arrived, in nanoseconds since the epoch (UTC).

        Returns:
            For an HDF5 run, an int64 array with one entry per block (as many
            as :meth:`blocks` has rows). For a raw run None: its files hold the
            payloads only.

        Raises:
            ImportError: an HDF5 run without h5py.
            OSError: the file cannot be read.
        """
        if self.format != "hdf5":
            return None
        return self._dataset("arrival_ns")[...]

    def close(self) -> None:
        """Closes the run's HDF5 file if it was opened; datasets from it end."""
        if self._h5file is not None:
            self._h5file.close()
            self._h5file = None
            self._datasets = {}

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (
            f"<mirvo.Run {self.producer} run {self.run}: {self.block_count} blocks, "
            f"{self.end_reason or 'going on'}>"
        )

    def _check_raw(self) -> _run_files.RawCheck:
        ended = self.ended_ns is not None
        check = _run_files.check_raw(self.folder, self.run, ended, self.block_count, self.files)
        if ended:
            check.damage.extend(_run_files.check_sidecar(self.folder, self.run, self.block_count, self.files))
        return check

    def _hdf5_blocks(self, partial: bool) -> Union["h5py.Dataset", WholeBlocks]:
        dataset = self._dataset("blocks")
        rows = dataset.shape[0]
        damage: List[Damage] = []
        count = rows
        # A run that goes on has more rows than its catalog row counts.
        if self.ended_ns is not None:
            damage = _run_files.check_hdf5(self.hdf5_path, self._h5file, rows, self.block_count)
            count = min(rows, self.block_count)
        if not partial:
            self._refuse(damage)
            return dataset
        return WholeBlocks(dataset if count == rows else dataset[:count], count, tuple(damage))

    def _refuse(self, damage: Sequence[Damage]) -> None:
        if not damage:
            return
        named = "; ".join(str(item) for item in damage[:_DAMAGE_NAMED])
        more = f"; and {len(damage) - _DAMAGE_NAMED} more" if len(damage) > _DAMAGE_NAMED else ""
        said = (
            f"{self.block_count} blocks in {self.files} files in the catalog"
            if self.ended_ns is not None
            else "going on"
        )
        error = DamagedRun(
            f"run {self.run} of {self.producer} is not whole ({said}): {named}{more}; "
            "blocks(partial=True) gives its whole part"
        )
        error.damage = tuple(damage)
        raise error

    def _dataset(self, name: str) -> Any:
        if self._h5file is None:
            import h5py

            self._h5file = h5py.File(self.hdf5_path, "r", swmr=True)
            self._datasets = {}
        # One handle per dataset: HDF5 cannot refresh one of two handles of
        # the same dataset and read through it.
        dataset = self._datasets.get(name)
        if dataset is None:
            dataset = self._datasets[name] = self._h5file[name]
        dataset.refresh()
        return dataset


def _metadata(text: str) -> Dict[str, Union[str, int, float]]:
    # The store writes a JSON object; only an edited catalog holds anything else.
    try:
        found = json.loads(text)
    except ValueError:
        return {}
    return found if isinstance(found, dict) else {}


def _block_map(path: pathlib.Path, rows: int) -> "numpy.ndarray":
    import numpy

    if rows == 0:
        return numpy.empty((0, PAYLOAD_SIZE), dtype=numpy.uint8)
    return numpy.memmap(path, dtype=numpy.uint8, mode="r", shape=(rows, PAYLOAD_SIZE))


# An ISO 8601 time's fraction of a second, read here to the nanosecond the
# catalog keeps (datetime keeps microseconds).
_ISO_FRACTION = re.compile(r"(.*[Tt ]\d\d:?\d\d:?\d\d)[.,](\d+)(.*)")


def _datetime_ns(moment: datetime.datetime) -> int:
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return (moment - _EPOCH) // datetime.timedelta(microseconds=1) * 1000


def _text_ns(text: str) -> int:
    fraction_ns = 0
    whole_seconds = text
    match = _ISO_FRACTION.fullmatch(text)
    if match:
        whole_seconds = match.group(1) + match.group(3)
        fraction_ns = int(match.group(2)[:9].ljust(9, "0"))
    try:
        moment = datetime.datetime.fromisoformat(whole_seconds)
    except ValueError:
        raise ValueError(f"since {text!r} is not an ISO 8601 time such as 2026-12-21T08:00:00Z") from None
    return _datetime_ns(moment) + fraction_ns


def _since_ns(since: Union[datetime.datetime, str, int]) -> int:
    if isinstance(since, datetime.datetime):
        return _datetime_ns(since)
    if isinstance(since, str):
        return _text_ns(since)
    if isinstance(since, int) and not isinstance(since, bool):
        return since
    raise TypeError(
        f"since is a datetime, an ISO 8601 text or nanoseconds since the epoch, not {type(since).__name__}"
    )


def _check_schema(connection: sqlite3.Connection, catalog: pathlib.Path, schema: int) -> None:
    known = ", ".join(str(version) for version in _catalog.SCHEMAS)
    if schema > _catalog.SCHEMAS[-1]:
        error = CatalogTooNew(
            f"{catalog}: catalog schema {schema} is newer than this mirvo (knows {known}): update mirvo"
        )
        error.schema = schema
        raise error
    if schema not in _catalog.SCHEMAS:
        raise sqlite3.DatabaseError(f"{catalog}: catalog schema {schema} is not one this mirvo knows ({known})")
    missing = _catalog.missing_columns(connection, schema)
    if missing:
        raise sqlite3.DatabaseError(
            f"{catalog}: catalog schema {schema} lacks the columns {', '.join(missing)} of table runs: "
            "not a catalog mirvod made"
        )


def runs(
    data_dir: Union[str, pathlib.Path],
    producer: Optional[str] = None,
    since: Optional[Union[datetime.datetime, str, int]] = None,
) -> List[Run]:
    """The runs in a service's catalog, ordered by producer, then run number.

    Parameters:
        data_dir: the service's data directory (its ``data_dir``).
        producer: only this producer's runs; None for every producer.
        since: only runs started at or after this time: a datetime, an
            ISO 8601 text (``"2026-12-21T08:00:00Z"``, ``"2026-12-21T09:00+01:00"``,
            ``"2026-12-21"``; read to the nanosecond, so a run's own ``started``
            selects it) or nanoseconds since the epoch. A datetime or text
            without a time zone is taken as UTC.

    Returns:
        A :class:`Run` per catalog row; none while a starting service has yet
        to make the catalog's tables.

    Raises:
        CatalogTooNew: the catalog's schema is newer than this package reads.
        sqlite3.DatabaseError: the catalog's schema is not one this package
            knows, or its table lacks a column its schema has.
        FileNotFoundError: data_dir holds no catalog.
        PermissionError: the catalog cannot be read by this user; also when
            a reader that may not write data_dir finds no WAL files there.
        TypeError: since is neither a datetime, a str nor an int.
        ValueError: since is a text that is not an ISO 8601 time.
        sqlite3.Error: the catalog cannot be read.
    """
    directory = pathlib.Path(data_dir)
    catalog = directory / _CATALOG
    if not catalog.is_file():
        raise FileNotFoundError(f"no catalog at {catalog}")
    since_ns = None if since is None else _since_ns(since)
    uri = "file:" + urllib.parse.quote(str(catalog.resolve())) + "?mode=ro"
    connection = sqlite3.connect(uri, uri=True)
    try:
        try:
            schema = connection.execute("PRAGMA user_version").fetchone()[0]
        except sqlite3.OperationalError as error:
            # A reader that may not write the folder (the service's group)
            # needs the WAL files there, which the service keeps once started.
            if not catalog.with_name(_CATALOG + "-shm").exists() and not os.access(directory, os.W_OK):
                raise PermissionError(
                    f"{catalog}: reading it without write access to {directory} needs its "
                    f"{_CATALOG}-wal and -shm files, which mirvod makes when it starts: start mirvod, "
                    "or read as its user"
                ) from error
            raise
        if schema == 0:
            # A service that is just starting has made the file but not yet
            # its tables: no runs so far.
            return []
        _check_schema(connection, catalog, schema)
        connection.row_factory = sqlite3.Row
        # The address is any bytes the producer sent: kept as they are.
        connection.text_factory = lambda data: data.decode("utf-8", "surrogateescape")
        rows = connection.execute(
            f"SELECT {_catalog.select_list(schema)} FROM runs WHERE (?1 IS NULL OR producer = ?1) "
            "AND (?2 IS NULL OR started_ns >= ?2) ORDER BY producer, run",
            (producer, since_ns),
        ).fetchall()
    finally:
        connection.close()
    return [
        Run(directory, row)
        for row in rows
        if _PRODUCER_NAME.fullmatch(row["producer"]) and row["producer"] not in (".", "..")
    ]
