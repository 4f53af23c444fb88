// SPDX-License-Identifier: MIT
// Finds a top-level window by its title and, on request, asks it to close the way a window
// manager's close button does (WM_DELETE_WINDOW), so that a test sees the program's own exit.
//
//   xwindow wait TITLE    waits until the window is mapped and prints WIDTHxHEIGHT
//   xwindow close TITLE   asks the window to close

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

Window findViewable(Display *display, const char *title)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[i], &name) && name && std::strcmp(name, title) == 0
            && XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable)
            found = children[i];
        XFree(name);
    }
    XFree(children);
    return found;
}

Window waitFor(Display *display, const char *title)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const Window window = findViewable(display, title))
            return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

void askToClose(Display *display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3 || (std::strcmp(argv[1], "wait") != 0 && std::strcmp(argv[1], "close") != 0)) {
        std::fprintf(stderr, "usage: xwindow wait|close TITLE\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xwindow: cannot open the display\n");
        return 1;
    }
    const Window window = waitFor(display, argv[2]);
    if (!window) {
        std::fprintf(stderr, "xwindow: no window titled %s\n", argv[2]);
        return 1;
    }
    if (std::strcmp(argv[1], "close") == 0) {
        askToClose(display, window);
    } else {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        std::printf("%dx%d\n", attributes.width, attributes.height);
    }
    XCloseDisplay(display);
    return 0;
}
