#pragma once

#include "platform/core/Log.h"

// The web view host's log: subsystem the bundle identifier, category "ContentView".
// Only the failures of page deliveries go here.
const platform::Logger& contentViewLog();
