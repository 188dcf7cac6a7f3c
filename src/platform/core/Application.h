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

}  // namespace platform
