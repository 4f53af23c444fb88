// SPDX-License-Identifier: MIT
// Finds a top-level window by its title and, on request, asks it to close the way a window
// manager's close button does (WM_DELETE_WINDOW), so that a test sees the program's own exit.
//
//   xwindow wait TITLE       waits until the window is mapped and prints WIDTHxHEIGHT
//   xwindow close TITLE      asks the window to close
//   xwindow shot TITLE FILE  writes what the window shows on screen to FILE (binary PPM)

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Checks only the direct children of the root window, so a title on a more deeply nested window is
// not found. The first viewable match ends the loop. A failed query and no match both give 0,
// which waitFor takes as "try again".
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
        // The name stays null for a window without a title, so it is tested before strcmp. A
        // window that exists but is not yet mapped fails the last test and is picked up by a later
        // poll.
        if (XFetchName(display, children[i], &name) && name && std::strcmp(name, title) == 0
            && XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable)
            found = children[i];
        XFree(name);
    }
    XFree(children);
    return found;
}

// Polls until a match appears or 30 seconds pass, then returns 0. The steady clock keeps changes
// to the system time from stretching or cutting the wait.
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
    // With format 32, Xlib takes the data as an array of long, even where long has 64 bits.
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Counts the zero bits below the lowest set bit: 0xff00 gives 8. The test for a zero mask keeps
// the loop from running forever.
int maskShift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

bool writeShot(Display *display, Window window, const char *path)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return false;
    XImage *image = XGetImage(display, window, 0, 0, unsigned(attributes.width),
        unsigned(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::FILE *file = std::fopen(path, "wb");
    bool written = file != nullptr;
    if (file) {
        std::fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
        const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                // Red, green, blue is the byte order PPM expects. For pixel 0x123456 and mask
                // 0xff0000, the masked value 0x120000 shifted right by 16 writes 0x12.
                for (const unsigned long mask : masks)
                    std::fputc(int(((pixel & mask) >> maskShift(mask)) & 0xff), file);
            }
        }
        // Buffered bytes may reach the disk only here, so the result of closing decides success.
        written = std::fclose(file) == 0;
    }
    XDestroyImage(image);
    return written;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool shot = argc == 4 && std::strcmp(argv[1], "shot") == 0;
    if (!shot
        && (argc != 3
            || (std::strcmp(argv[1], "wait") != 0 && std::strcmp(argv[1], "close") != 0))) {
        std::fprintf(stderr, "usage: xwindow wait|close TITLE, xwindow shot TITLE FILE\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xwindow: cannot open the display\n");
        return 1;
    }
    // All three commands wait first, so a test can call any of them right after starting the
    // program.
    const Window window = waitFor(display, argv[2]);
    if (!window) {
        std::fprintf(stderr, "xwindow: no window titled %s\n", argv[2]);
        return 1;
    }
    int status = 0;
    if (shot) {
        if (!writeShot(display, window, argv[3])) {
            std::fprintf(stderr, "xwindow: cannot write %s\n", argv[3]);
            status = 1;
        }
    } else if (std::strcmp(argv[1], "close") == 0) {
        askToClose(display, window);
    } else {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        std::printf("%dx%d\n", attributes.width, attributes.height);
    }
    XCloseDisplay(display);
    return status;
}
