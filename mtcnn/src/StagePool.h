// Worker pools of the cascade stages (mode -2): one thread per worker network, a job queue, and
// the job cutting of the proposal, refinement and output stages.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "face_box.h"

namespace mtcnn {

// One job of a stage pool. Images are reference-counted headers, never raw pointers.
struct PoolJob {
    std::vector<InfoImg> candidates; // refinement and output: candidates to score, one entry per image
    std::vector<cv::Mat> level;      // proposal: the level images
    std::vector<cv::Rect> tiles;     // proposal: the tile to scan of each level image
    float scale = 0;                 // proposal: scale of the level
};

class StagePool {
public:
    // Runs job with worker network w; images and type are those of the call. Returns a result code.
    using Body = std::function<int(int w, const PoolJob& job, const std::vector<cv::Mat>& images, TypeInfoReturn type,
                                   std::vector<InfoImg>& result)>;
    // Starts the thread of worker w running fn; may throw (std::system_error when no thread can
    // be made).
    using Spawn = std::function<std::thread(int w, std::function<void()> fn)>;

    StagePool(int workers, Body body, Spawn spawn = Spawn());
    ~StagePool();
    StagePool(const StagePool&) = delete;
    StagePool& operator=(const StagePool&) = delete;

    // Starts the missing workers, queues jobs and waits until every job has finished. results
    // gets one result per job, in job order (whatever order they finished in). Returns 0, 20305 (no worker, or stopped), 20311 (a
    // worker thread could not be started) or the code of a failed job (the last one to fail).
    int Run(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<PoolJob> jobs,
            std::vector<std::vector<InfoImg>>& results);
    // Ends every worker after its current job and joins it; later runs return 20305.
    void Stop();

    int Workers() const { return static_cast<int>(threads.size()); }
    int RunningThreads();

private:
    int StartThreads();
    void WorkerLoop(int w);

    Body body;
    Spawn spawn;
    std::vector<std::thread> threads; // one per worker network; not joinable until started

    std::mutex mutex; // guards everything below
    std::condition_variable job_cv;
    std::condition_variable done_cv;
    std::vector<std::pair<size_t, PoolJob>> queue; // job number and job
    std::vector<std::vector<InfoImg>> results;
    int pending = 0;
    int error = 0;
    bool stop = false;
    bool started = false;
    std::vector<cv::Mat> images;
    TypeInfoReturn type = kReturnNormal;
};

// Proposal jobs of one pyramid level: four overlapping tiles (2 x 2 grid, overlap cellsize - 1)
// when the level is larger than 4 x cellsize both ways, else one job over the whole level.
void splitimg(const std::vector<cv::Mat>& level, int cellsize, std::vector<PoolJob>& jobs, float scale);

// Refinement jobs: k slices per image; slices 0 to k - 2 take floor(m / k) candidates in order,
// the last takes the rest. k must be at least 1.
std::vector<PoolJob> SliceCandidates(const std::vector<InfoImg>& in, int k);

// Merges one job result into out: candidates appended per image; with type 1 a strictly better
// best replaces the best of out.
void MergePoolResult(std::vector<InfoImg>& out, std::vector<InfoImg>& result, TypeInfoReturn type,
                     bool first_only = false);

} // namespace mtcnn
