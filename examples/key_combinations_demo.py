"""Key combinations and raw key events on the simulated desktop: Ctrl+S to the editor (Ctrl pressed
on the desktop's keyboard, S posted to the edit control), Ctrl+Alt+Del refused, a few recorded key
events replayed in the background (the editor brought to the front once), and the desktop's key
state after a combination that an error interrupted."""

import desktop_sim
import vireo.core.action_driver as ad

from walkthrough import provide_user32

VK_NAMES = {0x11: "Ctrl", 0x12: "Alt", 0x10: "Shift", 0x41: "A", 0x53: "S", 0x48: "H", 0x49: "I"}


def key_event(event, desktop):
    flags = [name for bit, name in ((ad.KEYEVENTF_EXTENDEDKEY, "extended"), (ad.KEYEVENTF_KEYUP, "up"))
             if event.flags & bit]
    front = desktop.window(event.foreground)
    return (f"keybd_event {VK_NAMES.get(event.vk, event.vk):<5} scan 0x{event.scan:02X} "
            f"{'+'.join(flags) or 'down':<11} (in front: {front.title if front else None!r})")


def run():
    print("== action_driver: key combinations, raw key events")
    desktop = desktop_sim.Desktop()
    previous = desktop_sim.install(desktop)
    try:
        editor = desktop.add_window("Notepad", "Untitled - Notepad", rect=(100, 100, 800, 600))
        edit = desktop.add_window("Edit", parent=editor, rect=(108, 131, 784, 561), multiline=True)
        other = desktop.add_window("Chrome_WidgetWin_1", "Browser", rect=(900, 100, 900, 700))
        desktop.activate(editor)

        driver = ad.ActionDriver()
        log = []
        driver.set_log_callback(log.append)
        driver.click(300, 300)                                # the thread's target: the edit control

        desktop.clear_logs()
        driver.hotkey("ctrl", "s")
        print("  hotkey('ctrl', 's') to the editor:")
        events = iter(desktop.key_event_log())
        print("    " + key_event(next(events), desktop))
        for msg, wparam, lparam in desktop.messages(edit):
            name = "WM_KEYDOWN" if msg == ad.WM_KEYDOWN else "WM_KEYUP"
            print(f"    posted {name:<10} vk {wparam} ({VK_NAMES[wparam]})  lParam {lparam}")
        print("    " + key_event(next(events), desktop))

        driver.hotkey("ctrl", "alt", "del")
        print("  hotkey('ctrl', 'alt', 'del'):", log[-1])

        desktop.activate(other)
        desktop.clear_logs()
        recorded = [(0x48, 0x23), (0x49, 0x17), (0x41, 0x1E)]     # h, i, a as a recorder saw them
        for vk, scan in recorded:
            driver.send_raw_key_down_up(vk, scan)
        print(f"  raw replay of {len(recorded)} keys in the background, the browser in front:")
        for event in desktop.key_event_log():
            print("    " + key_event(event, desktop))
        print("    SetForegroundWindow calls:", len(desktop.calls("SetForegroundWindow")))

        desktop.clear_logs()
        try:
            driver.hotkey("ctrl", "shift", "ß")               # the key lookup fails after two presses
        except TypeError as error:
            print(f"  hotkey('ctrl', 'shift', 'ß') raised TypeError ({error})")
        for event in desktop.key_event_log():
            print("    " + key_event(event, desktop))
        print("    keys still down on the desktop:", desktop.keys_down())
    finally:
        desktop_sim.install(previous)


if __name__ == "__main__":
    provide_user32()
    run()
