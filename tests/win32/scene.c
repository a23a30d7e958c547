/* A Win32 test scene for the action driver, run on Wine's user32, and a line server through
 * which the tests call user32 from other threads of this process.
 *
 * The scene: a top-level window "Vireo scene" (class VireoScene) with a push button, a disabled
 * button, a single-line edit, a multi-line edit and a static control; on request a login dialog
 * of the standard dialog class "#32770" owned by it (a user edit, a password edit and OK), the
 * owner disabled while it is up. On request more windows, described by the tests, in GUI threads
 * of their own (see `build`), each standing for an application: global keyboard input goes to the
 * foreground window's thread, and a thread's key state follows the input it takes out of its own
 * queue, so the scene's main window can stand in front of them as another application's does.
 *
 * Every window of the scene is subclassed and records the messages of interest (mouse, wheel,
 * key, character, focus, activation, capture, command) with wParam, lParam and where the message
 * came from:
 *   p  taken from the posted-message queue (PostMessage, and the characters TranslateMessage posts)
 *   i  taken from the input queue (hardware input: SendInput, keybd_event, the moves the system
 *      makes when the cursor or the capture changes)
 *   x  sent from another thread (InSendMessage is true)
 *   s  sent or called in this thread (DefWindowProc, the controls' own notifications)
 *   o  anything else the loop took out (paint)
 * The queue is told apart in the message loop: it asks PeekMessage for posted messages first
 * (PM_QS_POSTMESSAGE), then for input (PM_QS_INPUT), then for paint (PM_QS_PAINT); posted before
 * input is also the order in which GetMessage takes them. The loop records each message it takes
 * out for a window of the scene, with its queue, also when a dialog's IsDialogMessage then handles
 * it without passing it to a window procedure (as it does with Esc and Tab); a window procedure
 * that sees exactly that message (window, number, wParam, lParam) first does not record it again.
 * Every other message a window procedure sees was sent.
 * A message for a window inside a standard dialog ("#32770") goes through IsDialogMessage, as a
 * dialog box's own loop does; the modal dialog runs the same loop, so its messages are classified
 * too. Each GUI thread has a loop and a dispatch record of its own.
 *
 * The line server. Standard input carries one request a line, standard output one answer a line.
 * A reader thread reads the lines (a plain blocking read in a thread that never touches user32);
 * every request begins with a tag naming the caller's thread, and each tag gets a worker thread
 * of its own, created at first use. A worker waits for its next request with
 * MsgWaitForMultipleObjects and handles the messages of its own queue meanwhile: a thread that
 * has called user32 has a queue, and the GUI thread may send to it (DestroyWindow does), so it
 * must never block without pumping.
 *
 * Requests (numbers in hexadecimal; "tag" is any word without blanks):
 *   tag has NAME                       ok 1 when user32 exports NAME, ok 0 otherwise
 *   tag call NAME ERR ARG...           call user32's NAME; ERR is the thread's last error to set
 *                                      before the call, or "-" to leave it; each ARG is vHEX, a
 *                                      register value, or bHEX, the bytes of a buffer passed by
 *                                      pointer. Answer: ok RAX LASTERROR bHEX... with the bytes
 *                                      of every buffer after the call, in argument order.
 *   tag scene                          ok name=HWND ... for every window of the scene that is up
 *   tag log                            ok SEQ:HWND:MSG:WPARAM:LPARAM:SOURCE ...
 *   tag clear                          empty the log
 *   tag sync                           ok once the loop of every GUI thread has found its posted and
 *                                      input queues empty (nothing left but paint)
 *   tag text HWND                      ok HEX: the window's text in UTF-16LE
 *   tag focus HWND                     the GUI thread activates the scene and focuses HWND
 *   tag reset                          each GUI thread closes a menu that is open; answers once
 *                                      no thread is in a menu loop
 *   tag dialog                         open the login dialog; answers when it is shown
 *   tag enddialog                      close it; answers when it is gone
 *   tag build THREAD CLASS PARENT OWNER X Y W H FLAGS TITLE
 *                                      create a window in GUI thread THREAD (1 to 8, started now if
 *                                      it is not running), subclassed and recorded like the others. CLASS
 *                                      is a window class; one that is not registered yet gets an
 *                                      application window class of that name, whose windows give the
 *                                      focus to their edit control. PARENT and OWNER are handles (0:
 *                                      none); X Y W H the place, on the screen for a top-level window,
 *                                      in the parent's client area for a child; TITLE the text in
 *                                      UTF-8 hex ("-": empty); FLAGS letters ("-": none): m a
 *                                      multi-line edit, d a combo box with an edit (else a combo box
 *                                      is a drop-down list), h hidden. Top-level windows are shown
 *                                      without being activated. Answer: ok HWND, and for a combo box
 *                                      with an edit the edit's handle (recorded too).
 *   tag unbuild                        close the menus, destroy every window made by build and end
 *                                      their threads
 *   tag keys                           ok VK... the keys down on the keyboard (GetAsyncKeyState)
 *   tag quit                           ok, then the scene closes and the program ends
 * Failures answer "err TEXT". The program prints "ready" when the scene is up, and ends when its
 * main window is destroyed or its standard input closes.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WM_APP_SYNC (WM_APP + 1)
#define WM_APP_DIALOG (WM_APP + 2)
#define WM_APP_ENDDIALOG (WM_APP + 3)
#define WM_APP_FOCUS (WM_APP + 4)
#define WM_APP_RESET (WM_APP + 5)
#define WM_APP_BUILD (WM_APP + 6)
#define WM_APP_UNBUILD (WM_APP + 7)

#define SYNC_TIMER 1

#define MAX_ARGS 16
#define MAX_WINDOWS 256
#define MAX_GUI_THREADS 9

/* ---- windows of the scene ----------------------------------------------------------------- */

typedef struct {
    const char *name; /* NULL for a window made by `build` */
    HWND hwnd;
    WNDPROC old;
} scene_window;

enum { W_MAIN, W_BUTTON, W_DISABLED, W_EDIT, W_MEMO, W_STATIC, W_DIALOG, W_USER, W_PASSWORD, W_OK, W_COUNT };

/* The named windows of the scene, then the windows made by `build` in creation order. */
static scene_window windows[MAX_WINDOWS] = {
    {"main", 0, 0}, {"button", 0, 0}, {"disabled", 0, 0}, {"edit", 0, 0}, {"memo", 0, 0}, {"static", 0, 0},
    {"dialog", 0, 0}, {"user", 0, 0}, {"password", 0, 0}, {"ok", 0, 0},
};
static int window_count = W_COUNT;

static CRITICAL_SECTION scene_lock; /* guards the handles in `windows` and the log */

static scene_window *find_window(HWND hwnd) {
    for (int i = 0; i < window_count; i++)
        if (windows[i].hwnd == hwnd) return &windows[i];
    return NULL;
}

/* ---- GUI threads -------------------------------------------------------------------------- */

/* A thread that owns windows of the scene: the main thread, and the ones that `build` starts.
 * Each has a message-only window that takes the line server's requests for it, and remembers the
 * message its loop dispatches. */
typedef struct {
    DWORD id;
    HANDLE thread;
    HWND control;
    HANDLE sync_event;
    volatile LONG sync_wanted; /* signal `sync_event` once the queues are found empty */
    MSG dispatching;
    int dispatching_pending; /* `dispatching` has not yet reached its window procedure */
} gui_thread;

static gui_thread guis[MAX_GUI_THREADS]; /* the main thread first */

static gui_thread *current_gui(void) {
    DWORD id = GetCurrentThreadId();
    for (int i = 1; i < MAX_GUI_THREADS; i++)
        if (guis[i].id == id) return &guis[i];
    return &guis[0];
}

/* ---- the message log ---------------------------------------------------------------------- */

typedef struct {
    LONG seq;
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    char source;
} record;

#define LOG_CAPACITY 65536
static record log_records[LOG_CAPACITY];
static int log_count;
static LONG log_seq;

static int of_interest(UINT msg) {
    if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) return 1;  /* moves, buttons, wheels */
    if (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) return 1;      /* keys and characters */
    switch (msg) {
    case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ACTIVATE: case WM_ACTIVATEAPP:
    case WM_NCACTIVATE: case WM_MOUSEACTIVATE: case WM_CAPTURECHANGED: case WM_COMMAND:
    case WM_IME_CHAR:
        return 1;
    }
    return 0;
}

static void add_record(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, char source) {
    EnterCriticalSection(&scene_lock);
    if (log_count < LOG_CAPACITY) {
        record *r = &log_records[log_count++];
        r->seq = ++log_seq;
        r->hwnd = hwnd;
        r->msg = msg;
        r->wp = wp;
        r->lp = lp;
        r->source = source;
    }
    LeaveCriticalSection(&scene_lock);
}

/* A message a window procedure sees: recorded unless it is the one the loop took out (and
 * recorded) for it. */
static void record_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    gui_thread *g = current_gui();
    if (g->dispatching_pending && g->dispatching.hwnd == hwnd && g->dispatching.message == msg &&
        g->dispatching.wParam == wp && g->dispatching.lParam == lp) {
        g->dispatching_pending = 0;
        return;
    }
    if (of_interest(msg)) add_record(hwnd, msg, wp, lp, InSendMessage() ? 'x' : 's');
}

/* A message the loop took out of a queue: recorded for a window of the scene. */
static void record_taken(const MSG *m, char source) {
    if (!m->hwnd || !of_interest(m->message)) return;
    EnterCriticalSection(&scene_lock);
    int known = find_window(m->hwnd) != NULL;
    LeaveCriticalSection(&scene_lock);
    if (known) add_record(m->hwnd, m->message, m->wParam, m->lParam, source);
}

/* ---- the message loop --------------------------------------------------------------------- */

static HANDLE dialog_shown, dialog_gone;
static volatile LONG dialog_done;

/* The standard dialog ("#32770") that `hwnd` lies in, or NULL. */
static HWND dialog_of(HWND hwnd) {
    HWND root = hwnd ? GetAncestor(hwnd, GA_ROOT) : NULL;
    wchar_t cls[8];
    if (root && GetClassNameW(root, cls, 8) && !wcscmp(cls, L"#32770")) return root;
    return NULL;
}

/* Gives the signal of a sync that waits: the thread's posted and input queues were found empty. */
static void sync_settled(gui_thread *g) {
    if (InterlockedExchange(&g->sync_wanted, 0)) {
        KillTimer(g->control, SYNC_TIMER);
        SetEvent(g->sync_event);
    }
}

/* Takes one message out of the thread's queues and dispatches it (through IsDialogMessage for a
 * window of a standard dialog); waits when there is none. Returns 0 on WM_QUIT, which a `nested`
 * loop puts back for the outer one. */
static int pump_one(int nested) {
    gui_thread *g = current_gui();
    MSG m;
    char source;
    if (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE)) source = 'p';
    else if (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE | PM_QS_INPUT)) source = 'i';
    else {
        sync_settled(g);
        if (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE | PM_QS_PAINT)) source = 'o';
        else {
            MsgWaitForMultipleObjects(0, NULL, FALSE, INFINITE, QS_ALLINPUT);
            return 1;
        }
    }
    if (m.message == WM_QUIT) {
        if (nested) PostQuitMessage((int)m.wParam);
        return 0;
    }
    record_taken(&m, source);
    g->dispatching = m;
    g->dispatching_pending = 1;
    HWND dialog = dialog_of(m.hwnd);
    if (!dialog || !IsDialogMessageW(dialog, &m)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    g->dispatching_pending = 0;
    return 1;
}

/* True when the calling thread's queues hold a posted or an input message. */
static int queues_busy(void) {
    MSG m;
    return PeekMessageW(&m, NULL, 0, 0, PM_NOREMOVE | PM_QS_POSTMESSAGE | PM_QS_INPUT) != 0;
}

/* WM_APP_SYNC, posted behind everything the line server's callers posted before it. While posted or
 * input messages still wait, the signal waits until the queues are found empty: by the thread's
 * own loop, or by the sync's timer when a modal loop (a menu's, entered while handling the input)
 * runs in its place. A loop that takes all messages in their order takes a WM_TIMER out only when no
 * posted or input message waits; the scene's loop may take it before input, so the queues are
 * looked at again. (Posting the sync again would go ahead of the input every time.) */
static void handle_sync(HWND hwnd) {
    gui_thread *g = current_gui();
    InterlockedExchange(&g->sync_wanted, 1);
    if (!queues_busy()) sync_settled(g);
    else SetTimer(hwnd, SYNC_TIMER, USER_TIMER_MINIMUM, NULL);
}

/* ---- window procedures -------------------------------------------------------------------- */

static LRESULT CALLBACK recorder(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
static LRESULT CALLBACK control_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

static void subclass(int index, HWND hwnd) {
    EnterCriticalSection(&scene_lock);
    windows[index].hwnd = hwnd;
    windows[index].old = (WNDPROC)SetWindowLongPtrW(hwnd, GWLP_WNDPROC, (LONG_PTR)recorder);
    LeaveCriticalSection(&scene_lock);
}

static LRESULT CALLBACK recorder(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    record_message(hwnd, msg, wp, lp);
    EnterCriticalSection(&scene_lock);
    scene_window *w = find_window(hwnd);
    WNDPROC old = w ? w->old : NULL;
    int is_dialog = w == &windows[W_DIALOG];
    LeaveCriticalSection(&scene_lock);
    if (is_dialog && msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        InterlockedExchange(&dialog_done, 1);
        return 0;
    }
    if (!old) return DefWindowProcW(hwnd, msg, wp, lp);
    return CallWindowProcW(old, hwnd, msg, wp, lp);
}

static HWND make_child(HWND parent, const wchar_t *cls, const wchar_t *text, DWORD style,
                       int x, int y, int w, int h, int id) {
    HWND hwnd = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                                (HMENU)(INT_PTR)id, GetModuleHandleW(NULL), NULL);
    SendMessageW(hwnd, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), FALSE);
    return hwnd;
}

/* The login dialog, modal as a dialog box is: the owner is disabled, the dialog's own loop runs
 * until OK (or Cancel) ends it, the owner is enabled again before the dialog goes. */
static void run_dialog(HWND owner) {
    HWND dlg = CreateWindowExW(WS_EX_DLGMODALFRAME, L"#32770", L"Login",
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS,
                               260, 220, 320, 200, owner, NULL, GetModuleHandleW(NULL), NULL);
    if (!dlg) {
        SetEvent(dialog_shown);
        return;
    }
    subclass(W_DIALOG, dlg);
    subclass(W_USER, make_child(dlg, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 20, 20, 260, 24, 201));
    subclass(W_PASSWORD, make_child(dlg, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD,
                                    20, 56, 260, 24, 202));
    subclass(W_OK, make_child(dlg, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 110, 100, 90, 28, IDOK));
    InterlockedExchange(&dialog_done, 0);
    EnableWindow(owner, FALSE);
    ShowWindow(dlg, SW_SHOW);
    SetForegroundWindow(dlg);
    SetFocus(windows[W_USER].hwnd);
    SetEvent(dialog_shown);
    int running = 1;
    while (running && !dialog_done) running = pump_one(1);
    EnableWindow(owner, TRUE);
    SetForegroundWindow(owner);
    EnterCriticalSection(&scene_lock);
    for (int i = W_DIALOG; i <= W_OK; i++) windows[i].hwnd = NULL;
    LeaveCriticalSection(&scene_lock);
    DestroyWindow(dlg);
    SetEvent(dialog_gone);
}

static LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    record_message(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_APP_DIALOG:
        if (!windows[W_DIALOG].hwnd) run_dialog(hwnd);
        return 0;
    case WM_APP_ENDDIALOG:
        InterlockedExchange(&dialog_done, 1);
        return 0;
    case WM_APP_FOCUS: {
        HWND target = (HWND)lp;
        SetForegroundWindow(GetAncestor(target, GA_ROOT));
        return (LRESULT)SetFocus(target);
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

static int create_scene(void) {
    HINSTANCE inst = GetModuleHandleW(NULL);
    WNDCLASSW wc = {0};
    wc.lpfnWndProc = main_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"VireoScene";
    if (!RegisterClassW(&wc)) return 0;
    wc.lpfnWndProc = control_proc;
    wc.hbrBackground = NULL;
    wc.lpszClassName = L"VireoControl";
    if (!RegisterClassW(&wc)) return 0;
    HWND main = CreateWindowExW(0, L"VireoScene", L"Vireo scene", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                100, 100, 640, 480, NULL, NULL, inst, NULL);
    if (!main) return 0;
    EnterCriticalSection(&scene_lock);
    windows[W_MAIN].hwnd = main;
    LeaveCriticalSection(&scene_lock);
    /* The requests for this thread go to a window of their own: a window that owns a menu does not
     * get the messages posted to it while its menu loop runs. */
    guis[0].control = CreateWindowExW(0, L"VireoControl", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, inst, NULL);
    if (!guis[0].control) return 0;
    subclass(W_BUTTON, make_child(main, L"BUTTON", L"Apply", WS_TABSTOP | BS_PUSHBUTTON, 20, 20, 120, 32, 101));
    subclass(W_DISABLED, make_child(main, L"BUTTON", L"Disabled", WS_DISABLED | BS_PUSHBUTTON, 160, 20, 120, 32, 102));
    subclass(W_EDIT, make_child(main, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 20, 72, 300, 24, 103));
    subclass(W_MEMO, make_child(main, L"EDIT", L"", WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE |
                                ES_AUTOVSCROLL | ES_WANTRETURN, 20, 112, 300, 200, 104));
    subclass(W_STATIC, make_child(main, L"STATIC", L"Label", 0, 340, 72, 200, 24, 105));
    ShowWindow(main, SW_SHOW);
    UpdateWindow(main);
    SetForegroundWindow(main);
    SetFocus(windows[W_EDIT].hwnd);
    return 1;
}

/* ---- windows made on request, in GUI threads of their own --------------------------------- */

typedef struct {
    wchar_t cls[128];
    wchar_t title[256];
    HWND parent, owner;
    int x, y, w, h;
    int multiline, with_edit, hidden;
    HWND made, edit; /* the results */
} build_request;

/* Registers a window made by `build`; 0 when the table is full. */
static int add_built(HWND hwnd) {
    EnterCriticalSection(&scene_lock);
    int ok = window_count < MAX_WINDOWS;
    if (ok) {
        scene_window *w = &windows[window_count++];
        w->name = NULL;
        w->hwnd = hwnd;
        w->old = (WNDPROC)SetWindowLongPtrW(hwnd, GWLP_WNDPROC, (LONG_PTR)recorder);
    }
    LeaveCriticalSection(&scene_lock);
    return ok;
}

/* The window class of an application window: it gives the focus to its edit control (a direct
 * child, else the edit of its first combo box), as an editor's main window does. */
static LRESULT CALLBACK app_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SETFOCUS) {
        HWND edit = FindWindowExW(hwnd, NULL, L"Edit", NULL);
        HWND combo = edit ? NULL : FindWindowExW(hwnd, NULL, L"ComboBox", NULL);
        if (combo) edit = FindWindowExW(combo, NULL, L"Edit", NULL);
        if (edit) SetFocus(edit);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

static int class_known(const wchar_t *cls) {
    WNDCLASSW wc;
    return GetClassInfoW(NULL, cls, &wc) || GetClassInfoW(GetModuleHandleW(NULL), cls, &wc);
}

static void build_window(build_request *r) {
    HINSTANCE inst = GetModuleHandleW(NULL);
    r->made = r->edit = NULL;
    if (!class_known(r->cls)) {
        WNDCLASSW wc = {0};
        wc.lpfnWndProc = app_proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
        wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
        wc.lpszClassName = r->cls;
        if (!RegisterClassW(&wc)) return;
    }
    DWORD style = 0, ex = 0;
    if (r->parent) {
        style = WS_CHILD | (r->hidden ? 0 : WS_VISIBLE);
        if (!lstrcmpiW(r->cls, L"Edit"))
            style |= WS_BORDER | WS_TABSTOP |
                     (r->multiline ? WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN : ES_AUTOHSCROLL);
        else if (!_wcsnicmp(r->cls, L"RichEdit", 8))
            style |= WS_BORDER | WS_TABSTOP | (r->multiline ? ES_MULTILINE | ES_WANTRETURN : ES_AUTOHSCROLL);
        else if (!lstrcmpiW(r->cls, L"ComboBox"))
            style |= WS_TABSTOP | WS_VSCROLL | (r->with_edit ? CBS_DROPDOWN : CBS_DROPDOWNLIST);
        else if (!lstrcmpiW(r->cls, L"Button"))
            style |= WS_TABSTOP | BS_PUSHBUTTON;
    } else if (!wcscmp(r->cls, L"#32770")) {
        style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS;
        ex = WS_EX_DLGMODALFRAME;
    } else {
        style = r->owner ? WS_POPUP | WS_CAPTION | WS_SYSMENU : WS_OVERLAPPEDWINDOW;
    }
    HWND hwnd = CreateWindowExW(ex, r->cls, r->title, style, r->x, r->y, r->w, r->h,
                                r->parent ? r->parent : r->owner, NULL, inst, NULL);
    if (!hwnd) return;
    SendMessageW(hwnd, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), FALSE);
    if (!add_built(hwnd)) {
        DestroyWindow(hwnd);
        return;
    }
    if (r->with_edit) {
        r->edit = FindWindowExW(hwnd, NULL, L"Edit", NULL);
        if (r->edit && !add_built(r->edit)) r->edit = NULL;
    }
    if (!r->parent && !r->hidden) ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    r->made = hwnd;
}

/* Destroys the calling thread's windows made by `build`: owned windows, made after their owners,
 * before them; child windows go with their top-level window. */
static void destroy_built(void) {
    EnterCriticalSection(&scene_lock);
    int count = window_count;
    LeaveCriticalSection(&scene_lock);
    for (int i = count - 1; i >= W_COUNT; i--) {
        HWND hwnd = windows[i].hwnd;
        if (IsWindow(hwnd) && GetWindowThreadProcessId(hwnd, NULL) == GetCurrentThreadId() &&
            !(GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD))
            DestroyWindow(hwnd);
    }
}

static LRESULT CALLBACK control_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_APP_SYNC:
        handle_sync(hwnd);
        return 0;
    case WM_TIMER:
        if (wp == SYNC_TIMER && !queues_busy()) sync_settled(current_gui());
        return 0;
    case WM_APP_BUILD:
        build_window((build_request *)lp);
        return 0;
    case WM_APP_RESET:
        EndMenu();
        return 0;
    case WM_APP_UNBUILD:
        destroy_built();
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

typedef struct {
    gui_thread *g;
    HANDLE ready;
} gui_start;

static DWORD WINAPI gui_main(LPVOID arg) {
    gui_start *start = arg;
    gui_thread *g = start->g;
    g->id = GetCurrentThreadId();
    g->control = CreateWindowExW(0, L"VireoControl", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                 GetModuleHandleW(NULL), NULL);
    HWND control = g->control;
    SetEvent(start->ready);
    if (!control) return 1;
    while (pump_one(0)) {}
    DestroyWindow(control);
    return 0;
}

/* Waits for `h` while handling the calling thread's messages; 0 when `ms` pass first. With no
 * handle, a pause of `ms` that handles the messages meanwhile. */
static int wait_pumping(HANDLE h, DWORD ms) {
    DWORD count = h ? 1 : 0;
    DWORD until = GetTickCount() + ms;
    for (;;) {
        DWORD now = GetTickCount();
        if ((LONG)(until - now) <= 0) return 0;
        DWORD r = MsgWaitForMultipleObjects(count, &h, FALSE, until - now, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0 && count) return 1;
        if (r != WAIT_OBJECT_0 + count) return 0;
        MSG m;
        while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
}

/* GUI thread `n` (1 or more), started now if it is not running; NULL if it cannot start. */
static gui_thread *start_gui(int n) {
    if (n < 1 || n >= MAX_GUI_THREADS) return NULL;
    gui_thread *g = &guis[n];
    if (g->thread) return g->control ? g : NULL;
    gui_start start = {g, CreateEventW(NULL, TRUE, FALSE, NULL)};
    g->thread = CreateThread(NULL, 0, gui_main, &start, 0, NULL);
    int ok = g->thread && wait_pumping(start.ready, 5000) && g->control;
    CloseHandle(start.ready);
    return ok ? g : NULL;
}

#define MENU_MODES (GUI_INMENUMODE | GUI_POPUPMENUMODE | GUI_SYSTEMMENUMODE)

/* Each GUI thread ends the menu it has open; true once no thread is in a menu loop any more. A
 * thread leaves its loop only after EndMenu has returned (the loop unwinds when the request's
 * handler is done), so the threads' state is watched until then. */
static int close_menus(void) {
    for (int i = 0; i < MAX_GUI_THREADS; i++)
        if (guis[i].control) SendMessageW(guis[i].control, WM_APP_RESET, 0, 0);
    DWORD until = GetTickCount() + 5000;
    for (;;) {
        int open = 0;
        for (int i = 0; i < MAX_GUI_THREADS && !open; i++) {
            GUITHREADINFO info = {0};
            info.cbSize = sizeof info;
            open = guis[i].control && GetGUIThreadInfo(guis[i].id, &info) && (info.flags & MENU_MODES);
        }
        if (!open) return 1;
        if ((LONG)(until - GetTickCount()) <= 0) return 0;
        wait_pumping(NULL, 1);
    }
}

/* Ends the GUI threads that `build` started, each destroying its windows first. Their menus must
 * be closed (close_menus): a menu's loop would take the thread's WM_QUIT from its own loop. */
static int stop_guis(void) {
    int ok = 1;
    for (int n = 1; n < MAX_GUI_THREADS; n++) {
        gui_thread *g = &guis[n];
        if (!g->thread) continue;
        if (g->control) SendMessageW(g->control, WM_APP_UNBUILD, 0, 0);
        if (!wait_pumping(g->thread, 5000)) {
            ok = 0;
            continue;
        }
        CloseHandle(g->thread);
        HANDLE sync_event = g->sync_event;
        memset(g, 0, sizeof *g);
        g->sync_event = sync_event;
    }
    if (ok) {
        EnterCriticalSection(&scene_lock);
        window_count = W_COUNT;
        LeaveCriticalSection(&scene_lock);
    }
    return ok;
}

/* ---- the line server ---------------------------------------------------------------------- */

static HANDLE out_handle;
static CRITICAL_SECTION out_lock;

typedef struct {
    char *data;
    size_t len, cap;
} text;

static void text_reserve(text *t, size_t extra) {
    if (t->len + extra + 1 <= t->cap) return;
    size_t cap = t->cap ? t->cap : 256;
    while (cap < t->len + extra + 1) cap *= 2;
    t->data = realloc(t->data, cap);
    if (!t->data) ExitProcess(3);
    t->cap = cap;
}

static void text_add(text *t, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    text_reserve(t, (size_t)n);
    va_start(ap, fmt);
    _vsnprintf(t->data + t->len, (size_t)n + 1, fmt, ap);
    va_end(ap);
    t->len += (size_t)n;
}

static void text_hex(text *t, const void *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *b = bytes;
    text_reserve(t, 2 * n);
    for (size_t i = 0; i < n; i++) {
        t->data[t->len++] = digits[b[i] >> 4];
        t->data[t->len++] = digits[b[i] & 15];
    }
    t->data[t->len] = 0;
}

static void answer(text *t) {
    text_add(t, "\n");
    EnterCriticalSection(&out_lock);
    DWORD done = 0;
    size_t at = 0;
    while (at < t->len && WriteFile(out_handle, t->data + at, (DWORD)(t->len - at), &done, NULL) && done)
        at += done;
    LeaveCriticalSection(&out_lock);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes hex digits into `out` (at least len / 2 bytes); 0 on a bad digit or odd length. */
static int unhex(const char *s, size_t len, unsigned char *out) {
    if (len % 2) return 0;
    for (size_t i = 0; i < len; i += 2) {
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i / 2] = (unsigned char)(hi << 4 | lo);
    }
    return 1;
}

static int parse_u64(const char *s, uint64_t *value) {
    char *end;
    if (!*s) return 0;
    *value = _strtoui64(s, &end, 16);
    return *end == 0;
}

/* Splits a line in place at blanks; returns the number of words. */
static int split(char *line, char **words, int max) {
    int n = 0;
    char *p = line;
    while (*p && n < max) {
        while (*p == ' ') p++;
        if (!*p) break;
        words[n++] = p;
        while (*p && *p != ' ') p++;
        if (*p) *p++ = 0;
    }
    return n;
}

typedef uint64_t(WINAPI *any_function)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t);

static HMODULE user32;

static void do_call(char **words, int n, text *out) {
    if (n < 2) {
        text_add(out, "err call needs a name and a last error");
        return;
    }
    FARPROC fn = GetProcAddress(user32, words[0]);
    if (!fn) {
        text_add(out, "err function %s not found", words[0]);
        return;
    }
    int argc = n - 2;
    if (argc > MAX_ARGS) {
        text_add(out, "err at most %d arguments", MAX_ARGS);
        return;
    }
    uint64_t regs[MAX_ARGS] = {0};
    unsigned char *buffers[MAX_ARGS] = {0};
    size_t sizes[MAX_ARGS] = {0};
    int ok = 1;
    for (int i = 0; i < argc && ok; i++) {
        const char *a = words[i + 2];
        if (a[0] == 'v') {
            ok = parse_u64(a + 1, &regs[i]);
        } else if (a[0] == 'b') {
            size_t len = strlen(a + 1);
            sizes[i] = len / 2;
            /* A little slack past the end, so that even an empty buffer is a valid pointer. */
            buffers[i] = calloc(sizes[i] + 16, 1);
            ok = buffers[i] && unhex(a + 1, len, buffers[i]);
            regs[i] = (uint64_t)(uintptr_t)buffers[i];
        } else {
            ok = 0;
        }
    }
    uint64_t set_error = 0;
    int set = strcmp(words[1], "-") != 0;
    if (ok && set) ok = parse_u64(words[1], &set_error);
    if (!ok) {
        text_add(out, "err bad arguments");
    } else {
        if (set) SetLastError((DWORD)set_error);
        uint64_t rax = ((any_function)fn)(regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6], regs[7],
                                          regs[8], regs[9], regs[10], regs[11], regs[12], regs[13], regs[14],
                                          regs[15]);
        DWORD error = GetLastError();
        text_add(out, "ok %llx %lx", (unsigned long long)rax, (unsigned long)error);
        for (int i = 0; i < argc; i++) {
            if (words[i + 2][0] != 'b') continue;
            text_add(out, " b");
            text_hex(out, buffers[i], sizes[i]);
        }
    }
    for (int i = 0; i < argc; i++) free(buffers[i]);
}

static HWND main_window(void) {
    EnterCriticalSection(&scene_lock);
    HWND hwnd = windows[W_MAIN].hwnd;
    LeaveCriticalSection(&scene_lock);
    return hwnd;
}

static void add_scene(text *out) {
    text_add(out, "ok");
    EnterCriticalSection(&scene_lock);
    for (int i = 0; i < W_COUNT; i++)
        if (windows[i].hwnd) text_add(out, " %s=%llx", windows[i].name, (unsigned long long)(uintptr_t)windows[i].hwnd);
    LeaveCriticalSection(&scene_lock);
}

/* Decodes UTF-8 hex ("-": empty) into a wide string of `size` characters; 0 when it does not fit. */
static int wide_from_hex(const char *hex, wchar_t *wide, int size) {
    wide[0] = 0;
    if (!strcmp(hex, "-")) return 1;
    size_t len = strlen(hex);
    unsigned char bytes[1024];
    if (len / 2 >= sizeof bytes || !unhex(hex, len, bytes)) return 0;
    int got = MultiByteToWideChar(CP_UTF8, 0, (const char *)bytes, (int)(len / 2), wide, size - 1);
    if (got <= 0) return 0;
    wide[got] = 0;
    return 1;
}

/* build THREAD CLASS PARENT OWNER X Y W H FLAGS TITLE */
static void do_build(char **words, text *out) {
    build_request r = {0};
    uint64_t thread, v[6];
    int ok = parse_u64(words[0], &thread);
    words++;
    ok = ok && MultiByteToWideChar(CP_UTF8, 0, words[0], -1, r.cls, 128) > 0;
    for (int i = 0; i < 6 && ok; i++) ok = parse_u64(words[1 + i], &v[i]);
    ok = ok && wide_from_hex(words[8], r.title, 256);
    if (!ok) {
        text_add(out, "err bad window description");
        return;
    }
    r.parent = (HWND)(uintptr_t)v[0];
    r.owner = (HWND)(uintptr_t)v[1];
    r.x = (int)v[2], r.y = (int)v[3], r.w = (int)v[4], r.h = (int)v[5];
    r.multiline = strchr(words[7], 'm') != NULL;
    r.with_edit = strchr(words[7], 'd') != NULL;
    r.hidden = strchr(words[7], 'h') != NULL;
    gui_thread *g = start_gui((int)thread);
    if (!g) {
        text_add(out, "err GUI thread %d did not start", (int)thread);
        return;
    }
    SendMessageW(g->control, WM_APP_BUILD, 0, (LPARAM)&r);
    if (!r.made) {
        text_add(out, "err the window could not be made");
        return;
    }
    text_add(out, "ok %llx", (unsigned long long)(uintptr_t)r.made);
    if (r.edit) text_add(out, " %llx", (unsigned long long)(uintptr_t)r.edit);
}

static void handle_request(char *line, text *out) {
    char *words[MAX_ARGS + 4];
    int n = split(line, words, MAX_ARGS + 4);
    if (n < 2) {
        text_add(out, "err empty request");
        return;
    }
    const char *cmd = words[1];
    uint64_t value = 0;
    if (!strcmp(cmd, "call")) {
        do_call(words + 2, n - 2, out);
    } else if (!strcmp(cmd, "has") && n == 3) {
        text_add(out, "ok %d", GetProcAddress(user32, words[2]) != NULL);
    } else if (!strcmp(cmd, "scene")) {
        add_scene(out);
    } else if (!strcmp(cmd, "log")) {
        text_add(out, "ok");
        EnterCriticalSection(&scene_lock);
        for (int i = 0; i < log_count; i++) {
            record *r = &log_records[i];
            text_add(out, " %lx:%llx:%x:%llx:%llx:%c", (unsigned long)r->seq, (unsigned long long)(uintptr_t)r->hwnd,
                     r->msg, (unsigned long long)r->wp, (unsigned long long)r->lp, r->source);
        }
        if (log_count == LOG_CAPACITY) text_add(out, " full");
        LeaveCriticalSection(&scene_lock);
    } else if (!strcmp(cmd, "clear")) {
        EnterCriticalSection(&scene_lock);
        log_count = 0;
        LeaveCriticalSection(&scene_lock);
        text_add(out, "ok");
    } else if (!strcmp(cmd, "sync")) {
        int settled = 1;
        for (int i = 0; i < MAX_GUI_THREADS; i++) {
            if (!guis[i].control) continue;
            ResetEvent(guis[i].sync_event);
            PostMessageW(guis[i].control, WM_APP_SYNC, 0, 0);
        }
        for (int i = 0; i < MAX_GUI_THREADS; i++)
            if (guis[i].control && WaitForSingleObject(guis[i].sync_event, 5000) != WAIT_OBJECT_0) settled = 0;
        text_add(out, settled ? "ok" : "err the scene did not settle");
    } else if (!strcmp(cmd, "build") && n == 12) {
        do_build(words + 2, out);
    } else if (!strcmp(cmd, "unbuild")) {
        if (!close_menus()) text_add(out, "err a menu did not close");
        else text_add(out, stop_guis() ? "ok" : "err a GUI thread did not end");
    } else if (!strcmp(cmd, "keys")) {
        text_add(out, "ok");
        for (int vk = 1; vk < 256; vk++)
            if (GetAsyncKeyState(vk) & 0x8000) text_add(out, " %x", vk);
    } else if (!strcmp(cmd, "text") && n == 3 && parse_u64(words[2], &value)) {
        HWND hwnd = (HWND)(uintptr_t)value;
        int len = GetWindowTextLengthW(hwnd);
        wchar_t *buf = calloc((size_t)len + 1, sizeof(wchar_t));
        int got = buf ? GetWindowTextW(hwnd, buf, len + 1) : 0;
        text_add(out, "ok ");
        text_hex(out, buf, (size_t)got * sizeof(wchar_t));
        free(buf);
    } else if (!strcmp(cmd, "focus") && n == 3 && parse_u64(words[2], &value)) {
        LRESULT r = SendMessageW(main_window(), WM_APP_FOCUS, 0, (LPARAM)(uintptr_t)value);
        text_add(out, "ok %llx", (unsigned long long)r);
    } else if (!strcmp(cmd, "reset")) {
        text_add(out, close_menus() ? "ok" : "err a menu did not close");
    } else if (!strcmp(cmd, "dialog")) {
        ResetEvent(dialog_shown);
        PostMessageW(main_window(), WM_APP_DIALOG, 0, 0);
        if (WaitForSingleObject(dialog_shown, 5000) != WAIT_OBJECT_0) text_add(out, "err the dialog did not come up");
        else add_scene(out);
    } else if (!strcmp(cmd, "enddialog")) {
        ResetEvent(dialog_gone);
        EnterCriticalSection(&scene_lock);
        int up = windows[W_DIALOG].hwnd != NULL;
        LeaveCriticalSection(&scene_lock);
        if (up) {
            PostMessageW(main_window(), WM_APP_ENDDIALOG, 0, 0);
            if (WaitForSingleObject(dialog_gone, 5000) != WAIT_OBJECT_0) {
                text_add(out, "err the dialog did not close");
                return;
            }
        }
        text_add(out, "ok");
    } else if (!strcmp(cmd, "quit")) {
        text_add(out, "ok");
        PostMessageW(main_window(), WM_CLOSE, 0, 0);
    } else {
        text_add(out, "err unknown request %s", cmd);
    }
}

typedef struct worker {
    char tag[64];
    HANDLE ready, done;
    char *line;
    struct worker *next;
} worker;

static DWORD WINAPI worker_main(LPVOID arg) {
    worker *w = arg;
    text out = {0};
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &w->ready, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) {
            out.len = 0;
            text_reserve(&out, 0);
            handle_request(w->line, &out);
            answer(&out);
            SetEvent(w->done);
        } else {
            MSG m;
            while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
    }
    return 0;
}

static worker *workers;

static worker *worker_for(const char *tag, size_t len) {
    for (worker *w = workers; w; w = w->next)
        if (strlen(w->tag) == len && !memcmp(w->tag, tag, len)) return w;
    if (len >= sizeof(((worker *)0)->tag)) return NULL;
    worker *w = calloc(1, sizeof *w);
    if (!w) return NULL;
    memcpy(w->tag, tag, len);
    w->ready = CreateEventW(NULL, FALSE, FALSE, NULL);
    w->done = CreateEventW(NULL, FALSE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, worker_main, w, 0, NULL);
    if (!thread) return NULL;
    CloseHandle(thread);
    w->next = workers;
    workers = w;
    return w;
}

static DWORD WINAPI reader_main(LPVOID arg) {
    (void)arg;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    text buf = {0};
    size_t scanned = 0;
    for (;;) {
        char *nl = buf.len > scanned ? memchr(buf.data + scanned, '\n', buf.len - scanned) : NULL;
        if (!nl) {
            scanned = buf.len;
            text_reserve(&buf, 65536);
            DWORD got = 0;
            if (!ReadFile(in, buf.data + buf.len, 65536, &got, NULL) || got == 0) break;
            buf.len += got;
            continue;
        }
        *nl = 0;
        if (nl > buf.data && nl[-1] == '\r') nl[-1] = 0;
        char *line = buf.data;
        size_t tag_len = strcspn(line, " ");
        worker *w = tag_len ? worker_for(line, tag_len) : NULL;
        if (w) {
            w->line = line;
            SetEvent(w->ready);
            WaitForSingleObject(w->done, INFINITE);
        } else {
            text out = {0};
            text_add(&out, "err bad tag");
            answer(&out);
            free(out.data);
        }
        size_t used = (size_t)(nl - buf.data) + 1;
        memmove(buf.data, buf.data + used, buf.len - used);
        buf.len -= used;
        scanned = 0;
    }
    /* The tests are gone: close the scene, which ends the program. */
    PostMessageW(main_window(), WM_CLOSE, 0, 0);
    return 0;
}

int main(void) {
    InitializeCriticalSection(&scene_lock);
    InitializeCriticalSection(&out_lock);
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    user32 = GetModuleHandleW(L"user32.dll");
    guis[0].id = GetCurrentThreadId();
    for (int i = 0; i < MAX_GUI_THREADS; i++) guis[i].sync_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    LoadLibraryW(L"riched20.dll"); /* the rich edit classes a scene may ask for */
    dialog_shown = CreateEventW(NULL, TRUE, FALSE, NULL);
    dialog_gone = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!create_scene()) {
        text out = {0};
        text_add(&out, "err the scene could not be created (%lu)", (unsigned long)GetLastError());
        answer(&out);
        return 1;
    }
    text ready = {0};
    text_add(&ready, "ready");
    answer(&ready);
    free(ready.data);
    HANDLE reader = CreateThread(NULL, 0, reader_main, NULL, 0, NULL);
    if (!reader) return 2;
    CloseHandle(reader);
    while (pump_one(0)) {}
    return 0;
}
