import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest

from vireo.core import frame_grab
from vireo.utils import lingo

pytest_plugins = ["sim_fixtures"]


@pytest.fixture(autouse=True)
def _fresh_host():
    """Each test starts with untranslated texts, no screen and a DPI scale of 1.0."""
    lingo.reset()
    frame_grab.reset()
    yield
    lingo.reset()
    frame_grab.reset()
