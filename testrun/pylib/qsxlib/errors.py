"""Exceptions of the test library."""


class QSXException(Exception):
    """Represents an exception object which handles the exceptions on the realtime hardware."""


class QSXHostCallException(QSXException):
    """Represents an exception object which handles the host call exceptions on the realtime hardware."""
