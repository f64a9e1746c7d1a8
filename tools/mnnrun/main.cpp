// mnnrun: loads an MNN model, fills its inputs, runs it, prints and writes the outputs; or runs the
// cases of a fixture manifest and compares every output with its reference.
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include "platform_files/files.h"
#include "tool_main.h"

namespace {

const char* kUsage =
    "usage: mnnrun MODEL [--shape NAME=N,C,H,W]... [--input NAME=FILE]... [--threads N] [--out DIR] [--bench N]\n"
    "       mnnrun --check MANIFEST.json [--threads N]\n"
    "\n"
    "Runs an MNN model on the CPU. Inputs are raw little-endian float32 files in NCHW order; inputs\n"
    "without a file get a seeded pseudo-random fill in [-1, 1]. Prints each output's name and shape,\n"
    "writes every output as raw float32 (NCHW) into DIR, and with --bench N runs N more times and\n"
    "prints the median time as the last line (median_ms X).\n"
    "--check runs the cases of a fixture manifest and reports the largest difference per output;\n"
    "the exit status is non-zero when any output is outside the manifest's tolerance.\n";

struct SplitMix64 {
    uint64_t state;
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    float uniform() { return (float)((double)(next() >> 40) * (1.0 / 16777216.0) * 2.0 - 1.0); }
};

// Reads a regular file of exactly count values of T.
template <typename T>
bool readRaw(const std::string& path, std::vector<T>& out, size_t count) {
    std::vector<unsigned char> bytes;
    std::string error;
    if (!platform_files::ReadRegularFile(path, bytes, error, count * sizeof(T)) || bytes.size() != count * sizeof(T)) {
        return false;
    }
    out.resize(count);
    if (count > 0) memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

// A host copy of t in NCHW order, or null when the engine gives it no memory (an empty
// shape, or one past the engine's element limit).
std::unique_ptr<MNN::Tensor> hostCopy(const MNN::Tensor* t, bool allocate = true) {
    std::unique_ptr<MNN::Tensor> host(new MNN::Tensor(t, MNN::Tensor::CAFFE, allocate));
    if (host->elementSize() <= 0 || (allocate && host->host<void>() == nullptr)) return nullptr;
    return host;
}

std::string safeName(const std::string& name) {
    std::string out = name;
    for (auto& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) c = '_';
    }
    return out;
}

std::string shapeText(const std::vector<int>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += "x";
        s += std::to_string(shape[i]);
    }
    return s.empty() ? "scalar" : s;
}

bool parseInts(const std::string& text, std::vector<int>& out) {
    out.clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        long v = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v < 1 || v > (1 << 24)) return false;
        out.push_back((int)v);
    }
    return !out.empty();
}

// Fills an input from NCHW floats (the session tensor may use any layout).
bool fillInput(MNN::Tensor* input, const std::vector<float>& values) {
    if (input->host<void>() == nullptr) return false;
    auto copy = hostCopy(input);
    if (!copy) return false;
    MNN::Tensor& host = *copy;
    if ((size_t)host.elementSize() != values.size()) return false;
    if (host.getType() != halide_type_of<float>()) {
        if (host.getType() == halide_type_of<int32_t>()) {
            for (size_t i = 0; i < values.size(); ++i) host.host<int32_t>()[i] = (int32_t)values[i];
            return input->copyFromHostTensor(&host);
        }
        return false;
    }
    memcpy(host.host<float>(), values.data(), values.size() * sizeof(float));
    return input->copyFromHostTensor(&host);
}

// Output values as floats in NCHW order (ints converted), with the host shape.
bool readOutput(const MNN::Tensor* output, std::vector<float>& values, std::vector<int>& shape,
                std::vector<int32_t>* ints = nullptr) {
    auto copy = hostCopy(output);
    if (!copy || !output->copyToHostTensor(copy.get())) return false;
    MNN::Tensor& host = *copy;
    shape = host.shape();
    const int count = host.elementSize();
    values.resize((size_t)count);
    if (host.getType() == halide_type_of<float>()) {
        memcpy(values.data(), host.host<float>(), (size_t)count * sizeof(float));
    } else if (host.getType() == halide_type_of<int32_t>()) {
        if (ints) ints->assign(host.host<int32_t>(), host.host<int32_t>() + count);
        for (int i = 0; i < count; ++i) values[(size_t)i] = (float)host.host<int32_t>()[i];
    } else if (host.getType() == halide_type_of<uint8_t>()) {
        for (int i = 0; i < count; ++i) values[(size_t)i] = (float)host.host<uint8_t>()[i];
    } else {
        return false;
    }
    return true;
}

struct RunOptions {
    std::string model;
    std::vector<std::pair<std::string, std::vector<int>>> shapes;
    std::vector<std::pair<std::string, std::string>> inputs;
    int threads = 1;
    std::string outDir;
    int bench = 0;
};

int runModel(const RunOptions& opt) {
    // The engine explains its refusals on standard output: those lines go to standard error.
    auto engineMessages = std::make_unique<toolargs::LibraryOutput>(true);
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(opt.model.c_str()));
    if (!net) {
        fprintf(stderr, "mnnrun: cannot load model %s\n", opt.model.c_str());
        return 1;
    }
    MNN::ScheduleConfig config;
    config.numThread = opt.threads;
    auto session = net->createSession(config);
    if (session == nullptr) {
        fprintf(stderr, "mnnrun: cannot create a session\n");
        return 1;
    }
    for (auto& s : opt.shapes) {
        auto input = net->getSessionInput(session, s.first.c_str());
        if (input == nullptr) {
            fprintf(stderr, "mnnrun: no input named %s\n", s.first.c_str());
            return 1;
        }
        net->resizeTensor(input, s.second);
    }
    if (!opt.shapes.empty()) net->resizeSession(session);

    uint64_t seed = 42;
    for (auto& entry : net->getSessionInputAll(session)) {
        auto input = entry.second;
        auto shapeOnly = hostCopy(input, false);
        if (!shapeOnly || !hostCopy(input)) {
            fprintf(stderr, "mnnrun: the engine refused the shape of input %s (%s)\n", entry.first.c_str(),
                    shapeText(input->shape()).c_str());
            return 1;
        }
        const size_t count = (size_t)shapeOnly->elementSize();
        std::vector<float> values;
        std::string file;
        for (auto& i : opt.inputs) {
            if (i.first == entry.first) file = i.second;
        }
        if (!file.empty()) {
            if (!readRaw(file, values, count)) {
                fprintf(stderr, "mnnrun: %s must hold %zu float32 values\n", file.c_str(), count);
                return 1;
            }
        } else {
            SplitMix64 rng(seed++);
            values.resize(count);
            for (auto& v : values) v = rng.uniform();
        }
        if (!fillInput(input, values)) {
            fprintf(stderr, "mnnrun: cannot fill input %s\n", entry.first.c_str());
            return 1;
        }
    }
    for (auto& i : opt.inputs) {
        if (net->getSessionInputAll(session).count(i.first) == 0) {
            fprintf(stderr, "mnnrun: no input named %s\n", i.first.c_str());
            return 1;
        }
    }
    auto code = net->runSession(session);
    engineMessages.reset();
    if (code != MNN::NO_ERROR) {
        fprintf(stderr, "mnnrun: run failed with code %d\n", (int)code);
        return 1;
    }
    for (auto& entry : net->getSessionOutputAll(session)) {
        std::vector<float> values;
        std::vector<int> shape;
        if (!readOutput(entry.second, values, shape)) {
            fprintf(stderr, "mnnrun: cannot read output %s\n", entry.first.c_str());
            return 1;
        }
        printf("%s %s\n", entry.first.c_str(), shapeText(shape).c_str());
        if (!opt.outDir.empty()) {
            const std::string path = opt.outDir + "/" + safeName(entry.first) + ".f32";
            std::string error;
            if (!platform_files::ReplaceFile(path, values, error)) {
                fprintf(stderr, "mnnrun: %s\n", error.c_str());
                return 1;
            }
        }
    }
    if (opt.bench > 0) {
        std::vector<double> times;
        for (int i = 0; i < opt.bench; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            code = net->runSession(session);
            auto t1 = std::chrono::steady_clock::now();
            if (code != MNN::NO_ERROR) {
                fprintf(stderr, "mnnrun: run failed with code %d\n", (int)code);
                return 1;
            }
            times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        const double median = n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
        printf("median_ms %.3f\n", median);
    }
    return 0;
}

std::string dirOf(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

bool jsonInts(const cJSON* array, std::vector<int>& out) {
    out.clear();
    if (!cJSON_IsArray(array)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        // Whole, non-negative values only: cJSON would clamp or truncate anything else.
        if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0) || item->valuedouble > (double)(1 << 24) ||
            std::floor(item->valuedouble) != item->valuedouble) {
            return false;
        }
        out.push_back((int)item->valuedouble);
    }
    return true;
}

const char* jsonString(const cJSON* object, const char* key) {
    auto item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

constexpr size_t kMaxManifestBytes = 16u << 20;

int checkManifest(const std::string& manifestPath, int threads) {
    std::string text;
    std::string error;
    if (!platform_files::ReadRegularFile(manifestPath, text, error, kMaxManifestBytes)) {
        fprintf(stderr, "mnnrun: cannot read the manifest: %s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
        fprintf(stderr, "mnnrun: %s is not a JSON object\n", manifestPath.c_str());
        return 2;
    }
    const std::string dir = dirOf(manifestPath);
    const char* modelName = jsonString(root.get(), "model");
    if (modelName == nullptr) {
        fprintf(stderr, "mnnrun: manifest has no model\n");
        return 2;
    }
    double rtol = 1e-4, atol = 1e-5;
    auto tol = cJSON_GetObjectItemCaseSensitive(root.get(), "tolerance");
    if (cJSON_IsObject(tol)) {
        auto r = cJSON_GetObjectItemCaseSensitive(tol, "rtol");
        auto a = cJSON_GetObjectItemCaseSensitive(tol, "atol");
        if (cJSON_IsNumber(r)) rtol = r->valuedouble;
        if (cJSON_IsNumber(a)) atol = a->valuedouble;
    }
    const std::string modelPath = dir + "/" + modelName;
    std::unique_ptr<MNN::Interpreter> net;
    {
        toolargs::LibraryOutput engineMessages(true); // the engine's lines go to standard error
        net.reset(MNN::Interpreter::createFromFile(modelPath.c_str()));
    }
    if (!net) {
        fprintf(stderr, "mnnrun: cannot load model %s\n", modelPath.c_str());
        return 1;
    }
    auto cases = cJSON_GetObjectItemCaseSensitive(root.get(), "cases");
    if (!cJSON_IsArray(cases) || cJSON_GetArraySize(cases) == 0) {
        fprintf(stderr, "mnnrun: manifest has no cases\n");
        return 2;
    }
    bool allPass = true;
    const cJSON* testCase = nullptr;
    cJSON_ArrayForEach(testCase, cases) {
        const char* caseName = jsonString(testCase, "name");
        const std::string label = caseName ? caseName : "?";
        MNN::ScheduleConfig config;
        config.numThread = threads;
        auto session = net->createSession(config);
        if (session == nullptr) {
            printf("%s: FAIL (no session)\n", label.c_str());
            allPass = false;
            continue;
        }
        // Inputs: one "input" object, or an "inputs" array.
        std::vector<const cJSON*> inputs;
        auto oneInput = cJSON_GetObjectItemCaseSensitive(testCase, "input");
        auto manyInputs = cJSON_GetObjectItemCaseSensitive(testCase, "inputs");
        if (cJSON_IsObject(oneInput)) inputs.push_back(oneInput);
        if (cJSON_IsArray(manyInputs)) {
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, manyInputs) inputs.push_back(item);
        }
        bool ok = true;
        bool resized = false;
        for (auto input : inputs) {
            const char* name = jsonString(input, "name");
            std::vector<int> shape;
            auto tensor = name ? net->getSessionInput(session, name) : nullptr;
            if (tensor == nullptr || !jsonInts(cJSON_GetObjectItemCaseSensitive(input, "shape"), shape)) {
                ok = false;
                break;
            }
            MNN::Tensor host(tensor, MNN::Tensor::CAFFE, false);
            if (host.shape() != shape) {
                net->resizeTensor(tensor, shape);
                resized = true;
            }
        }
        if (ok && resized) net->resizeSession(session);
        for (auto input : inputs) {
            if (!ok) break;
            const char* name = jsonString(input, "name");
            const char* file = jsonString(input, "file");
            auto tensor = net->getSessionInput(session, name);
            MNN::Tensor host(tensor, MNN::Tensor::CAFFE, false);
            std::vector<float> values;
            if (file == nullptr || !readRaw(dir + "/" + file, values, (size_t)host.elementSize()) ||
                !fillInput(tensor, values)) {
                ok = false;
            }
        }
        if (!ok) {
            printf("%s: FAIL (inputs)\n", label.c_str());
            allPass = false;
            net->releaseSession(session);
            continue;
        }
        auto code = net->runSession(session);
        if (code != MNN::NO_ERROR) {
            printf("%s: FAIL (run returned %d)\n", label.c_str(), (int)code);
            allPass = false;
            net->releaseSession(session);
            continue;
        }
        const cJSON* output = nullptr;
        int compared = 0;
        cJSON_ArrayForEach(output, cJSON_GetObjectItemCaseSensitive(testCase, "outputs")) {
            ++compared;
            const char* name = jsonString(output, "name");
            const char* file = jsonString(output, "file");
            const char* dtype = jsonString(output, "dtype");
            std::vector<int> refShape;
            jsonInts(cJSON_GetObjectItemCaseSensitive(output, "shape"), refShape);
            auto tensor = name ? net->getSessionOutput(session, name) : nullptr;
            std::vector<float> got;
            std::vector<int32_t> gotInts;
            std::vector<int> shape;
            if (tensor == nullptr || !readOutput(tensor, got, shape, &gotInts)) {
                printf("%s %s: FAIL (no output)\n", label.c_str(), name ? name : "?");
                allPass = false;
                continue;
            }
            if (shape != refShape) {
                printf("%s %s: FAIL (shape %s, expected %s)\n", label.c_str(), name, shapeText(shape).c_str(),
                       shapeText(refShape).c_str());
                allPass = false;
                continue;
            }
            size_t count = 1;
            for (int d : refShape) count *= (size_t)d;
            const bool isInt = dtype != nullptr && strcmp(dtype, "int32") == 0;
            if (isInt) {
                std::vector<int32_t> ref;
                if (file == nullptr || !readRaw(dir + "/" + file, ref, count)) {
                    printf("%s %s: FAIL (reference unreadable)\n", label.c_str(), name);
                    allPass = false;
                    continue;
                }
                size_t mismatches = 0;
                for (size_t i = 0; i < count; ++i) {
                    const int32_t v = gotInts.empty() ? (int32_t)got[i] : gotInts[i];
                    if (v != ref[i]) ++mismatches;
                }
                const bool pass = mismatches == 0;
                printf("%s %s: %s mismatches=%zu (exact)\n", label.c_str(), name, pass ? "PASS" : "FAIL", mismatches);
                allPass = allPass && pass;
                continue;
            }
            std::vector<float> ref;
            if (file == nullptr || !readRaw(dir + "/" + file, ref, count)) {
                printf("%s %s: FAIL (reference unreadable)\n", label.c_str(), name);
                allPass = false;
                continue;
            }
            double maxRef = 0.0, maxDiff = 0.0;
            for (size_t i = 0; i < count; ++i) {
                maxRef = std::max(maxRef, (double)std::fabs(ref[i]));
                const double d = std::fabs((double)got[i] - (double)ref[i]);
                if (!(d <= maxDiff)) maxDiff = std::isnan(d) ? INFINITY : d;
            }
            const double allowed = rtol * maxRef + atol;
            const bool pass = maxDiff <= allowed;
            printf("%s %s: %s max_diff=%.3g allowed=%.3g\n", label.c_str(), name, pass ? "PASS" : "FAIL", maxDiff,
                   allowed);
            allPass = allPass && pass;
        }
        if (compared == 0) {
            printf("%s: FAIL (the case compares no output)\n", label.c_str());
            allPass = false;
        }
        net->releaseSession(session);
    }
    printf("%s\n", allPass ? "all cases pass" : "some cases FAIL");
    return allPass ? 0 : 1;
}

bool parseCount(const char* text, int& out, int minimum) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < minimum || v > 100000) return false;
    out = (int)v;
    return true;
}

int run(int argc, char** argv) {
    // Line by line, so the engine's reasons (sent to standard error) come before the tool's own.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    RunOptions opt;
    std::string manifest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto needValue = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "mnnrun: %s needs a value\n%s", what, kUsage);
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            printf("%s", kUsage);
            return 0;
        } else if (arg == "--check") {
            manifest = needValue("--check");
        } else if (arg == "--threads") {
            if (!parseCount(needValue("--threads"), opt.threads, 1)) {
                fprintf(stderr, "mnnrun: bad thread count\n");
                return 2;
            }
        } else if (arg == "--bench") {
            if (!parseCount(needValue("--bench"), opt.bench, 1)) {
                fprintf(stderr, "mnnrun: bad bench count\n");
                return 2;
            }
        } else if (arg == "--out") {
            opt.outDir = needValue("--out");
        } else if (arg == "--shape" || arg == "--input") {
            const std::string value = needValue(arg.c_str());
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) {
                fprintf(stderr, "mnnrun: %s takes NAME=VALUE\n", arg.c_str());
                return 2;
            }
            const std::string name = value.substr(0, eq);
            const std::string rest = value.substr(eq + 1);
            if (arg == "--shape") {
                std::vector<int> dims;
                if (!parseInts(rest, dims)) {
                    fprintf(stderr, "mnnrun: bad shape %s\n", rest.c_str());
                    return 2;
                }
                opt.shapes.emplace_back(name, dims);
            } else {
                opt.inputs.emplace_back(name, rest);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "mnnrun: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (opt.model.empty()) {
            opt.model = arg;
        } else {
            fprintf(stderr, "mnnrun: more than one model given\n%s", kUsage);
            return 2;
        }
    }
    if (!manifest.empty()) {
        return checkManifest(manifest, opt.threads);
    }
    if (opt.model.empty()) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    return runModel(opt);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("mnnrun", argc, argv, run);
}
