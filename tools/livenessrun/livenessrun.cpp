// livenessrun: drives the liveness facade with painted frames from a stage script.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "liveness/LivenessConfig.h"
#include "liveness/LivingDetecDll.h"
#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

using qmActLiveness::FaceResult;
using qmActLiveness::LivingDetecDll;

const char kUsage[] =
    "usage: livenessrun PACK SCRIPT [--ops MASK] [--log] [--samples DIR] [--repeat N] [--quiet]\n"
    "\n"
    "Loads the liveness model pack PACK and drives the liveness engine with frames painted from\n"
    "the stage script SCRIPT, in the face tracking driver's calling order. Prints per frame\n"
    "\"T_MS STAGE RESULT BEST\", and last \"end frames F rss_kb A B\" (resident kB after the\n"
    "first pass and at the end).\n"
    "\n"
    "  --ops MASK     option mask given with the pack (default 119).\n"
    "  --log          switch engine logging on and print each frame's log line after it.\n"
    "  --samples DIR  at the end of each pass write the image samples and frame differences as\n"
    "                 PNG files into DIR and print \"sample I stage BIT t T_MS\" (\"diff ...\").\n"
    "                 The files of every pass are put in place together as the run ends, and\n"
    "                 older pass*_sample*.png / pass*_diff*.png files in DIR that the run does not\n"
    "                 write are removed with them: a run that cannot write one of them writes none.\n"
    "  --repeat N     run the script N times, resetting the engine between passes; the clock\n"
    "                 runs on (\"start\" only sets it in the first pass).\n"
    "  --quiet        print only the last line.\n"
    "\n"
    "Script: one directive per line, '#' starts a comment.\n"
    "  size W H                 frame size (default 640 480)\n"
    "  fps N                    frames per second (default 30)\n"
    "  start MS                 time stamp of the next frame (default 1000)\n"
    "  config KEY VALUE         set a LivenessConfig field (true/false or a number), then SetConfig\n"
    "  stage NAME               announce a stage (prepare, left, right, eye, mouth, facemove, ...)\n"
    "  set NAME VALUE...        a face value by field name (clarity, yaw, pitch, ...);\n"
    "                           eye1, eye2, mouth: painted levels 0..1; box X Y W H; tint B R;\n"
    "                           texture 0|1; shift DX DY (box move per frame)\n"
    "  hold SECONDS             frames of the current values\n"
    "  ramp NAME FROM TO SECONDS  frames moving a value linearly (size: the box side, centred)\n"
    "  reset                    end the attempt (Reset)\n"
    "Engine messages go to standard error.\n"
    "\n"
    "SIGINT, SIGTERM and SIGHUP stop the run after the current frame: the samples not yet in place\n"
    "and a folder made for them are removed, and the run ends by that signal.\n"
    "\n"
    "Exit status: 0 done, 1 refused pack or script, 2 usage error.\n";

const toolargs::ToolUsage kTool("livenessrun", kUsage);

// The signal that asked the run to stop (SIGINT, SIGTERM, SIGHUP), or 0; seen between frames.
volatile std::sig_atomic_t stop_signal = 0;

void OnStopSignal(int sig) {
    stop_signal = sig;
}

// From now on SIGINT, SIGTERM and SIGHUP stop the run at the next frame instead of ending the
// process at once, so that it can remove what it wrote.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Ends the process by the signal that stopped the run, as that signal would have.
void EndBySignal(int sig) {
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// ---- LivenessConfig fields by name ----

using ConfigField = std::variant<int32_t LivenessConfig::*, float LivenessConfig::*, bool LivenessConfig::*>;

const std::map<std::string, ConfigField>& ConfigFields() {
#define F(name) \
    { #name, &LivenessConfig::name }
    static const std::map<std::string, ConfigField> fields = {
        // clang-format off
        F(attack_op), F(strict_action), F(zero_action), F(spooflevel), F(min_brightness), F(max_brightness),
        F(min_face_detect), F(min_face), F(max_face), F(left_margin), F(right_margin), F(top_margin),
        F(bottom_margin), F(yaw_thres), F(pitch_thres), F(roll_thres), F(spare_ratio), F(flow_thres),
        F(border_thres), F(mask_attack_thres), F(texture_thres), F(texture3d_thres), F(paper_thres),
        F(mask3d_thres), F(card_thres), F(occlusion), F(stable), F(mask), F(sunglass), F(occ_thres),
        F(clarity_thres), F(sunglass_thres), F(mask_thres), F(headyaw_max_thres), F(eye_motion_thres),
        F(eye_motion_times), F(mouth_motion_thres), F(mouth_motion_times), F(eye_strict_check),
        F(mouth_strict_check), F(eye_open_thres), F(eye_close_thres), F(mouth_open_thres),
        F(mouth_close_thres), F(headyaw_change_thres), F(diff_window), F(face_move_thres), F(face_move_output),
        F(light_min_face), F(light_max_face), F(light_strict_action), F(light_flow_check),
        // clang-format on
    };
#undef F
    return fields;
}

// Sets the field from its text; false with a reason when the key or value is bad.
bool SetConfigValue(LivenessConfig& config, const std::string& key, const std::string& value, std::string* why) {
    auto it = ConfigFields().find(key);
    if (it == ConfigFields().end()) {
        *why = "unknown config key " + key;
        return false;
    }
    if (auto p = std::get_if<bool LivenessConfig::*>(&it->second)) {
        if (value == "true" || value == "1") {
            config.** p = true;
        } else if (value == "false" || value == "0") {
            config.** p = false;
        } else {
            *why = key + " takes true or false, not " + value;
            return false;
        }
        return true;
    }
    if (auto p = std::get_if<int32_t LivenessConfig::*>(&it->second)) {
        int v = 0;
        if (!toolargs::parseInt(value, v)) {
            *why = key + " takes a whole number, not " + value;
            return false;
        }
        config.** p = v;
        return true;
    }
    float v = 0.0f;
    if (!toolargs::parseFloat(value, v)) {
        *why = key + " takes a number, not " + value;
        return false;
    }
    config.*std::get<float LivenessConfig::*>(it->second) = v;
    return true;
}

// ---- script ----

enum class Kind { Size, Fps, Start, Config, Stage, Set, Hold, Ramp, Reset };

struct Directive {
    Kind kind;
    int line = 0;
    std::string name;           // config key, stage name, value name
    std::string text;           // config value
    std::vector<double> values; // numbers
};

// Names `set` and `ramp` take besides the face value fields.
bool IsPaintName(const std::string& n) {
    return n == "eye1" || n == "eye2" || n == "mouth";
}

bool ParseNumbers(const std::vector<std::string>& words, size_t from, std::vector<double>* out) {
    for (size_t i = from; i < words.size(); ++i) {
        double v = 0.0;
        if (!toolargs::parseDouble(words[i], v)) return false;
        out->push_back(v);
    }
    return true;
}

// One script line split into words, and where its directive and any reason go.
struct ScriptLine {
    std::string text; // the line without its comment
    std::vector<std::string> w;
    Directive* d;
    std::string* why;

    // Exactly n values after the directive's name.
    bool Need(size_t n) const {
        if (w.size() == n + 1) return true;
        *why = w[0] + " takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s");
        return false;
    }
    // The words from `from` on as numbers.
    bool Numbers(size_t from) const {
        if (ParseNumbers(w, from, &d->values)) return true;
        *why = "bad number in: " + text;
        return false;
    }
    bool Fail(const std::string& reason) const {
        *why = reason;
        return false;
    }
};

bool ParseSize(const ScriptLine& l) {
    if (!l.Need(2) || !l.Numbers(1)) return false;
    for (double v : l.d->values) {
        if (v != std::floor(v) || v < 16 || v > 8192) return l.Fail("size takes whole numbers from 16 to 8192");
    }
    l.d->kind = Kind::Size;
    return true;
}

bool ParseFps(const ScriptLine& l) {
    if (!l.Need(1) || !l.Numbers(1)) return false;
    if (l.d->values[0] <= 0.0 || l.d->values[0] > 1000.0) return l.Fail("fps must be above 0 and at most 1000");
    l.d->kind = Kind::Fps;
    return true;
}

bool ParseStart(const ScriptLine& l) {
    if (!l.Need(1) || !l.Numbers(1)) return false;
    if (std::fabs(l.d->values[0]) > 9.0e15) return l.Fail("start beyond the time stamps a frame can carry");
    l.d->kind = Kind::Start;
    return true;
}

bool ParseConfig(const ScriptLine& l) {
    if (!l.Need(2)) return false;
    LivenessConfig probe;
    if (!SetConfigValue(probe, l.w[1], l.w[2], l.why)) return false;
    l.d->kind = Kind::Config;
    l.d->name = l.w[1];
    l.d->text = l.w[2];
    return true;
}

bool ParseStage(const ScriptLine& l) {
    if (!l.Need(1)) return false;
    if (qmActLiveness::transform_stage(l.w[1]) == 0) return l.Fail("unknown stage " + l.w[1]);
    l.d->kind = Kind::Stage;
    l.d->name = l.w[1];
    return true;
}

// The ranges of the values `set` takes, once their count is right.
bool CheckSetValues(const ScriptLine& l) {
    const std::string& name = l.d->name;
    const std::vector<double>& v = l.d->values;
    const bool known = name == "box" || name == "tint" || name == "shift" || name == "texture" || IsPaintName(name) ||
                       livenesskit::FaceField(name) != nullptr;
    if (!known) return l.Fail("unknown value " + name);
    const bool whole = name == "box" || name == "tint" || name == "shift" || name == "texture";
    for (double x : v) {
        if (std::fabs(x) > 100000.0 || (whole && x != std::floor(x))) {
            return l.Fail("set " + name + (whole ? " takes whole numbers up to 100000" : " value out of range"));
        }
    }
    if (name == "box" && (v[2] < 0 || v[3] < 0)) return l.Fail("box width and height cannot be negative");
    if (name == "texture" && v[0] != 0 && v[0] != 1) return l.Fail("texture is 0 or 1");
    if (name == "tint" && (v[0] < 0 || v[0] > 255 || v[1] < 0 || v[1] > 255)) {
        return l.Fail("tint values are 0 to 255");
    }
    if (IsPaintName(name) && (v[0] < 0 || v[0] > 1)) return l.Fail(name + " is a level from 0 to 1");
    return true;
}

bool ParseSet(const ScriptLine& l) {
    if (l.w.size() < 3) return l.Fail("set takes a name and a value");
    l.d->kind = Kind::Set;
    l.d->name = l.w[1];
    if (!l.Numbers(2)) return false;
    size_t count = 1;
    if (l.d->name == "box") count = 4;
    if (l.d->name == "tint" || l.d->name == "shift") count = 2;
    if (l.d->values.size() != count) {
        return l.Fail("set " + l.d->name + " takes " + std::to_string(count) + " value" + (count == 1 ? "" : "s"));
    }
    return CheckSetValues(l);
}

bool ParseHold(const ScriptLine& l) {
    if (!l.Need(1) || !l.Numbers(1)) return false;
    if (l.d->values[0] < 0 || l.d->values[0] > 36000) return l.Fail("hold takes 0 to 36000 seconds");
    l.d->kind = Kind::Hold;
    return true;
}

bool ParseRamp(const ScriptLine& l) {
    if (!l.Need(4) || !l.Numbers(2)) return false;
    l.d->kind = Kind::Ramp;
    l.d->name = l.w[1];
    const std::string& name = l.d->name;
    if (name != "size" && !IsPaintName(name) && livenesskit::FaceField(name) == nullptr) {
        return l.Fail("cannot ramp " + name);
    }
    if (l.d->values[2] < 0 || l.d->values[2] > 36000) return l.Fail("ramp takes 0 to 36000 seconds");
    for (int i = 0; i < 2; ++i) {
        const double v = l.d->values[static_cast<size_t>(i)];
        if ((IsPaintName(name) && (v < 0 || v > 1)) || (name == "size" && (v < 0 || v > 8192)) ||
            std::fabs(v) > 100000.0) {
            return l.Fail("ramp " + name + " value out of range");
        }
    }
    return true;
}

bool ParseReset(const ScriptLine& l) {
    if (!l.Need(0)) return false;
    l.d->kind = Kind::Reset;
    return true;
}

// One line's directive; false with a reason. Comment and blank lines give kind Hold with no frames.
bool ParseLine(const std::string& raw, Directive* d, bool* empty, std::string* why) {
    ScriptLine line{raw.substr(0, raw.find('#')), {}, d, why};
    std::istringstream in(line.text);
    for (std::string s; in >> s;) line.w.push_back(s);
    *empty = line.w.empty();
    if (line.w.empty()) return true;
    using Parser = bool (*)(const ScriptLine&);
    static const std::map<std::string, Parser> parsers = {
        {"size", ParseSize}, {"fps", ParseFps},   {"start", ParseStart}, {"config", ParseConfig}, {"stage", ParseStage},
        {"set", ParseSet},   {"hold", ParseHold}, {"ramp", ParseRamp},   {"reset", ParseReset},
    };
    auto it = parsers.find(line.w[0]);
    if (it == parsers.end()) return line.Fail("unknown directive " + line.w[0]);
    return it->second(line);
}

bool ReadScript(const std::string& path, std::vector<Directive>* out, std::string* error) {
    // Opened without waiting: a FIFO or a device is refused at once.
    std::string text, why;
    if (!platform_files::ReadRegularFile(path, text, why, 1u << 20)) {
        *error = path + ": not a readable script of at most 1 MiB";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        Directive d;
        d.line = n;
        bool empty = false;
        std::string why;
        if (!ParseLine(line, &d, &empty, &why)) {
            *error = path + ":" + std::to_string(n) + ": " + why;
            return false;
        }
        if (!empty) out->push_back(d);
    }
    return true;
}

// Resident memory once free heap pages went back to the system: it follows live memory.
long ResidentKb() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    std::ifstream in("/proc/self/status");
    long kb = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream(line.substr(6)) >> kb;
            break;
        }
    }
    return kb;
}

struct Options {
    int ops = 119;
    bool log = false;
    bool quiet = false;
    std::string samples;
    long long repeat = 1;
};

// Runs the script; our own lines go to `out`, the engine's standard output elsewhere, the sample
// files to `samples` (put in place by the caller).
class Runner {
public:
    Runner(LivingDetecDll& dll, const Options& o, FILE* out, platform_files::StagedFiles& samples)
        : dll_(dll), o_(o), out_(out), samples_(samples) {
        values_ = livenesskit::GateDefaults();
    }

    // One pass over the script; false when a sample file could not be written beside its place. A
    // stop signal ends it after the current frame, with no samples written.
    bool pass(const std::vector<Directive>& script, int pass_index) {
        for (const Directive& d : script) {
            if (stop_signal != 0) return true;
            switch (d.kind) {
                case Kind::Size:
                    spec_.width = static_cast<int>(d.values[0]);
                    spec_.height = static_cast<int>(d.values[1]);
                    break;
                case Kind::Fps:
                    step_ms_ = 1000.0 / d.values[0];
                    break;
                case Kind::Start:
                    if (pass_index == 0) t_ms_ = d.values[0];
                    break;
                case Kind::Config: {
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
                    for (int i = 0, n = frames(d.values[0]); i < n && stop_signal == 0; ++i) frame();
                    break;
                case Kind::Ramp: {
                    const int n = frames(d.values[2]);
                    for (int i = 0; i < n && stop_signal == 0; ++i) {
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
        return o_.samples.empty() || stop_signal != 0 || writeSamples(pass_index);
    }

    long long frames_pushed() const { return frames_; }

    // The names of the sample files staged so far.
    const std::set<std::string>& written() const { return written_; }

private:
    int frames(double seconds) const { return static_cast<int>(std::lround(seconds * 1000.0 / step_ms_)); }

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
            const int side = static_cast<int>(std::lround(v));
            const cv::Point c(spec_.box.x + spec_.box.width / 2, spec_.box.y + spec_.box.height / 2);
            spec_.box = cv::Rect(c.x - side / 2, c.y - side / 2, side, side);
        } else {
            values_.*livenesskit::FaceField(name) = static_cast<float>(v);
        }
    }

    void frame() {
        const cv::Mat image = livenesskit::Paint(spec_);
        dll_.PushFrame(image, spec_.box, livenesskit::DefaultLandmarks(), values_, t_ms_, 0, 0, 0, 0.0f);
        const float best = dll_.GetBestImgScore();
        const int result = dll_.GetResult();
        const std::string log = o_.log ? dll_.GetLogLine() : std::string();
        if (!o_.quiet) {
            platform_numtext::PrintTo(out_, "%.0f %s %d %.4f\n", t_ms_, stage_.empty() ? "-" : stage_.c_str(), result,
                                      best);
            if (!log.empty()) std::fprintf(out_, "%s\n", log.c_str());
        }
        ++frames_;
        t_ms_ += step_ms_;
        spec_.box += shift_;
        // a long drift stays far outside the frame instead of overflowing
        spec_.box.x = std::max(-1000000, std::min(1000000, spec_.box.x));
        spec_.box.y = std::max(-1000000, std::min(1000000, spec_.box.y));
    }

    bool writeSamples(int pass_index) {
        const struct {
            const char* kind;
            std::vector<qmActLiveness::ImageFrame> frames;
        } sets[] = {{"sample", dll_.GetImageSample()}, {"diff", dll_.GetFrameDiff()}};
        for (const auto& set : sets) {
            for (size_t i = 0; i < set.frames.size(); ++i) {
                const qmActLiveness::ImageFrame& f = set.frames[i];
                if (!f.image.empty()) {
                    const std::string path = o_.samples + "/pass" + std::to_string(pass_index + 1) + "_" + set.kind +
                                             std::to_string(i) + ".png";
                    if (!toolargs::StageImage("livenessrun", samples_, path, f.image)) return false;
                    written_.insert(path.substr(o_.samples.size() + 1));
                }
                if (!o_.quiet)
                    std::fprintf(out_, "%s %zu stage %d t %lld\n", set.kind, i, f.stage,
                                 static_cast<long long>(f.time_stamp));
            }
        }
        return true;
    }

    LivingDetecDll& dll_;
    const Options& o_;
    std::set<std::string> written_;
    FILE* out_;
    platform_files::StagedFiles& samples_;
    livenesskit::FaceSpec spec_;
    FaceResult values_;
    cv::Point shift_{0, 0};
    std::string stage_;
    double t_ms_ = 1000.0;
    double step_ms_ = 1000.0 / 30.0;
    long long frames_ = 0;
};

// Stages the removal of the sample files in folder that an earlier run wrote and this one does
// not, so that none of them passes for this run's; false with error when one cannot be.
bool StageOlderSamples(const std::string& folder, const std::set<std::string>& written,
                       platform_files::StagedFiles& samples, std::string& error) {
    static const std::regex kSampleName("pass[0-9]+_(sample|diff)[0-9]+\\.png");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (written.count(name) == 0 && std::regex_match(name, kSampleName) &&
            !samples.AddRemoval(folder + "/" + name, error))
            return false;
    }
    if (ec) error = "cannot list " + folder + ": " + ec.message();
    return !ec;
}

int Run(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--log") {
            o.log = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--ops" || a == "--samples" || a == "--repeat") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--ops" && !toolargs::parseInt(v, o.ops)) return kTool.Error("bad mask " + v);
            if (a == "--repeat" && !toolargs::parseRange(v, 1, 1000000, o.repeat))
                return kTool.Error("--repeat takes 1 to 1000000, not " + v);
            if (a == "--samples") {
                if (const int status = kTool.RequirePath(a, v, "a folder")) return status;
                o.samples = v;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return kTool.Error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return kTool.Error("needs PACK and SCRIPT");
    if (const int status = kTool.RequirePath("PACK", positional[0], "a pack file")) return status;
    if (const int status = kTool.RequirePath("SCRIPT", positional[1], "a script file")) return status;
    std::vector<Directive> script;
    std::string error;
    if (!ReadScript(positional[1], &script, &error)) return kTool.Refuse(error);
    // The sample folder is made now (its files are written beside their places as the passes end)
    // and removed again, with the folders made for it, when the run fails or is stopped by a signal.
    CatchStopSignals();
    std::vector<std::string> made;
    if (!o.samples.empty()) {
        struct stat st;
        for (std::filesystem::path p = o.samples; !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
             p = p.parent_path())
            made.push_back(p.string());
        std::error_code ec;
        std::filesystem::create_directories(o.samples, ec);
        if (!std::filesystem::is_directory(o.samples, ec)) return kTool.Refuse("cannot make the folder " + o.samples);
    }
    platform_files::StagedFiles samples;

    // Our own lines go to a copy of standard output; the engine's go to standard error.
    std::fflush(stdout);
    const int own_fd = ::dup(STDOUT_FILENO);
    FILE* out = own_fd >= 0 ? ::fdopen(own_fd, "w") : nullptr;
    if (out == nullptr) {
        if (own_fd >= 0) ::close(own_fd);
        return kTool.Refuse("cannot duplicate standard output");
    }
    int status = 0;
    {
        toolargs::LibraryOutput engine(true);
        LivingDetecDll dll;
        if (dll.LoadModelFromFile(positional[0].c_str(), o.ops) != 0) {
            status = kTool.Refuse("cannot load pack " + positional[0]);
        } else {
            LivenessConfig c = dll.GetConfig();
            dll.SetConfig(c);
            if (o.log) dll.SetLogging(true);
            Runner runner(dll, o, out, samples);
            long first_kb = -1;
            for (long long p = 0; p < o.repeat && status == 0 && stop_signal == 0; ++p) {
                if (p > 0) dll.Reset();
                if (!runner.pass(script, static_cast<int>(std::min<long long>(p, 1 << 30)))) status = 1;
                if (p == 0) first_kb = ResidentKb();
            }
            if (status == 0 && stop_signal != 0) status = 1;
            if (status == 0 && !o.samples.empty() && !StageOlderSamples(o.samples, runner.written(), samples, error))
                status = kTool.Refuse(error);
            if (status == 0 && !samples.Commit(error)) status = kTool.Refuse(error);
            if (status == 0)
                std::fprintf(out, "end frames %lld rss_kb %ld %ld\n", runner.frames_pushed(), first_kb, ResidentKb());
        }
    }
    if (std::fclose(out) != 0 && status == 0) status = kTool.Refuse("cannot write standard output");
    if (status != 0) {
        samples.Discard();
        for (const std::string& folder : made) ::rmdir(folder.c_str());
    }
    if (stop_signal != 0) EndBySignal(stop_signal);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("livenessrun", argc, argv, Run);
}
