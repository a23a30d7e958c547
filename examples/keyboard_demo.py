"""Typing into windows on the simulated desktop: a click into an editor, then a text of several
lines with a character beyond U+FFFF posted to its edit control; a login dialog whose password
field keeps what is typed into it; a key press; and the masked message of a text that has no
window to go to."""

import desktop_sim
import vireo.core.action_driver as ad
from desktop_sim import words

from walkthrough import provide_user32

NAMES = {getattr(ad, n): n for n in ("WM_KEYDOWN", "WM_KEYUP", "WM_CHAR", "WM_LBUTTONDOWN",
                                     "WM_LBUTTONUP")}


def describe(msg, wparam, lparam):
    if msg == ad.WM_CHAR:
        shown = repr(chr(wparam)) if not 0xD800 <= wparam < 0xE000 else "surrogate"
        return f"{NAMES[msg]:<14} 0x{wparam:04X} {shown}"
    if msg in (ad.WM_KEYDOWN, ad.WM_KEYUP):
        return f"{NAMES[msg]:<14} vk {wparam}  lParam {lparam} (scan 0x{(lparam >> 16) & 0xFF:02X})"
    return f"{NAMES.get(msg, hex(msg)):<14} wParam {wparam}  client point {words(lparam)}"


def grouped(messages):
    """The messages one a line, a run of WM_CHAR of ordinary characters as one line."""
    lines, run_text = [], ""
    for msg, wparam, lparam in messages:
        if msg == ad.WM_CHAR and 0x20 <= wparam < 0xD800:
            run_text += chr(wparam)
            continue
        if run_text:
            lines.append(f"WM_CHAR x {len(run_text):<3} {run_text!r}")
            run_text = ""
        lines.append(describe(msg, wparam, lparam))
    if run_text:
        lines.append(f"WM_CHAR x {len(run_text):<3} {run_text!r}")
    return lines


def run():
    print("== action_driver: text and keys to the window that takes the input")
    desktop = desktop_sim.Desktop()
    previous = desktop_sim.install(desktop)
    try:
        editor = desktop.add_window("Notepad", "Untitled - Notepad", rect=(100, 100, 800, 600),
                                    client_origin=(108, 131))
        edit = desktop.add_window("Edit", parent=editor, rect=(108, 131, 784, 561), multiline=True)
        login = desktop.add_window("#32770", "Sign in", rect=(1000, 300, 320, 180))
        user = desktop.add_window("Edit", parent=login, rect=(1100, 330, 200, 22))
        password = desktop.add_window("Edit", parent=login, rect=(1100, 370, 200, 22))

        driver = ad.ActionDriver()
        log = []
        driver.set_log_callback(log.append)
        driver.set_click_interval(0.01)
        driver.set_type_interval(0.001)

        driver.click(150, 200)
        print("  click into the editor: the thread's target is its",
              repr(desktop.window(driver._tls.last_hwnd).class_name), "control")
        desktop.clear_logs()
        text = "Dear Ann,\r\nthe build is green \U0001F600\nBob"
        driver.type_text(text)
        target = desktop.window(driver._get_thread_target_hwnd())
        print(f"  type_text({text!r}) posted to the {target.class_name!r} control:")
        for line in grouped(desktop.messages(edit)):
            print("    " + line)
        print(f"  the edit control now holds {desktop.text(edit)!r}")

        driver.click(1150, 380)                               # into the password field
        driver.type_text("s3cret")
        print(f"  typed into the login dialog's second field: user {desktop.text(user)!r}, "
              f"password {desktop.text(password)!r}")

        desktop.clear_logs()
        driver.press_key("backspace")
        print("  press_key('backspace') to the password field:")
        for m in desktop.messages(password):
            print("    " + describe(*m))
        print(f"    the field now holds {desktop.text(password)!r}")

        elsewhere = ad.ActionDriver()                         # a driver whose thread clicked nothing
        elsewhere.set_log_callback(log.append)
        elsewhere.type_text("hunter2\nsecond line of a secret")
        print("  without a target in the background nothing is sent; the log says:")
        print("    " + log[-1])
    finally:
        desktop_sim.install(previous)


if __name__ == "__main__":
    provide_user32()
    run()
