"""Clicking where a template shows: the pattern finder locates a button in the screen capture,
and the action driver clicks its centre on the simulated desktop, first in the background at a
DPI scale of 1.25 (posted messages, client coordinates of the physical point), then in the
foreground (the real mouse through pyautogui)."""

import pyautogui

import desktop_sim
import vireo.core.action_driver as ad
import vireo.core.pattern_finder as pf
from desktop_sim import words
from vireo.core import frame_grab

from walkthrough import provide_user32, screen_like_frame

NAMES = {getattr(ad, n): n for n in dir(ad) if n.startswith("WM_")}
SCALE = 1.25
# The arguments the driver passes to each library function (the rest are the library's defaults).
PASSED = {"moveTo": ("x", "y", "duration"), "click": ("x", "y", "button", "clicks", "interval")}


def physical(rect):
    return tuple(round(v * SCALE) for v in rect)


def run():
    print("== action_driver: click where a template was found")
    frame = screen_like_frame()                       # the capture, in logical pixels
    button_rect = (400, 300, 121, 41)                 # the "Apply" button of the frame
    x, y, w, h = button_rect
    template = frame[y:y + h, x:x + w].copy()
    frame_grab.set_screen(frame)
    frame_grab.set_dpi_scale(SCALE)

    # The physical desktop behind that capture: a window filling the screen with the three
    # buttons as child windows, all at 125 % of the logical sizes.
    height, width = frame.shape[:2]
    desktop = desktop_sim.Desktop(screen=(round(width * SCALE), round(height * SCALE)))
    previous = desktop_sim.install(desktop)
    try:
        app = desktop.add_window("DemoApp", "Vireo demo", rect=(0, 0) + desktop.screen,
                                 client_origin=(0, 0))
        buttons = {label: desktop.add_window("Button", label, parent=app,
                                             rect=physical((60 + i * 170, 300, 121, 41)))
                   for i, label in enumerate(["OK", "Cancel", "Apply"])}

        result = pf.PatternFinder().match_template(template)     # no source: the capture
        print(f"  found the button at (x, y, w, h) {result.rect}, confidence "
              f"{result.confidence:.3f}, centre ({result.center_x}, {result.center_y}) in logical pixels")

        driver = ad.ActionDriver()
        log = []
        driver.set_log_callback(log.append)
        driver.click(result.center_x, result.center_y)
        px, py = driver._logical_to_physical(result.center_x, result.center_y)
        target = desktop.window(driver._get_thread_target_hwnd())
        print(f"  background click at scale {SCALE}: physical point ({px}, {py}), "
              f"window under it {target.title!r}")
        for msg, wparam, lparam in desktop.messages(buttons["Apply"]):
            print(f"    {NAMES[msg]:<15} wParam {wparam}  client point {words(lparam)}")
        print("  real cursor still at", desktop.cursor, "- log lines:", log)

        desktop.clear_logs()
        driver.set_background_mode(False)
        driver.click(result.center_x, result.center_y)
        print("  foreground click: the library was asked for")
        for call in getattr(pyautogui, "calls", lambda: [])():
            passed = PASSED.get(call.name, call.args)
            shown = {k: v for k, v in call.args.items() if k in passed}
            print(f"    pyautogui.{call.name}({shown})")
        target = desktop.window(driver._get_thread_target_hwnd())
        print(f"  cursor now at {desktop.cursor}; remembered window {target.title!r}; "
              f"messages posted: {len(desktop.message_log())}")
    finally:
        desktop_sim.install(previous)
        frame_grab.reset()
        if hasattr(pyautogui, "reset"):
            pyautogui.reset()


if __name__ == "__main__":
    provide_user32()
    run()
