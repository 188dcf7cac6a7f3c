#pragma once

#include <csignal>

// The handler the process has for a signal now (SIG_DFL, SIG_IGN or a function).
inline void (*currentSignalAction(int signal))(int) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler;
}
