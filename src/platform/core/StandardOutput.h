#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Lines some components print to standard output instead of the log (the assessment
// manager's state changes, the delegate's window warnings). Tests capture them.
void printLine(const std::string& line);

class StandardOutputCapture {
public:
    StandardOutputCapture();
    ~StandardOutputCapture();
    StandardOutputCapture(const StandardOutputCapture&) = delete;
    StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;  // exact matches

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> previous_;
};

}  // namespace platform
