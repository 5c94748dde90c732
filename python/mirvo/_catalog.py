"""The catalog's table ``runs`` as the service makes it: each column and the schema that added it.

The schema is the catalog's ``PRAGMA user_version``. The service's store
makes the table; the tests compare a catalog it made with this list.
"""

from __future__ import annotations

import sqlite3
from typing import List, NamedTuple, Sequence


class Column(NamedTuple):
    name: str
    since: int  # the schema that added it
    before: str = "NULL"  # its value, as SQL, in a catalog of an older schema


# In the order of the table's columns.
COLUMNS: Sequence[Column] = (
    Column("producer", 1),
    Column("run", 1),
    Column("started", 1),
    Column("ended", 1),
    Column("blocks", 1),
    Column("bytes", 1),
    Column("end_reason", 1),
    Column("files", 1),
    Column("lost", 1),
    Column("duplicated", 1),
    Column("reordered", 1),
    Column("corrupt", 1),
    Column("error", 1),
    Column("address", 1),
    Column("started_ns", 1),
    Column("ended_ns", 1),
    Column("metadata", 2, "'{}'"),
)
# The schemas this package reads.
SCHEMAS: Sequence[int] = tuple(range(1, max(column.since for column in COLUMNS) + 1))


def columns(schema: int) -> List[str]:
    """The names of the columns a catalog of ``schema`` has."""
    return [column.name for column in COLUMNS if column.since <= schema]


def select_list(schema: int) -> str:
    """Every column, each a catalog of ``schema`` lacks as its value from before."""
    return ", ".join(
        column.name if column.since <= schema else f"{column.before} AS {column.name}" for column in COLUMNS
    )


def missing_columns(connection: sqlite3.Connection, schema: int) -> List[str]:
    """The columns of ``schema`` that the catalog's table does not have."""
    present = {row[1] for row in connection.execute("PRAGMA table_info(runs)")}
    return [name for name in columns(schema) if name not in present]
