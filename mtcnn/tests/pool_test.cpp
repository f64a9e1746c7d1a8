// The stage worker pool with stand-in job bodies, and the job cutting of the stages.
#include <atomic>
#include <cfenv>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "ITierFinder.h"
#include "StagePool.h"
#include "pyramid.h"
#include "test_support/support.h"

using namespace mtcnn;

namespace {

// ---- proposal tiles ----

TEST(PoolSplitTest, LevelOf136x182CutsIntoFourOverlappingTiles) {
    // A 136 x 182 level with cell size 12: the expected tiles overlap by 74 - 63 = 11 rows and 97
    // - 86 = 11 columns, one less than the cell, so no 12 x 12 window straddles every tile.
    cv::Mat level(136, 182, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<PoolJob> jobs;
    // splitimg appends to jobs, one job per tile here, each tagged with the level's scale.
    splitimg({level}, 12, jobs, 0.25f);
    ASSERT_EQ(jobs.size(), 4u);
    // Tiles come column by column: both row bands at x 0, then both at x 86.
    const cv::Rect expected[4] = {{0, 0, 97, 74}, {0, 63, 97, 73}, {86, 0, 96, 74}, {86, 63, 96, 73}};
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(jobs[t].tiles.size(), 1u);
        EXPECT_EQ(jobs[t].tiles[0], expected[t]) << "tile " << t;
        EXPECT_FLOAT_EQ(jobs[t].scale, 0.25f);
        // the job shares the level's pixels
        ASSERT_EQ(jobs[t].level.size(), 1u);
        // Equal data pointers show that the level's pixels are shared, not copied, by every tile
        // job.
        EXPECT_EQ(jobs[t].level[0].data, level.data);
    }
}

// Two images of one small level go into a single job holding one whole-image tile per image.
TEST(PoolSplitTest, SmallLevelIsOneWholeJobPerImage) {
    // 48 rows is not above 4 x cellsize
    std::vector<cv::Mat> level{cv::Mat(48, 65, CV_8UC1), cv::Mat(48, 65, CV_8UC1)};
    std::vector<PoolJob> jobs;
    splitimg(level, 12, jobs, 0.1f);
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].tiles.size(), 2u);
    EXPECT_EQ(jobs[0].tiles[0], cv::Rect(0, 0, 65, 48));
    EXPECT_EQ(jobs[0].tiles[1], cv::Rect(0, 0, 65, 48));
}

// 480 x 640 with minimum face 30 gives nine levels (heights 192, 136, 96, 68, 48, ...). The four
// levels taller than 48 rows split into 4 tiles and the other five stay whole: 4 x 4 + 5 = 21
// jobs.
TEST(PoolSplitTest, PyramidOf480x640Makes21Jobs) {
    std::vector<PyramidLevel> levels = ComputePyramid(480, 640, 30, 12, 0.709f);
    ASSERT_EQ(levels.size(), 9u);
    std::vector<PoolJob> jobs;
    std::vector<size_t> per_level;
    for (const PyramidLevel& l : levels) {
        const size_t before = jobs.size();
        splitimg({cv::Mat(l.size, CV_8UC3)}, 12, jobs, l.scale);
        per_level.push_back(jobs.size() - before);
    }
    EXPECT_EQ(jobs.size(), 21u);
    EXPECT_EQ(per_level, (std::vector<size_t>{4, 4, 4, 4, 1, 1, 1, 1, 1}));
    // every 12 x 12 window of a tiled level lies wholly inside one of its tiles
    for (size_t j = 0; j < 16; j += 4) {
        const cv::Size size = jobs[j].level[0].size();
        for (int y = 0; y + 12 <= size.height; y += 2) {
            for (int x = 0; x + 12 <= size.width; x += 2) {
                bool inside = false;
                for (size_t t = j; t < j + 4; ++t) {
                    const cv::Rect& r = jobs[t].tiles[0];
                    // An intersection of area 144 means the whole 12 x 12 window lies in that
                    // tile.
                    inside = inside || (r & cv::Rect(x, y, 12, 12)).area() == 144;
                }
                ASSERT_TRUE(inside) << x << "," << y << " of " << size;
            }
        }
    }
}

// ---- refinement slices ----

TEST(PoolSliceTest, SlicesPerWorker) {
    // Candidates are placed on the first of two images; sizes lists the expected candidate count
    // of each worker's slice.
    struct Case {
        int workers;
        int candidates;
        std::vector<size_t> sizes;
    };
    // Each slice but the last gets candidates / workers, and the last takes the rest: 7 over 3
    // gives 2, 2, 3 and 2 over 3 gives 0, 0, 2. Zero candidates still yields one empty slice per
    // worker.
    const Case cases[] = {{3, 7, {2, 2, 3}}, {3, 2, {0, 0, 2}}, {1, 5, {5}}, {3, 0, {0, 0, 0}}, {2, 6, {3, 3}}};
    for (const Case& c : cases) {
        // Every job carries an entry for both images, so the image indices of a slice line up with
        // the input.
        std::vector<InfoImg> in(2);
        for (int j = 0; j < c.candidates; ++j) {
            QmFace f;
            f.score = static_cast<float>(j);
            in[0].faces.push_back(f);
        }
        std::vector<PoolJob> jobs = SliceCandidates(in, c.workers);
        ASSERT_EQ(jobs.size(), static_cast<size_t>(c.workers));
        float next = 0;
        for (size_t j = 0; j < jobs.size(); ++j) {
            ASSERT_EQ(jobs[j].candidates.size(), 2u);
            EXPECT_EQ(jobs[j].candidates[0].faces.size(), c.sizes[j]) << c.workers << "/" << c.candidates;
            EXPECT_TRUE(jobs[j].candidates[1].faces.empty());
            // next runs across all jobs, so the slices laid end to end must repeat the input
            // scores in order.
            for (const QmFace& f : jobs[j].candidates[0].faces) EXPECT_EQ(f.score, next++); // in order
        }
    }
}

// ---- the pool ----

std::vector<PoolJob> NumberedJobs(int n) {
    // The job number is stored in scale because EchoJob reads it back as the candidate's score.
    std::vector<PoolJob> jobs(n);
    for (int i = 0; i < n; ++i) jobs[i].scale = static_cast<float>(i);
    return jobs;
}

// One candidate per job whose score is the job's number.
int EchoJob(const PoolJob& job, std::vector<InfoImg>& result) {
    // Sets the result to exactly one image entry before adding the candidate.
    result.resize(1);
    QmFace f;
    f.score = job.scale;
    result[0].faces.push_back(f);
    return 0;
}

// Flattens every candidate score of every job and sorts them. Comparing with Range then ignores
// which worker ran which job and in what order the results came back.
std::vector<int> Scores(const std::vector<std::vector<InfoImg>>& results) {
    std::vector<int> scores;
    for (const std::vector<InfoImg>& r : results) {
        for (const InfoImg& info : r) {
            for (const QmFace& f : info.faces) scores.push_back(static_cast<int>(f.score));
        }
    }
    std::sort(scores.begin(), scores.end());
    return scores;
}

std::vector<int> Range(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

// With no worker, Run reports TF_ERR_NOT_LOADED immediately and leaves results empty rather than
// blocking on jobs nobody will take.
TEST(StagePoolTest, NoWorkerReturns20305InsteadOfWaiting) {
    StagePool pool(0, [](int, const PoolJob& job, const std::vector<cv::Mat>&, TypeInfoReturn,
                         std::vector<InfoImg>& r) { return EchoJob(job, r); });
    std::vector<std::vector<InfoImg>> results;
    EXPECT_EQ(pool.Run({}, 0, NumberedJobs(3), results), TF_ERR_NOT_LOADED);
    EXPECT_TRUE(results.empty());
}

TEST(StagePoolTest, EveryJobRunsOnceAndCallsSeeTheirOwnImagesAndType) {
    std::atomic<int> wrong{0};
    StagePool pool(3, [&](int w, const PoolJob& job, const std::vector<cv::Mat>& images, TypeInfoReturn type,
                          std::vector<InfoImg>& r) {
        // Worker indices must lie in 0 to 2 for a three-worker pool.
        if (w < 0 || w > 2) ++wrong;
        // each call passes one image whose value is its type
        if (images.size() != 1 || images[0].at<uint8_t>(0, 0) != type) ++wrong;
        return EchoJob(job, r);
    });
    // Threads start only when Run is first called, not when the pool is built.
    EXPECT_EQ(pool.RunningThreads(), 0); // idle until the first call
    for (int call = 0; call < 20; ++call) {
        // The type alternates 0, 1, 0, ... and the image pixel equals it, so a worker seeing
        // another call's images or type is counted in wrong.
        const int type = call % 2;
        cv::Mat image(1, 1, CV_8UC1, cv::Scalar(type));
        std::vector<std::vector<InfoImg>> results;
        ASSERT_EQ(pool.Run({image}, type, NumberedJobs(10), results), 0);
        EXPECT_EQ(Scores(results), Range(10));
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pool.RunningThreads(), 3);
    std::vector<std::vector<InfoImg>> results;
    // An empty job list returns 0 at once.
    EXPECT_EQ(pool.Run({}, 0, {}, results), 0); // no job: nothing to wait for
    // After Stop, Run does not start the workers again; it returns TF_ERR_NOT_LOADED as if none
    // were configured.
    pool.Stop();
    EXPECT_EQ(pool.RunningThreads(), 0);
    EXPECT_EQ(pool.Run({}, 0, NumberedJobs(2), results), TF_ERR_NOT_LOADED);
}

TEST(StagePoolTest, WorkersFlushDenormalsWhateverThreadStartsThem) {
    // The calling thread keeps the default arithmetic; its workers would inherit it.
    std::atomic<int> flushed{0}, kept{0};
    bool callerFlushes = true;
    // The pool lives and runs entirely inside a fresh thread whose floating-point environment is
    // reset to the default first. It is destroyed when the lambda ends, before join.
    std::thread caller([&] {
        fesetenv(FE_DFL_ENV);
        StagePool pool(
            2, [&](int, const PoolJob& job, const std::vector<cv::Mat>&, TypeInfoReturn, std::vector<InfoImg>& r) {
                // Counts each job by whether denormals flush on the worker thread that runs it;
                // all six must flush.
                ++(test_support::denormalFlushes() ? flushed : kept);
                return EchoJob(job, r);
            });
        std::vector<std::vector<InfoImg>> results;
        EXPECT_EQ(pool.Run({}, 0, NumberedJobs(6), results), 0);
        // Read after Run, so the call itself must not have switched the caller's thread to
        // flushing.
        callerFlushes = test_support::denormalFlushes();
    });
    caller.join();
    EXPECT_EQ(flushed.load(), 6);
    EXPECT_EQ(kept.load(), 0);
    EXPECT_FALSE(callerFlushes);
}

TEST(StagePoolTest, FailingJobReportedAfterAllJobsAndNotCarriedOver) {
    std::atomic<int> done{0};
    std::atomic<bool> fail{true};
    StagePool pool(3,
                   [&](int, const PoolJob& job, const std::vector<cv::Mat>&, TypeInfoReturn, std::vector<InfoImg>& r) {
                       // The short sleep keeps several jobs in flight at once across the three
                       // workers.
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                       ++done;
                       if (fail && job.scale == 9) return static_cast<int>(TF_ERR_OUTPUT_SHAPE); // taken first
                       if (fail && job.scale == 4) throw std::runtime_error("broken job");
                       return EchoJob(job, r);
                   });
    std::vector<std::vector<InfoImg>> results;
    const int r = pool.Run({}, 0, NumberedJobs(10), results);
    // Job 9 returns an error code and job 4 throws; the test accepts either failure's code as the
    // one reported.
    EXPECT_TRUE(r == TF_ERR_OUTPUT_SHAPE || r == TF_ERR_RUN) << r;
    // Run returns only after all ten jobs have run, despite the earlier failures.
    EXPECT_EQ(done.load(), 10); // the call waited for every job
    // A failed call leaves results empty, with no partial output.
    EXPECT_TRUE(results.empty());

    // an exception alone is a run failure, and still counts the job done
    done = 0;
    std::vector<PoolJob> jobs = NumberedJobs(6);
    // Jobs 4 and 5 both carry number 4, so two jobs throw and none returns an error code.
    jobs[5].scale = 4;
    EXPECT_EQ(pool.Run({}, 0, std::move(jobs), results), TF_ERR_RUN);
    EXPECT_EQ(done.load(), 6);

    // With failures off, a full clean result shows nothing from the failed calls remained.
    fail = false;
    ASSERT_EQ(pool.Run({}, 0, NumberedJobs(10), results), 0);
    EXPECT_EQ(Scores(results), Range(10));
}

TEST(StagePoolTest, WorkerThatCannotStartFailsTheCallAndIsStartedOnceLater) {
    std::vector<int> spawned(3, 0);
    bool refuse = true;
    StagePool pool(
        3,
        [](int, const PoolJob& job, const std::vector<cv::Mat>&, TypeInfoReturn, std::vector<InfoImg>& r) {
            return EchoJob(job, r);
        },
        [&](int w, std::function<void()> fn) {
            ++spawned[w];
            if (w == 1 && refuse)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(fn));
        });
    std::vector<std::vector<InfoImg>> results;
    // The refused start fails the whole call with TF_ERR_RUN and no results; one worker is left
    // running.
    EXPECT_EQ(pool.Run({}, 0, NumberedJobs(5), results), TF_ERR_RUN);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(pool.RunningThreads(), 1);

    refuse = false;
    ASSERT_EQ(pool.Run({}, 0, NumberedJobs(5), results), 0);
    EXPECT_EQ(Scores(results), Range(5)); // nothing left over from the failed call
    ASSERT_EQ(pool.Run({}, 0, NumberedJobs(5), results), 0);
    // Worker 1 was asked to start twice (the refusal, then success) and workers 0 and 2 once each;
    // the third call starts nothing new.
    EXPECT_EQ(spawned, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(pool.RunningThreads(), 3);
}

TEST(StagePoolTest, StopDuringLongJobsReturnsAfterTheRunningOnes) {
    std::atomic<int> started{0};
    auto pool = std::make_unique<StagePool>(
        2, [&](int, const PoolJob& job, const std::vector<cv::Mat>&, TypeInfoReturn, std::vector<InfoImg>& r) {
            ++started;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return EchoJob(job, r);
        });
    std::vector<std::vector<InfoImg>> results;
    // Run has already waited for all four jobs, so reset below times only the destructor stopping
    // and joining the workers, bounded at two seconds.
    ASSERT_EQ(pool->Run({}, 0, NumberedJobs(4), results), 0);
    const auto t0 = std::chrono::steady_clock::now();
    pool.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(started.load(), 4);
}

// out gets a then b, both with best score 0.3. Since 0.3 is not above 0.3, out keeps a's best (x1
// 1).
TEST(PoolMergeTest, BestReplacedOnlyWhenStrictlyHigher) {
    std::vector<InfoImg> out(1);
    std::vector<InfoImg> a(1), b(1);
    a[0].best.score = 0.3f;
    a[0].best.x1 = 1;
    b[0].best.score = 0.3f;
    b[0].best.x1 = 2;
    QmFace f;
    f.score = 0.8f;
    b[0].faces = {f, f};
    MergePoolResult(out, a, kReturnAtLeastOne);
    // The trailing true makes the merge take only b's first candidate, though b holds two.
    MergePoolResult(out, b, kReturnAtLeastOne, true);
    EXPECT_EQ(out[0].best.x1, 1);
    EXPECT_EQ(out[0].faces.size(), 1u); // first candidate only
    std::vector<InfoImg> c(1);
    c[0].best.score = 0.9f;
    // A kReturnNormal merge leaves best alone even with a higher score of 0.9.
    MergePoolResult(out, c, kReturnNormal);
    EXPECT_FLOAT_EQ(out[0].best.score, 0.3f); // type 0 keeps no best
}

} // namespace
