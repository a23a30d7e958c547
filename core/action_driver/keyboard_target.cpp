// Keyboard target resolution: the window that takes the keyboard input of the calling thread.
//
// The thread's remembered target window is narrowed to the edit control inside it (a direct
// "Edit" child, or the "Edit" of its first "ComboBox" child), which then becomes the remembered
// target; a modal dialog of the target's top-level window (its last active pop-up, a foreground
// window it owns, or the standard dialog the target lies in) takes the input instead, through its
// first edit-like control. Every Win32 call goes through `self._user32`, the per-thread target
// through the instance's `_get_thread_target_hwnd` / `_set_thread_target_hwnd`.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

constexpr int GW_OWNER = 4;

// `FindWindowExW(parent, after, class_name, None)`: the next direct child of `parent` after
// `after` (None for the first), of that class (None for any); None when there is none.
nb::object find_child(nb::handle self, nb::handle parent, nb::handle after, const char *class_filter) {
    nb::object filter = class_filter ? nb::object(nb::str(class_filter)) : nb::none();
    return user32_call(self, "FindWindowExW", parent, after, filter, nb::none());
}

// Whether the class name of `hwnd`, read with a buffer of 16 characters, is the standard dialog's.
bool is_standard_dialog(nb::handle self, nb::handle hwnd) { return equals(class_name(self, hwnd, 16), "#32770"); }

// ---- the edit control of a window ------------------------------------------------------------

constexpr auto find_input_target_sig = args::spec("ActionDriver._find_input_target", {{"self"}, {"hwnd"}});

nb::object find_input_target(nb::handle self, nb::handle hwnd) {
    if (!found(hwnd)) return nb::borrow(hwnd);
    try {
        nb::object edit = find_child(self, hwnd, nb::none(), "Edit");
        if (found(edit)) return edit;
        // Only the first combo box is examined; a drop-down list has no edit.
        nb::object combo = find_child(self, hwnd, nb::none(), "ComboBox");
        if (found(combo)) {
            nb::object combo_edit = find_child(self, combo, nb::none(), "Edit");
            if (found(combo_edit)) return combo_edit;
        }
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
    return nb::borrow(hwnd);
}

constexpr auto get_target_for_input_sig = args::spec("ActionDriver._get_target_for_input", {{"self"}});

nb::object get_target_for_input(nb::handle self) {
    nb::object hwnd = call_method(self, "_get_thread_target_hwnd");
    if (!found(hwnd)) return nb::none();
    nb::object resolved = call_method(self, "_find_input_target", hwnd);
    // Later calls start from the edit control.
    if (compare(resolved, hwnd, Py_NE)) call_method(self, "_set_thread_target_hwnd", resolved);
    return resolved;
}

// ---- the first edit-like window of a tree --------------------------------------------------------

constexpr auto find_edit_deep_sig = args::spec("ActionDriver._find_edit_deep", {{"self"}, {"hwnd"}});

// Whether the class name of `hwnd` (64-character buffer) looks like an edit control's.
bool edit_like_window(nb::handle self, nb::handle hwnd) { return edit_like(class_name(self, hwnd, 64)); }

// Pre-order: a window is tested before its children, and each child's whole subtree is searched
// before the next child. The walk keeps its own stack of the windows whose children are being
// visited, so that no depth of tree can exhaust the native stack. An ordinary exception raised
// while a window is examined (its class name, or the enumeration of its children) gives up that
// window and what is left of its subtree; the walk goes on with its next sibling.
nb::object find_edit_deep(nb::handle self, nb::handle hwnd) {
    try {
        if (edit_like_window(self, hwnd)) return nb::borrow(hwnd);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }

    struct Level {
        nb::object window, last_child;  // the window whose children are visited, the one visited last
    };
    std::vector<Level> stack;
    stack.push_back({nb::borrow(hwnd), nb::none()});
    while (!stack.empty()) {
        nb::object child;
        try {
            Level &level = stack.back();
            child = find_child(self, level.window, level.last_child, nullptr);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            stack.pop_back();
            continue;
        }
        if (!found(child)) {
            stack.pop_back();
            continue;
        }
        stack.back().last_child = child;
        try {
            if (edit_like_window(self, child)) return child;
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            continue;  // the child is skipped with its subtree
        }
        stack.push_back({child, nb::none()});
    }
    return nb::none();
}

// ---- modal dialogs ------------------------------------------------------------------------------

constexpr auto find_modal_dialog_sig = args::spec("ActionDriver._find_modal_dialog", {{"self"}, {"target_hwnd"}});

nb::object find_modal_dialog(nb::handle self, nb::handle target_hwnd) {
    if (!found(target_hwnd)) return nb::none();
    try {
        nb::object target_root = top_level(self, target_hwnd);

        // A visible pop-up that the top-level window showed last.
        nb::object popup = user32_call(self, "GetLastActivePopup", target_root);
        if (truth(popup) && compare(popup, target_root, Py_NE) && truth(user32_call(self, "IsWindowVisible", popup)))
            return popup;

        // The foreground window, when its top-level window is owned by the target's.
        nb::object fg = user32_call(self, "GetForegroundWindow");
        if (truth(fg) && compare(fg, target_root, Py_NE)) {
            nb::object fg_root = top_level(self, fg);
            nb::object fg_owner = user32_call(self, "GetWindow", fg_root, GW_OWNER);
            if (truth(fg_owner) && compare(user32_call(self, "GetAncestor", fg_owner, GA_ROOT), target_root, Py_EQ))
                return fg;
        }

        // The target already lies inside a standard dialog.
        if (is_standard_dialog(self, target_root)) return target_root;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
    return nb::none();
}

constexpr auto has_modal_dialog_sig = args::spec("ActionDriver._has_modal_dialog", {{"self"}});

bool has_modal_dialog(nb::handle self) {
    nb::object hwnd = call_method(self, "_get_target_for_input");
    return !hwnd.is_none() && !call_method(self, "_find_modal_dialog", hwnd).is_none();
}

// Whether the dialog found for `target` is the target's own top-level window while the target is
// itself an edit control: then the target takes the input, not the dialog's first edit control
// (a click into a dialog's second field types into that field). A failing test counts as no.
bool typing_into_own_dialog(nb::handle self, nb::handle target, nb::handle dialog) {
    try {
        return compare(dialog, top_level(self, target), Py_EQ) && edit_like_window(self, target);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// The dialog's first edit-like window, else the dialog.
nb::object dialog_input(nb::handle self, nb::handle dialog) {
    nb::object edit = call_method(self, "_find_edit_deep", dialog);
    return found(edit) ? edit : nb::borrow(dialog);
}

constexpr auto get_dialog_input_hwnd_sig = args::spec("ActionDriver._get_dialog_input_hwnd", {{"self"}});

nb::object get_dialog_input_hwnd(nb::handle self) {
    nb::object hwnd = call_method(self, "_get_target_for_input");
    if (found(hwnd)) {
        nb::object dialog = call_method(self, "_find_modal_dialog", hwnd);
        if (!found(dialog)) return nb::none();
        if (typing_into_own_dialog(self, hwnd, dialog)) return hwnd;
        return dialog_input(self, dialog);
    }
    if (background_mode(self)) return nb::none();

    // Without a target in the foreground: a standard dialog that has the focus.
    nb::object fg = user32_call(self, "GetForegroundWindow");
    if (!truth(fg)) return nb::none();
    if (is_standard_dialog(self, fg)) return dialog_input(self, fg);
    return nb::none();
}

}  // namespace

nb::object top_level(nb::handle self, nb::handle hwnd) {
    nb::object root = user32_call(self, "GetAncestor", hwnd, GA_ROOT);
    return truth(root) ? root : nb::borrow(hwnd);
}

bool edit_like(nb::handle name) {
    if (!truth(name)) return false;
    nb::object lowered = nb::getattr(name, "lower")();
    for (const char *part : {"edit", "rich"}) {
        int r = PySequence_Contains(lowered.ptr(), nb::str(part).ptr());
        if (r < 0) throw_error_already_set();
        if (r) return true;
    }
    return false;
}

nb::object make_find_input_target(nb::handle module) {
    return args::function<find_input_target_sig>(module, find_input_target);
}
nb::object make_get_target_for_input(nb::handle module) {
    return args::function<get_target_for_input_sig>(module, get_target_for_input);
}
nb::object make_find_edit_deep(nb::handle module) { return args::function<find_edit_deep_sig>(module, find_edit_deep); }
nb::object make_find_modal_dialog(nb::handle module) {
    return args::function<find_modal_dialog_sig>(module, find_modal_dialog);
}
nb::object make_has_modal_dialog(nb::handle module) {
    return args::function<has_modal_dialog_sig>(module, has_modal_dialog);
}
nb::object make_get_dialog_input_hwnd(nb::handle module) {
    return args::function<get_dialog_input_hwnd_sig>(module, get_dialog_input_hwnd);
}

}  // namespace vireo::action_driver
