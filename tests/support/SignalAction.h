#pragma once

#include <csignal>
#include <signal.h>

// The handler the process has for a signal now (SIG_DFL, SIG_IGN or a function).
inline void (*currentSignalAction(int signal))(int) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

// Counts the SIGTERMs the process gets while it lives, instead of ending the process: a
// test can then tell that none came. The earlier handler is put back at the end.
class TerminationSignalCount {
public:
    TerminationSignalCount() {
        count_ = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { count_ = count_ + 1; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &previous_);
    }
    ~TerminationSignalCount() { sigaction(SIGTERM, &previous_, nullptr); }
    TerminationSignalCount(const TerminationSignalCount&) = delete;
    TerminationSignalCount& operator=(const TerminationSignalCount&) = delete;

    int count() const { return count_; }

private:
    static inline volatile std::sig_atomic_t count_ = 0;
    struct sigaction previous_ {};
};
