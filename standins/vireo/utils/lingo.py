"""Stand-in for the host's message translation.

`_` returns its source text unchanged unless a test installs a table with `install_table`;
texts missing from the table are returned unchanged too. Every call is recorded in `calls`,
so a test can see which source texts were translated.
"""

import threading

_lock = threading.Lock()
_table = {}
calls = []


def _(text):
    with _lock:
        calls.append(text)
        return _table.get(text, text)


def install_table(table):
    """Translate with `table` (source text -> translated text) from now on."""
    with _lock:
        _table.clear()
        _table.update(table)


def reset():
    with _lock:
        _table.clear()
        calls.clear()
