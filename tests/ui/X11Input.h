#pragma once
// The pointer of an X server moved and clicked through the server itself
// (the XTest extension), as a user's mouse is: the server decides which
// window the events go to (stacking, input shapes, a window over another),
// not the toolkit. Built with the XTest headers (libxtst-dev); without them
// every call fails and Error() says so.
#include <string>

namespace morvane::uitest {

class X11Pointer {
public:
    // Connects to display (DISPLAY when empty).
    explicit X11Pointer(const std::string& display = {});
    ~X11Pointer();
    X11Pointer(const X11Pointer&) = delete;
    X11Pointer& operator=(const X11Pointer&) = delete;

    // Whether this build can drive a pointer (it had the XTest headers).
    static bool Built();

    bool Usable() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }

    // Moves the pointer to (x, y) of the screen; returns once the server
    // has done it.
    bool MoveTo(int x, int y);
    // Presses and releases a button where the pointer is; returns once the
    // server has sent the events on.
    bool Click(unsigned button = 1);
    // The top-level window the server has the pointer in: the one its
    // events go to (0: the root window, or none).
    unsigned long TopWindowUnderPointer();
    // The major opcode of the X Input extension (its events carry it;
    // 0 when the server has none).
    int InputExtensionOpcode() const { return m_xiOpcode; }

private:
    void* m_display = nullptr;  // Display*
    int m_xiOpcode = 0;
    std::string m_error;
};

}  // namespace morvane::uitest
