"""Keyboard scenarios of the action driver: one scene of windows and a table of operations, each
with everything it leaves behind.

Plain data, so that the same table can drive the simulated desktop or real windows:

- `SCENE`: the windows, top-level ones and their children in creation order (children are
  enumerated in that order).  Edit controls start empty.  Each top-level window that no window
  owns is an application with a GUI thread of its own, which its children and the windows it owns
  share.  A top-level window's `focus` is the window that has the keyboard focus while it is in
  front (the window itself when not given): an editor passes the focus to its edit control, a
  dialog to its first control that takes the focus.
- `SCENARIOS`: each a dict with
  `id`; `setup`, steps run in order before the call:
      ("activate", name)            bring a window to the foreground (SetForegroundWindow)
      ("hide", name)                hide a window
      ("last_active_popup", owner, popup or None)
                                    what GetLastActivePopup(owner) answers (None: the owner)
      ("target", name)              the calling thread's remembered target window
      ("text", name, text)          an edit control's text beforehand
      ("foreground_mode",)          the driver in foreground mode
      ("type_interval", seconds)    set_type_interval
  `call`: (method name, positional arguments, keyword arguments) called on the driver;
  and what it leaves behind, each empty when not given:
  `messages` {window: [(msg, wParam, lParam as a signed 32-bit value)]} of every window that
  received one; `sleeps` the pauses in order; `log` the log lines with the translations of
  `TRANSLATIONS`; `gui` the foreground library calls [(name, {argument: value})] (only the named
  arguments compared); `target` the remembered window afterwards (default: the one of the
  setup); `texts` {edit control: text} of every edit control whose text is not empty;
  `key_events` the global key events [(vk, scan, flags)]; `keys_down` the keys left down on the
  keyboard (a modifier under its generic code and the code of its side).
"""

WM_KEYDOWN, WM_KEYUP, WM_CHAR = 0x100, 0x101, 0x102

# Scan codes (MapVirtualKeyW(vk, 0), US layout) of the keys the scenarios send; 0 for the others.
SCAN = {0x08: 0x0E, 0x09: 0x0F, 0x0D: 0x1C, 0x10: 0x2A, 0x11: 0x1D, 0x12: 0x38, 0x1B: 0x01,
        0x20: 0x39, 0x25: 0x4B, 0x2E: 0x53, 0x41: 0x1E, 0x42: 0x30, 0x43: 0x2E, 0x4E: 0x31, 0x51: 0x10, 0x53: 0x1F, 0x56: 0x2F,
        0x58: 0x2D, 0x5A: 0x2C, 0x74: 0x3F}

NO_TEXT_TARGET = "输入文本 '{text}' 前未执行过点击操作或目标窗口已关闭，跳过本次输入"
NO_KEY_TARGET = "按键 '{key}' 前未执行过点击操作或目标窗口已关闭，跳过本次操作"
KEPT_BY_THE_SYSTEM = "快捷键 {combo} 被操作系统独占拦截，无法通过脚本触发"
NO_COMBINATION_TARGET = "组合键 {combo} 前未执行过点击操作或目标窗口已关闭，跳过本次操作"

# Translations that differ from the source texts, so that a log line shows it was translated
# before its placeholders were filled.
TRANSLATIONS = {
    NO_TEXT_TARGET: "Text '{text}': no target window, skipped",
    NO_KEY_TARGET: "Key '{key}': no target window, skipped",
    KEPT_BY_THE_SYSTEM: "Combination {combo} is kept by the system",
    NO_COMBINATION_TARGET: "Combination {combo}: no target window, skipped",
}


def s32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def key_down(vk):
    return (WM_KEYDOWN, vk, (SCAN.get(vk, 0) << 16) | 1)


def key_up(vk):
    return (WM_KEYUP, vk, s32((SCAN.get(vk, 0) << 16) | 0xC0000001))


def press(vk):
    return [key_down(vk), key_up(vk)]


def modifier(vk, up=False):
    """The global key event of a modifier of a combination: (vk, scan 0, flags)."""
    return (vk, 0, 2 if up else 0)


def chars(text):
    """WM_CHAR of each UTF-16 unit of `text`."""
    data = text.encode("utf-16-le", "surrogatepass")
    return [(WM_CHAR, int.from_bytes(data[i:i + 2], "little"), 0) for i in range(0, len(data), 2)]


def typed(text, interval=0.01):
    """The messages and pauses of `text` typed into a window, for texts without line breaks."""
    return chars(text), [interval] * len(text)


def win(name, class_name, title="", *, parent=None, owner=None, rect=(0, 0, 100, 100),
        visible=True, multiline=False, focus=None):
    return {"name": name, "class_name": class_name, "title": title, "parent": parent,
            "owner": owner, "rect": rect, "visible": visible, "multiline": multiline,
            "focus": focus}


SCENE = [
    # A text editor with its edit control.
    win("editor", "Notepad", "Untitled - Notepad", rect=(100, 100, 800, 600), focus="editor_edit"),
    win("editor_edit", "Edit", parent="editor", rect=(108, 131, 784, 561), multiline=True),
    # A search box: a combo box with an edit.
    win("search", "SearchWindow", "Search", rect=(950, 100, 400, 120), focus="search_box_edit"),
    win("search_box", "ComboBox", parent="search", rect=(960, 130, 380, 24)),
    win("search_box_edit", "Edit", parent="search_box", rect=(963, 133, 355, 18)),
    # A picker whose first combo box is a drop-down list (no edit), its second one with an edit.
    win("picker", "PickerWindow", "Picker", rect=(950, 300, 400, 160)),
    win("picker_list", "ComboBox", parent="picker", rect=(960, 330, 380, 24)),
    win("picker_combo", "ComboBox", parent="picker", rect=(960, 370, 380, 24)),
    win("picker_combo_edit", "Edit", parent="picker_combo", rect=(963, 373, 355, 18)),
    # A main window with a message box and an options dialog it owns.
    win("main", "MainWindow", "Main", rect=(200, 200, 900, 700)),
    win("main_button", "Button", "Start", parent="main", rect=(220, 220, 80, 24)),
    win("message_box", "#32770", "Notice", owner="main", rect=(400, 400, 300, 140),
        focus="message_ok"),
    win("message_text", "Static", "Saved.", parent="message_box", rect=(420, 420, 260, 40)),
    win("message_ok", "Button", "OK", parent="message_box", rect=(610, 500, 75, 24)),
    win("options", "#32770", "Options", owner="main", rect=(300, 300, 400, 300),
        focus="options_edit"),
    win("options_edit", "Edit", parent="options", rect=(320, 340, 200, 22)),
    # A tool palette owned by the editor, with a rich edit deep inside.
    win("palette", "ToolPalette", "Format", owner="editor", rect=(920, 500, 300, 200)),
    win("palette_panel", "Panel", parent="palette", rect=(925, 505, 290, 190)),
    win("palette_label", "Static", "Note", parent="palette_panel", rect=(930, 510, 100, 20)),
    win("palette_note", "RichEdit20W", parent="palette_panel", rect=(930, 540, 280, 140)),
    # A standard login dialog with two fields.
    win("login", "#32770", "Sign in", rect=(700, 300, 320, 180), focus="login_user"),
    win("login_user", "Edit", parent="login", rect=(800, 330, 200, 22)),
    win("login_password", "Edit", parent="login", rect=(800, 370, 200, 22)),
    win("login_ok", "Button", "OK", parent="login", rect=(920, 430, 75, 24)),
    # A standard find dialog.
    win("find", "#32770", "Find", rect=(500, 150, 360, 120), focus="find_edit"),
    win("find_label", "Static", "Find what:", parent="find", rect=(510, 180, 80, 20)),
    win("find_edit", "Edit", parent="find", rect=(600, 180, 240, 22)),
]

EDITS = [w["name"] for w in SCENE if w["class_name"] == "Edit"]


def driver_step(driver, windows, step):
    """Take a setup step about the driver itself ("target", "foreground_mode", "type_interval")
    with `windows` {name: handle}; False for a step about the windows."""
    kind, *what = step
    if kind == "target":
        driver._set_thread_target_hwnd(int(windows[what[0]]))
    elif kind == "foreground_mode":
        driver.set_background_mode(False)
    elif kind == "type_interval":
        driver.set_type_interval(what[0])
    else:
        return False
    return True


def expectations(scenario):
    """Everything a scenario expects, each field given: what it leaves behind as the table states
    it, the defaults filled in."""
    setup_target = next((s[1] for s in scenario["setup"] if s[0] == "target"), None)
    return {
        "messages": scenario.get("messages", {}),
        "sleeps": scenario.get("sleeps", []),
        "log": scenario.get("log", []),
        "gui": scenario.get("gui", []),
        "target": scenario.get("target", setup_target),
        "texts": scenario.get("texts", {}),
        "key_events": scenario.get("key_events", []),
        "keys_down": scenario.get("keys_down", []),
    }


def sc(id, call, *setup, **expected):
    return dict(id=id, setup=list(setup), call=call, **expected)


def text_scenario(id, start, text, into, *setup, **expected):
    """`type_text(text)` with the default interval, the thread's target `start`; the text
    (without line breaks) posted to window `into`."""
    messages, sleeps = typed(text)
    return sc(id, ("type_text", (text,), {}), ("target", start), *setup,
              messages={into: messages}, sleeps=sleeps, **expected)


ENTER = press(0x0D)
PASSWORD_PREVIEW = "****\\n" + "*" * 15

SCENARIOS = [
    # -- text to the remembered window, narrowed to its edit control
    text_scenario("text-into-the-editor", "editor", "ab", "editor_edit",
                  target="editor_edit", texts={"editor_edit": "ab"}),
    text_scenario("text-into-the-editor-in-front", "editor", "ab", "editor_edit",
                  ("activate", "editor"), target="editor_edit", texts={"editor_edit": "ab"}),
    sc("line-feed-is-the-enter-key", ("type_text", ("a\nb",), {}), ("target", "editor_edit"),
       messages={"editor_edit": chars("a") + ENTER + chars("b")}, sleeps=[0.01, 0.02, 0.01, 0.01],
       texts={"editor_edit": "a\r\nb"}),
    sc("carriage-return-and-line-feed-are-one-break", ("type_text", ("a\r\nb",), {}),
       ("target", "editor_edit"),
       messages={"editor_edit": chars("a") + ENTER + chars("b")}, sleeps=[0.01, 0.02, 0.01, 0.01],
       texts={"editor_edit": "a\r\nb"}),
    sc("lone-carriage-return-is-a-character", ("type_text", ("a\rb\r",), {}),
       ("target", "editor_edit"), messages={"editor_edit": chars("a\rb\r")}, sleeps=[0.01] * 4,
       texts={"editor_edit": "a\r\nb\r\n"}),
    sc("carriage-returns-before-a-line-feed", ("type_text", ("\r\r\n",), {}),
       ("target", "editor_edit"), messages={"editor_edit": chars("\r") + ENTER},
       sleeps=[0.01, 0.02, 0.01], texts={"editor_edit": "\r\n\r\n"}),
    sc("character-beyond-ffff-as-two-units", ("type_text", ("x\U0001F600é",), {}),
       ("target", "editor_edit"),
       messages={"editor_edit": [(WM_CHAR, 0x78, 0), (WM_CHAR, 0xD83D, 0), (WM_CHAR, 0xDE00, 0),
                                 (WM_CHAR, 0xE9, 0)]},
       sleeps=[0.01] * 3, texts={"editor_edit": "x\U0001F600é"}),
    sc("lone-surrogate-as-it-is", ("type_text", ("\ud83d",), {}), ("target", "editor_edit"),
       messages={"editor_edit": [(WM_CHAR, 0xD83D, 0)]}, sleeps=[0.01],
       texts={"editor_edit": "\ud83d"}),
    sc("text-after-the-caret-text", ("type_text", ("!",), {}), ("target", "editor"),
       ("text", "editor_edit", "Hello"), messages={"editor_edit": chars("!")}, sleeps=[0.01],
       target="editor_edit", texts={"editor_edit": "Hello!"}),
    sc("empty-text", ("type_text", ("",), {}), ("target", "editor"), target="editor_edit"),
    sc("interval-given", ("type_text", ("ab",), {"interval": 0.2}), ("target", "editor_edit"),
       messages={"editor_edit": chars("ab")}, sleeps=[0.2, 0.2], texts={"editor_edit": "ab"}),
    sc("interval-given-unfloored", ("type_text", ("ab", 0), {}), ("target", "editor_edit"),
       messages={"editor_edit": chars("ab")}, sleeps=[0, 0], texts={"editor_edit": "ab"}),
    sc("type-interval-setting", ("type_text", ("ab",), {}), ("target", "editor_edit"),
       ("type_interval", 0.05), messages={"editor_edit": chars("ab")}, sleeps=[0.05, 0.05],
       texts={"editor_edit": "ab"}),
    text_scenario("combo-box-edit", "search", "go", "search_box_edit", target="search_box_edit",
                  texts={"search_box_edit": "go"}),
    text_scenario("first-combo-box-without-edit", "picker", "go", "picker"),
    text_scenario("window-without-edit", "main_button", "go", "main_button"),

    # -- modal dialogs of the target's top-level window
    text_scenario("visible-pop-up-without-edit", "main", "y", "message_box",
                  ("activate", "message_box"), ("activate", "editor")),
    text_scenario("hidden-pop-up-is-passed-over", "main", "y", "main",
                  ("activate", "options"), ("hide", "options"), ("activate", "editor")),
    text_scenario("last-active-pop-up-is-the-window-itself", "main", "y", "main",
                  ("activate", "message_box"), ("activate", "main")),
    text_scenario("foreground-window-owned-by-the-target", "editor", "n", "palette_note",
                  ("activate", "palette"), ("last_active_popup", "editor", None),
                  target="editor_edit"),
    text_scenario("pop-up-before-the-foreground-window", "main_button", "y", "message_box",
                  ("activate", "message_box"), ("activate", "palette")),
    text_scenario("second-field-of-a-dialog-keeps-its-input", "login_password", "s3cret",
                  "login_password", ("activate", "login"), texts={"login_password": "s3cret"}),
    text_scenario("first-field-of-a-dialog", "login_user", "ann", "login_user",
                  texts={"login_user": "ann"}),
    text_scenario("dialog-itself-as-target", "login", "ann", "login_user",
                  target="login_user", texts={"login_user": "ann"}),
    text_scenario("dialog-button-as-target", "login_ok", "ann", "login_user",
                  texts={"login_user": "ann"}),
    text_scenario("field-of-a-dialog-shown-by-the-target", "main", "x", "options_edit",
                  ("activate", "options"), ("activate", "editor"), texts={"options_edit": "x"}),

    # -- without a target window
    sc("no-target-in-the-background", ("type_text", ("pass\nword 123456789012345",), {}),
       ("activate", "find"),
       log=[f"[Error] Text '{PASSWORD_PREVIEW}': no target window, skipped"]),
    sc("no-target-dialog-in-front", ("type_text", ("x",), {}), ("foreground_mode",),
       ("activate", "find"), messages={"find_edit": chars("x")}, sleeps=[0.01],
       texts={"find_edit": "x"}),
    sc("no-target-dialog-without-edit-in-front", ("type_text", ("x",), {}), ("foreground_mode",),
       ("activate", "message_box"), messages={"message_box": chars("x")}, sleeps=[0.01]),
    sc("no-target-other-window-in-front", ("type_text", ("a\nb",), {"interval": 0.3}),
       ("foreground_mode",), ("activate", "editor"),
       gui=[("typewrite", {"message": "a\nb", "interval": 0.3})]),
    sc("no-target-nothing-in-front", ("type_text", ("ab",), {}), ("foreground_mode",),
       gui=[("typewrite", {"message": "ab", "interval": 0.01})]),
    text_scenario("target-in-the-foreground-mode", "editor", "ab", "editor_edit",
                  ("foreground_mode",), target="editor_edit", texts={"editor_edit": "ab"}),

    # -- single keys
    sc("key-into-the-editor", ("press_key", ("A",), {}), ("target", "editor"),
       messages={"editor_edit": press(0x41)}, sleeps=[0.05], target="editor_edit",
       texts={"editor_edit": "a"}),
    sc("enter-key", ("press_key", ("Return",), {}), ("target", "editor_edit"),
       messages={"editor_edit": ENTER}, sleeps=[0.05], texts={"editor_edit": "\r\n"}),
    sc("key-without-a-scan-code", ("press_key", (";",), {}), ("target", "editor_edit"),
       messages={"editor_edit": [(WM_KEYDOWN, 59, 1), (WM_KEYUP, 59, s32(0xC0000001))]},
       sleeps=[0.05]),
    sc("alias-of-a-modifier-is-posted", ("press_key", ("control",), {}), ("target", "editor_edit"),
       messages={"editor_edit": press(0x11)}, sleeps=[0.05]),
    sc("key-to-a-pop-up", ("press_key", ("esc",), {}), ("target", "main"),
       ("activate", "message_box"), messages={"message_box": press(0x1B)}, sleeps=[0.05]),
    sc("key-to-the-second-field", ("press_key", ("backspace",), {}), ("target", "login_password"),
       ("text", "login_password", "pw"), messages={"login_password": press(0x08)}, sleeps=[0.05],
       texts={"login_password": "p"}),
    sc("unknown-key-sends-nothing", ("press_key", ("f13",), {}), ("target", "editor"),
       target="editor_edit"),
    sc("unknown-key-without-target-in-front", ("press_key", ("f13",), {}), ("foreground_mode",),
       gui=[("press", {"keys": "f13"})]),
    sc("key-without-target-in-the-background", ("press_key", ("Tab",), {}),
       log=["[Error] Key 'Tab': no target window, skipped"]),
    sc("key-to-a-dialog-in-front", ("press_key", ("space",), {}), ("foreground_mode",),
       ("activate", "find"), messages={"find_edit": press(0x20)}, sleeps=[0.05],
       texts={"find_edit": " "}),
    sc("modifier-uses-the-real-keyboard", ("press_key", ("Ctrl",), {}), ("target", "editor"),
       gui=[("press", {"keys": "Ctrl"})]),
    sc("modifier-without-target", ("press_key", ("shift",), {}),
       gui=[("press", {"keys": "shift"})]),
    sc("system-key-uses-the-real-keyboard", ("press_key", ("PrtSc",), {}), ("target", "editor"),
       gui=[("press", {"keys": "PrtSc"})]),
    sc("windows-key-uses-the-real-keyboard", ("press_key", ("lwin",), {}),
       gui=[("press", {"keys": "lwin"})]),
]

CTRL, ALT, SHIFT = 0x11, 0x12, 0x10
LSHIFT, LCTRL, RCTRL, LALT = 0xA0, 0xA2, 0xA3, 0xA4
ALT_TAP = [(ALT, 56, 0), (ALT, 56, 2)]

SCENARIOS += [
    # -- held keys
    sc("held-key-posted", ("key_down", ("a",), {}), ("target", "editor"),
       messages={"editor_edit": [key_down(0x41)]}, target="editor_edit",
       texts={"editor_edit": "a"}),
    sc("held-key-released", ("key_up", ("A",), {}), ("target", "editor_edit"),
       messages={"editor_edit": [key_up(0x41)]}),
    sc("held-modifier-is-global", ("key_down", ("Shift",), {}), ("target", "editor_edit"),
       key_events=[modifier(SHIFT)], keys_down=[SHIFT, LSHIFT]),
    sc("held-modifier-released", ("key_up", ("ctrl",), {}), ("target", "editor_edit"),
       key_events=[modifier(CTRL, up=True)]),
    sc("held-alias-of-a-modifier-is-posted", ("key_down", ("control",), {}),
       ("target", "editor_edit"), messages={"editor_edit": [key_down(CTRL)]}),
    sc("held-key-to-a-pop-up", ("key_down", ("x",), {}), ("target", "main"),
       ("activate", "message_box"), messages={"message_box": [key_down(0x58)]}),
    sc("held-key-to-the-second-field", ("key_down", ("z",), {}), ("target", "login_password"),
       messages={"login_password": [key_down(0x5A)]}, texts={"login_password": "z"}),
    sc("held-unknown-key-sends-nothing", ("key_down", ("f13",), {}), ("target", "editor_edit")),
    sc("held-modifier-without-target-is-refused", ("key_down", ("shift",), {}),
       log=["[Error] Key 'shift': no target window, skipped"]),
    sc("held-key-without-target-in-front", ("key_down", ("a",), {}), ("foreground_mode",),
       gui=[("keyDown", {"key": "a"})]),
    sc("held-key-up-without-target-in-front", ("key_up", ("Shift",), {}), ("foreground_mode",),
       gui=[("keyUp", {"key": "Shift"})]),
    sc("held-key-to-a-dialog-in-front", ("key_down", ("x",), {}), ("foreground_mode",),
       ("activate", "find"), messages={"find_edit": [key_down(0x58)]}, texts={"find_edit": "x"}),
    sc("held-windows-key-uses-the-real-keyboard", ("key_down", ("win",), {}), ("target", "editor"),
       gui=[("keyDown", {"key": "win"})]),
    sc("held-print-screen-key-up", ("key_up", ("PrintScreen",), {}), ("target", "editor"),
       gui=[("keyUp", {"key": "PrintScreen"})]),

    # -- combinations sent to a window: modifiers global, the other keys posted
    sc("combination-to-the-editor", ("hotkey", ("ctrl", "c"), {}), ("target", "editor"),
       ("activate", "editor"), messages={"editor_edit": press(0x43)},
       key_events=[modifier(CTRL), modifier(CTRL, up=True)], sleeps=[0.03, 0.02, 0.02, 0.03],
       target="editor_edit"),
    sc("combination-modifiers-miss-a-background-window", ("hotkey", ("ctrl", "c"), {}),
       ("target", "editor_edit"), messages={"editor_edit": press(0x43)},
       key_events=[modifier(CTRL), modifier(CTRL, up=True)], sleeps=[0.03, 0.02, 0.02, 0.03],
       texts={"editor_edit": "c"}),
    sc("combination-in-the-foreground-mode", ("hotkey", ("Ctrl", "S"), {}), ("foreground_mode",),
       ("target", "editor_edit"), ("activate", "editor"), messages={"editor_edit": press(0x53)},
       key_events=[modifier(CTRL), modifier(CTRL, up=True)], sleeps=[0.03, 0.02, 0.02, 0.03]),
    sc("combination-modifiers-in-their-order", ("hotkey", ("shift", "ctrl", "s"), {}),
       ("target", "editor_edit"), ("activate", "editor"), messages={"editor_edit": press(0x53)},
       key_events=[modifier(SHIFT), modifier(CTRL), modifier(CTRL, up=True),
                   modifier(SHIFT, up=True)],
       sleeps=[0.03, 0.03, 0.02, 0.02, 0.03, 0.03]),
    sc("combination-repeated-names", ("hotkey", ("ctrl", "ctrl", "v"), {}),
       ("target", "editor_edit"), ("activate", "editor"), messages={"editor_edit": press(0x56)},
       key_events=[modifier(CTRL), modifier(CTRL), modifier(CTRL, up=True),
                   modifier(CTRL, up=True)],
       sleeps=[0.03, 0.03, 0.02, 0.02, 0.03, 0.03]),
    sc("combination-several-main-keys", ("hotkey", ("alt", "x", "left"), {}),
       ("target", "editor_edit"), ("activate", "editor"),
       messages={"editor_edit": [key_down(0x58), key_down(0x25), key_up(0x25), key_up(0x58)]},
       key_events=[modifier(ALT), modifier(ALT, up=True)],
       sleeps=[0.03, 0.02, 0.02, 0.02, 0.02, 0.03], texts={"editor_edit": "x"}),
    sc("combination-one-more-than-a-kept-one", ("hotkey", ("ctrl", "alt", "delete", "shift"), {}),
       ("target", "editor_edit"), ("activate", "editor"), messages={"editor_edit": press(0x2E)},
       key_events=[modifier(CTRL), modifier(ALT), modifier(SHIFT), modifier(SHIFT, up=True),
                   modifier(ALT, up=True), modifier(CTRL, up=True)],
       sleeps=[0.03] * 3 + [0.02, 0.02] + [0.03] * 3),
    sc("combination-unknown-names-skipped", ("hotkey", ("ctrl", "f13", "del"), {}),
       ("target", "editor_edit"), key_events=[modifier(CTRL), modifier(CTRL, up=True)],
       sleeps=[0.03, 0.03]),
    sc("combination-of-a-modifier-alias", ("hotkey", ("control", "a"), {}),
       ("target", "editor_edit"), ("activate", "editor"),
       messages={"editor_edit": [key_down(CTRL), key_down(0x41), key_up(0x41), key_up(CTRL)]},
       sleeps=[0.02] * 4, texts={"editor_edit": "a"}),
    # The options dialog shares the thread of the main window in front, and so its key state.
    sc("combination-modifiers-reach-a-pop-up-of-the-window-in-front", ("hotkey", ("shift", "x"), {}),
       ("target", "options_edit"), ("activate", "main"), messages={"options_edit": press(0x58)},
       key_events=[modifier(SHIFT), modifier(SHIFT, up=True)], sleeps=[0.03, 0.02, 0.02, 0.03],
       texts={"options_edit": "X"}),
    sc("combination-to-a-pop-up", ("hotkey", ("alt", "n"), {}), ("target", "main"),
       ("activate", "message_box"), ("activate", "editor"), messages={"message_box": press(0x4E)}, key_events=[modifier(ALT), modifier(ALT, up=True)],
       sleeps=[0.03, 0.02, 0.02, 0.03]),
    sc("combination-to-the-second-field", ("hotkey", ("ctrl", "a"), {}),
       ("target", "login_password"), ("activate", "login"),
       messages={"login_password": press(0x41)},
       key_events=[modifier(CTRL), modifier(CTRL, up=True)], sleeps=[0.03, 0.02, 0.02, 0.03]),
    sc("combination-of-nothing-with-a-target", ("hotkey", (), {}), ("target", "editor"),
       target="editor_edit"),

    # -- combinations without a target window
    sc("combination-without-target-in-the-background", ("hotkey", ("Ctrl", "c"), {}),
       log=["[Error] Combination Ctrl+c: no target window, skipped"]),
    sc("combination-of-nothing-without-target", ("hotkey", (), {}),
       log=["[Error] Combination : no target window, skipped"]),
    sc("combination-without-target-in-front", ("hotkey", ("ctrl", "c"), {}),
       ("foreground_mode",), gui=[("hotkey", {"args": ("ctrl", "c")})]),
    sc("combination-without-target-dialog-in-front", ("hotkey", ("ctrl", "a"), {}),
       ("foreground_mode",), ("activate", "find"), gui=[("hotkey", {"args": ("ctrl", "a")})]),

    # -- combinations the system keeps, and system combinations
    sc("kept-by-the-system", ("hotkey", ("Ctrl", "Alt", "Del"), {}), ("target", "editor"),
       log=["[Error] Combination Ctrl+Alt+Del is kept by the system"]),
    sc("kept-by-the-system-in-front", ("hotkey", ("alt", "DELETE", "ctrl"), {}),
       ("foreground_mode",), log=["[Error] Combination alt+DELETE+ctrl is kept by the system"]),
    sc("system-combination-moves-the-target", ("hotkey", ("alt", "tab"), {}), ("target", "editor"),
       ("activate", "search"), gui=[("hotkey", {"args": ("alt", "tab")})], sleeps=[0.2],
       target="search_box_edit"),
    sc("system-combination-in-front", ("hotkey", ("Alt", "Tab"), {}), ("foreground_mode",),
       ("activate", "picker"), gui=[("hotkey", {"args": ("Alt", "Tab")})], sleeps=[0.2],
       target="picker"),
    sc("system-combination-with-nothing-in-front", ("hotkey", ("win", "d"), {}),
       ("target", "editor"), gui=[("hotkey", {"args": ("win", "d")})], sleeps=[0.2]),
    sc("print-screen-alone", ("hotkey", ("prtsc",), {}), ("activate", "login"),
       gui=[("hotkey", {"args": ("prtsc",)})], sleeps=[0.2], target="login_user"),

    # -- shortcuts
    sc("shortcut", ("shortcut", ("Ctrl+C",), {}), ("target", "editor_edit"), ("activate", "editor"),
       messages={"editor_edit": press(0x43)},
       key_events=[modifier(CTRL), modifier(CTRL, up=True)], sleeps=[0.03, 0.02, 0.02, 0.03]),
    sc("shortcut-parts-keep-their-blanks", ("shortcut", ("ctrl + c",), {}),
       ("target", "editor_edit")),
    sc("shortcut-kept-by-the-system", ("shortcut", ("CTRL+ALT+DEL",), {}),
       log=["[Error] Combination ctrl+alt+del is kept by the system"]),
    sc("shortcut-system-combination", ("shortcut", ("Alt+F4",), {}), ("foreground_mode",),
       gui=[("hotkey", {"args": ("alt", "f4")})], sleeps=[0.2]),

    # -- raw key events: global, the target's window brought to the front in the background; a
    #    key-down types into the focus window of the window in front
    sc("raw-key-in-front", ("send_raw_key", (65, 30, False), {}), ("foreground_mode",),
       ("target", "editor"), key_events=[(0x41, 30, 2)]),
    sc("raw-key-press", ("send_raw_key", (0x11, 0x1D, True), {}), ("foreground_mode",),
       key_events=[(0x11, 0x1D, 0)], keys_down=[CTRL, LCTRL]),
    sc("raw-extended-key", ("send_raw_key", (0xA3, 0xE01D, 1), {}), ("foreground_mode",),
       key_events=[(0xA3, 0x1D, 1)], keys_down=[CTRL, RCTRL]),
    sc("raw-prefix-byte-alone-is-no-extended-key", ("send_raw_key", (0x41, 0xE0, 0), {}),
       ("foreground_mode",), key_events=[(0x41, 0xE0, 2)]),
    sc("raw-codes-keep-their-low-8-bits", ("send_raw_key", (421, 0x1E1E, True), {}),
       ("foreground_mode",), key_events=[(165, 0x1E, 0)], keys_down=[ALT, LALT]),
    sc("raw-negative-codes", ("send_raw_key", (-191, 0xE01D - 0x10000, False), {}),
       ("foreground_mode",), key_events=[(0x41, 0x1D, 3)]),
    sc("raw-negative-scan-without-prefix", ("send_raw_key", (-1, -1, False), {}),
       ("foreground_mode",), key_events=[(0xFF, 0xFF, 2)]),
    sc("raw-huge-codes", ("send_raw_key", (2**70 + 0x41, 2**100 + 0xE01E, ""), {}),
       ("foreground_mode",), key_events=[(0x41, 0x1E, 3)]),
    sc("raw-floats-truncate", ("send_raw_key", (65.9, 30.99, 0.5), {}), ("foreground_mode",),
       key_events=[(65, 30, 0)], keys_down=[65]),
    sc("raw-key-by-keyword", ("send_raw_key", (), {"is_down": [], "scan": -0.5, "vk": -0.9}),
       ("foreground_mode",), key_events=[(0, 0, 2)]),
    sc("raw-press-and-release-in-front", ("send_raw_key_down_up", (0x41, 0x1E), {}),
       ("foreground_mode",), ("target", "editor"), key_events=[(0x41, 0x1E, 0), (0x41, 0x1E, 2)],
       sleeps=[0.01]),
    sc("raw-extended-press-and-release", ("send_raw_key_down_up", (0x25, 0xE04B), {}),
       ("foreground_mode",), key_events=[(0x25, 0x4B, 1), (0x25, 0x4B, 3)], sleeps=[0.01]),
    sc("raw-key-brings-the-target-forward", ("send_raw_key", (0x41, 0x1E, True), {}),
       ("target", "editor"), ("activate", "login"),
       key_events=ALT_TAP + [(0x41, 0x1E, 0)], keys_down=[0x41], sleeps=[0.03],
       target="editor_edit", texts={"editor_edit": "a"}),
    sc("raw-press-and-release-switch-once", ("send_raw_key_down_up", (0x41, 0x1E), {}),
       ("target", "editor_edit"), ("activate", "login"),
       key_events=ALT_TAP + [(0x41, 0x1E, 0), (0x41, 0x1E, 2)], sleeps=[0.03, 0.01],
       texts={"editor_edit": "a"}),
    sc("raw-key-to-the-window-in-front", ("send_raw_key_down_up", (0x41, 0x1E), {}),
       ("target", "editor"), ("activate", "editor"),
       key_events=[(0x41, 0x1E, 0), (0x41, 0x1E, 2)], sleeps=[0.01], target="editor_edit",
       texts={"editor_edit": "a"}),
    sc("raw-key-to-a-dialog-field-in-front", ("send_raw_key", (0x41, 0x1E, False), {}),
       ("target", "login_password"), ("activate", "login"), key_events=[(0x41, 0x1E, 2)]),
    sc("raw-key-without-target", ("send_raw_key_down_up", (0x41, 0x1E), {}), ("activate", "login"),
       key_events=[(0x41, 0x1E, 0), (0x41, 0x1E, 2)], sleeps=[0.01], texts={"login_user": "a"}),
]
