"""What a driver operation left behind on the simulated desktop, in the shapes the scenario tables
of the driver's tests compare."""


def received(desktop, scene):
    """{window name: [(msg, wparam, lparam), ...]} of every window that received a message."""
    names = {int(w): name for name, w in scene.items()}
    out = {}
    for m in desktop.message_log():
        out.setdefault(names.get(m.hwnd, m.hwnd), []).append((m.msg, m.wparam, m.lparam))
    return out


def target_name(driver, scene):
    """The name of the calling thread's remembered window, or None."""
    hwnd = getattr(driver._tls, "last_hwnd", None)
    if hwnd is None:
        return None
    return next(name for name, w in scene.items() if w == hwnd & 0xFFFFFFFF)


def gui_calls(pyautogui_sim, expected):
    """The recorded library calls, each cut down to the arguments the expectation names."""
    calls = pyautogui_sim.calls()
    assert [c.name for c in calls] == [name for name, _ in expected]
    return [(c.name, {k: c.args[k] for k in args}) for c, (_, args) in zip(calls, expected)]
