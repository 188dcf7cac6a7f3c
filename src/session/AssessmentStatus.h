#pragma once

#include <string>

// The states of assessment mode, in declaration order. A status prints as its raw value.
enum class AssessmentStatus { inactive, active, activating, deactivating, interrupted };

std::string rawValue(AssessmentStatus status);
