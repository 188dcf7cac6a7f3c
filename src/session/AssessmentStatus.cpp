/*
 * Gives each assessment status its raw value, the lowercase name that the state line and the logs
 * print.
 */
#include "session/AssessmentStatus.h"

std::string rawValue(AssessmentStatus status) {
    switch (status) {
        case AssessmentStatus::inactive: return "inactive";
        case AssessmentStatus::active: return "active";
        case AssessmentStatus::activating: return "activating";
        case AssessmentStatus::deactivating: return "deactivating";
        case AssessmentStatus::interrupted: return "interrupted";
    }
    // A value outside the enumeration prints as inactive.
    return "inactive";
}
