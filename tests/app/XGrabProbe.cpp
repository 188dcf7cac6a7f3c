// A second X client for the tests: tries the keyboard grab that any other program of the
// session could try, holds it for a while, or unmaps another client's window.
//   x-grab-probe try                 grab and release at once; the exit status says how it went
//   x-grab-probe hold <milliseconds> grab (waiting for it up to 5 s), print "held", hold, release
//   x-grab-probe unmap <window id>   unmap that window
// Exit status: 0 Success, 1 AlreadyGrabbed, 2 GrabNotViewable, 3 GrabFrozen, 4 another
// refusal, 10 no display, 11 bad arguments.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

int grabKeyboard(Display* display) {
    const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                                     CurrentTime);
    switch (status) {
        case GrabSuccess: return 0;
        case AlreadyGrabbed: return 1;
        case GrabNotViewable: return 2;
        case GrabFrozen: return 3;
        default: return 4;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 11;
    const std::string mode = argv[1];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 10;
    int result = 0;
    if (mode == "try") {
        result = grabKeyboard(display);
        if (result == 0) XUngrabKeyboard(display, CurrentTime);
    } else if (mode == "hold" && argc == 3) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((result = grabKeyboard(display)) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (result == 0) {
            XSync(display, False);
            std::puts("held");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
            XUngrabKeyboard(display, CurrentTime);
        }
    } else if (mode == "unmap" && argc == 3) {
        XUnmapWindow(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
    } else {
        result = 11;
    }
    XSync(display, False);
    XCloseDisplay(display);
    return result;
}
