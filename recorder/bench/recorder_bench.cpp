// Encodes 300 NV21 frames of 1280x720 through the recorder and through the ffmpeg command with
// the same encoder settings, then prints the time ratio (recorder / ffmpeg).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "clipwriter/recorder.h"

namespace {

// Benchmarks the recorder against an ffmpeg child process on the same 300 synthetic NV21 frames at
// 1280x720. A lazily built Workspace makes the frames once in memory for the recorder and once as
// a raw file for ffmpeg, both under a per-process temporary folder removed at exit. Each benchmark
// runs three iterations timed in wall time. A reporter keeps each benchmark's mean seconds so that
// main can print the recorder/ffmpeg ratio after all runs.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 300;
// NV21 is a full-size luma plane followed by one interleaved chroma plane of half that size:
// 1280*720 + 1280*720/2 = 1,382,400 bytes per frame.
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;

// Same settings as the recorder's encoder: libx264, preset and tune of the media layer, AVC
// baseline, constant 320 kbit/s with a one-second buffer, a key frame every 2 s at 30 fps.
constexpr const char* kFfmpegSettings =
    "-c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -b:v 320k -maxrate 320k "
    "-bufsize 320k -g 60 -bf 0 -x264-params force-cfr=1 -color_range tv -color_primaries bt709 "
    "-color_trc bt709";

struct Workspace {
    Workspace() {
        // The process id keeps two concurrent runs from sharing or deleting each other's folder.
        dir = std::filesystem::temp_directory_path() / ("clipwriter-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        frames.resize(kFrames);
        for (int n = 0; n < kFrames; ++n) {
            std::vector<uint8_t>& f = frames[n];
            f.resize(kFrameBytes);
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    // Luma is 128 plus a moving wave of amplitude 60 plus a 0..7 dither, so it
                    // stays within 68..195 and never wraps a byte. The frame index n shifts the
                    // pattern so that consecutive frames differ.
                    f[static_cast<size_t>(y) * kWidth + x] =
                        static_cast<uint8_t>(128 + 60 * std::sin((x + 3 * n) / 60.0) * std::cos((y - n) / 45.0) +
                                             ((x * 7 + y * 13 + n) & 7));
                }
            }
            // Chroma starts after the 921,600 luma bytes and is written in byte pairs. Its length,
            // 460,800, is even, so i + 1 stays inside the frame.
            for (size_t i = static_cast<size_t>(kWidth) * kHeight; i < kFrameBytes; i += 2) {
                f[i] = static_cast<uint8_t>(120 + (i / 97 + n) % 16);
                f[i + 1] = static_cast<uint8_t>(136 - (i / 131) % 16);
            }
        }
        // The same frames as one headerless file, the rawvideo input that the ffmpeg command
        // reads.
        raw = (dir / "input.nv21").string();
        std::ofstream out(raw, std::ios::binary);
        for (const auto& f : frames)
            out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    ~Workspace() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::string raw;
    std::vector<std::vector<uint8_t>> frames;
};

Workspace& workspace() {
    // Built on first use inside a benchmark but before its timed loop, so frame generation is
    // never timed. Destroyed at exit, which removes the folder.
    static Workspace ws;
    return ws;
}

void BM_Recorder(benchmark::State& state) {
    Workspace& ws = workspace();
    const std::string out = (ws.dir / "recorder.mp4").string();
    for (auto _ : state) {
        // Each iteration is a full recording: init, every frame pushed as soon as a block is
        // offered, then the end marker and release, overwriting the same output file.
        clipwriter::InitRecorder(kWidth, kHeight, 30.0, out);
        for (const auto& f : ws.frames) {
            if (!clipwriter::WaitForInputBuffer(5000)) {
                state.SkipWithError("encoder offered no input block");
                break;
            }
            clipwriter::PushFrameData(f.data(), f.size(), 0, 0);
        }
        // PushFrameData drops a push when no input block is on offer, so the end marker waits for
        // a block too.
        clipwriter::WaitForInputBuffer(5000);
        clipwriter::PushFrameData(nullptr, 0, 0, 1);
        clipwriter::ReleaseRecorder(); // waits for the last sample
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FfmpegCommand(benchmark::State& state) {
    Workspace& ws = workspace();
    const std::string out = (ws.dir / "ffmpeg.mp4").string();
    const std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv21 -s " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " -r 30 -i '" + ws.raw + "' " + kFfmpegSettings + " '" + out +
                            "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_Recorder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's mean wall time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Failed or empty runs are left out, so main prints no ratio unless both benchmarks
            // succeeded.
            if (r.iterations > 0 && !r.error_occurred)
                seconds[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double recorder = 0.0, ffmpeg = 0.0;
    for (const auto& kv : reporter.seconds) {
        // Reported names may carry suffixes such as the iteration count, so runs are matched by
        // prefix.
        if (kv.first.rfind("BM_Recorder", 0) == 0) recorder = kv.second;
        if (kv.first.rfind("BM_FfmpegCommand", 0) == 0) ffmpeg = kv.second;
    }
    if (recorder > 0.0 && ffmpeg > 0.0) {
        std::printf("recorder %.3f s, ffmpeg %.3f s per %d frames of %dx%d: ratio recorder/ffmpeg = %.2f\n", recorder,
                    ffmpeg, kFrames, kWidth, kHeight, recorder / ffmpeg);
    }
    return 0;
}
