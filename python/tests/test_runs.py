"""mirvo.runs over runs the store wrote: raw and HDF5 alike, while they grow, after a killed writer."""

from __future__ import annotations

import contextlib
import datetime
import json
import os
import pathlib
import re
import select
import signal
import sqlite3
import subprocess
import time
from typing import Any, Callable, Iterator, List, Optional

import pytest

import mirvo
from mirvo import _catalog

numpy = pytest.importorskip("numpy")
h5py = pytest.importorskip("h5py")

RAW_FILE_BYTES = 3 * mirvo.PAYLOAD_SIZE  # 8 blocks make three raw files


def expected_blocks(first: int, count: int) -> "numpy.ndarray":
    """What the run writer tool writes: byte j of block i is (31 i + j) mod 256."""
    i = numpy.arange(first, first + count, dtype=numpy.int64)[:, None]
    j = numpy.arange(mirvo.PAYLOAD_SIZE, dtype=numpy.int64)[None, :]
    return ((31 * i + j) & 0xFF).astype(numpy.uint8)


class RunWriter:
    """The store writing runs in a process of its own, one command at a time."""

    def __init__(self, data_dir: pathlib.Path, fmt: str, rotate_bytes: Optional[int] = None) -> None:
        tool = os.environ.get("MIRVO_RUN_WRITER")
        if not tool:
            pytest.skip("MIRVO_RUN_WRITER is not set: run through CTest")
        args = [tool, str(data_dir), fmt] + ([str(rotate_bytes)] if rotate_bytes else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def command(self, line: str, limit: float = 30.0) -> str:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], limit)
        assert ready, f"the writer did not answer {line!r} within {limit:g} s"
        return self.process.stdout.readline().strip()

    def end(self, limit: float = 30.0) -> int:
        """Closes its input (a run left open stays open) and waits for it."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        return self.process.wait(limit)

    def kill(self) -> None:
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(30)
        if self.process.stdin:
            self.process.stdin.close()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.kill()
        for stream in (self.process.stdin, self.process.stdout):
            if stream and not stream.closed:
                stream.close()


@pytest.fixture
def writers() -> Iterator[List[RunWriter]]:
    """Run writers the test starts; every one is stopped at the end."""
    started: List[RunWriter] = []
    yield started
    for writer in started:
        writer.stop()


def write_run(
    writers: List[RunWriter], data_dir: pathlib.Path, fmt: str, blocks: int, rotate: Optional[int] = None
) -> None:
    writer = RunWriter(data_dir, fmt, rotate)
    writers.append(writer)
    assert writer.command(f"append {blocks}") == f"blocks {blocks}"
    assert writer.command("finish") == "finished"
    assert writer.end() == 0


def test_raw_and_hdf5_runs_of_the_same_blocks_read_as_the_same_array(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    write_run(writers, tmp_path / "raw", "raw", 8, RAW_FILE_BYTES)
    write_run(writers, tmp_path / "hdf5", "hdf5", 8)
    [raw] = mirvo.runs(tmp_path / "raw")
    [hdf5] = mirvo.runs(tmp_path / "hdf5")
    with raw, hdf5:
        assert (raw.format, raw.files, len(raw.raw_paths())) == ("raw", 3, 3)
        assert hdf5.format == "hdf5" and hdf5.files == 1
        for run in (raw, hdf5):
            fields = (run.producer, run.run, run.block_count, run.end_reason, run.error)
            assert fields == ("daq-1", 1, 8, "end-of-data", "")
            assert run.address == b"192.0.2.11"
            assert run.bytes == 8 * mirvo.PAYLOAD_SIZE
            assert run.started_ns <= run.ended_ns

        raw_blocks = raw.blocks()
        hdf5_blocks = numpy.asarray(hdf5.blocks())
        assert raw_blocks.shape == hdf5_blocks.shape == (8, mirvo.PAYLOAD_SIZE)
        assert raw_blocks.dtype == hdf5_blocks.dtype == numpy.uint8
        numpy.testing.assert_array_equal(raw_blocks, expected_blocks(0, 8))
        numpy.testing.assert_array_equal(hdf5_blocks, raw_blocks)
        assert [len(part) for part in raw.block_files()] == [3, 3, 2]
        assert isinstance(raw.block_files()[0], numpy.memmap)
        for run in (raw, hdf5):
            whole = run.blocks(partial=True)
            assert (whole.count, whole.damage) == (8, ())
            numpy.testing.assert_array_equal(whole.blocks[...], raw_blocks)

        assert raw.arrival_ns() is None
        arrival = hdf5.arrival_ns()
        assert arrival.dtype == numpy.int64 and arrival.shape == (8,)
        assert (numpy.diff(arrival) >= 0).all()
        assert hdf5.started_ns <= arrival[0] and arrival[-1] <= hdf5.ended_ns


def test_runs_are_chosen_by_producer_and_start(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    write_run(writers, tmp_path, "raw", 1)
    write_run(writers, tmp_path, "hdf5", 2)
    every = mirvo.runs(tmp_path)
    assert [(run.run, run.format, run.block_count) for run in every] == [(1, "raw", 1), (2, "hdf5", 2)]
    second = every[1].started_ns
    cases = [
        ({"producer": "daq-1"}, [1, 2]),
        ({"producer": "daq-2"}, []),
        ({"producer": "daq-1' OR '1'='1"}, []),
        ({"producer": "daq-1", "since": second}, [2]),
    ]
    for arguments, numbers in cases:
        assert [run.run for run in mirvo.runs(tmp_path, **arguments)] == numbers, arguments
    with pytest.raises(FileNotFoundError):
        mirvo.runs(tmp_path / "nothing")


UTC = datetime.timezone.utc
PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)


def moment(ns: int, zone: datetime.tzinfo = UTC) -> datetime.datetime:
    """The time ns since the epoch as a datetime, cut to its microsecond."""
    return (EPOCH + datetime.timedelta(microseconds=ns // 1000)).astimezone(zone)


def iso_text(ns: int, zone: datetime.tzinfo = UTC, suffix: str = "Z") -> str:
    """The time ns since the epoch as ISO 8601 to the nanosecond, as the catalog writes it."""
    return moment(ns, zone).strftime("%Y-%m-%dT%H:%M:%S") + f".{ns % 1_000_000_000:09d}{suffix}"


@pytest.fixture(scope="module")
def two_runs(tmp_path_factory: pytest.TempPathFactory) -> Iterator[pathlib.Path]:
    """A data directory with two raw runs of daq-1, the second started after the first."""
    data = tmp_path_factory.mktemp("two-runs")
    started: List[RunWriter] = []
    try:
        write_run(started, data, "raw", 1)
        write_run(started, data, "raw", 1)
    finally:
        for writer in started:
            writer.stop()
    yield data


# Each since a caller may pass, made from the second run's start (ns); the runs it selects.
SINCE_CASES = [
    pytest.param(lambda ns: ns, [2], id="nanoseconds"),
    pytest.param(lambda ns: ns + 1, [], id="nanoseconds-after"),
    pytest.param(lambda ns: moment(ns), [2], id="datetime-aware-utc"),
    pytest.param(lambda ns: moment(ns, PLUS_TWO), [2], id="datetime-aware-plus-two"),
    pytest.param(lambda ns: moment(ns).replace(tzinfo=None), [2], id="datetime-naive-is-utc"),
    pytest.param(lambda ns: moment(ns + 1000).replace(tzinfo=None), [], id="datetime-naive-after"),
    pytest.param(lambda ns: datetime.datetime(2000, 1, 1), [1, 2], id="datetime-long-before"),
    pytest.param(lambda ns: moment(ns) + datetime.timedelta(days=1), [], id="datetime-tomorrow"),
    pytest.param(lambda ns: iso_text(ns), [2], id="iso-z-the-runs-own-start"),
    pytest.param(lambda ns: iso_text(ns + 1), [], id="iso-z-a-nanosecond-after"),
    pytest.param(lambda ns: iso_text(ns, PLUS_TWO, "+02:00"), [2], id="iso-offset"),
    pytest.param(lambda ns: iso_text(ns + 1, PLUS_TWO, "+02:00"), [], id="iso-offset-after"),
    pytest.param(lambda ns: iso_text(ns, UTC, ""), [2], id="iso-without-zone-is-utc"),
    pytest.param(lambda ns: "2000-01-01", [1, 2], id="iso-date"),
]


@pytest.mark.parametrize("since, numbers", SINCE_CASES)
def test_runs_since_takes_a_datetime_an_iso_text_or_nanoseconds(
    two_runs: pathlib.Path, since: Callable[[int], object], numbers: List[int]
) -> None:
    first, second = mirvo.runs(two_runs)
    assert first.started_ns < second.started_ns
    assert second.started == iso_text(second.started_ns)
    value: Any = since(second.started_ns)
    assert [run.run for run in mirvo.runs(two_runs, since=value)] == numbers, f"since={value!r}"


@pytest.mark.parametrize(
    "since, error",
    [("yesterday", ValueError), ("2026-13-01T00:00:00Z", ValueError), (1.5, TypeError), (True, TypeError)],
)
def test_runs_since_refuses_what_is_not_a_time(two_runs: pathlib.Path, since: object, error: type) -> None:
    with pytest.raises(error, match="since"):
        mirvo.runs(two_runs, since=since)  # type: ignore[arg-type]


def test_catalog_columns_and_schema_are_the_ones_the_store_makes(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    write_run(writers, tmp_path, "raw", 1)
    with contextlib.closing(sqlite3.connect(tmp_path / "catalog.sqlite")) as connection:
        schema = connection.execute("PRAGMA user_version").fetchone()[0]
        made = [row[1] for row in connection.execute("PRAGMA table_info(runs)")]
    assert schema == _catalog.SCHEMAS[-1], f"the store makes schema {schema}, mirvo knows {_catalog.SCHEMAS}"
    assert made == _catalog.columns(schema)


def edit_catalog(*statements: str) -> Callable[[sqlite3.Connection], None]:
    def edit(connection: sqlite3.Connection) -> None:
        for statement in statements:
            connection.execute(statement)

    return edit


NEWEST = _catalog.SCHEMAS[-1]
KNOWN = ", ".join(map(str, _catalog.SCHEMAS))


@pytest.mark.parametrize(
    "edit, error, text",
    [
        (
            edit_catalog(f"PRAGMA user_version = {NEWEST + 1}"),
            mirvo.CatalogTooNew,
            f"catalog schema {NEWEST + 1} is newer than this mirvo (knows {KNOWN}): update mirvo",
        ),
        (
            edit_catalog("PRAGMA user_version = -1"),
            sqlite3.DatabaseError,
            f"catalog schema -1 is not one this mirvo knows ({KNOWN})",
        ),
        (
            edit_catalog("ALTER TABLE runs DROP COLUMN metadata"),
            sqlite3.DatabaseError,
            f"catalog schema {NEWEST} lacks the columns metadata of table runs: not a catalog mirvod made",
        ),
    ],
    ids=["newer", "unknown", "column-missing"],
)
def test_catalog_of_a_schema_mirvo_does_not_read_is_refused_in_one_line(
    edit: Callable[[sqlite3.Connection], None],
    error: type,
    text: str,
    tmp_path: pathlib.Path,
    writers: List[RunWriter],
) -> None:
    write_run(writers, tmp_path, "raw", 1)
    catalog = tmp_path / "catalog.sqlite"
    with contextlib.closing(sqlite3.connect(catalog)) as connection:
        edit(connection)
        connection.commit()
    with pytest.raises(error) as raised:
        mirvo.runs(tmp_path)
    assert str(raised.value) == f"{catalog}: {text}"
    if error is mirvo.CatalogTooNew:
        assert isinstance(raised.value, ValueError) and raised.value.schema == NEWEST + 1


def test_catalog_of_schema_1_reads_without_metadata_and_the_store_migrates_it(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    write_run(writers, tmp_path, "raw", 1)
    catalog = tmp_path / "catalog.sqlite"
    # What a service of schema 1 left: the same table without `metadata`.
    with contextlib.closing(sqlite3.connect(catalog)) as connection:
        edit_catalog("ALTER TABLE runs DROP COLUMN metadata", "PRAGMA user_version = 1")(connection)
        connection.commit()
    [old] = mirvo.runs(tmp_path)
    assert (old.run, old.block_count, old.metadata) == (1, 1, {})

    writer = RunWriter(tmp_path, "raw")
    writers.append(writer)
    assert writer.command('metadata {"sample": "Fe3O4"}') == "metadata 1"
    assert writer.command("append 2") == "blocks 2"
    assert writer.command("finish") == "finished"
    assert writer.end() == 0
    with contextlib.closing(sqlite3.connect(catalog)) as connection:
        assert connection.execute("PRAGMA user_version").fetchone()[0] == NEWEST
    assert [(run.run, run.block_count, run.metadata) for run in mirvo.runs(tmp_path)] == [
        (1, 1, {}),
        (2, 2, {"sample": "Fe3O4"}),
    ]


def cut(name: str, size: int) -> Callable[[pathlib.Path], None]:
    return lambda folder: os.truncate(folder / name, size)


def delete(name: str) -> Callable[[pathlib.Path], None]:
    return lambda folder: (folder / name).unlink()


def append(name: str, size: int) -> Callable[[pathlib.Path], None]:
    def write(folder: pathlib.Path) -> None:
        with open(folder / name, "ab") as file:
            file.write(b"\xa5" * size)

    return write


def edit_sidecar(key: str, value: object) -> Callable[[pathlib.Path], None]:
    def write(folder: pathlib.Path) -> None:
        path = folder / "run-1.json"
        sidecar = json.loads(path.read_text())
        sidecar[key] = value
        path.write_text(json.dumps(sidecar))

    return write


P = mirvo.PAYLOAD_SIZE
# An 8-block run in three files of 3, 3 and 2 blocks, damaged: whether the run
# ended, the damage done, the file named with the bytes expected and found,
# and the whole blocks before the damage.
DAMAGED_RAW_RUNS = [
    pytest.param(True, cut("run-1.2.dat", P + 100), "run-1.2.dat", 2 * P, P + 100, 7, id="last-file-cut"),
    pytest.param(True, cut("run-1.1.dat", P + 100), "run-1.1.dat", 3 * P, P + 100, 4, id="middle-file-cut"),
    pytest.param(True, cut("run-1.1.dat", 2 * P), "run-1.1.dat", 3 * P, 2 * P, 5, id="middle-file-cut-at-a-block"),
    pytest.param(True, cut("run-1.dat", 0), "run-1.dat", 3 * P, 0, 0, id="first-file-emptied"),
    pytest.param(True, delete("run-1.1.dat"), "run-1.1.dat", 3 * P, None, 3, id="middle-file-deleted"),
    pytest.param(True, append("run-1.3.dat", P), "run-1.3.dat", None, P, 8, id="extra-file"),
    pytest.param(True, append("run-1.2.dat", P), "run-1.2.dat", 2 * P, 3 * P, 8, id="last-file-longer"),
    pytest.param(True, edit_sidecar("blocks", 7), "run-1.json", 8 * P, 7 * P, 8, id="sidecar-disagrees"),
    pytest.param(False, cut("run-1.1.dat", P), "run-1.1.dat", 3 * P, P, 4, id="going-on-middle-file-cut"),
    pytest.param(False, delete("run-1.1.dat"), "run-1.1.dat", 3 * P, None, 3, id="going-on-middle-file-deleted"),
]


@pytest.mark.parametrize("ended, damage, name, expected, found, whole", DAMAGED_RAW_RUNS)
def test_damaged_raw_run_raises_naming_the_file_and_partial_gives_the_whole_part(
    tmp_path: pathlib.Path,
    writers: List[RunWriter],
    ended: bool,
    damage: Callable[[pathlib.Path], None],
    name: str,
    expected: Optional[int],
    found: Optional[int],
    whole: int,
) -> None:
    writer = RunWriter(tmp_path, "raw", RAW_FILE_BYTES)
    writers.append(writer)
    assert writer.command("append 8") == "blocks 8"
    if ended:
        assert writer.command("finish") == "finished"
    assert writer.end() == 0
    [run] = mirvo.runs(tmp_path)
    assert (run.ended_ns is not None, len(run.raw_paths())) == (ended, 3)
    damage(run.folder)
    path = run.folder / name

    for read in (run.blocks, run.block_files):
        with pytest.raises(mirvo.DamagedRun) as raised:
            read()
        error = raised.value
        assert [(item.path, item.expected_bytes, item.found_bytes) for item in error.damage] == [
            (path, expected, found)
        ], str(error)
        named = str(error.damage[0])
        assert named in str(error) and named.startswith(str(path))
        assert all(str(count) in named for count in (expected, found) if count is not None), named
        assert isinstance(error, OSError) and isinstance(error, mirvo.Error)

    part = run.blocks(partial=True)
    assert (part.count, part.blocks.shape) == (whole, (whole, P)), f"expected {whole} whole blocks"
    assert part.damage == error.damage
    numpy.testing.assert_array_equal(part.blocks, expected_blocks(0, whole))


# An 8-block HDF5 run whose catalog row says otherwise: the count it says, and
# the rows that are whole.
@pytest.mark.parametrize(
    "catalog_blocks, whole", [(10, 8), (6, 6)], ids=["catalog-says-more", "catalog-says-fewer"]
)
def test_hdf5_run_whose_catalog_row_disagrees_raises_naming_the_file(
    tmp_path: pathlib.Path, writers: List[RunWriter], catalog_blocks: int, whole: int
) -> None:
    write_run(writers, tmp_path, "hdf5", 8)
    with contextlib.closing(sqlite3.connect(tmp_path / "catalog.sqlite")) as connection:
        with connection:
            connection.execute("UPDATE runs SET blocks = ?, bytes = ?", (catalog_blocks, catalog_blocks * P))
    [run] = mirvo.runs(tmp_path)
    with run:
        with pytest.raises(mirvo.DamagedRun) as raised:
            run.blocks()
        found = [(item.path, item.expected_bytes, item.found_bytes) for item in raised.value.damage]
        # The rows, then the file's own count of its blocks.
        assert found == [(run.hdf5_path, catalog_blocks * P, 8 * P)] * 2, str(raised.value)
        assert f"{run.hdf5_path} holds 8 blocks ({8 * P} bytes), expected {catalog_blocks}" in str(raised.value)

        part = run.blocks(partial=True)
        assert (part.count, part.blocks.shape, len(part.damage)) == (whole, (whole, P), 2)
        numpy.testing.assert_array_equal(part.blocks[...], expected_blocks(0, whole))


def test_hdf5_run_reads_while_it_grows_and_after_it_ended(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    writer = RunWriter(tmp_path, "hdf5")
    writers.append(writer)
    assert writer.command("append 5") == "blocks 5"
    [run] = mirvo.runs(tmp_path)
    assert (run.ended, run.end_reason) == (None, None)
    with run:
        blocks = run.blocks()
        assert blocks.shape == (5, mirvo.PAYLOAD_SIZE)
        numpy.testing.assert_array_equal(blocks[...], expected_blocks(0, 5))

        assert writer.command("append 7") == "blocks 12"
        blocks = run.blocks()
        assert blocks.shape == (12, mirvo.PAYLOAD_SIZE)
        numpy.testing.assert_array_equal(blocks[5:], expected_blocks(5, 7))
        assert run.arrival_ns().shape == (12,)

        assert writer.command("finish") == "finished"
        assert writer.end() == 0
        assert run.blocks().shape == (12, mirvo.PAYLOAD_SIZE)

    [ended] = mirvo.runs(tmp_path)
    assert (ended.block_count, ended.end_reason) == (12, "end-of-data")
    with h5py.File(ended.hdf5_path, "r") as file:
        assert file["blocks"].shape == (12, mirvo.PAYLOAD_SIZE)
        assert file.attrs["end_reason"] == "end-of-data"
        assert file.attrs["blocks"] == 12
        assert file.attrs["producer"] == "daq-1"
        assert file.attrs["address"] == b"192.0.2.11"
        assert file.attrs["ended_ns"] == ended.ended_ns


def test_hdf5_run_of_a_killed_writer_opens_after_recovery(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    writer = RunWriter(tmp_path, "hdf5")
    writers.append(writer)
    assert writer.command("append 6") == "blocks 6"
    writer.kill()
    [left] = mirvo.runs(tmp_path)
    assert left.end_reason is None
    with pytest.raises(OSError):
        h5py.File(left.hdf5_path, "r").close()  # still marked as being written

    recovery = RunWriter(tmp_path, "hdf5")  # opening the store recovers
    writers.append(recovery)
    assert recovery.end() == 0
    [run] = mirvo.runs(tmp_path)
    assert (run.end_reason, run.block_count, run.error) == ("interrupted", 6, "")
    with h5py.File(run.hdf5_path, "r") as file:
        assert file["blocks"].shape == (run.block_count, mirvo.PAYLOAD_SIZE)
        assert file["arrival_ns"].shape == (run.block_count,)
        numpy.testing.assert_array_equal(file["blocks"][...], expected_blocks(0, 6))
        assert file.attrs["end_reason"] == "interrupted"


def test_hdf5_blocks_reach_a_reader_without_more_appends_or_a_flush(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    writer = RunWriter(tmp_path, "hdf5")
    writers.append(writer)
    assert writer.command("append 2") == "blocks 2"
    assert writer.command("add 3") == "blocks 5"
    [run] = mirvo.runs(tmp_path)
    with run:
        deadline = time.monotonic() + 15
        while run.blocks().shape[0] < 5 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert run.blocks().shape == (5, mirvo.PAYLOAD_SIZE), "the store never flushed the last blocks"
        numpy.testing.assert_array_equal(run.blocks()[2:], expected_blocks(2, 3))
        assert run.arrival_ns().shape == (5,)


def test_readme_python_example_reads_the_last_run(
    tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    readme = pathlib.Path(os.environ.get("MIRVO_README", "README.md")).read_text()
    section = readme.split("\n## Operating a receiving service\n", 1)[1].split("\n## ", 1)[0]
    example = section.split("```python\n", 1)[1].split("```", 1)[0]
    write_run(writers, tmp_path, "hdf5", 3)
    scope = {"mirvo": mirvo}
    exec(example.replace('"/var/lib/mirvod"', repr(str(tmp_path))), scope)
    assert scope["run"].run == 1
    assert scope["first"] == expected_blocks(0, 1)[0].tobytes()
    numpy.testing.assert_array_equal(scope["blocks"][...], expected_blocks(0, 3))
    scope["run"].close()


def wait_until(condition: Callable[[], bool], limit: float) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


@pytest.mark.skipif("MIRVOD" not in os.environ or "MIRVO_PRODUCE" not in os.environ, reason="mirvod not built")
def test_hdf5_run_of_a_killed_service_opens_with_the_catalogs_block_count(
    tmp_path: pathlib.Path,
) -> None:
    data = tmp_path / "data"
    config = tmp_path / "mirvod.toml"
    producer = '[[producer]]\nname = "daq-1"\nhost = "127.0.0.1"\ntimeout = 30\n'
    config.write_text(f'data_dir = "{data}"\nformat = "hdf5"\n\n{producer}')
    log = open(tmp_path / "mirvod.log", "wb")
    processes: List[subprocess.Popen] = []

    def start(args: List[str]) -> subprocess.Popen:
        process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
        processes.append(process)
        return process

    def growing_run() -> Optional[mirvo.Run]:
        found = mirvo.runs(data) if (data / "catalog.sqlite").exists() else []
        return found[0] if found and found[0].hdf5_path.exists() else None

    try:
        producer_args = ["--blocks", "0", "--rate", "2000", "--address", "daq", "--wait", "60"]
        start([os.environ["MIRVO_PRODUCE"]] + producer_args)
        service = start([os.environ["MIRVOD"], "--config", str(config)])
        assert wait_until(lambda: growing_run() is not None, 30), (tmp_path / "mirvod.log").read_text()
        with growing_run() as live:  # type: ignore[union-attr]
            grew = wait_until(lambda: live.blocks().shape[0] >= 200, 30)
            assert grew, "the run did not grow to 200 blocks while read"
        os.kill(service.pid, signal.SIGKILL)
        service.wait(30)

        # The next start closes the run from its file.
        service = start([os.environ["MIRVOD"], "--config", str(config)])
        closed = wait_until(lambda: mirvo.runs(data)[0].end_reason is not None, 30)
        assert closed, (tmp_path / "mirvod.log").read_text()
        os.kill(service.pid, signal.SIGTERM)
        assert service.wait(30) == 0
    finally:
        for process in processes:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
            process.wait(30)
        log.close()

    first = mirvo.runs(data)[0]
    assert first.end_reason == "interrupted" and first.block_count >= 200
    with h5py.File(first.hdf5_path, "r") as file:
        assert file["blocks"].shape == (first.block_count, mirvo.PAYLOAD_SIZE)
        assert file["arrival_ns"].shape == (first.block_count,)
        assert file.attrs["end_reason"] == "interrupted"


SERVICE_METADATA = 'experiment_identifier = "p-1"\noperator = "Ada"\n'
PRODUCER_METADATA = (
    'experiment_identifier = "p-2"\ntitle = "Fe\u2083O\u2084 at 4 K, \\"cold\\""\ntemperature_k = 4.2\nshots = 12\n'
)
# The producer's keys over the service's.
CONFIGURED = {
    "experiment_identifier": "p-2",
    "operator": "Ada",
    "title": 'Fe\u2083O\u2084 at 4 K, "cold"',
    "temperature_k": 4.2,
    "shots": 12,
}


@pytest.mark.skipif("MIRVOD" not in os.environ or "MIRVO_PRODUCE" not in os.environ, reason="mirvod not built")
@pytest.mark.parametrize("fmt", ["raw", "hdf5"])
def test_metadata_from_the_configuration_is_in_the_catalog_the_sidecar_and_the_entry(
    fmt: str, tmp_path: pathlib.Path
) -> None:
    data = tmp_path / "data"
    config = tmp_path / "mirvod.toml"
    config.write_text(
        f'data_dir = "{data}"\nformat = "{fmt}"\n\n[metadata]\n{SERVICE_METADATA}\n'
        f'[[producer]]\nname = "daq-1"\nhost = "127.0.0.1"\n\n[producer.metadata]\n{PRODUCER_METADATA}'
    )
    with open(tmp_path / "mirvod.log", "wb") as log:
        producer = subprocess.Popen(
            [os.environ["MIRVO_PRODUCE"], "--blocks", "20", "--address", "daq", "--wait", "60"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        service = subprocess.Popen([os.environ["MIRVOD"], "--config", str(config)], stdout=log, stderr=log)
        try:
            ended = wait_until(
                lambda: (data / "catalog.sqlite").exists()
                and [run.end_reason for run in mirvo.runs(data)] == ["end-of-data"],
                30,
            )
            assert ended, (tmp_path / "mirvod.log").read_text()
        finally:
            for process in (service, producer):
                if process.poll() is None:
                    os.kill(process.pid, signal.SIGTERM)
                process.wait(30)

    [run] = mirvo.runs(data)
    assert run.metadata == CONFIGURED
    assert [type(run.metadata[key]) for key in ("temperature_k", "shots")] == [float, int]
    sidecar = json.loads((run.folder / "run-1.json").read_text())
    assert sidecar["metadata"] == CONFIGURED
    if fmt == "raw":
        return
    with h5py.File(run.hdf5_path, "r") as file:
        entry = file["entry"].attrs
        assert {key: entry[key] for key in CONFIGURED} == CONFIGURED
        assert entry["run_number"] == 1 and entry["end_reason"] == "end-of-data"
    h5dump = "/usr/bin/h5dump"
    if not os.access(h5dump, os.X_OK):
        return
    header = subprocess.run(
        [h5dump, "-H", "-g", "/entry", str(run.hdf5_path)], capture_output=True, text=True, timeout=30
    )
    assert header.returncode == 0, header.stderr
    types = {"experiment_identifier": "H5T_STRING", "temperature_k": "H5T_IEEE_F64LE", "shots": "H5T_STD_I64LE"}
    for key, kind in types.items():
        found = re.search(rf'ATTRIBUTE "{key}" {{\s*DATATYPE\s+(\w+)', header.stdout)
        assert found and found.group(1) == kind, f"{key}: expected {kind} in:\n{header.stdout[:3000]}"
    # h5dump prints the bytes of non-ASCII text as numbers: an ASCII value shows it read the text.
    value = subprocess.run(
        [h5dump, "-a", "/entry/operator", str(run.hdf5_path)], capture_output=True, text=True, timeout=30
    )
    assert '(0): "Ada"' in value.stdout, value.stdout


def receive_from_produce(out: pathlib.Path, blocks: int) -> subprocess.CompletedProcess:
    """mirvo-produce streaming `blocks` blocks to mirvo-receive --out `out`, on loopback."""
    producer = subprocess.Popen(
        [os.environ["MIRVO_PRODUCE"], "--blocks", str(blocks), "--address", "a", "--wait", "30"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        return subprocess.run(
            [os.environ["MIRVO_RECEIVE"], "--out", str(out), "--wait", "30", "--quiet"],
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        if producer.poll() is None:
            os.kill(producer.pid, signal.SIGKILL)
        producer.wait(30)


@pytest.mark.skipif(
    "MIRVO_RECEIVE" not in os.environ or "MIRVO_PRODUCE" not in os.environ, reason="tools not built"
)
def test_receive_out_h5_holds_what_out_dat_holds_and_refuses_an_existing_file(
    tmp_path: pathlib.Path,
) -> None:
    raw = receive_from_produce(tmp_path / "blocks.dat", 40)
    assert raw.returncode == 0, raw.stderr
    made = receive_from_produce(tmp_path / "blocks.h5", 40)
    assert made.returncode == 0, made.stderr

    expected = numpy.fromfile(tmp_path / "blocks.dat", dtype=numpy.uint8).reshape(-1, mirvo.PAYLOAD_SIZE)
    with h5py.File(tmp_path / "blocks.h5", "r") as file:
        numpy.testing.assert_array_equal(file["blocks"][...], expected)
        assert file["arrival_ns"].shape == (40,)
        assert file.attrs["producer"] == "127.0.0.1" and file.attrs["blocks"] == 40

    again = receive_from_produce(tmp_path / "blocks.h5", 40)
    assert again.returncode == 1
    assert f"cannot create {tmp_path / 'blocks.h5'}: File exists" in again.stderr
    with h5py.File(tmp_path / "blocks.h5", "r") as file:
        assert file["blocks"].shape == (40, mirvo.PAYLOAD_SIZE)


def nexus_run(state: str, data_dir: pathlib.Path, writers: List[RunWriter]) -> mirvo.Run:
    """A stamped run of 5 blocks (numbered from 1000), ended, left open by its writer, or killed and
    recovered by the next start."""
    writer = RunWriter(data_dir, "hdf5")
    writers.append(writer)
    assert writer.command("stamps") == "stamps"
    assert writer.command("append 5") == "blocks 5"
    if state == "ended":
        assert writer.command("finish") == "finished"
        assert writer.end() == 0
    elif state == "recovered":
        writer.kill()
        recovery = RunWriter(data_dir, "hdf5")
        writers.append(recovery)
        assert recovery.end() == 0
    [run] = mirvo.runs(data_dir)
    return run


END_REASONS = {"ended": "end-of-data", "open": "open", "recovered": "interrupted"}


@pytest.mark.parametrize("state", list(END_REASONS))
def test_hdf5_run_is_a_nexus_file_that_h5py_and_h5dump_open(
    state: str, tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    run = nexus_run(state, tmp_path, writers)
    with h5py.File(run.hdf5_path, "r", swmr=state == "open") as file:
        assert (file.attrs["NX_class"], file.attrs["file_name"]) == ("NXroot", run.hdf5_path.name)
        assert file.attrs["creator"] == f"mirvod {os.environ.get('MIRVO_VERSION', mirvo.__version__)}"
        assert file.attrs["HDF5_Version"] == h5py.version.hdf5_version
        entry = file["entry"]
        assert entry.attrs["NX_class"] == "NXentry"
        assert (entry.attrs["title"], entry.attrs["run_number"]) == ("daq-1 run 1", 1)
        assert entry.attrs["end_reason"] == END_REASONS[state]
        assert (entry.attrs["end_time"] == "") == (state == "open"), entry.attrs["end_time"]
        assert datetime.datetime.fromisoformat(entry.attrs["start_time"][:26] + "+00:00")
        assert entry["instrument/daq-1"].attrs["NX_class"] == "NXcollection"
        data = entry["data"]
        assert (data.attrs["NX_class"], data.attrs["signal"]) == ("NXdata", "blocks")
        assert data["blocks"].shape == (5, mirvo.PAYLOAD_SIZE)
        numpy.testing.assert_array_equal(data["blocks"][...], expected_blocks(0, 5))
        assert data["arrival_time"].attrs["units"] == "ns"
        sequence = data["sequence"]
        assert sequence.dtype == numpy.uint64 and sequence.attrs["long_name"] == "stamp sequence number"
        numpy.testing.assert_array_equal(sequence[...], numpy.arange(1000, 1005, dtype=numpy.uint64))
        assert sequence.attrs["missing_value"] == numpy.iinfo(numpy.uint64).max
        # The flat layout's names are the same datasets, and the count is the extent.
        assert file["blocks"] == data["blocks"] and file["arrival_ns"] == data["arrival_time"]
        assert file.attrs["blocks"] == 5
    h5dump = "/usr/bin/h5dump"
    if not os.access(h5dump, os.X_OK):
        return
    if state == "open":
        # Marked as being written, the file opens in h5dump only as a copy
        # cleared with h5clear -s.
        refused = subprocess.run([h5dump, "-H", str(run.hdf5_path)], capture_output=True, text=True)
        assert refused.returncode != 0, refused.stdout[:500]
        copy = tmp_path / "copy.h5"
        copy.write_bytes(run.hdf5_path.read_bytes())
        subprocess.run(["/usr/bin/h5clear", "-s", str(copy)], check=True)
        path = copy
    else:
        path = run.hdf5_path
    header = subprocess.run([h5dump, "-H", str(path)], capture_output=True, text=True, timeout=30)
    assert header.returncode == 0, header.stderr
    assert 'GROUP "data"' in header.stdout and 'DATASET "arrival_time"' in header.stdout


@pytest.mark.parametrize("state", ["ended", "recovered"])
def test_hdf5_run_entry_data_is_valid_nxdata_for_silx(
    state: str, tmp_path: pathlib.Path, writers: List[RunWriter]
) -> None:
    nxdata = pytest.importorskip("silx.io.nxdata", reason="silx is not installed (install-deps nexus)")
    silx_io = pytest.importorskip("silx.io")
    run = nexus_run(state, tmp_path, writers)
    with silx_io.open(str(run.hdf5_path)) as file:
        assert nxdata.is_valid_nxdata(file["/entry/data"])
        found = nxdata.get_default(file)  # followed from the root's `default`
        assert found is not None and found.signal.shape == (5, mirvo.PAYLOAD_SIZE)
