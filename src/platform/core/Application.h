#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// The application's lifecycle callbacks, as the platform application calls them.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    virtual void applicationWillTerminate() = 0;
};

// A native view made by a platform backend (the web view, for instance) for a window's
// content. The backend that made it knows what it holds; the system's code only passes it on.
class NativeView {
public:
    virtual ~NativeView() = default;
};

// The application's single window scene: one window with this title, never restored,
// whose whole content is the view makeContent returns when the window is created.
struct WindowScene {
    std::string title;
    std::string identifier;
    std::function<std::shared_ptr<NativeView>()> makeContent;
};

// The running platform application.
class Application {
public:
    virtual ~Application() = default;
    // Asks the application to quit: after the current main-thread work, the delegate's
    // applicationWillTerminate runs, then the process exits with status 0.
    virtual void terminate() = 0;
};

void setSharedApplication(Application* application);
Application& sharedApplication();

// Marks the application's clean-up on its way out as running, for the object's life (main
// thread only; scopes may nest). A backend that loses what the process cannot go on
// without (the display) while one runs lets the clean-up go on and leaves the end of the
// process until the outermost scope is over, so no loss cuts the clean-up short.
class ExitCleanUpScope {
public:
    ExitCleanUpScope();
    // The outermost scope runs what whenExitCleanUpIsOver left for its end.
    ~ExitCleanUpScope();
    ExitCleanUpScope(const ExitCleanUpScope&) = delete;
    ExitCleanUpScope& operator=(const ExitCleanUpScope&) = delete;
};

// Whether an ExitCleanUpScope is open on the main thread.
bool exitCleanUpIsRunning();
// Runs `then` when the outermost ExitCleanUpScope ends; at once when none is open. Main
// thread only.
void whenExitCleanUpIsOver(std::function<void()> then);

}  // namespace platform
