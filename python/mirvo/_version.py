"""The package's version: the project's, as in CMakeLists.txt."""

__version__ = "1.0.0"
