"""The Wine test lane: the action driver against real Win32 windows of Wine's user32.

- `scene.c`: the test scene (a window with controls, a modal login dialog, a message log) and the
  line server through which other threads of the scene's process call user32 by name.
- `lane`: finds Wine, the mingw-w64 compiler and Xvfb, compiles the scene (once per content),
  keeps a Wine prefix in a cache folder, starts Xvfb, the scene and its wineserver and stops them.
- `user32`: a binding that takes the arguments of `ctypes.WinDLL("user32", use_last_error=True)`
  on 64-bit Windows and calls the scene's user32 with them.
- `fixtures`: the pytest fixtures and the `wine` marker.

None of it is installed with the modules.
"""
