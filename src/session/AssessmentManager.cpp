#include "session/AssessmentManager.h"

void AssessmentManager::beginAssessmentMode(platform::Completion<std::optional<platform::Error>> done) {
    done(std::nullopt);
}

void AssessmentManager::endAssessmentMode() {}

void AssessmentManager::updateCandidate(const std::string&, const std::string&) {}
