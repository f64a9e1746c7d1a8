/*
 * Runs cascade stages across per-stage worker pools. A StagePool owns a fixed number of threads,
 * one per worker index and so one per network copy, plus a LIFO job queue and the state of one Run
 * call, all behind a single mutex. Run publishes the call's images, type and jobs, then blocks
 * until every job has reported. The proposal stage cuts each pyramid level into tiles, runs the
 * tiles pooled, and merges and prunes them level by level. The refinement stage splits candidates
 * evenly among the workers, while the output stage makes one job per candidate. MergePoolResult
 * gathers each job's results back per image.
 */
#include "StagePool.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "flush_to_zero.h"
#include "pyramid.h"
#include "stages.h"

namespace mtcnn {

// ---- StagePool ----

StagePool::StagePool(int workers, Body b, Spawn s) : body(std::move(b)), spawn(std::move(s)) {
    // The default spawn makes a plain std::thread and ignores the worker index.
    if (!spawn) {
        spawn = [](int, std::function<void()> fn) { return std::thread(std::move(fn)); };
    }
    // A negative count gives zero threads, and Run then reports TF_ERR_NOT_LOADED.
    threads.resize(static_cast<size_t>(std::max(workers, 0)));
}

StagePool::~StagePool() {
    Stop();
}

int StagePool::RunningThreads() {
    int n = 0;
    for (const std::thread& t : threads) n += t.joinable() ? 1 : 0;
    return n;
}

// Threads start lazily on each Run, and only missing ones are started. If a spawn throws, threads
// already started keep running, the queue is emptied and started stays false.
int StagePool::StartThreads() {
    for (size_t w = 0; w < threads.size(); ++w) {
        if (threads[w].joinable()) continue; // never a second thread on one network
        try {
            const int index = static_cast<int>(w);
            threads[w] = spawn(index, [this, index] { WorkerLoop(index); });
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            queue.clear();
            pending = 0;
            return TF_ERR_RUN;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
    return 0;
}

int StagePool::Run(const std::vector<cv::Mat>& call_images, TypeInfoReturn call_type, std::vector<PoolJob> jobs,
                   std::vector<std::vector<InfoImg>>& out) {
    out.clear();
    if (threads.empty()) return TF_ERR_NOT_LOADED;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return TF_ERR_NOT_LOADED;
    }
    // An empty job list returns 0 with empty output, without starting any thread.
    if (jobs.empty()) return 0;
    int r = StartThreads();
    if (r != 0) return r;

    std::unique_lock<std::mutex> lock(mutex);
    // stop is checked again because Stop may have run between the two locks.
    if (stop) return TF_ERR_NOT_LOADED;
    // The call's state is set before its jobs become visible to the workers.
    images = call_images;
    type = call_type;
    results.clear();
    error = 0;
    pending = static_cast<int>(jobs.size());
    results.resize(jobs.size());
    queue.clear();
    // Each job keeps its index, so results[j] matches jobs[j] whichever worker finishes first.
    for (size_t j = 0; j < jobs.size(); ++j) queue.emplace_back(j, std::move(jobs[j]));
    job_cv.notify_all();
    // Stop also sets pending to 0 and notifies, so a stopped pool releases this wait.
    done_cv.wait(lock, [this] { return pending == 0; });
    const int code = error;
    error = 0;
    images.clear();
    // Any worker's failure code discards all results. If several jobs fail, the last code written
    // is the one returned.
    if (code != 0 || stop) {
        results.clear();
        return code != 0 ? code : TF_ERR_NOT_LOADED;
    }
    // swap hands the results out without copying them.
    out.swap(results);
    results.clear();
    return 0;
}

void StagePool::WorkerLoop(int w) {
    // The worker networks run in the same arithmetic as networks on their creating thread, whatever
    // thread started the pool.
    marlin::SetFlushToZero();
    for (;;) {
        PoolJob job;
        size_t index = 0;
        std::vector<cv::Mat> call_images;
        TypeInfoReturn call_type = kReturnNormal;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // stop wins even when jobs are still queued.
            job_cv.wait(lock, [this] { return stop || !queue.empty(); });
            if (stop) return;
            index = queue.back().first; // newest first
            job = std::move(queue.back().second);
            queue.pop_back();
            // The call's images are copied under the lock, so a later Run cannot change them
            // during this job.
            call_images = images;
            call_type = type;
        }
        std::vector<InfoImg> result;
        int code = 0;
        // An exception from body becomes TF_ERR_RUN, so none escapes the thread.
        try {
            code = body(w, job, call_images, call_type, result);
        } catch (...) {
            code = TF_ERR_RUN;
            result.clear();
        }
        // The job and images are released before locking again.
        job = PoolJob();
        call_images.clear();
        std::lock_guard<std::mutex> lock(mutex);
        // The index check covers results that were cleared by Stop or by a failed call.
        if (index < results.size()) results[index] = std::move(result);
        if (code != 0) error = code;
        // Stop may already have set pending to 0, hence the check.
        if (pending > 0) --pending;
        if (pending == 0) done_cv.notify_all();
    }
}

// Join happens outside the lock, so workers can finish their current job and report. stop stays
// true, so later Runs return TF_ERR_NOT_LOADED.
void StagePool::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending = 0;
        stop = true;
        queue.clear();
        job_cv.notify_all();
        done_cv.notify_all();
    }
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

// ---- job cutting and merging ----

void splitimg(const std::vector<cv::Mat>& level, int cellsize, std::vector<PoolJob>& jobs, float scale) {
    if (level.empty()) return;
    const int W0 = level[0].cols;
    const int H0 = level[0].rows;
    // The threshold is 4×cellsize; for example, cellsize 12 gives 48. The decision uses only the
    // first image, but each image is tiled by its own size.
    const long long limit = 2LL * cellsize * 2;
    if (limit < W0 && limit < H0) {
        const size_t first = jobs.size();
        jobs.resize(first + 4);
        for (size_t t = 0; t < 4; ++t) {
            jobs[first + t].level = level;
            jobs[first + t].scale = scale;
        }
        for (const cv::Mat& image : level) {
            const int W = image.cols;
            const int H = image.rows;
            // Window positions are split in half and a window width is added back. For example,
            // W=100 and cellsize 12 give 89 positions and tw=56. The tiles are x 0 to 55 and x 45
            // to 99, overlapping by 11, so every 12-wide window lies wholly in one tile.
            const int tw = static_cast<int>(std::ceil((W - cellsize + 1) / 2.0)) + cellsize - 1;
            const int th = static_cast<int>(std::ceil((H - cellsize + 1) / 2.0)) + cellsize - 1;
            int x = 0;
            for (int c = 0; c < 2; ++c) {
                const int u = std::min(W - x, tw);
                int y = 0;
                for (int r = 0; r < 2; ++r) {
                    const int v = std::min(H - y, th);
                    // Job index c×2+r orders the tiles column by column.
                    jobs[first + c * 2 + r].tiles.emplace_back(x, y, u, v);
                    y += v - cellsize + 1;
                }
                x += u - cellsize + 1;
            }
        }
        return;
    }
    PoolJob job;
    job.level = level;
    job.scale = scale;
    for (const cv::Mat& image : level) job.tiles.emplace_back(0, 0, image.cols, image.rows);
    jobs.push_back(std::move(job));
}

std::vector<PoolJob> SliceCandidates(const std::vector<InfoImg>& in, int k) {
    // k below 1 is treated as 1.
    std::vector<PoolJob> jobs(static_cast<size_t>(std::max(k, 1)));
    k = static_cast<int>(jobs.size());
    for (PoolJob& job : jobs) job.candidates.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const std::vector<QmFace>& faces = in[i].faces;
        const size_t per = faces.size() / static_cast<size_t>(k);
        size_t at = 0;
        for (int j = 0; j < k; ++j) {
            // Each image's faces are cut into k consecutive runs of floor(n/k), with the last run
            // taking the remainder. For example, 10 faces and k=3 give runs of 3, 3 and 4.
            const size_t end = j == k - 1 ? faces.size() : at + per;
            jobs[j].candidates[i].faces.assign(faces.begin() + at, faces.begin() + end);
            at = end;
        }
    }
    return jobs;
}

void MergePoolResult(std::vector<InfoImg>& out, std::vector<InfoImg>& result, TypeInfoReturn type, bool first_only) {
    // Only images present in both vectors are merged, and faces are moved out of result.
    const size_t n = std::min(out.size(), result.size());
    for (size_t i = 0; i < n; ++i) {
        std::vector<QmFace>& faces = result[i].faces;
        // With first_only, at most one face per job is kept.
        if (first_only) {
            if (!faces.empty()) out[i].faces.push_back(std::move(faces[0]));
        } else {
            for (QmFace& f : faces) out[i].faces.push_back(std::move(f));
        }
        // For kReturnAtLeastOne, the highest-scoring best candidate is kept.
        if (type == kReturnAtLeastOne && result[i].best.score > out[i].best.score) out[i].best = result[i].best;
    }
}

// ---- PNet ----

int PNet::ProposeBoxSingleScaleInRois(const std::vector<cv::Mat>& level, float scale, std::vector<InfoImg>& out,
                                      std::vector<cv::Rect> tiles, int w, TypeInfoReturn type) {
    out.clear();
    out.resize(level.size());
    if (w < 0 || static_cast<size_t>(w) >= worker_nets.size() || !worker_nets[w]) return TF_ERR_NOT_LOADED;
    if (tiles.size() != level.size()) return TF_ERR_RUN;
    // A tile starting off the level's window grid would scan other windows than the whole
    // level does; its origin moves back onto the grid (the tile only grows).
    const float stride = usr->stride;
    // The grid step is the stride when it is an integer of at least 1, within 1e-4; otherwise it
    // is 1.
    const int step =
        std::fabs(stride - std::round(stride)) < 1e-4f && stride >= 1 ? static_cast<int>(std::round(stride)) : 1;
    std::vector<cv::Mat> crops(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
        // The double modulo also handles negative x. For example, with step 2, x=45 moves to 44
        // and the tile widens by 1.
        const int x0 = tiles[i].x - (tiles[i].x % step + step) % step;
        const int y0 = tiles[i].y - (tiles[i].y % step + step) % step;
        tiles[i] = cv::Rect(x0, y0, tiles[i].x + tiles[i].width - x0, tiles[i].y + tiles[i].height - y0);
        tiles[i] &= cv::Rect(0, 0, level[i].cols, level[i].rows);
        // A tile clipped to nothing fails the job.
        if (tiles[i].empty()) return TF_ERR_RUN;
        crops[i] = level[i](tiles[i]);
    }
    return ScanCrops(worker_nets[w].get(), crops, tiles, scale, type, out);
}

int PNet::ProposeBoxPooled(const std::vector<cv::Mat>& images, std::vector<InfoImg>& out, TypeInfoReturn type) {
    if (worker_nets.empty()) return TF_ERR_NOT_LOADED;
    if (images.empty()) return TF_ERR_NO_IMAGE;
    out.clear();
    out.resize(images.size());
    const int rows = images[0].rows;
    const int cols = images[0].cols;
    const std::vector<PyramidLevel> levels =
        ComputePyramid(rows, cols, usr->min_face_size, param.cellsize, usr->scale_factor);
    std::vector<PoolJob> jobs;
    std::vector<size_t> level_end; // jobs of level l end before level_end[l]
    // Every level stays referenced here until the call ends, so the pixels are released on this
    // thread after the workers are done with them.
    std::vector<std::vector<cv::Mat>> all_levels;
    ForEachPyramidLevel(images, levels, [&](size_t l, const std::vector<cv::Mat>& level) {
        splitimg(level, param.cellsize, jobs, levels[l].scale);
        level_end.push_back(jobs.size());
        all_levels.push_back(level);
        return 0;
    });
    if (!jobs.empty()) {
        if (!pool) {
            // The pool is created once, with one worker per network copy. Each job scans its tiles
            // and then prunes them at IoU 0.5.
            pool = std::make_shared<StagePool>(
                static_cast<int>(worker_nets.size()), [this](int w, const PoolJob& job, const std::vector<cv::Mat>&,
                                                             TypeInfoReturn t, std::vector<InfoImg>& result) {
                    int r = ProposeBoxSingleScaleInRois(job.level, job.scale, result, job.tiles, w, t);
                    if (r != 0) return r;
                    for (InfoImg& info : result) nms_cpu(info.faces, "iou", 0.5f);
                    return 0;
                });
        }
        std::vector<std::vector<InfoImg>> results;
        int r = pool->Run(images, type, std::move(jobs), results);
        if (r != 0) return r;
        // The tiles of a level are pruned together as the whole level is on the calling thread.
        size_t j = 0;
        for (size_t end : level_end) {
            std::vector<InfoImg> level_out(images.size());
            // results.size() bounds the loop in case it is shorter than the job list.
            for (; j < end && j < results.size(); ++j) MergePoolResult(level_out, results[j], type);
            merge_level_faces(out, level_out, type);
        }
    }
    // This runs even when no level produced jobs.
    finish_proposals(out, type, cols, rows);
    return 0;
}

// ---- RNet and ONet ----

template <typename P>
int CandidateStage<P>::RunPooled(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<PoolJob> jobs,
                                 std::vector<std::vector<InfoImg>>& results) {
    if (!pool) {
        // Created on first use. Each job runs ProcessBatch on its worker's own network with its
        // slice of candidates.
        pool = std::make_shared<StagePool>(
            static_cast<int>(worker_nets.size()), [this](int w, const PoolJob& job, const std::vector<cv::Mat>& imgs,
                                                         TypeInfoReturn t, std::vector<InfoImg>& result) {
                return ProcessBatch(worker_nets[w].get(), imgs, job.candidates, result, t);
            });
    }
    return pool->Run(images, type, std::move(jobs), results);
}

// The template is defined in this file, so both parameter types are instantiated here for the
// stages that use them.
template int CandidateStage<ParamRNet>::RunPooled(const std::vector<cv::Mat>&, TypeInfoReturn, std::vector<PoolJob>,
                                                  std::vector<std::vector<InfoImg>>&);
template int CandidateStage<ParamONet>::RunPooled(const std::vector<cv::Mat>&, TypeInfoReturn, std::vector<PoolJob>,
                                                  std::vector<std::vector<InfoImg>>&);

int RNet::FilterBox_multithreads(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                                 std::vector<InfoImg>& out, TypeInfoReturn type) {
    out.clear();
    if (worker_nets.empty()) return TF_ERR_NOT_LOADED;
    // One candidate list is needed per image.
    if (images.empty() || images.size() != in.size()) return TF_ERR_RUN;
    out.resize(images.size());
    std::vector<std::vector<InfoImg>> results;
    // The slice count equals the worker count.
    int r = RunPooled(images, type, SliceCandidates(in, static_cast<int>(worker_nets.size())), results);
    if (r != 0) return r;
    for (std::vector<InfoImg>& result : results) MergePoolResult(out, result, type);
    Finish(images, type, out);
    return 0;
}

int ONet::FilterBox_multithreads(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                                 std::vector<InfoImg>& out, TypeInfoReturn type) {
    out.clear();
    if (worker_nets.empty()) return TF_ERR_NOT_LOADED;
    // Only a single image is accepted. Each candidate becomes its own job.
    if (images.size() != 1 || in.size() != 1) return TF_ERR_RUN;
    out.resize(1);
    std::vector<PoolJob> jobs(in[0].faces.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        jobs[j].candidates.resize(1);
        jobs[j].candidates[0].faces.push_back(in[0].faces[j]);
    }
    std::vector<std::vector<InfoImg>> results;
    int r = RunPooled(images, type, std::move(jobs), results);
    if (r != 0) return r;
    // The one-face-per-job merge matches the one-candidate jobs. With no candidates, Run returns
    // at once and Finish still runs.
    for (std::vector<InfoImg>& result : results) MergePoolResult(out, result, type, true);
    Finish(images, type, out);
    return 0;
}

} // namespace mtcnn
