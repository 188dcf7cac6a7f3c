#pragma once

#include "TestXDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The application's window as another X client sees it, through the test's own X
// connection: finding it, reading its state and properties, and asking the window
// manager what its controls would ask.
class KioskWindowObserver {
public:
    explicit KioskWindowObserver(const std::string& display) : connection_(XOpenDisplay(display.c_str())) {
        // Windows come and go while the tree is read: such errors only mean "not this one".
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~KioskWindowObserver() {
        if (connection_) XCloseDisplay(connection_);
    }
    bool isOpen() const { return connection_ != nullptr; }
    Atom atom(const char* name) { return XInternAtom(connection_, name, False); }

    std::vector<long> property(Window window, const char* name, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(connection_, window, atom(name), 0, 64, False, type, &actualType, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 32) {
            const auto* items = reinterpret_cast<const long*>(data);
            values.assign(items, items + count);
        }
        if (data) XFree(data);
        return values;
    }

    // The managed client window of the process, once the window manager lists it.
    std::optional<Window> findClient(pid_t pid) {
        for (long client : property(DefaultRootWindow(connection_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            const auto pids = property(static_cast<Window>(client), "_NET_WM_PID", XA_CARDINAL);
            if (!pids.empty() && pids[0] == pid) return static_cast<Window>(client);
        }
        return std::nullopt;
    }

    // The top-level window of the process that carries the kiosk title, with or without a
    // window manager (then it is a child of the root window itself).
    std::optional<Window> findKioskWindow(pid_t pid) {
        std::optional<Window> found;
        forEachWindow(DefaultRootWindow(connection_), [&](Window window) {
            const auto pids = property(window, "_NET_WM_PID", XA_CARDINAL);
            if (!found && !pids.empty() && pids[0] == pid && title(window) == "Ombrix Candidate") found = window;
        });
        return found;
    }

    std::string title(Window window) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(connection_, window, &name) && name) text = name;
        if (name) XFree(name);
        return text;
    }

    bool isViewable(Window window) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(connection_, window, &attributes) && attributes.map_state == IsViewable;
    }

    bool isFullScreen(Window window) {
        const Atom fullScreen = atom("_NET_WM_STATE_FULLSCREEN");
        for (long state : property(window, "_NET_WM_STATE", XA_ATOM)) {
            if (static_cast<Atom>(state) == fullScreen) return true;
        }
        return false;
    }

    std::optional<std::array<int, 4>> geometry(Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(connection_, window, &attributes)) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(connection_, window, DefaultRootWindow(connection_), 0, 0, &x, &y, &child);
        return std::array<int, 4>{x, y, attributes.width, attributes.height};
    }

    bool coversTheScreen(Window window) {
        return geometry(window) == std::array<int, 4>{0, 0, TestXDisplay::width, TestXDisplay::height};
    }

    // Opaque: GTK removes the opacity property at full opacity.
    bool isOpaque(Window window) { return property(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL).empty(); }

    // The window-manager functions the window still offers (Motif hints): close,
    // minimise and maximise bits.
    long offeredControls(Window window) {
        const auto hints = property(window, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"));
        if (hints.size() < 2 || (hints[0] & 1) == 0) return -1;
        return hints[1] & (8 | 16 | 32);
    }

    void follow(Window window) {
        XSelectInput(connection_, window, StructureNotifyMask | PropertyChangeMask);
        XFlush(connection_);
    }

    // The window manager's close request, as its close button would send it.
    void requestClose(Window window) {
        sendClientMessage(window, "WM_PROTOCOLS", {static_cast<long>(atom("WM_DELETE_WINDOW")), CurrentTime}, window,
                          NoEventMask);
    }

    // Asks the window manager to take the window out of full screen (EWMH): remove the
    // full-screen state, asked by an application.
    void requestLeaveFullScreen(Window window) {
        sendClientMessage(window, "_NET_WM_STATE", {0, static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0, 1},
                          DefaultRootWindow(connection_), SubstructureRedirectMask | SubstructureNotifyMask);
    }

    // A 32-bit client message about the window, sent to the destination with the mask.
    void sendClientMessage(Window window, const char* type, std::initializer_list<long> data, Window destination,
                           long mask) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        int index = 0;
        for (long value : data) event.xclient.data.l[index++] = value;
        XSendEvent(connection_, destination, False, mask, &event);
        XFlush(connection_);
    }

    // Sizes the window took, from the configure events since follow().
    std::vector<std::pair<int, int>> takeConfiguredSizes() {
        std::vector<std::pair<int, int>> sizes;
        while (XPending(connection_) > 0) {
            XEvent event;
            XNextEvent(connection_, &event);
            if (event.type == ConfigureNotify) sizes.emplace_back(event.xconfigure.width, event.xconfigure.height);
        }
        return sizes;
    }

private:
    void forEachWindow(Window parent, const std::function<void(Window)>& visit) {
        Window root = None;
        Window parentReturn = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(connection_, parent, &root, &parentReturn, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            visit(children[i]);
            forEachWindow(children[i], visit);
        }
        if (children) XFree(children);
    }

    Display* connection_;
};
