"""Context-manager support for the classes that end with close()."""

from __future__ import annotations

from types import TracebackType
from typing import Self


class Closing:
    """``with`` closes the object on the way out, also on an exception."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()
