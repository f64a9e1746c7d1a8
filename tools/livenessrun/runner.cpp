// livenessrun's passes: frames painted from the script's values pushed through the liveness facade.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"
#include "livenessrun.h"
#include "platform_numtext/numtext.h"
#include "tool_main.h"

namespace livenessrun {

namespace {

using qmActLiveness::FaceResult;
using qmActLiveness::LivingDetecDll;

// Resident memory once free heap pages went back to the system: it follows live memory.
long ResidentKb() {
#if defined(__GLIBC__)
    // Hands freed heap pages back to the system so that VmRSS reflects live memory rather than the
    // allocator's peak. This step exists only under glibc.
    malloc_trim(0);
#endif
    // Returns -1 when /proc/self/status cannot be read or has no VmRSS line.
    std::ifstream in("/proc/self/status");
    long kb = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // substr(6) skips the "VmRSS:" prefix, and the stream then reads the leading number,
            // leaving the "kB" unit behind. For example, "VmRSS:   12345 kB" gives 12345.
            std::istringstream(line.substr(6)) >> kb;
            break;
        }
    }
    return kb;
}

// Runs the script; our own lines go to `out`, the engine's standard output elsewhere, the sample
// files to `samples` (put in place by the caller).
class Runner {
public:
    // A single Runner serves every pass, so the frame size, fps, face values, box and clock all
    // carry over from one pass to the next.
    Runner(LivingDetecDll& dll, const Options& o, FILE* out, platform_files::StagedFiles& samples)
        : dll_(dll), o_(o), out_(out), samples_(samples) {
        values_ = livenesskit::GateDefaults();
    }

    // One pass over the script; false when a sample file could not be written beside its place. A
    // stop signal ends it after the current frame, with no samples written.
    bool pass(const std::vector<Directive>& script, int pass_index) {
        // Directives are applied strictly in script order. A set or config change therefore
        // affects only the frames that follow it.
        for (const Directive& d : script) {
            // Returning true here lets RunPasses see the stop through stop_signal instead of
            // mistaking it for a sample write failure.
            if (stop_signal != 0) return true;
            switch (d.kind) {
                case Kind::Size:
                    // The numbers are truncated toward zero when cast to int.
                    spec_.width = static_cast<int>(d.values[0]);
                    spec_.height = static_cast<int>(d.values[1]);
                    break;
                case Kind::Fps:
                    // For example, "fps 25" gives a step of 40 ms, and the default of 30 fps gives
                    // about 33.33 ms.
                    step_ms_ = 1000.0 / d.values[0];
                    break;
                case Kind::Start:
                    // Later passes keep the clock running, so every time stamp stays greater than
                    // the one before it.
                    if (pass_index == 0) t_ms_ = d.values[0];
                    break;
                case Kind::Config: {
                    // Reads the current configuration and changes only the named key, so every
                    // other field keeps its present value.
                    LivenessConfig c = dll_.GetConfig();
                    std::string why;
                    SetConfigValue(c, d.name, d.text, &why);
                    dll_.SetConfig(c);
                    break;
                }
                case Kind::Stage:
                    stage_ = d.name;
                    dll_.InitStage(static_cast<qmActLiveness::LIVENESS_TYPE>(qmActLiveness::transform_stage(d.name)));
                    break;
                case Kind::Set:
                    set(d.name, d.values);
                    break;
                case Kind::Hold:
                    // For example, "hold 2" at 30 fps pushes lround(2 × 1000 / 33.33) = 60 frames.
                    // The stop signal is checked between frames.
                    for (int i = 0, n = frames(d.values[0]); i < n && stop_signal == 0; ++i) frame();
                    break;
                case Kind::Ramp: {
                    const int n = frames(d.values[2]);
                    for (int i = 0; i < n && stop_signal == 0; ++i) {
                        // f runs from 0 to 1 inclusive. With n = 5 it takes the values 0, .25, .5,
                        // .75 and 1; with n = 1 only the end value is used; with n = 0 no frame is
                        // pushed and the value stays unchanged.
                        const double f = n == 1 ? 1.0 : static_cast<double>(i) / (n - 1);
                        ramp(d.name, d.values[0] + (d.values[1] - d.values[0]) * f);
                        frame();
                    }
                    break;
                }
                case Kind::Reset:
                    dll_.Reset();
                    break;
            }
        }
        // Samples are written only when --samples was given and the pass was not stopped.
        return o_.samples.empty() || stop_signal != 0 || WriteSamples(dll_, o_, pass_index, out_, samples_, written_);
    }

    long long frames_pushed() const { return frames_; }

    // The names of the sample files staged so far.
    const std::set<std::string>& written() const { return written_; }

private:
    // Rounds to the nearest whole frame, so a duration shorter than half a step gives no frames at
    // all.
    int frames(double seconds) const { return static_cast<int>(std::lround(seconds * 1000.0 / step_ms_)); }

    // Handles the names that need several numbers or a non-float field itself; any other name
    // takes its first number through ramp.
    void set(const std::string& name, const std::vector<double>& v) {
        if (name == "box") {
            spec_.box = cv::Rect(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                 static_cast<int>(v[3]));
        } else if (name == "tint") {
            spec_.tint_b = static_cast<int>(v[0]);
            spec_.tint_r = static_cast<int>(v[1]);
        } else if (name == "texture") {
            spec_.texture = v[0] != 0;
        } else if (name == "shift") {
            shift_ = cv::Point(static_cast<int>(v[0]), static_cast<int>(v[1]));
        } else {
            ramp(name, v[0]);
        }
    }

    void ramp(const std::string& name, double v) {
        if (name == "eye1") {
            spec_.eye1 = static_cast<float>(v);
        } else if (name == "eye2") {
            spec_.eye2 = static_cast<float>(v);
        } else if (name == "mouth") {
            spec_.mouth = static_cast<float>(v);
        } else if (name == "size") {
            // Keeps the box centred while changing its side. For example, box (100,100,200,200)
            // has centre (200,200), and a size of 100 gives the box (150,150,100,100).
            const int side = static_cast<int>(std::lround(v));
            const cv::Point c(spec_.box.x + spec_.box.width / 2, spec_.box.y + spec_.box.height / 2);
            spec_.box = cv::Rect(c.x - side / 2, c.y - side / 2, side, side);
        } else {
            // FaceField returns a pointer to a float member of FaceResult, which is set here
            // through that pointer.
            values_.*livenesskit::FaceField(name) = static_cast<float>(v);
        }
    }

    void frame() {
        const cv::Mat image = livenesskit::Paint(spec_);
        // The frame is stamped with t_ms_ before the clock advances, so the first frame carries
        // the start time.
        dll_.PushFrame(image, spec_.box, livenesskit::DefaultLandmarks(), values_, t_ms_, 0, 0, 0, 0.0f);
        const float best = dll_.GetBestImgScore();
        const int result = dll_.GetResult();
        const std::string log = o_.log ? dll_.GetLogLine() : std::string();
        if (!o_.quiet) {
            // The time is printed rounded to whole milliseconds, and "-" stands in for the stage
            // until a stage directive has been read.
            platform_numtext::PrintTo(out_, "%.0f %s %d %.4f\n", t_ms_, stage_.empty() ? "-" : stage_.c_str(), result,
                                      best);
            if (!log.empty()) std::fprintf(out_, "%s\n", log.c_str());
        }
        ++frames_;
        t_ms_ += step_ms_;
        // The shift is applied after the frame is pushed, so the first frame shows the box exactly
        // where the script placed it.
        spec_.box += shift_;
        // a long drift stays far outside the frame instead of overflowing
        spec_.box.x = std::max(-1000000, std::min(1000000, spec_.box.x));
        spec_.box.y = std::max(-1000000, std::min(1000000, spec_.box.y));
    }

    LivingDetecDll& dll_;
    const Options& o_;
    // Accumulates across all passes. StageOlderSamples relies on this complete set when deciding
    // which files to remove.
    std::set<std::string> written_;
    FILE* out_;
    platform_files::StagedFiles& samples_;
    livenesskit::FaceSpec spec_;
    FaceResult values_;
    cv::Point shift_{0, 0};
    std::string stage_;
    // These defaults match the documented "start 1000" and "fps 30".
    double t_ms_ = 1000.0;
    double step_ms_ = 1000.0 / 30.0;
    long long frames_ = 0;
};

} // namespace

// Loads the pack, runs the passes until all are done or one fails or is stopped, then stages
// removal of stale samples and commits. Any nonzero status skips every step that follows it.
int RunPasses(const Options& o, const std::vector<Directive>& script, FILE* out, platform_files::StagedFiles& samples) {
    int status = 0;
    std::string error;
    toolargs::LibraryOutput engine(true);
    LivingDetecDll dll;
    // A nonzero load result refuses the run before any frame is pushed.
    if (dll.LoadModelFromFile(o.pack.c_str(), o.ops) != 0) return kTool.Refuse("cannot load pack " + o.pack);
    LivenessConfig c = dll.GetConfig();
    dll.SetConfig(c);
    if (o.log) dll.SetLogging(true);
    Runner runner(dll, o, out, samples);
    long first_kb = -1;
    for (long long p = 0; p < o.repeat && status == 0 && stop_signal == 0; ++p) {
        // The engine is reset between passes but not before the first one.
        if (p > 0) dll.Reset();
        // The pass index is capped so it always fits in an int.
        if (!runner.pass(script, static_cast<int>(std::min<long long>(p, 1 << 30)))) status = 1;
        // Measured once, after the first pass.
        if (p == 0) first_kb = ResidentKb();
    }
    // A stopped run counts as a failure, so no staged samples are committed and Run removes the
    // folders it made.
    if (status == 0 && stop_signal != 0) status = 1;
    // Stale files are matched against the names from every pass, and this happens only once all
    // passes have succeeded.
    if (status == 0 && !o.samples.empty() && !StageOlderSamples(o.samples, runner.written(), samples, error))
        status = kTool.Refuse(error);
    if (status == 0 && !samples.Commit(error)) status = kTool.Refuse(error);
    if (status == 0)
        std::fprintf(out, "end frames %lld rss_kb %ld %ld\n", runner.frames_pushed(), first_kb, ResidentKb());
    return status;
}

} // namespace livenessrun
