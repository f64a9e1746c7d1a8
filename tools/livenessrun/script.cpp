// livenessrun's stage script: LivenessConfig fields by name and the directives of a script file.
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "liveness_testkit/values.h"
#include "livenessrun.h"
#include "platform_files/files.h"
#include "tool_args.h"

namespace livenessrun {

namespace {

// The LivenessConfig fields a script's `config` sets, by name.
using ConfigField = std::variant<int32_t LivenessConfig::*, float LivenessConfig::*, bool LivenessConfig::*>;

// Builds the name-to-member table once, on first call, as a function-local static. The F macro
// stringizes each member, so each key is exactly the field's name, and the member's own type picks
// the variant alternative that SetConfigValue dispatches on.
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

// Names `set` and `ramp` take besides the face value fields.
bool IsPaintName(const std::string& n) {
    // Only these three exact names count, and callers accept them alongside the names
    // livenesskit::FaceField knows.
    return n == "eye1" || n == "eye2" || n == "mouth";
}

// Appends each word from index `from` on, stopping at the first word toolargs::parseDouble
// refuses; values appended before that stay in out. With `from` past the end it appends nothing
// and succeeds.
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
        // w[0] is the directive name, so n values means n + 1 words: "size 640 480" has three
        // words and passes Need(2).
        if (w.size() == n + 1) return true;
        *why = w[0] + " takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s");
        return false;
    }
    // The words from `from` on as numbers.
    bool Numbers(size_t from) const {
        // Values go straight into the directive, which is fresh for each line, so their order is
        // the word order.
        if (ParseNumbers(w, from, &d->values)) return true;
        *why = "bad number in: " + text;
        return false;
    }
    bool Fail(const std::string& reason) const {
        *why = reason;
        return false;
    }
};

// Both values must be whole and from 16 to 8192: "size 640 480" passes, while "size 640.5 480" and
// "size 8 480" fail. The kind is set only after every check passes.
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
    // The range is open at 0 and closed at 1000: 0.5 and 1000 pass, 0 and 1000.5 fail.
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
    // A throwaway LivenessConfig checks that the key exists and that the text parses for that
    // field's type, without touching any real config. The directive keeps the key and the raw
    // text, not the parsed value.
    LivenessConfig probe;
    if (!SetConfigValue(probe, l.w[1], l.w[2], l.why)) return false;
    l.d->kind = Kind::Config;
    l.d->name = l.w[1];
    l.d->text = l.w[2];
    return true;
}

bool ParseStage(const ScriptLine& l) {
    if (!l.Need(1)) return false;
    // A transform_stage result of 0 is taken as an unknown stage; only the name is stored.
    if (qmActLiveness::transform_stage(l.w[1]) == 0) return l.Fail("unknown stage " + l.w[1]);
    l.d->kind = Kind::Stage;
    l.d->name = l.w[1];
    return true;
}

// The ranges of the values `set` takes, once their count is right.
bool CheckSetValues(const ScriptLine& l) {
    // Runs only after ParseSet has matched the value count, so the fixed indexes below are in
    // range: box has four values, tint two, paint names one.
    const std::string& name = l.d->name;
    const std::vector<double>& v = l.d->values;
    const bool known = name == "box" || name == "tint" || name == "shift" || name == "texture" || IsPaintName(name) ||
                       livenesskit::FaceField(name) != nullptr;
    if (!known) return l.Fail("unknown value " + name);
    // box, tint, shift and texture take integers; face fields and paint levels may be fractional.
    // Every value, of either kind, is capped at 100000 in magnitude.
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
    // box takes four values, tint and shift two, every other name one: "set tint 10 20" passes the
    // count, while "set tint 10" fails with "takes 2 values".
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
    // Four words after ramp: a name, then three numbers read from index 2, so values holds from,
    // to and seconds in that order.
    if (!l.Need(4) || !l.Numbers(2)) return false;
    l.d->kind = Kind::Ramp;
    l.d->name = l.w[1];
    const std::string& name = l.d->name;
    if (name != "size" && !IsPaintName(name) && livenesskit::FaceField(name) == nullptr) {
        return l.Fail("cannot ramp " + name);
    }
    if (l.d->values[2] < 0 || l.d->values[2] > 36000) return l.Fail("ramp takes 0 to 36000 seconds");
    // Only the two end values are checked. Size ends must lie from 0 to 8192 and paint levels from
    // 0 to 1, and the 100000 cap holds for every name: "ramp eye1 0 1.5 2" fails on its second
    // end.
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
    // Everything from the first # on is dropped, even inside a word; when find returns npos the
    // whole line is kept.
    ScriptLine line{raw.substr(0, raw.find('#')), {}, d, why};
    std::istringstream in(line.text);
    for (std::string s; in >> s;) line.w.push_back(s);
    *empty = line.w.empty();
    // A blank or comment-only line succeeds with *empty set and d untouched, which tells
    // ReadScript to drop it.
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

} // namespace

// Finds key in ConfigFields and writes value through the matching member pointer. Booleans accept
// only true, 1, false or 0; int32 fields go through toolargs::parseInt; the rest are float. On a
// refusal config is unchanged and why holds the reason.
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
    // Two of the variant's three alternatives return above, so only the float alternative reaches
    // here.
    float v = 0.0f;
    if (!toolargs::parseFloat(value, v)) {
        *why = key + " takes a number, not " + value;
        return false;
    }
    config.*std::get<float LivenessConfig::*>(it->second) = v;
    return true;
}

// Stops at the first bad line with "path:line: reason" in error. Directives from earlier lines are
// already appended, and out is never cleared first.
bool ReadScript(const std::string& path, std::vector<Directive>* out, std::string* error) {
    // Opened without waiting: a FIFO or a device is refused at once.
    std::string text, why;
    if (!platform_files::ReadRegularFile(path, text, why, 1u << 20)) {
        *error = path + ": not a readable script of at most 1 MiB";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    // n counts every line, blank ones included, so each directive's line number matches the file.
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

} // namespace livenessrun
