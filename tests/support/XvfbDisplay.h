#pragma once

#include <string>
#include <sys/types.h>

// A private X server for one test process: Xvfb on a free display number (it picks the
// number itself and reports it through -displayfd), made the process's DISPLAY. The
// server is stopped when the object goes, and also when this process dies.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};
