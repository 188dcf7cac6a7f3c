#pragma once

#include "platform/core/Log.h"
#include "platform/core/StandardOutput.h"
#include "support/TestEnvironment.h"

#include <string>
#include <vector>

// Captures every log record and printed line while it lives and, with the spans that a
// ScopedTracing recorded, tells where a text was shown: for asserting that secrets never are.
class ShownTextCapture {
public:
    explicit ShownTextCapture(ScopedTracing& tracing) : tracing_(tracing) {}

    std::vector<std::string> placesShowing(const std::string& text) const {
        std::vector<std::string> places;
        for (const auto& line : logs_.lines()) {
            if (line.find(text) != std::string::npos) places.push_back("log: " + line);
        }
        for (const auto& line : output_.lines()) {
            if (line.find(text) != std::string::npos) places.push_back("output: " + line);
        }
        for (const auto& span : tracing_.processor().spans()) {
            if (span.name.find(text) != std::string::npos) places.push_back("span name: " + span.name);
            if (span.statusDescription.find(text) != std::string::npos) places.push_back("span status: " + span.name);
            for (const auto& [key, value] : span.attributes) {
                if (value.isString() && value.asString().find(text) != std::string::npos) {
                    places.push_back("span attribute: " + span.name + " " + key);
                }
            }
        }
        return places;
    }

private:
    ScopedTracing& tracing_;
    platform::LogCapture logs_;
    platform::StandardOutputCapture output_;
};
