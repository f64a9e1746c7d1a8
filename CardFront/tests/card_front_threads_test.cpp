// The card-front C interface from several threads: detections side by side on one handle, and a
// handle destroyed (through the C function or a script id) while other threads detect on it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "card_models.h"
#include "cardfront/card_front_api.h"
#include "cardrender.h"
#include "test_support/support.h"

namespace {

using cardtest::kPhoto;

struct Result {
    int code = 1;
    int width = 0, height = 0, faceWidth = 0;
};

class CardFrontThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // OpenCV's own loops run on TBB, whose hand-offs the thread sanitizer cannot see: they stay
        // on the calling thread, and the threads under test are this test's own.
        cv::setNumThreads(0);
        if (!cardtest::HaveModelFixtures()) return;
        cardrender::SceneOptions o;
        o.card.layout = cardrender::Layout::IdFront;
        o.corners[0] = {160, 40};
        o.corners[1] = {1120, 40};
        o.corners[2] = {160, 660};
        o.corners[3] = {1120, 660};
        o.card.photo = cv::imread(test_support::fixturePath(kPhoto), cv::IMREAD_COLOR);
        const cardrender::Scene s = cardrender::renderScene(o);
        frame_ = new cv::Mat(s.frame);
        roi_ = cardrender::regionAround(s.corners, s.frame.size(), 40);
    }
    static void TearDownTestSuite() {
        delete frame_;
        frame_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
        REQUIRE_FIXTURE(kPhoto);
        ASSERT_FALSE(cardtest::ModelsFolder().empty());
        // One detection on this thread first: OpenCV makes some of its shared objects on first use
        // under locks the thread sanitizer cannot see.
        static const int warm = [] {
            void* h = NewHandle();
            const int code = Detect(h).code;
            destroyCardHandle(&h);
            return code;
        }();
        ASSERT_EQ(warm, 0);
    }

    static void* NewHandle() {
        void* h = nullptr;
        EXPECT_EQ(createCardHandle(&h, cardtest::ModelsFolder().c_str(), ""), 0);
        EXPECT_EQ(setCardType(&h, 0), 0);
        return h;
    }

    // One detection of the front on the handle through the C function, or, for a handle the
    // caller already holds (a script id's lease), on the aligner itself as the script module does.
    static Result Detect(void* h, bool held = false) {
        Result r;
        unsigned char* card = nullptr;
        unsigned char* face = nullptr;
        int faceHeight = 0;
        float quality = 0.f;
        const char* data = reinterpret_cast<const char*>(frame_->data);
        r.code = held ? cardfront::DetectCardInBuffer(h, data, frame_->total() * 3, frame_->cols, frame_->rows, 1,
                                                      roi_[0], roi_[1], roi_[2], roi_[3], &card, &r.width, &r.height,
                                                      &quality, &face, &r.faceWidth, &faceHeight, 0, nullptr)
                      : detectCard(h, data, frame_->cols, frame_->rows, 1, roi_[0], roi_[1], roi_[2], roi_[3], &card,
                                   &r.width, &r.height, &quality, &face, &r.faceWidth, &faceHeight, 0, nullptr);
        std::free(card);
        std::free(face);
        return r;
    }

    static cv::Mat* frame_;
    static cv::Vec4i roi_;
};

cv::Mat* CardFrontThreads::frame_ = nullptr;
cv::Vec4i CardFrontThreads::roi_;

TEST_F(CardFrontThreads, DetectionsOnOneHandleRunOneAtATimeAndAgreeWithOneAlone) {
    void* h = NewHandle();
    const Result alone = Detect(h);
    ASSERT_EQ(alone.code, 0);
    ASSERT_GT(alone.faceWidth, 0);
    std::vector<Result> results(4);
    std::vector<std::thread> threads;
    for (Result& r : results) threads.emplace_back([&r, h] { r = Detect(h); });
    // A type change from another thread waits its turn too.
    EXPECT_EQ(setCardType(&h, 0), 0);
    for (std::thread& t : threads) t.join();
    for (const Result& r : results) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.width, alone.width);
        EXPECT_EQ(r.height, alone.height);
        EXPECT_EQ(r.faceWidth, alone.faceWidth);
    }
    EXPECT_EQ(destroyCardHandle(&h), 0);
}

TEST_F(CardFrontThreads, DestroyWaitsForRunningDetectionsAndLaterCallsFindNoHandle) {
    struct Road {
        const char* name;
        bool script; // through a script id and its lease, else the C functions
    };
    for (const Road road : {Road{"C", false}, Road{"script id", true}}) {
        void* h = NewHandle();
        const int64_t id = road.script ? cardfront::RegisterCardHandle(h) : 0;
        std::atomic<int> started{0};
        std::vector<std::vector<int>> codes(2);
        std::vector<std::thread> threads;
        for (std::vector<int>& mine : codes) {
            threads.emplace_back([&, h, id] {
                for (int n = 0; n < 50; ++n) {
                    const int code = road.script ? cardfront::WithCardHandleId(
                                                       id, [](void* live) { return Detect(live, true).code; }, -1)
                                                 : Detect(h).code;
                    mine.push_back(code);
                    if (n == 0) ++started;
                    if (code == -1) break;
                }
            });
        }
        while (started.load() < 1) std::this_thread::yield();
        void* doomed = road.script ? cardfront::TakeCardHandle(id) : h;
        ASSERT_EQ(doomed, h) << road.name;
        EXPECT_EQ(destroyCardHandle(&doomed), 0) << road.name;
        EXPECT_EQ(doomed, nullptr) << road.name;
        for (std::thread& t : threads) t.join();
        for (const std::vector<int>& mine : codes) {
            ASSERT_FALSE(mine.empty()) << road.name;
            EXPECT_EQ(mine.back(), -1) << road.name;
            for (size_t k = 0; k + 1 < mine.size(); ++k) EXPECT_EQ(mine[k], 0) << road.name;
        }
        // The stale pointer is never touched again: every call answers for an unknown handle.
        void* stale = h;
        EXPECT_EQ(Detect(stale).code, -1) << road.name;
        EXPECT_EQ(setCardType(&stale, 1), -1) << road.name;
        EXPECT_EQ(destroyCardHandle(&stale), -2) << road.name;
        EXPECT_EQ(cardfront::FindCardHandle(id), nullptr) << road.name;
    }
}

TEST_F(CardFrontThreads, HandlesOfTheirOwnRunSideBySide) {
    std::vector<Result> results(3);
    std::vector<std::thread> threads;
    for (Result& r : results) {
        threads.emplace_back([&r] {
            void* h = NewHandle();
            r = Detect(h);
            EXPECT_EQ(destroyCardHandle(&h), 0);
        });
    }
    for (std::thread& t : threads) t.join();
    for (const Result& r : results) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.width, 930);
        EXPECT_EQ(r.height, 600);
    }
}

} // namespace
