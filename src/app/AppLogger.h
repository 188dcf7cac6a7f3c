#pragma once

#include "platform/core/Log.h"

// The application's own log: subsystem the bundle identifier, category "OmbrixCandidate".
const platform::Logger& appLogger();
