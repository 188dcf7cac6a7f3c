#pragma once

class AssessmentManager;

// Supervisor of the monitoring helper executable. This build has no helper yet: it
// starts and stops nothing.
class MonitoringService {
public:
    // The assessment manager, held weakly (it belongs to the delegate).
    void setAssessment(AssessmentManager* assessment) { assessment_ = assessment; }
    AssessmentManager* assessment() const { return assessment_; }

    void startLoaderProcess() {}
    void stopLoaderProcess() {}

private:
    AssessmentManager* assessment_ = nullptr;
};
