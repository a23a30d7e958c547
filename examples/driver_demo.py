"""The action driver on a simulated desktop: settings, the per-thread target window, the Chromium
window test, a posted click message, logical to physical pixels, and click markers queued and
pruned."""

import threading
import time

import desktop_sim
import vireo.core.action_driver as ad
from desktop_sim import words
from vireo.core import frame_grab

from walkthrough import provide_user32


class RepaintCounter:
    """Stands for the overlay widget: counts the repaint requests of the driver."""

    def __init__(self):
        self.requests = 0

    def update(self):
        self.requests += 1

    def close(self):
        pass


def run():
    print("== action_driver: settings, target window, Chromium test, markers")
    desktop = desktop_sim.Desktop(screen=(1920, 1080))
    previous = desktop_sim.install(desktop)
    try:
        notepad = desktop.add_window("Notepad", "Untitled", rect=(100, 100, 800, 600),
                                     client_origin=(108, 131))
        edit = desktop.add_window("Edit", parent=notepad, rect=(108, 131, 784, 561))
        chrome = desktop.add_window("Chrome_WidgetWin_1", "Browser", rect=(900, 100, 900, 700))
        page = desktop.add_window("Chrome_RenderWidgetHostHWND", parent=chrome,
                                  rect=(900, 180, 900, 620))

        driver = ad.ActionDriver()
        log = []
        driver.set_log_callback(log.append)
        driver.set_click_interval(0)
        driver.set_type_interval(0.005)
        driver.set_marker_duration(0.05)
        print(f"  background mode {driver.is_background_mode()}, click interval "
              f"{driver._click_interval}, type interval {driver._type_interval}, "
              f"marker life {driver._marker_duration} (floors applied)")

        driver._set_thread_target_hwnd(edit)
        other = []
        worker = threading.Thread(target=lambda: other.append(driver._get_thread_target_hwnd()))
        worker.start()
        worker.join()
        print(f"  target of this thread: {driver._get_thread_target_hwnd()!r}; of another thread:",
              other[0])
        driver._set_thread_target_hwnd(0)
        print("  after remembering 0 the target is still the edit control:",
              driver._get_thread_target_hwnd() == edit)

        print("  Chromium windows: page", driver._is_chromium_window(page),
              "- browser frame", driver._is_chromium_window(chrome),
              "- notepad edit", driver._is_chromium_window(edit))

        lparam = ad._make_lparam(20, 30)
        driver.post_message(edit, ad.WM_LBUTTONDOWN, ad.MK_LBUTTON, lparam)
        driver.post_message(edit, ad.WM_LBUTTONUP, 0, lparam)
        for msg, wparam, lp in desktop.messages(edit):
            print(f"  edit received message 0x{msg:03X} wParam {wparam} at client point {words(lp)}")

        frame_grab.set_dpi_scale(1.5)
        print("  logical (101, 99) at 150 % is physical", driver._logical_to_physical(101, 99),
              "(151.5 and 148.5 rounded half to even)")
        frame_grab.set_dpi_scale(1.0)

        desktop.destroy(notepad)
        print("  after the window closed the target reads as", driver._get_thread_target_hwnd(),
              "- stored handle kept:", driver._tls.last_hwnd == edit)

        overlay = RepaintCounter()
        driver.set_marker_overlay(overlay)
        driver.set_marker_enabled(True)
        threads = [threading.Thread(target=driver.add_marker, args=(100 * i, 50, life))
                   for i, life in enumerate((0.05, 0.05, 0.25))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"  {len(driver._markers)} markers queued by script threads, "
              f"{overlay.requests} repaint requests")
        print("  clear_expired right away:", driver.clear_expired(), "- markers", len(driver._markers))
        time.sleep(0.1)
        print("  after 0.1 s:", driver.clear_expired(), "- markers left at (x, y)",
              [m[:2] for m in driver._markers])
        time.sleep(0.2)
        print("  after 0.3 s: the last one pruned:", driver.clear_expired(),
              "- then nothing to repaint:", driver.clear_expired())
        driver.set_marker_overlay(None)
        driver._log_error("日志回调收到的错误")
        print("  the log callback received:", log)
    finally:
        desktop_sim.install(previous)
        frame_grab.reset()


if __name__ == "__main__":
    provide_user32()
    run()
