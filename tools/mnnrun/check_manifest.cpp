// mnnrun --check: runs the cases of a fixture manifest and compares every output with its reference.
#include "check_manifest.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tensor_io.h"
#include "tool_main.h"

namespace mnnrun {

namespace {

// A file named in a manifest, beside the manifest.
std::string besideManifest(const std::string& dir, const std::string& name) {
    // A manifest at the root keeps the single separator.
    return (dir == "/" ? std::string() : dir) + "/" + name;
}

// Fills out with the array's values and returns true. A non-array, or any element that is not a
// whole number from 0 to 2^24 (16777216), returns false and leaves out holding the values read
// before that element. The !(x >= 0) test also rejects NaN. An empty array gives true and an empty
// out.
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

// Null when the key is absent or its value is not a string. A non-null result points into the
// parsed tree, so it stays valid only while the manifest's root lives.
const char* jsonString(const cJSON* object, const char* key) {
    auto item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

constexpr size_t kMaxManifestBytes = 16u << 20;

using JsonRoot = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// What every case of a manifest shares.
struct Manifest {
    std::string dir; // the manifest's folder: files are named relative to it
    // These defaults hold when the manifest has no tolerance object, or when its rtol or atol is
    // not a number.
    double rtol = 1e-4;
    double atol = 1e-5;
    // The model is loaded once and shared by every case; each case makes and releases its own
    // session on it.
    std::unique_ptr<MNN::Interpreter> net;
};

// Reads and parses the manifest; 0 or the exit status.
int readManifest(const std::string& manifestPath, JsonRoot& root) {
    std::string text;
    std::string error;
    if (!platform_files::ReadRegularFile(manifestPath, text, error, kMaxManifestBytes)) {
        fprintf(stderr, "mnnrun: cannot read the manifest: %s\n", error.c_str());
        return 2;
    }
    root.reset(cJSON_Parse(text.c_str()));
    // A manifest that parses but whose top level is an array, string or number is refused the same
    // way, with exit status 2.
    if (!root || !cJSON_IsObject(root.get())) {
        fprintf(stderr, "mnnrun: %s is not a JSON object\n", manifestPath.c_str());
        return 2;
    }
    return 0;
}

// The tolerance and the model of a parsed manifest; 0 or the exit status.
int loadManifestModel(const cJSON* root, Manifest& manifest) {
    const char* modelName = jsonString(root, "model");
    if (modelName == nullptr) {
        fprintf(stderr, "mnnrun: manifest has no model\n");
        return 2;
    }
    // The tolerance object is optional, and rtol and atol are read independently, so a manifest
    // may override one and keep the other's default.
    auto tol = cJSON_GetObjectItemCaseSensitive(root, "tolerance");
    if (cJSON_IsObject(tol)) {
        auto r = cJSON_GetObjectItemCaseSensitive(tol, "rtol");
        auto a = cJSON_GetObjectItemCaseSensitive(tol, "atol");
        if (cJSON_IsNumber(r)) manifest.rtol = r->valuedouble;
        if (cJSON_IsNumber(a)) manifest.atol = a->valuedouble;
    }
    // With dir /data and model net.mnn this gives /data/net.mnn; with dir / it gives /net.mnn.
    const std::string modelPath = besideManifest(manifest.dir, modelName);
    {
        // The braces keep engineMessages alive only around the load.
        toolargs::LibraryOutput engineMessages(true); // the engine's lines go to standard error
        manifest.net.reset(MNN::Interpreter::createFromFile(modelPath.c_str()));
    }
    // A model that fails to load exits with 1, not 2, because the manifest itself was well formed.
    if (!manifest.net) {
        fprintf(stderr, "mnnrun: cannot load model %s\n", modelPath.c_str());
        return 1;
    }
    return 0;
}

// A case's inputs: one "input" object, or an "inputs" array.
std::vector<const cJSON*> caseInputs(const cJSON* testCase) {
    std::vector<const cJSON*> inputs;
    auto oneInput = cJSON_GetObjectItemCaseSensitive(testCase, "input");
    auto manyInputs = cJSON_GetObjectItemCaseSensitive(testCase, "inputs");
    // Both keys may appear: the single input comes first, then the array's entries in order. With
    // neither key the list is empty, and the case runs with its inputs untouched.
    if (cJSON_IsObject(oneInput)) inputs.push_back(oneInput);
    if (cJSON_IsArray(manyInputs)) {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, manyInputs) inputs.push_back(item);
    }
    return inputs;
}

// Gives the session the shapes of a case's inputs and fills them from their files.
bool prepareCaseInputs(const Manifest& manifest, MNN::Session* session, const std::vector<const cJSON*>& inputs) {
    MNN::Interpreter& net = *manifest.net;
    // This works in two passes. Every input whose shape differs is resized first, then
    // resizeSession runs once, and only then are the inputs filled, so the fill reaches tensors
    // already at the case's size and element count.
    bool resized = false;
    for (auto input : inputs) {
        const char* name = jsonString(input, "name");
        std::vector<int> shape;
        auto tensor = name ? net.getSessionInput(session, name) : nullptr;
        // A missing name, an input the model lacks, or a shape that jsonInts refuses fails the
        // whole case before anything is resized.
        if (tensor == nullptr || !jsonInts(cJSON_GetObjectItemCaseSensitive(input, "shape"), shape)) return false;
        // A view in CAFFE (NCHW) order with no memory of its own, used only to read the shape in
        // the order the manifest gives it.
        MNN::Tensor host(tensor, MNN::Tensor::CAFFE, false);
        if (host.shape() != shape) {
            net.resizeTensor(tensor, shape);
            resized = true;
        }
    }
    if (resized) net.resizeSession(session);
    for (auto input : inputs) {
        const char* name = jsonString(input, "name");
        const char* file = jsonString(input, "file");
        auto tensor = net.getSessionInput(session, name);
        MNN::Tensor host(tensor, MNN::Tensor::CAFFE, false);
        std::vector<float> values;
        // The raw file is read expecting as many values as the resized input holds. A missing file
        // key, a failed read or a failed fill fails the case.
        if (file == nullptr || !readRaw(besideManifest(manifest.dir, file), values, (size_t)host.elementSize()) ||
            !fillInput(tensor, values)) {
            return false;
        }
    }
    return true;
}

// What an output gave, against its reference.
struct OutputCheck {
    // Refers to the caller's label, so an OutputCheck must not outlive that string.
    const std::string& label;
    const char* name;
    const char* file;
    size_t count;
};

// An int32 output matches its reference exactly.
bool compareExact(const Manifest& manifest, const OutputCheck& check, const std::vector<float>& got,
                  const std::vector<int32_t>& gotInts) {
    std::vector<int32_t> ref;
    if (check.file == nullptr || !readRaw(besideManifest(manifest.dir, check.file), ref, check.count)) {
        printf("%s %s: FAIL (reference unreadable)\n", check.label.c_str(), check.name);
        return false;
    }
    size_t mismatches = 0;
    for (size_t i = 0; i < check.count; ++i) {
        // When readOutput left gotInts empty, the float values are cast instead, which truncates
        // toward zero: 2.9 becomes 2 and -2.9 becomes -2.
        const int32_t v = gotInts.empty() ? (int32_t)got[i] : gotInts[i];
        if (v != ref[i]) ++mismatches;
    }
    const bool pass = mismatches == 0;
    printf("%s %s: %s mismatches=%zu (exact)\n", check.label.c_str(), check.name, pass ? "PASS" : "FAIL", mismatches);
    return pass;
}

// A float output is within rtol of the reference's largest magnitude plus atol.
bool compareWithinTolerance(const Manifest& manifest, const OutputCheck& check, const std::vector<float>& got) {
    std::vector<float> ref;
    if (check.file == nullptr || !readRaw(besideManifest(manifest.dir, check.file), ref, check.count)) {
        printf("%s %s: FAIL (reference unreadable)\n", check.label.c_str(), check.name);
        return false;
    }
    // The bound is relative to the largest reference magnitude over the whole tensor, not to each
    // element. With ref {10, -0.5}, got {10.0005, -0.5} and the default tolerances, maxDiff is
    // about 0.0005 and allowed is 1e-4*10 + 1e-5 = 0.00101, so the output passes.
    double maxRef = 0.0, maxDiff = 0.0;
    for (size_t i = 0; i < check.count; ++i) {
        maxRef = std::max(maxRef, (double)std::fabs(ref[i]));
        const double d = std::fabs((double)got[i] - (double)ref[i]);
        // !(d <= maxDiff) is also true for NaN. A NaN difference sets maxDiff to infinity, which
        // later finite differences cannot lower, so any NaN fails the output unless allowed is
        // itself infinite.
        if (!(d <= maxDiff)) maxDiff = std::isnan(d) ? INFINITY : d;
    }
    const double allowed = manifest.rtol * maxRef + manifest.atol;
    const bool pass = maxDiff <= allowed;
    platform_numtext::PrintTo(stdout, "%s %s: %s max_diff=%.3g allowed=%.3g\n", check.label.c_str(), check.name,
                              pass ? "PASS" : "FAIL", maxDiff, allowed);
    return pass;
}

// One output of a case against its reference file.
bool compareOutput(const Manifest& manifest, MNN::Session* session, const std::string& label, const cJSON* output) {
    const char* name = jsonString(output, "name");
    const char* dtype = jsonString(output, "dtype");
    std::vector<int> refShape;
    // The result is not checked: a missing shape key leaves refShape empty, and the shape
    // comparison below then decides.
    jsonInts(cJSON_GetObjectItemCaseSensitive(output, "shape"), refShape);
    auto tensor = name ? manifest.net->getSessionOutput(session, name) : nullptr;
    std::vector<float> got;
    std::vector<int32_t> gotInts;
    std::vector<int> shape;
    if (tensor == nullptr || !readOutput(tensor, got, shape, &gotInts)) {
        printf("%s %s: FAIL (no output)\n", label.c_str(), name ? name : "?");
        return false;
    }
    if (shape != refShape) {
        printf("%s %s: FAIL (shape %s, expected %s)\n", label.c_str(), name, shapeText(shape).c_str(),
               shapeText(refShape).c_str());
        return false;
    }
    size_t count = 1;
    for (int d : refShape) count *= (size_t)d;
    const OutputCheck check{label, name, jsonString(output, "file"), count};
    // Only a dtype of exactly "int32" is compared exactly; an absent dtype, or any other, uses the
    // tolerance.
    const bool isInt = dtype != nullptr && strcmp(dtype, "int32") == 0;
    return isInt ? compareExact(manifest, check, got, gotInts) : compareWithinTolerance(manifest, check, got);
}

// Runs one case on a session of its own and compares its outputs; true when all pass.
bool runCase(const Manifest& manifest, const cJSON* testCase, int threads) {
    MNN::Interpreter& net = *manifest.net;
    const char* caseName = jsonString(testCase, "name");
    const std::string label = caseName ? caseName : "?";
    // A fresh session per case keeps one case's resized inputs from carrying into the next.
    MNN::ScheduleConfig config;
    config.numThread = threads;
    auto session = net.createSession(config);
    if (session == nullptr) {
        printf("%s: FAIL (no session)\n", label.c_str());
        return false;
    }
    if (!prepareCaseInputs(manifest, session, caseInputs(testCase))) {
        printf("%s: FAIL (inputs)\n", label.c_str());
        net.releaseSession(session);
        return false;
    }
    auto code = net.runSession(session);
    if (code != MNN::NO_ERROR) {
        printf("%s: FAIL (run returned %d)\n", label.c_str(), (int)code);
        net.releaseSession(session);
        return false;
    }
    bool allPass = true;
    const cJSON* output = nullptr;
    int compared = 0;
    // cJSON_ArrayForEach over a missing outputs key runs no iterations, and the compared count
    // below turns that into a failure.
    cJSON_ArrayForEach(output, cJSON_GetObjectItemCaseSensitive(testCase, "outputs")) {
        ++compared;
        if (!compareOutput(manifest, session, label, output)) allPass = false;
    }
    if (compared == 0) {
        printf("%s: FAIL (the case compares no output)\n", label.c_str());
        allPass = false;
    }
    net.releaseSession(session);
    return allPass;
}

} // namespace

int checkManifest(const std::string& manifestPath, int threads) {
    // root owns the tree that every jsonString result points into, so it must live until all cases
    // have run.
    JsonRoot root(nullptr, cJSON_Delete);
    int status = readManifest(manifestPath, root);
    if (status != 0) return status;
    Manifest manifest;
    manifest.dir = platform_files::ParentFolder(manifestPath);
    status = loadManifestModel(root.get(), manifest);
    if (status != 0) return status;
    auto cases = cJSON_GetObjectItemCaseSensitive(root.get(), "cases");
    // A missing, non-array or empty cases list is a bad manifest, with exit status 2.
    if (!cJSON_IsArray(cases) || cJSON_GetArraySize(cases) == 0) {
        fprintf(stderr, "mnnrun: manifest has no cases\n");
        return 2;
    }
    bool allPass = true;
    const cJSON* testCase = nullptr;
    cJSON_ArrayForEach(testCase, cases) {
        if (!runCase(manifest, testCase, threads)) allPass = false;
    }
    printf("%s\n", allPass ? "all cases pass" : "some cases FAIL");
    return allPass ? 0 : 1;
}

} // namespace mnnrun
