#pragma once

#include "platform/core/Application.h"
#include "platform/core/EventLoop.h"

// The platform application as the delegate sees it: terminate() leads, after the
// current main-loop work, to the delegate's applicationWillTerminate, once.
class RecordingApplication final : public platform::Application {
public:
    void terminate() override {
        ++terminations;
        if (delegate == nullptr || terminating) return;
        terminating = true;
        platform::dispatchMain([this] {
            delegate->applicationWillTerminate();
            ++willTerminateCalls;
        });
    }

    platform::ApplicationDelegate* delegate = nullptr;
    bool terminating = false;
    int terminations = 0;
    int willTerminateCalls = 0;
};
