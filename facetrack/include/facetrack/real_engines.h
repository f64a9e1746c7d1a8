// The real engines behind the driver's seams (library facetrack_engines).
#pragma once

#include "facetrack/engines.h"

namespace qmFaceDetTrack {

// Cascade detector, face analysis and the liveness facade.
EngineFactory RealEngines();

} // namespace qmFaceDetTrack
