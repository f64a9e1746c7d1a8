// Helpers shared by the driver's source files.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>

namespace qmFaceDetTrack {

// Face-analysis option set for the quality mask of a model name or a parameter: 0x101C00 plus,
// per bit 1 to 128, 0x100, 0x2, 0x40, 0x80, 0x2000, 0x4000, 0x10000, 0x80000.
int AnalysisOptionsForMask(int mask);

// Wall-clock milliseconds.
int64_t NowMs();

// Processor seconds since `since`.
double Seconds(std::clock_t since);

// False for an empty path or one longer than the system allows: such paths are not used.
bool UsablePath(const std::string& path);

// Appends `line` and a newline to a text file; false when it could not be written whole (or the
// path is unusable).
bool AppendLine(const std::string& path, const std::string& line);

// Opens the log file `path` into f, appended to or emptied as `truncate` says, in the C locale;
// false, f left closed, when the path is unusable or names something other than a regular file (a
// FIFO is never waited on).
bool OpenLog(std::ofstream& f, const std::string& path, bool truncate);

// Truncates toward zero, saturating at the int range (NaN gives 0).
inline int TruncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace qmFaceDetTrack

namespace qmFaceAnalyze {
struct qmFaceAnalyzeResults_t;
} // namespace qmFaceAnalyze

namespace qmFaceDetTrack {

struct qm_face_quality;

// Face-analysis option set of the action road: liveness_quality_op q, the configuration's
// occlusion, sunglass and mask switches and the stage flag of the frame.
int LivenessQualityOptions(int q, bool occlusion, bool sunglass, bool mask, int stage);

// The 19 values of the quality block from one face-analysis result.
void FillQualityBlock(const qmFaceAnalyze::qmFaceAnalyzeResults_t& r, qm_face_quality& q);

} // namespace qmFaceDetTrack
