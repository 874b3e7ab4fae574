/*
 * Drives an X server's pointer through XTest over a connection of its own; without the XTest
 * headers the same methods compile to plain failures. The constructor connects and looks for the
 * extension, and a failure is only recorded as error text. Moves, clicks and queries test that
 * text first through Usable().
 */
#include "X11Input.h"

#ifdef MORVANE_HAVE_XTEST
// Xlib's macros (None, Bool, Status ...) clash with other headers: this file
// includes nothing after them and is kept out of unity batches.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace morvane::uitest {

#ifdef MORVANE_HAVE_XTEST

namespace {
Display* Dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

bool X11Pointer::Built() { return true; }

X11Pointer::X11Pointer(const std::string& display) {
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) {
        m_error = "cannot connect to the X server " + display;
        return;
    }
    // Stored before the extension check, so that the destructor closes the connection even when
    // XTest is missing.
    m_display = dpy;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
        m_error = "the X server has no XTest extension";
        return;
    }
    int opcode = 0;
    // Having no X Input extension is no error: the opcode then stays 0.
    if (XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) m_xiOpcode = opcode;
}

X11Pointer::~X11Pointer() {
    if (m_display) XCloseDisplay(Dpy(m_display));
}

bool X11Pointer::MoveTo(int x, int y) {
    if (!Usable()) return false;
    Display* dpy = Dpy(m_display);
    if (!XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime)) return false;
    // Xlib buffers requests; XSync sends them and waits until the server has processed them. False
    // keeps events already queued.
    XSync(dpy, False);
    return true;
}

bool X11Pointer::Click(unsigned button) {
    if (!Usable()) return false;
    Display* dpy = Dpy(m_display);
    if (!XTestFakeButtonEvent(dpy, button, True, CurrentTime) || !XTestFakeButtonEvent(dpy, button, False, CurrentTime))
        return false;
    XSync(dpy, False);
    return true;
}

unsigned long X11Pointer::TopWindowUnderPointer() {
    if (!Usable()) return 0;
    Display* dpy = Dpy(m_display);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rootX, &rootY, &x, &y, &mask)) return 0;
    // The direct child of the root that holds the pointer, not the innermost window; 0 over the
    // bare root.
    return child;
}

#else

bool X11Pointer::Built() { return false; }

X11Pointer::X11Pointer(const std::string&)
    : m_error("built without the XTest headers (package libxtst-dev): no pointer to drive") {}
X11Pointer::~X11Pointer() = default;
bool X11Pointer::MoveTo(int, int) { return false; }
bool X11Pointer::Click(unsigned) { return false; }
unsigned long X11Pointer::TopWindowUnderPointer() { return 0; }

#endif

}  // namespace morvane::uitest
