import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from hypothesis import HealthCheck, settings

from vireo.core import frame_grab
from vireo.utils import lingo

pytest_plugins = ["sim_fixtures", "win32.fixtures"]

# Property tests: a bounded, repeatable run by default (CI, the sanitizer run); HYPOTHESIS_PROFILE=deep
# draws many more examples afresh each run. Nothing is written to an example database.
_checks = dict(deadline=None, database=None, print_blob=True,
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                      HealthCheck.function_scoped_fixture])
settings.register_profile("default", max_examples=100, derandomize=True, **_checks)
settings.register_profile("deep", max_examples=2000, **_checks)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


@pytest.fixture(autouse=True)
def _fresh_host():
    """Each test starts with untranslated texts, no screen and a DPI scale of 1.0."""
    lingo.reset()
    frame_grab.reset()
    yield
    lingo.reset()
    frame_grab.reset()


class Clock:
    """Stands for the driver module's `time`: records every pause and never waits; a pause
    that time.sleep would refuse raises its error."""

    def __init__(self, now=1000.0):
        self.now = now
        self.slept = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        if not isinstance(seconds, (int, float)):
            raise TypeError("'%s' object cannot be interpreted as an integer" % type(seconds).__name__)
        if not seconds >= 0:
            raise ValueError("sleep length must be non-negative")
        self.slept.append(seconds)


@pytest.fixture
def clock(monkeypatch):
    import vireo.core.action_driver as ad

    fake = Clock()
    monkeypatch.setattr(ad, "time", fake)
    return fake


@pytest.fixture
def log():
    """The lines a driver's log callback receives: `driver.set_log_callback(log.append)`."""
    return []


@pytest.fixture
def notepad(desktop):
    """A text editor window with its edit control."""
    top = desktop.add_window("Notepad", "Untitled", rect=(100, 100, 800, 600),
                             client_origin=(108, 131))
    edit = desktop.add_window("Edit", parent=top, rect=(108, 131, 784, 561))
    return top, edit


@pytest.fixture
def paint(qapp):
    """Has Qt paint a widget into a transparent image of the widget's size and returns the image
    (a painter can begin on a widget only inside a paint event that Qt sends). An error of the
    widget's paint handler is raised by Qt with its own type and message."""
    from PySide6.QtGui import QImage

    def paint(widget):
        image = QImage(widget.size(), QImage.Format.Format_ARGB32)
        image.fill(0)
        widget.render(image)
        return image

    return paint
