// Side-by-side timing of OpenCV's dnn module and the engine's convolution kernels on the MTCNN
// stages. Every configuration runs at 1 and 4 threads on identical inputs and weights; the
// kernels' results are checked against OpenCV's layer outputs before anything is timed.
//
// Usage: engine_bench [--fixtures DIR] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include "compute/Convolution.hpp"
#include "core/Session.hpp"
#include "modelkit/FaceNets.hpp"

using namespace MNN::compute;

namespace {

// The default fixture folder comes from the build. --fixtures in main replaces it before any
// benchmark runs.
std::string gFixtures = ENGINE_BENCH_FIXTURES;

// Pads a channel count to the next multiple of 4 for the NC4HW4 layout, for example 10 to 12 and
// 16 to 16.
inline int roundUp4(int n) {
    return (n + 3) / 4 * 4;
}

// ---- A small spinning worker pool, the way the engine's pool runs kernel slices: slice i runs
// on thread i % threads (the caller is thread 0); a run ends when every worker has reported. ----
class SpinPool {
public:
    // Starts threads - 1 workers with indexes 1 and up, since the calling thread acts as index 0.
    // A pool of 1 starts no worker.
    explicit SpinPool(int threads) : mThreads(threads) {
        for (int i = 1; i < threads; ++i) mWorkers.emplace_back([this, i] { loop(i); });
    }
    // Workers check mStop only between generations, so this must not run while a run() is in
    // progress.
    ~SpinPool() {
        mStop = true;
        for (auto& t : mWorkers) t.join();
    }
    // The returned Parallel captures this pool, so the pool must outlive every use of it.
    Parallel parallel() {
        Parallel p;
        p.threads = mThreads;
        p.forEach = [this](int count, const std::function<void(int)>& body) { run(count, body); };
        return p;
    }

private:
    // Publishes the body and count and clears the report counter, then bumps the generation with
    // release order. A worker that sees the new generation therefore also sees the body and count.
    // The caller runs slices 0, T, 2T… itself and then spins until all T - 1 workers have
    // reported. With 4 threads and count 10, the caller runs 0, 4 and 8, worker 1 runs 1, 5 and 9,
    // worker 2 runs 2 and 6, and worker 3 runs 3 and 7. Because run waits, the body pointer stays
    // valid while workers use it.
    void run(int count, const std::function<void(int)>& body) {
        mBody = &body;
        mCount = count;
        mReported.store(0, std::memory_order_relaxed);
        mGeneration.fetch_add(1, std::memory_order_release);
        for (int i = 0; i < count; i += mThreads) body(i);
        while (mReported.load(std::memory_order_acquire) < mThreads - 1) std::this_thread::yield();
    }
    // seen holds the last generation this worker handled, so each generation runs once per worker.
    // Between runs the worker yields in a loop, so idle pool threads still use processor time.
    void loop(int index) {
        int seen = 0;
        while (!mStop.load(std::memory_order_relaxed)) {
            const int g = mGeneration.load(std::memory_order_acquire);
            if (g == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = g;
            for (int i = index; i < mCount; i += mThreads) (*mBody)(i);
            mReported.fetch_add(1, std::memory_order_release);
        }
    }
    int mThreads;
    std::vector<std::thread> mWorkers;
    std::atomic<bool> mStop{false};
    std::atomic<int> mGeneration{0}, mReported{0};
    const std::function<void(int)>* mBody = nullptr;
    int mCount = 0;
};

// ---- Prototxt scan: layer name, type, bottom, kernel/stride/pad. ----
struct ProtoLayer {
    std::string name, type, bottom, top;
    // Defaults for layers whose text leaves these out: no kernel, stride 1, pad 0.
    int kernel = 0, stride = 1, pad = 0;
};

// Scans the file line by line and tracks brace depth across lines. A top-level line beginning with
// "layer" starts a fresh record. name, type, bottom and top are read only at depth 1, so fields of
// nested blocks cannot overwrite them. kernel_size, stride and pad are read at any depth. A record
// is kept when its closing brace brings the depth back to 0 and it has a name. Of repeated bottoms
// or tops only the last is kept, and a file that cannot be opened gives an empty list.
std::vector<ProtoLayer> scanPrototxt(const std::string& path) {
    std::ifstream in(path);
    std::vector<ProtoLayer> layers;
    std::string line;
    int depth = 0;
    ProtoLayer cur;
    // Returns the text after the first colon with surrounding spaces, tabs, quotes and a trailing
    // carriage return removed, so that name: "conv1" gives conv1.
    auto value = [](const std::string& l) {
        auto p = l.find(':');
        std::string v = l.substr(p + 1);
        v.erase(0, v.find_first_not_of(" \t\""));
        v.erase(v.find_last_not_of(" \t\"\r") + 1);
        return v;
    };
    while (std::getline(in, line)) {
        // Comments are cut before fields are read and braces counted, so a brace inside a comment
        // does not change the depth.
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::string t = line;
        t.erase(0, t.find_first_not_of(" \t"));
        if (depth == 0 && t.rfind("layer", 0) == 0) cur = ProtoLayer();
        const bool inLayer = depth >= 1;
        if (inLayer) {
            auto key = t.substr(0, t.find(':'));
            if (t.find(':') != std::string::npos) {
                if (depth == 1 && key == "name") cur.name = value(t);
                if (depth == 1 && key == "type") cur.type = value(t);
                if (depth == 1 && key == "bottom") cur.bottom = value(t);
                if (depth == 1 && key == "top") cur.top = value(t);
                if (key == "kernel_size") cur.kernel = std::atoi(value(t).c_str());
                if (key == "stride") cur.stride = std::atoi(value(t).c_str());
                if (key == "pad") cur.pad = std::atoi(value(t).c_str());
            }
        }
        // Braces are counted after the fields are read, so fields on the same line as a layer's
        // opening brace are seen at the outer depth.
        for (char c : line) {
            if (c == '{') ++depth;
            if (c == '}') {
                --depth;
                if (depth == 0 && !cur.name.empty()) layers.push_back(cur);
            }
        }
    }
    return layers;
}

// ---- One benchmark configuration. ----
struct Config {
    const char* label;
    const char* model; // det1, det2, det3
    int batch, height, width;
};

// Each configuration runs from the same fixture files. The labels key the results table.
const Config kConfigs[] = {
    {"det1_640x480", "det1", 1, 480, 640},
    {"det1_12x12", "det1", 1, 12, 12},
    {"det2_b32", "det2", 32, 24, 24},
    {"det3_b16", "det3", 16, 48, 48},
};

struct KernelLayer {
    std::string name;
    bool innerProduct = false;
    std::unique_ptr<ConvolutionKernel> conv;
    std::unique_ptr<InnerProduct> ip;
    ConvGeometry geom;
    int inChannels = 0, outChannels = 0;
    // expected holds OpenCV's output in plain NCHW order. checkKernels converts convolution output
    // back to that order before comparing.
    std::vector<float> input, output, workspace, expected; // input/output NC4HW4 for convolutions
    // Set from workspaceSize or resize. A negative value means the geometry was refused, and
    // prepare rejects the layer.
    long workspaceFloats = 0;
};

// ok stays false, with error set, whenever prepare stops early. layers follows the prototxt order
// of convolution and inner-product layers.
struct Prepared {
    bool ok = false;
    std::string error;
    cv::dnn::Net net;
    cv::Mat input;
    std::vector<std::string> outputs;
    std::vector<std::unique_ptr<KernelLayer>> layers;
};

std::string modelPath(const Config& c, const char* ext) {
    return gFixtures + "/caffe/mtcnn/" + c.model + ext;
}

// The fixed seed gives every run and thread count the same NCHW input, with values in [-1, 1).
cv::Mat makeInput(const Config& c) {
    int dims[4] = {c.batch, 3, c.height, c.width};
    cv::Mat m(4, dims, CV_32F);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    float* p = m.ptr<float>();
    for (size_t i = 0; i < m.total(); ++i) p[i] = d(rng);
    return m;
}

// Copies m.total() floats from the start of the matrix, so the matrix must be float and
// continuous.
std::vector<float> toVector(const cv::Mat& m) {
    const float* p = m.ptr<float>();
    return std::vector<float>(p, p + m.total());
}

// Loads the net, runs it once without fusion to read every layer's input and output, builds
// the kernels with OpenCV's weights and checks them against OpenCV's layer outputs.
std::unique_ptr<Prepared> prepare(const Config& c, int threads) {
    auto P = std::make_unique<Prepared>();
    const std::string proto = modelPath(c, ".prototxt"), weights = modelPath(c, ".caffemodel");
    // Both the prototxt and the caffemodel must open, or the configuration is skipped with this
    // error.
    if (!std::ifstream(proto) || !std::ifstream(weights)) {
        P->error = "fixture missing: " + proto;
        return P;
    }
    P->net = cv::dnn::readNetFromCaffe(proto, weights);
    P->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    P->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    P->input = makeInput(c);
    // The compared outputs are every Softmax layer plus the box-regression convolution that each
    // model names explicitly.
    for (const auto& l : scanPrototxt(proto))
        if (l.type == "Softmax") P->outputs.push_back(l.name);
    if (std::string(c.model) == "det1") P->outputs.push_back("conv4-2");
    if (std::string(c.model) == "det2") P->outputs.push_back("conv5-2");
    if (std::string(c.model) == "det3") {
        P->outputs.push_back("conv6-2");
        P->outputs.push_back("conv6-3");
    }

    // Reference pass without fusion, so each layer's own output can be read.
    cv::dnn::Net ref = cv::dnn::readNetFromCaffe(proto, weights);
    ref.enableFusion(false);
    ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    ref.setInput(P->input);
    const auto layers = scanPrototxt(proto);
    // A later layer writing the same blob replaces the entry. A layer's input therefore resolves
    // to the last layer before it that wrote that blob.
    std::map<std::string, std::string> producer;             // blob name -> last layer writing it
    std::vector<std::pair<ProtoLayer, std::string>> compute; // layer, producer of its input
    for (const auto& l : layers) {
        if (l.type == "Convolution" || l.type == "InnerProduct")
            compute.push_back({l, producer.count(l.bottom) ? producer[l.bottom] : std::string()});
        if (!l.top.empty()) producer[l.top] = l.name;
    }
    std::vector<std::string> names;
    // Asks for each compute layer's output and for its input producer's output, so that both can
    // be read from a single forward pass.
    for (auto& cl : compute) {
        names.push_back(cl.first.name);
        if (!cl.second.empty()) names.push_back(cl.second);
    }
    std::vector<cv::Mat> outs;
    // forward fills outs in the same order as names, which the loop below relies on.
    ref.forward(outs, names);
    std::map<std::string, cv::Mat> blob;
    // Cloned so that each saved blob owns its own copy of the data.
    for (size_t i = 0; i < names.size(); ++i) blob[names[i]] = outs[i].clone();

    for (auto& cl : compute) {
        const ProtoLayer& l = cl.first;
        // Each kernel gets OpenCV's actual input for that layer, so a layer is checked on its own
        // and errors cannot build up from one layer to the next.
        const cv::Mat in = cl.second.empty() ? P->input : blob[cl.second];
        const cv::Mat& out = blob[l.name];
        std::vector<cv::Mat> params;
        const int id = P->net.getLayerId(l.name);
        auto layer = P->net.getLayer(id);
        // The first blob holds the weights, and a second blob, when present, holds the bias.
        cv::Mat w = layer->blobs.at(0), b = layer->blobs.size() > 1 ? layer->blobs[1] : cv::Mat();
        auto K = std::make_unique<KernelLayer>();
        K->name = l.name;
        std::vector<float> wv = toVector(w), bv = b.empty() ? std::vector<float>() : toVector(b);
        if (l.type == "InnerProduct") {
            K->innerProduct = true;
            // Per-sample sizes: total elements divided by the batch, whatever the tensor's rank.
            K->inChannels = (int)(in.total() / in.size[0]);
            K->outChannels = (int)(out.total() / out.size[0]);
            K->geom.batch = in.size[0];
            K->ip = std::make_unique<InnerProduct>(K->inChannels, K->outChannels, wv.data(),
                                                   bv.empty() ? nullptr : bv.data(), Activation::None);
            K->input = toVector(in);
            K->output.assign((size_t)K->geom.batch * K->outChannels, 0.f);
            K->expected = toVector(out);
            K->workspaceFloats = (long)K->ip->workspaceSize(K->geom.batch, threads);
        } else {
            ConvParams p;
            p.inputChannels = in.size[1];
            p.outputChannels = out.size[1];
            // Kernel, stride and pad come from the prototxt's single values and are applied to
            // both axes.
            p.kernelX = p.kernelY = l.kernel;
            p.strideX = p.strideY = l.stride;
            p.padX = p.padY = l.pad;
            K->geom.batch = in.size[0];
            K->geom.inputHeight = in.size[2];
            K->geom.inputWidth = in.size[3];
            K->geom.outputHeight = out.size[2];
            K->geom.outputWidth = out.size[3];
            K->inChannels = p.inputChannels;
            K->outChannels = p.outputChannels;
            std::string err;
            K->conv = createConvolution(p, wv.data(), bv.empty() ? nullptr : bv.data(), ConvAlgorithm::Auto,
                                        K->geom.outputHeight, K->geom.outputWidth, 0, &err);
            if (!K->conv) {
                P->error = l.name + ": " + err;
                return P;
            }
            K->workspaceFloats = K->conv->resize(K->geom, threads);
            const int ip = K->geom.inputHeight * K->geom.inputWidth;
            const int op = K->geom.outputHeight * K->geom.outputWidth;
            // The channel count is padded to a multiple of 4 and the padding left as zeros, so 3
            // input channels take the room of 4.
            K->input.assign((size_t)K->geom.batch * ((p.inputChannels + 3) / 4) * 4 * ip, 0.f);
            nchwToNc4hw4(in.ptr<float>(), K->input.data(), K->geom.batch, p.inputChannels, ip);
            K->output.assign((size_t)K->geom.batch * ((p.outputChannels + 3) / 4) * 4 * op, 0.f);
            K->expected = toVector(out);
        }
        if (K->workspaceFloats < 0) {
            P->error = l.name + ": geometry refused";
            return P;
        }
        // At least one float, so the buffer is never empty even when a kernel needs no workspace.
        K->workspace.assign(std::max(1L, K->workspaceFloats), 0.f);
        P->layers.push_back(std::move(K));
    }
    P->ok = true;
    return P;
}

// Returns the upper middle value for even counts, so {1, 2, 3, 4} gives 3. An empty list gives -1,
// which the table treats as not measured.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs every prepared layer once, in order, each on its own stored input. When layerTimes is
// given, each call appends one time per layer in milliseconds.
void runKernels(Prepared& P, const Parallel& par, std::vector<std::vector<double>>* layerTimes = nullptr) {
    if (layerTimes) layerTimes->resize(P.layers.size());
    for (size_t i = 0; i < P.layers.size(); ++i) {
        auto& K = P.layers[i];
        const auto t0 = std::chrono::steady_clock::now();
        if (K->innerProduct)
            K->ip->run(K->geom.batch, K->input.data(), K->output.data(), K->workspace.data(), par);
        else
            K->conv->run(K->input.data(), K->output.data(), K->workspace.data(), par);
        if (layerTimes)
            (*layerTimes)[i].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
}

// Largest difference of got[0..count) from ref, relative to the largest |ref[0..refCount)|.
double maxRelativeError(const float* got, size_t count, const float* ref, size_t refCount) {
    // The 1e-6 floor keeps the division finite when the reference is all zeros. count may be
    // smaller than refCount.
    double scale = 1e-6;
    for (size_t i = 0; i < refCount; ++i) scale = std::max(scale, (double)std::fabs(ref[i]));
    double maxErr = 0;
    for (size_t i = 0; i < count; ++i) maxErr = std::max(maxErr, std::fabs(got[i] - ref[i]) / scale);
    return maxErr;
}

// Largest relative difference between the kernels' layer outputs and OpenCV's.
double checkKernels(Prepared& P, const Parallel& par, std::string* worst) {
    // One untimed pass fills every layer's output before the comparison.
    runKernels(P, par);
    double maxErr = 0;
    for (auto& K : P.layers) {
        std::vector<float> got;
        if (K->innerProduct) {
            got = K->output;
        } else {
            const int op = K->geom.outputHeight * K->geom.outputWidth;
            got.resize((size_t)K->geom.batch * K->outChannels * op);
            nc4hw4ToNchw(K->output.data(), got.data(), K->geom.batch, K->outChannels, op);
        }
        // Only the elements present in both vectors are compared.
        const double e = maxRelativeError(got.data(), std::min(got.size(), K->expected.size()), K->expected.data(),
                                          K->expected.size());
        // worst is written only when a layer's error exceeds the running maximum. If every error
        // is 0, it keeps the caller's value.
        if (e > maxErr) {
            maxErr = e;
            *worst = K->name;
        }
    }
    return maxErr;
}

// ---- Results table. ----
struct Row {
    // -1 marks a time that was not measured. ratio in printTable turns any such pair into -1.
    double opencvMs = -1, opencvConvMs = -1, kernelsMs = -1, engineMs = -1;
    double opencvMinMs = -1, kernelsMinMs = -1, engineMinMs = -1;
    std::string note, opencvNote, engineNote;
};
// Keyed by configuration label and thread count. BM_OpenCV, BM_Kernels and BM_Engine each fill
// their own fields of the same row under gRowsMutex.
std::map<std::pair<std::string, int>, Row> gRows;
std::mutex gRowsMutex;

void BM_OpenCV(benchmark::State& state, Config c) {
    const int threads = (int)state.range(0);
    // OpenCV's own thread count is the measured value here, while the kernel and engine benchmarks
    // fix it at 1.
    cv::setNumThreads(threads);
    auto P = prepare(c, threads);
    if (!P->ok) {
        state.SkipWithError(P->error.c_str());
        return;
    }
    std::vector<cv::Mat> outs;
    std::vector<std::string> layerNames = P->net.getLayerNames();
    std::vector<bool> isConv(layerNames.size());
    for (size_t i = 0; i < layerNames.size(); ++i) {
        auto t = P->net.getLayer(P->net.getLayerId(layerNames[i]))->type;
        isConv[i] = t == "Convolution" || t == "InnerProduct";
    }
    P->net.setInput(P->input);
    // The first forward is left out of the timings.
    P->net.forward(outs, P->outputs); // warm-up: allocations and weight packing
    std::vector<double> times, convTimes;
    std::vector<std::vector<double>> layerTimes(layerNames.size());
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        P->net.setInput(P->input);
        P->net.forward(outs, P->outputs);
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::vector<double> lt;
        // The per-layer profile is matched to layerNames by position and converted from ticks to
        // milliseconds with 1000 over the tick frequency.
        P->net.getPerfProfile(lt);
        double conv = 0;
        for (size_t i = 0; i < lt.size() && i < isConv.size(); ++i) {
            if (isConv[i]) conv += lt[i];
            layerTimes[i].push_back(lt[i] * 1000.0 / cv::getTickFrequency());
        }
        // Sums only the convolution and inner-product layers, the part the kernels replace.
        convTimes.push_back(conv * 1000.0 / cv::getTickFrequency());
    }
    std::lock_guard<std::mutex> lock(gRowsMutex);
    auto& row = gRows[{c.label, threads}];
    row.opencvMs = median(times);
    row.opencvMinMs = *std::min_element(times.begin(), times.end());
    row.opencvConvMs = median(convTimes);
    row.opencvNote.clear();
    for (size_t i = 0; i < layerNames.size(); ++i) {
        if (!isConv[i]) continue;
        char ms[64];
        std::snprintf(ms, sizeof(ms), "%s%s %.3f ms", row.opencvNote.empty() ? "" : ", ", layerNames[i].c_str(),
                      median(layerTimes[i]));
        row.opencvNote += ms;
    }
    state.counters["median_ms"] = row.opencvMs;
    state.counters["conv_ms"] = row.opencvConvMs;
}

void BM_Kernels(benchmark::State& state, Config c) {
    const int threads = (int)state.range(0);
    // OpenCV is limited to one thread so its pool does not compete with the kernels' threads.
    // prepare still receives the benchmark's thread count for workspace sizing.
    cv::setNumThreads(1);
    auto P = prepare(c, threads);
    if (!P->ok) {
        state.SkipWithError(P->error.c_str());
        return;
    }
    SpinPool pool(threads);
    // One thread runs serially. Otherwise the spin pool splits each kernel's slices.
    Parallel par = threads > 1 ? pool.parallel() : serialParallel();
    std::string worst;
    const double err = checkKernels(*P, par, &worst);
    // Outputs differing from OpenCV by more than 1e-3 relative skip the configuration instead of
    // timing wrong results.
    if (err > 1e-3) {
        const std::string msg = "kernel output differs from OpenCV in " + worst + " by " + std::to_string(err);
        state.SkipWithError(msg.c_str());
        return;
    }
    std::vector<double> times;
    std::vector<std::vector<double>> layerTimes;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        runKernels(*P, par, &layerTimes);
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::string names;
    for (size_t i = 0; i < P->layers.size(); ++i) {
        auto& K = P->layers[i];
        char ms[32];
        std::snprintf(ms, sizeof(ms), " %.3f ms", median(layerTimes[i]));
        // Each entry gives the layer name, the kernel's own name for its algorithm, and the median
        // milliseconds of that layer.
        names +=
            (names.empty() ? "" : ", ") + K->name + " " + (K->innerProduct ? "InnerProduct" : K->conv->name()) + ms;
    }
    std::lock_guard<std::mutex> lock(gRowsMutex);
    auto& row = gRows[{c.label, threads}];
    row.kernelsMs = median(times);
    row.kernelsMinMs = *std::min_element(times.begin(), times.end());
    row.note = names;
    state.counters["median_ms"] = row.kernelsMs;
    state.counters["max_rel_err"] = err;
}

// 1x1 convolution on a 28x28 map with and without Strassen's split (evidence for the cutoff).
void BM_Strassen1x1(benchmark::State& state) {
    const int channels = (int)state.range(0);
    const bool split = state.range(1) != 0;
    ConvParams p;
    p.inputChannels = p.outputChannels = channels;
    ConvGeometry g;
    g.inputHeight = g.inputWidth = g.outputHeight = g.outputWidth = 28;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> w((size_t)channels * channels), in((size_t)channels * 28 * 28), out(in.size());
    for (auto& x : w) x = d(rng);
    for (auto& x : in) x = d(rng);
    auto k = createConvolution(p, w.data(), nullptr, ConvAlgorithm::Strassen1x1, 28, 28);
    // A minimum of 0 forces the split. A minimum of 2^30 rules it out for every channel count
    // tested.
    k->setStrassenMinimum(split ? 0 : 1 << 30);
    std::vector<float> ws(std::max(1L, k->resize(g, 1)));
    for (auto _ : state) k->run(in.data(), out.data(), ws.data(), serialParallel());
    // The label reports the path the kernel actually took.
    state.SetLabel(k->usesStrassen() ? "strassen" : "plain");
}
// Four channel counts by split off and on gives eight runs.
BENCHMARK(BM_Strassen1x1)->ArgsProduct({{256, 512, 1024, 2048}, {0, 1}})->Unit(benchmark::kMillisecond);

// 1x1 convolutions of the face networks' late blocks: few pixels, many channels (evidence for the
// tile choice). Args: map side, input channels, output channels; one thread.
void BM_Conv1x1Small(benchmark::State& state) {
    // Input and output are sized for channel counts padded to 4. The kernel runs with automatic
    // algorithm choice and no bias.
    const int side = (int)state.range(0), ic = (int)state.range(1), oc = (int)state.range(2);
    ConvParams p;
    p.inputChannels = ic;
    p.outputChannels = oc;
    ConvGeometry g;
    g.inputHeight = g.inputWidth = g.outputHeight = g.outputWidth = side;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> w((size_t)ic * oc), in((size_t)roundUp4(ic) * side * side),
        out((size_t)roundUp4(oc) * side * side);
    for (auto& x : w) x = d(rng);
    for (auto& x : in) x = d(rng);
    auto k = createConvolution(p, w.data(), nullptr, ConvAlgorithm::Auto, side, side);
    std::vector<float> ws(std::max(1L, k->resize(g, 1)));
    for (auto _ : state) k->run(in.data(), out.data(), ws.data(), serialParallel());
    // Multiply-adds per run are side² × ic × oc, and the rate counter divides by time. The first
    // case does 24² × 64 × 64 = 2,359,296 per run.
    state.counters["GMAC/s"] =
        benchmark::Counter((double)side * side * ic * oc * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Conv1x1Small)
    ->Args({24, 64, 64})
    ->Args({16, 128, 64})
    ->Args({16, 64, 128})
    ->Args({12, 128, 128})
    ->Args({8, 128, 64})
    ->Args({8, 64, 128})
    ->Args({6, 128, 128})
    ->Args({4, 128, 64})
    ->Args({4, 64, 128})
    ->Args({3, 128, 128})
    ->Args({2, 128, 64})
    ->Args({2, 64, 128})
    ->Unit(benchmark::kMicrosecond);

// 3x3 stride-1 layers of the MTCNN stages by every path: tiled (unit 0), F(2x2), F(4x4); the
// evidence for the Winograd cost rule. Args: layer index, unit.
void BM_Conv3x3Paths(benchmark::State& state) {
    struct L {
        const char* name;
        int batch, ic, oc, ih, iw;
    };
    // Input sizes per stage. Outputs come out two smaller in each axis because the 3x3 kernel runs
    // at stride 1 without padding.
    static const L layers[] = {{"det1.conv2", 1, 10, 16, 319, 239},
                               {"det1.conv3", 1, 16, 32, 317, 237},
                               {"det2.conv2", 32, 28, 48, 11, 11},
                               {"det3.conv2", 16, 32, 64, 23, 23},
                               {"det3.conv3", 16, 64, 64, 10, 10}};
    const L& l = layers[state.range(0)];
    const int unit = (int)state.range(1);
    ConvParams p;
    p.inputChannels = l.ic;
    p.outputChannels = l.oc;
    p.kernelX = p.kernelY = 3;
    ConvGeometry g;
    g.batch = l.batch;
    g.inputHeight = l.ih;
    g.inputWidth = l.iw;
    g.outputHeight = l.ih - 2;
    g.outputWidth = l.iw - 2;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> w((size_t)l.oc * l.ic * 9);
    for (auto& x : w) x = d(rng);
    // A constant input of 0.5 is enough for timing. Nothing here checks results.
    std::vector<float> in((size_t)l.batch * ((l.ic + 3) / 4) * 4 * l.ih * l.iw, 0.5f);
    std::vector<float> out((size_t)l.batch * ((l.oc + 3) / 4) * 4 * g.outputHeight * g.outputWidth);
    // Unit 0 selects the tiled path, and units 2 and 4 select Winograd with that tile unit.
    auto k = createConvolution(p, w.data(), nullptr, unit == 0 ? ConvAlgorithm::TiledOpt : ConvAlgorithm::Winograd,
                               g.outputHeight, g.outputWidth, 0, nullptr, unit);
    std::vector<float> ws(std::max(1L, k->resize(g, 1)));
    for (auto _ : state) k->run(in.data(), out.data(), ws.data(), serialParallel());
    // The label marks the unit that chooseWinogradUnit would pick for this layer, so the timings
    // can be set beside the rule.
    const int chosen = chooseWinogradUnit(p, g.outputHeight, g.outputWidth);
    state.SetLabel(std::string(l.name) + (chosen == unit ? " (chosen)" : ""));
}
BENCHMARK(BM_Conv3x3Paths)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 2, 4}})->Unit(benchmark::kMillisecond);

// ---- The engine's full-network run: Interpreter + session on mnn/mtcnn/<model>.mnn with the
// same input and thread count, checked against OpenCV's outputs before it is timed. ----
struct EngineNet {
    std::unique_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;
    MNN::Tensor* input = nullptr;
    // The caller's copy of the input, made once: timed runs copy it in, as a caller feeding frames
    // does, without a fresh allocation each time.
    std::unique_ptr<MNN::Tensor> host;
    // Empty when the network loaded and a session was made. Callers test it before using the other
    // fields.
    std::string error;
};

// The network of a file, or of `bytes` when given.
EngineNet openEngine(const std::string& path, int threads, const std::vector<int>& shape,
                     const std::vector<uint8_t>* bytes = nullptr) {
    EngineNet e;
    e.net.reset(bytes != nullptr ? MNN::Interpreter::createFromBuffer(bytes->data(), bytes->size())
                                 : MNN::Interpreter::createFromFile(path.c_str()));
    if (!e.net) {
        e.error = "cannot load " + path;
        return e;
    }
    MNN::ScheduleConfig config;
    config.numThread = threads;
    // The first session of a core list fixes its pool's size: each thread count gets a list of its own,
    // or every row after the first multi-threaded one would run on that row's pool.
    for (int c = 0; c < threads && threads > 1; ++c) config.cpuIds.push_back(c);
    e.session = e.net->createSession(config);
    if (e.session == nullptr) {
        e.error = "no session for " + path;
        return e;
    }
    // A null name asks for the session's default input, which is then resized to the benchmark's
    // shape.
    e.input = e.net->getSessionInput(e.session, nullptr);
    e.net->resizeTensor(e.input, shape);
    // resizeSession must follow resizeTensor so the session's buffers match the new input shape.
    e.net->resizeSession(e.session);
    return e;
}

// The host tensor is made once in CAFFE (NCHW) layout to match the input. Each call copies the
// tensor's byte size from data, so data must hold batch × 3 × height × width floats.
bool feedEngine(EngineNet& e, const float* data) {
    if (!e.host) e.host.reset(new MNN::Tensor(e.input, MNN::Tensor::CAFFE));
    std::memcpy(e.host->host<float>(), data, e.host->size());
    return e.input->copyFromHostTensor(e.host.get());
}

std::vector<float> engineOutput(EngineNet& e, const std::string& name) {
    // An unknown output name gives an empty vector, which BM_Engine reports as a size mismatch.
    MNN::Tensor* out = e.net->getSessionOutput(e.session, name.c_str());
    if (out == nullptr) return {};
    MNN::Tensor host(out, MNN::Tensor::CAFFE);
    out->copyToHostTensor(&host);
    return std::vector<float>(host.host<float>(), host.host<float>() + host.elementSize());
}

// Median time of every execution over a few extra runs, in network order, to show what dominates.
struct OpTime {
    std::string name, type;
    double ms;
};

// From plain runs timed unit by unit: a convolution that applies the element-wise ops after it
// counts their time too, its type naming each of their types once, layout changes left out
// ("Convolution+Eltwise+PReLU").
std::vector<OpTime> perOpMedians(EngineNet& e, const float* input) {
    // Keyed by unit index, so iterating the map visits units in network order.
    std::map<size_t, std::vector<double>> perUnit;
    std::map<size_t, size_t> fusedOf;
    std::vector<MNN::Session::UnitTime> times;
    e.session->setUnitTimes(&times);
    // Eleven runs give each unit eleven samples, and median takes the sixth smallest.
    for (int run = 0; run < 11; ++run) {
        times.clear();
        feedEngine(e, input);
        e.net->runSession(e.session);
        for (const auto& t : times) {
            perUnit[t.unit].push_back(t.ms);
            fusedOf[t.unit] = t.fused;
        }
    }
    e.session->setUnitTimes(nullptr);
    std::vector<OpTime> out;
    for (const auto& kv : perUnit) {
        const MNN::OperatorInfo* info = e.session->unitInfo(kv.first);
        if (info == nullptr) continue;
        std::string type = info->type();
        std::vector<std::string> fused;
        // fusedOf counts how many following units a unit carries out. Their types are appended
        // once each, with ConvertTensor and units without info left out.
        for (size_t k = 1; k <= fusedOf[kv.first]; ++k) {
            const MNN::OperatorInfo* f = e.session->unitInfo(kv.first + k);
            if (f == nullptr || f->type() == "ConvertTensor" ||
                std::find(fused.begin(), fused.end(), f->type()) != fused.end())
                continue;
            fused.push_back(f->type());
            type += "+" + f->type();
        }
        out.push_back({info->name(), type, median(kv.second)});
    }
    return out;
}

// Formats the entries as "name type 0.123 ms", separated by commas.
std::string perOpNote(const std::vector<OpTime>& ops) {
    std::string note;
    for (const auto& o : ops) {
        char ms[32];
        std::snprintf(ms, sizeof(ms), " %.3f ms", o.ms);
        note += (note.empty() ? "" : ", ") + o.name + " " + o.type + ms;
    }
    return note;
}

void BM_Engine(benchmark::State& state, Config c) {
    const int threads = (int)state.range(0);
    cv::setNumThreads(1);
    auto P = prepare(c, threads);
    if (!P->ok) {
        state.SkipWithError(P->error.c_str());
        return;
    }
    EngineNet e = openEngine(gFixtures + "/mnn/mtcnn/" + c.model + ".mnn", threads, {c.batch, 3, c.height, c.width});
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    // Outputs against OpenCV's on the same input.
    std::vector<cv::Mat> ref;
    P->net.setInput(P->input);
    P->net.forward(ref, P->outputs);
    // One checked run on OpenCV's input before timing. A failed copy or a failed run skips the
    // configuration.
    if (!feedEngine(e, P->input.ptr<float>()) || e.net->runSession(e.session) != MNN::NO_ERROR) {
        state.SkipWithError("engine run failed");
        return;
    }
    double maxErr = 0;
    for (size_t i = 0; i < P->outputs.size(); ++i) {
        const auto got = engineOutput(e, P->outputs[i]);
        const float* r = ref[i].ptr<float>();
        // Sizes must match exactly, so an output the engine does not have fails here rather than
        // being compared against nothing.
        if (got.size() != ref[i].total()) {
            const std::string msg = "engine output " + P->outputs[i] + " has " + std::to_string(got.size()) +
                                    " values, OpenCV " + std::to_string(ref[i].total());
            state.SkipWithError(msg.c_str());
            return;
        }
        maxErr = std::max(maxErr, maxRelativeError(got.data(), got.size(), r, got.size()));
    }
    if (maxErr > 1e-3) {
        const std::string msg = "engine output differs from OpenCV by " + std::to_string(maxErr);
        state.SkipWithError(msg.c_str());
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        feedEngine(e, P->input.ptr<float>());
        e.net->runSession(e.session);
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // Per-unit profiling runs after the timed loop, so it adds nothing to the measured times.
    const std::string note = perOpNote(perOpMedians(e, P->input.ptr<float>()));
    std::lock_guard<std::mutex> lock(gRowsMutex);
    auto& row = gRows[{c.label, threads}];
    row.engineMs = median(times);
    row.engineMinMs = *std::min_element(times.begin(), times.end());
    row.engineNote = note;
    state.counters["median_ms"] = row.engineMs;
    state.counters["max_rel_err"] = maxErr;
}

// Fixture networks OpenCV has no files for: the engine alone, for the record.
struct EngineOnly {
    const char* label;
    const char* path; // under <fixtures>; null for a test-kit face network
    int batch, height, width;
    modelkit::FaceNet face;
    // Packed by default. The "_plain" entries build the variant that keeps the channel Pad on
    // plain data.
    modelkit::PadLayout pad = modelkit::PadLayout::Packed;
};
const EngineOnly kEngineOnly[] = {
    {"MobileNetV2_224", "mnn/mnn-benchmark/MobileNetV2_224.mnn", 1, 224, 224, modelkit::FaceNet::Landmark},
    {"SqueezeNetV1.0", "mnn/mnn-benchmark/SqueezeNetV1.0_fp16.mnn", 1, 224, 224, modelkit::FaceNet::Landmark},
    {"textline_320", "ocr/textline/textline_probs.mnn", 1, 48, 320, modelkit::FaceNet::Landmark},
    {"textline_rec", "ocr/textline/textline_rec.mnn", 1, 32, 320, modelkit::FaceNet::Landmark},
    {"face_landmark_192", nullptr, 1, 192, 192, modelkit::FaceNet::Landmark},
    {"face_iris_64", nullptr, 1, 64, 64, modelkit::FaceNet::Iris},
    // As the converter stores them: the channel Pad on plain data between layout conversions.
    {"face_landmark_192_plain", nullptr, 1, 192, 192, modelkit::FaceNet::Landmark, modelkit::PadLayout::Plain},
    {"face_iris_64_plain", nullptr, 1, 64, 64, modelkit::FaceNet::Iris, modelkit::PadLayout::Plain},
};
struct EngineOnlyRow {
    double ms = 0, minMs = 0;
    std::vector<OpTime> ops;
};
// Keyed like gRows by label and thread count, and written under the same mutex.
std::map<std::pair<std::string, int>, EngineOnlyRow> gEngineOnly;

void BM_EngineOnly(benchmark::State& state, EngineOnly c) {
    const int threads = (int)state.range(0);
    const std::vector<uint8_t> bytes =
        c.path == nullptr ? modelkit::buildFaceNet(c.face, true, c.pad) : std::vector<uint8_t>();
    EngineNet e = openEngine(c.path != nullptr ? gFixtures + "/" + c.path : std::string(c.label), threads,
                             {c.batch, 3, c.height, c.width}, c.path == nullptr ? &bytes : nullptr);
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    // An empty model is enough here: the Config exists only so that makeInput gives the same
    // seeded input shape.
    Config cfg{c.label, "", c.batch, c.height, c.width};
    cv::Mat in = makeInput(cfg);
    // One untimed run before the loop.
    feedEngine(e, in.ptr<float>());
    e.net->runSession(e.session);
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        feedEngine(e, in.ptr<float>());
        e.net->runSession(e.session);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    auto ops = perOpMedians(e, in.ptr<float>());
    std::lock_guard<std::mutex> lock(gRowsMutex);
    auto& row = gEngineOnly[{c.label, threads}];
    row.ms = median(times);
    row.minMs = *std::min_element(times.begin(), times.end());
    row.ops = std::move(ops);
    state.counters["median_ms"] = row.ms;
}

// ---- --load N: busy threads on the last N processors, so the loaded case can be reproduced. ----
class BusyLoad {
public:
    // Thread i is pinned to processor cpus - 1 - i, wrapping when n exceeds the processor count.
    // With 8 processors and n of 3 they land on 7, 6 and 5. Affinity is set after each thread has
    // started.
    explicit BusyLoad(int n) {
        const int cpus = (int)std::max(1u, std::thread::hardware_concurrency());
        for (int i = 0; i < n; ++i) {
            mThreads.emplace_back([this] {
                // volatile keeps the arithmetic from being removed, so each thread really keeps a
                // processor busy.
                volatile double x = 1.0;
                while (!mStop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
            });
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET((cpus - 1 - i % cpus), &set);
            pthread_setaffinity_np(mThreads.back().native_handle(), sizeof(set), &set);
        }
    }
    ~BusyLoad() {
        mStop = true;
        for (auto& t : mThreads) t.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};
int gLoad = 0;

void printTable() {
    double load[3] = {0, 0, 0};
    // Load stays 0 when the file is missing and load[0] becomes -1 when it cannot be parsed.
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf(
        "\nload average %.2f %.2f %.2f on %u processors (other processes skew the 4-thread rows); "
        "--load %d\n",
        load[0], load[1], load[2], std::thread::hardware_concurrency(), gLoad);
    std::printf(
        "median times (min in brackets); kern/ocvconv compares with OpenCV's convolution and\n"
        "inner-product layers alone (their fused activations included), kern/ocv with its whole net\n");
    std::printf("%-14s %3s %20s %14s %20s %12s %9s %20s %10s\n", "network", "thr", "opencv_ms", "opencv_conv_ms",
                "kernels_ms", "kern/ocvconv", "kern/ocv", "engine_ms", "engine/ocv");
    for (const auto& c : kConfigs)
        for (int t : {1, 2, 4}) {
            auto it = gRows.find({c.label, t});
            if (it == gRows.end()) continue;
            const Row& r = it->second;
            auto ratio = [](double a, double b) { return (a > 0 && b > 0) ? a / b : -1.0; };
            char ocv[40], ker[40], eng[40];
            std::snprintf(ocv, sizeof(ocv), "%.3f (%.3f)", r.opencvMs, r.opencvMinMs);
            std::snprintf(ker, sizeof(ker), "%.3f (%.3f)", r.kernelsMs, r.kernelsMinMs);
            std::snprintf(eng, sizeof(eng), "%.3f (%.3f)", r.engineMs, r.engineMinMs);
            std::printf("%-14s %3d %20s %14.3f %20s %12.2f %9.2f %20s %10.2f\n", c.label, t, ocv, r.opencvConvMs, ker,
                        ratio(r.kernelsMs, r.opencvConvMs), ratio(r.kernelsMs, r.opencvMs), eng,
                        ratio(r.engineMs, r.opencvMs));
        }
    std::printf("\nkernel choice and median time per layer:\n");
    for (const auto& c : kConfigs)
        for (int t : {1, 2, 4}) {
            auto it = gRows.find({c.label, t});
            if (it == gRows.end()) continue;
            std::printf("  %-14s %d kernels: %s\n", c.label, t, it->second.note.c_str());
            std::printf("  %-14s %d opencv:  %s\n", c.label, t, it->second.opencvNote.c_str());
            std::printf("  %-14s %d engine:  %s\n", c.label, t, it->second.engineNote.c_str());
        }
    if (!gEngineOnly.empty()) {
        std::printf(
            "\nengine alone (no OpenCV files for these networks), median (min) ms, and the share of\n"
            "the summed per-execution medians taken by each op type:\n");
        for (const auto& kv : gEngineOnly) {
            std::map<std::string, double> byType;
            double total = 0;
            for (const auto& o : kv.second.ops) {
                byType[o.type] += o.ms;
                total += o.ms;
            }
            std::vector<std::pair<double, std::string>> shares;
            for (const auto& t : byType) shares.push_back({t.second, t.first});
            // Reverse iterators sort the shares from largest to smallest.
            std::sort(shares.rbegin(), shares.rend());
            std::string text;
            for (const auto& t : shares) {
                char buf[160];
                std::snprintf(buf, sizeof(buf), "%s %.1f%%", t.second.c_str(),
                              total > 0 ? 100.0 * t.first / total : 0.0);
                text += (text.empty() ? "" : ", ") + std::string(buf);
            }
            std::printf("  %-23s %d thr %10.3f (%.3f)  %s\n", kv.first.first.c_str(), kv.first.second, kv.second.ms,
                        kv.second.minMs, text.c_str());
        }
        std::printf("\nper execution, engine alone:\n");
        for (const auto& kv : gEngineOnly)
            std::printf("  %-23s %d engine:  %s\n", kv.first.first.c_str(), kv.first.second,
                        perOpNote(kv.second.ops).c_str());
    }
}

} // namespace

// --help, --load N and --fixtures DIR are taken out here. Everything else, the program name
// included, goes to Google Benchmark.
int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: engine_bench [--fixtures DIR] [--load N] [--benchmark_filter=REGEX] [other Google Benchmark "
                "flags]\n"
                "Times OpenCV dnn, the engine and its convolution kernels on the MTCNN stages\n"
                "(det1 640x480 and 12x12, det2 batch 32, det3 batch 16) at 1 and 4 threads (the engine\n"
                "also at 2) and prints the time ratios; then the engine alone on MobileNetV2, SqueezeNet\n"
                "and both text-line recognizers at width 320 (probabilities at 48 rows, labels at 32),\n"
                "and on the test kit's face-landmark (192x192) and iris (64x64) networks (the channel Pad\n"
                "on packed data, and as the converter stores it: \"_plain\", between layout conversions), with\n"
                "per-execution times of plain runs.\n"
                "DIR holds caffe/mtcnn/, mnn/ and ocr/ (default: the build's fixture folder).\n"
                "--load N keeps N busy threads on the last N processors while measuring.\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--load") == 0) {
            char* end = nullptr;
            const long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
            // The value must be a whole decimal number from 0 to 256 with nothing after it.
            // Anything else ends with status 2.
            if (i + 1 >= argc || *argv[i + 1] == '\0' || *end != '\0' || v < 0 || v > 256) {
                std::fprintf(stderr, "engine_bench: --load needs a thread count from 0 to 256\n");
                return 2;
            }
            gLoad = (int)v;
            ++i;
            continue;
        }
        // --fixtures without a following value is passed on to Google Benchmark, which reports it
        // as unrecognised.
        if (std::strcmp(argv[i], "--fixtures") == 0 && i + 1 < argc) {
            gFixtures = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = (int)args.size();
    for (const auto& c : kConfigs) {
        benchmark::RegisterBenchmark((std::string("OpenCV/") + c.label).c_str(), BM_OpenCV, c)
            ->Arg(1)
            ->Arg(4)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("Kernels/") + c.label).c_str(), BM_Kernels, c)
            ->Arg(1)
            ->Arg(4)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("Engine/") + c.label).c_str(), BM_Engine, c)
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
    }
    for (const auto& c : kEngineOnly)
        benchmark::RegisterBenchmark((std::string("EngineOnly/") + c.label).c_str(), BM_EngineOnly, c)
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
    benchmark::Initialize(&n, args.data());
    // Any argument Google Benchmark did not take is reported and ends with status 1.
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    {
        // The busy threads exist only while the benchmarks run. They are joined at the end of this
        // block, before the table is printed.
        BusyLoad load(gLoad);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    // Printed after all benchmarks, so every row is complete. Rows of skipped or filtered
    // benchmarks are missing or keep -1.
    printTable();
    return 0;
}
