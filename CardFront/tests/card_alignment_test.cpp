// Card alignment with chosen face boxes and chosen detector boxes.
#include <climits>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cardfront/CardAlignment.h"
#include "cardrender.h"
#include "test_support/support.h"
#include "yolo_model.h"

using cardfront::CardAlignment;
using cardfront::FaceFinder;
using qmocr_yolo_mnn::box;

namespace {

// Hands out chosen answers, one per detection call, and records what it was asked.
struct FakeFinder : FaceFinder {
    struct Answer {
        int code = 0;
        std::vector<cv::Rect> faces;
    };
    struct Call {
        cv::Size size;
        int room = 0;
    };
    std::deque<Answer> answers;
    std::vector<Call>* calls = nullptr;
    int loadCode = 0;

    int LoadModel(const std::string&, const char*) override { return loadCode; }
    int SetDefaultParam() override { return 0; }
    int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count) override {
        // Records the image size handed in and the count on entry, which is the room for faces the
        // caller offers, before any answer is chosen.
        if (calls != nullptr) calls->push_back({image.size(), count});
        Answer a;
        // Answers are consumed front first, one per call; once the queue is empty each call gets a
        // default Answer, code 0 with no faces.
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        // A nonzero code fails the call with that code and reports zero faces, so the caller sees
        // no rectangles from a failed search.
        if (a.code != 0) {
            count = 0;
            return a.code;
        }
        // Capping at the room keeps writes inside rects: with room 1 and two queued faces only the
        // first is copied and count becomes 1.
        const int n = std::min<int>(count, static_cast<int>(a.faces.size()));
        for (int i = 0; i < n; ++i) rects[i] = a.faces[static_cast<size_t>(i)];
        count = n;
        return 0;
    }
};

// The returned pointer goes to CardAlignment's constructor; calls, when given, is not owned and
// must outlive the fake, so tests keep it on their own stack.
std::unique_ptr<FakeFinder> fake(std::vector<FakeFinder::Answer> answers,
                                 std::vector<FakeFinder::Call>* calls = nullptr) {
    std::unique_ptr<FakeFinder> f(new FakeFinder());
    f->answers.assign(answers.begin(), answers.end());
    f->calls = calls;
    return f;
}

// Uniform mid-grey three-channel image, 930 × 600 by default; with nothing drawn in it, only the
// fake's answers and the synthetic models decide results.
cv::Mat greyCard(int w = 930, int h = 600) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(128, 128, 128));
}

// A failed build is recorded as a non-fatal expectation carrying the builder's error text; the
// returned bool lets callers stop with ASSERT.
bool writeModel(const std::string& path, const yolomodel::Spec& spec) {
    std::string error;
    const bool ok = yolomodel::BuildFile(spec, path, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// Synthetic model spec whose boxes are given in pixels of a w × h image, with a model input of
// 416.
yolomodel::Spec spec(int w, int h, const std::vector<yolomodel::Box>& boxes) {
    yolomodel::Spec s;
    s.input = 416;
    s.imageWidth = w;
    s.imageHeight = h;
    s.boxes = boxes;
    return s;
}

// A folder with the two card models (the face detector is the fake's).
void writeFolder(const std::string& dir, const std::vector<yolomodel::Box>& kind,
                 const std::vector<yolomodel::Box>& number) {
    // The kind model is described against 930 × 600 and the number model against 632 × 400, the
    // size of the aligned bank card checked in NumberBoxOfNoWidthGivesMinus5.
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(writeModel(dir + "/" + cardfront::kCardKindModelName, spec(930, 600, kind)));
    ASSERT_TRUE(writeModel(dir + "/" + cardfront::kCardNumberModelName, spec(632, 400, number)));
}

// Renders a frame holding one card of the given layout; tests use its frame and its corners.
cardrender::Scene scene(cardrender::Layout layout) {
    cardrender::SceneOptions o;
    o.card.layout = layout;
    return cardrender::renderScene(o);
}

// detectCard on the scene's card region, with the fake face finder and the given card models.
int detectWith(const cardrender::Scene& s, const std::vector<yolomodel::Box>& kind,
               const std::vector<yolomodel::Box>& number, int type, cv::Mat& card, cv::Rect* numberBox = nullptr) {
    // Each call writes its own temporary folder, so one case's models never reach the next.
    test_support::TempDir dir;
    writeFolder(dir.path(), kind, number);
    CardAlignment align(fake({}));
    // 1 is not among the codes callers expect (0, -5, -6), so a load failure shows up as a plain
    // mismatch.
    if (align.InitFromFile(dir.path().c_str(), "") != 0) return 1;
    align.setCardType(type);
    // Left, top, right and bottom of a region around the rendered card's corners, computed from
    // the frame size and a margin of 40.
    const cv::Vec4i roi = cardrender::regionAround(s.corners, s.frame.size(), 40);
    const int code = align.detectCard(s.frame, card, roi[0], roi[1], roi[2], roi[3]);
    // Read after detectCard, so the caller sees the number box of this run, also when the code is
    // nonzero.
    if (numberBox != nullptr) *numberBox = align.numberBox();
    return code;
}

// Fields are class, x, y, width, height, score and class probability; the score is set to 0.9 ×
// prob and the class probability to prob, and the box sits at the origin.
box mk(int cls, int w, int h, float prob) {
    return box{cls, 0, 0, w, h, prob * 0.9f, prob};
}

} // namespace

// ---- portrait crop through the seam ----

struct PortraitCase {
    const char* name;
    std::vector<FakeFinder::Answer> answers; // right half, then left half
    // The code detectIdFace must return for these answers.
    int want;
};

void PrintTo(const PortraitCase& c, std::ostream* os) {
    *os << c.name;
}

class PortraitCrop : public ::testing::TestWithParam<PortraitCase> {};

// A right-half face at y 200 grows to 150 rows and passes; at y 44 the top clamps to 0 and the
// crop keeps 149 rows, which fails; no right face, a face in the left half too, or a right-half
// error give -1; an error from the left-half call counts as no face there.
TEST_P(PortraitCrop, CodeFollowsTheFaces) {
    const PortraitCase& c = GetParam();
    std::vector<FakeFinder::Call> calls;
    CardAlignment align(fake(c.answers, &calls));
    cv::Mat card = greyCard(), portrait;
    // The right half is searched first, with room for one face; it is 930 / 2 - 1 = 464 columns
    // wide, the left half 465.
    EXPECT_EQ(align.detectIdFace(card, portrait), c.want);
    ASSERT_GE(calls.size(), 1u);
    // One face asked for; the right half less one column, then the left half.
    EXPECT_EQ(calls[0].size, cv::Size(930 / 2 - 1, 600));
    for (const auto& call : calls) EXPECT_EQ(call.room, 1);
    // A second call does not always happen: a card with no face on the right can stop after one,
    // as the 4 × 4 case shows.
    if (calls.size() > 1) {
        EXPECT_EQ(calls[1].size, cv::Size(930 / 2, 600));
    }
}

// A face of 75 rows grows to 2 x 75 = 150 rows; at the top edge the crop loses one row.
INSTANTIATE_TEST_SUITE_P(
    Seam, PortraitCrop,
    ::testing::Values(PortraitCase{"rows150", {{0, {{100, 200, 75, 75}}}, {0, {}}}, 0},
                      PortraitCase{"rows149", {{0, {{100, 44, 75, 75}}}, {0, {}}}, -1},
                      PortraitCase{"noFaceRight", {{0, {}}, {0, {{100, 200, 75, 75}}}}, -1},
                      PortraitCase{"faceInLeftHalfToo", {{0, {{100, 200, 75, 75}}}, {0, {{50, 50, 60, 60}}}}, -1},
                      PortraitCase{"rightError", {{20307, {}}}, -1},
                      PortraitCase{"leftErrorIsNoFace", {{0, {{100, 200, 75, 75}}}, {20308, {}}}, 0}),
    [](const ::testing::TestParamInfo<PortraitCase>& info) { return std::string(info.param.name); });

TEST(PortraitCrop, CropIsTheGrownBoxInTheRightHalf) {
    CardAlignment align(fake({{0, {{100, 200, 75, 75}}}, {0, {}}}));
    cv::Mat card = greyCard(), portrait;
    ASSERT_EQ(align.detectIdFace(card, portrait), 0);
    cv::Size whole;
    cv::Point at;
    // locateROI shows the portrait is a view into a 464 × 600 image, the right half, so its offset
    // is in the half's coordinates and not the card's.
    portrait.locateROI(whole, at);
    // left = trunc(100 - 22.5), top = trunc(200 - 45), right = trunc(22.5 + 174), bottom = trunc(30 + 274)
    EXPECT_EQ(at, cv::Point(77, 155));
    // Right and bottom are inclusive: width 196 - 77 + 1 = 120, height 304 - 155 + 1 = 150.
    EXPECT_EQ(portrait.size(), cv::Size(196 - 77 + 1, 304 - 155 + 1));
    EXPECT_EQ(whole, cv::Size(464, 600));
    // GrowFaceBox alone yields the same rectangle for the same half size.
    EXPECT_EQ(cardfront::GrowFaceBox({100, 200, 75, 75}, 464, 600), cv::Rect(77, 155, 120, 150));
    // Clamped on every side; nothing left gives an empty crop.
    EXPECT_EQ(cardfront::GrowFaceBox({0, 0, 100, 100}, 50, 60), cv::Rect(0, 0, 50, 60));
    // A face wholly outside the given size leaves nothing after clamping.
    EXPECT_TRUE(cardfront::GrowFaceBox({500, 500, 10, 10}, 50, 60).empty());
}

// Cards of 3 columns, 3 rows or no pixels are refused before the finder is asked, while 4 × 4
// already gets one call.
TEST(PortraitCrop, TinyOrEmptyCardFailsWithoutAsking) {
    std::vector<FakeFinder::Call> calls;
    CardAlignment align(fake({}, &calls));
    cv::Mat portrait;
    for (const cv::Size s : {cv::Size(3, 600), cv::Size(930, 3), cv::Size(0, 0)}) {
        cv::Mat card = s.area() > 0 ? greyCard(s.width, s.height) : cv::Mat();
        EXPECT_EQ(align.detectIdFace(card, portrait), -1) << s;
    }
    EXPECT_TRUE(calls.empty());
    cv::Mat four = greyCard(4, 4);
    EXPECT_EQ(align.detectIdFace(four, portrait), -1); // no face; the halves are 1 and 2 columns
    ASSERT_EQ(calls.size(), 1u);
    // The right half of 4 columns is 4 / 2 - 1 = 1 column.
    EXPECT_EQ(calls[0].size, cv::Size(1, 4));
}

// ---- box choice ----

TEST(BoxChoice, HighestClassProbabilityEarlierOnTies) {
    // ChooseBox returns the index of the chosen box or -1; minW and minH are the smallest width
    // and height it accepts.
    struct Case {
        const char* name;
        std::vector<box> boxes;
        std::vector<int> classes;
        int minW, minH;
        int want;
    };
    const Case cases[] = {
        {"equalProbEarlierWins", {mk(1, 10, 10, 0.8f), mk(2, 10, 10, 0.8f)}, {1, 2}, 0, 0, 0},
        {"higherLaterWins", {mk(1, 10, 10, 0.5f), mk(2, 10, 10, 0.8f)}, {1, 2}, 0, 0, 1},
        {"onlyClass0", {mk(0, 10, 10, 0.9f), mk(0, 10, 10, 0.95f)}, {1, 2}, 0, 0, -1},
        {"otherClassSkipped", {mk(3, 10, 10, 0.99f), mk(2, 10, 10, 0.4f)}, {1, 2}, 0, 0, 1},
        {"zeroProb", {mk(1, 10, 10, 0.f)}, {1, 2}, 0, 0, -1},
        {"none", {}, {1, 2}, 0, 0, -1},
        {"numberWidth0", {mk(0, 0, 10, 0.9f)}, {0}, 2, 1, -1},
        {"numberWidth1", {mk(0, 1, 10, 0.9f)}, {0}, 2, 1, -1},
        {"numberHeight0", {mk(0, 10, 0, 0.9f)}, {0}, 2, 1, -1},
        {"numberSmallSkipped", {mk(0, 0, 10, 0.99f), mk(0, 2, 1, 0.5f)}, {0}, 2, 1, 1},
    };
    // Equal probabilities keep the earlier box; probability 0, classes outside the list, widths
    // below 2 and heights below 1 are skipped, so in numberSmallSkipped the 2 × 1 box at index 1
    // is chosen.
    for (const Case& c : cases) EXPECT_EQ(cardfront::ChooseBox(c.boxes, c.classes, c.minW, c.minH), c.want) << c.name;
}

// ---- loading ----

TEST(CardAlignLoad, MissingFaceDetectorGivesMinus2AndTheLine) {
    // The folder holds only the two card models, so the real face detector has nothing to load.
    test_support::TempDir dir;
    writeFolder(dir.path(), {yolomodel::MakeBox(1, 600, 60, 240, 300)}, {yolomodel::MakeBox(0, 50, 190, 530, 64)});
    CardAlignment align; // the real face detector
    int code = 0;
    // Everything init prints is captured so its last line can be compared.
    const std::string out = test_support::captureStdout([&] { code = align.InitFromFile(dir.path().c_str(), ""); });
    EXPECT_EQ(code, -2);
    // The detector's own message may come first.
    const std::string line = "face detector init fail.\n";
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
}

TEST(CardAlignLoad, MissingOrBrokenCardModelGivesMinus3) {
    test_support::TempDir dir;
    writeFolder(dir.path(), {yolomodel::MakeBox(1, 600, 60, 240, 300)}, {yolomodel::MakeBox(0, 50, 190, 530, 64)});
    {
        CardAlignment align(fake({}));
        // Baseline: the intact folder loads with 0 before it is broken.
        EXPECT_EQ(align.InitFromFile(dir.path().c_str(), ""), 0);
    }
    const std::string kind = dir.file(cardfront::kCardKindModelName),
                      number = dir.file(cardfront::kCardNumberModelName);
    const std::vector<unsigned char> kindBytes = test_support::readFile(kind);
    ASSERT_TRUE(test_support::writeText(kind, "not a model"));
    {
        CardAlignment align(fake({}));
        EXPECT_EQ(align.InitFromFile(dir.path().c_str(), ""), -3);
    }
    // The kind model's bytes are put back, so the next case fails only on the missing number
    // model.
    ASSERT_TRUE(test_support::writeFile(kind, kindBytes.data(), kindBytes.size()));
    std::filesystem::remove(number);
    {
        CardAlignment align(fake({}));
        EXPECT_EQ(align.InitFromFile(dir.path().c_str(), ""), -3);
    }
    {
        // The number model is still missing, yet the code is -2: a face-detector failure takes
        // precedence over a missing card model.
        auto f = fake({});
        f->loadCode = 20303;
        CardAlignment align(std::move(f));
        test_support::captureStdout([&] { EXPECT_EQ(align.InitFromFile(dir.path().c_str(), ""), -2); });
    }
    {
        CardAlignment align(fake({}));
        // A null folder gives -3 even though the fake face detector loads.
        test_support::captureStdout([&] { EXPECT_EQ(align.InitFromFile(nullptr, ""), -3); });
    }
}

TEST(CardAlignLoad, LongestComposedPathOf255Loads) {
    test_support::TempDir dir;
    // The number model's name is the longest: folder + "/" + 26 characters.
    const size_t longest = std::string(cardfront::kCardNumberModelName).size();
    ASSERT_GT(longest, std::string(cardfront::kCardKindModelName).size());
    ASSERT_GT(longest, std::string(cardfront::kFaceDetectorName).size());
    for (const size_t total : {size_t(255), size_t(256)}) {
        // folderLen makes folder + "/" + the number model's name exactly total characters: 255
        // must load and 256 gives -3.
        const size_t folderLen = total - 1 - longest;
        std::string folder = dir.path() + "/" + std::to_string(total);
        while (folder.size() + 101 < folderLen) folder += "/" + std::string(99, 'd');
        // Segments of "/" and 99 'd' keep every directory name short; the last 'e' segment pads
        // the folder to exactly folderLen.
        folder += "/" + std::string(folderLen - folder.size() - 1, 'e');
        ASSERT_EQ(folder.size(), folderLen);
        writeFolder(folder, {yolomodel::MakeBox(1, 600, 60, 240, 300)}, {yolomodel::MakeBox(0, 50, 190, 530, 64)});
        CardAlignment align(fake({}));
        EXPECT_EQ(align.InitFromFile(folder.c_str(), ""), total == 255 ? 0 : -3) << total;
    }
}

// ---- detectCard codes without a card search ----

TEST(CardAlignDetect, RegionChecksAndOtherTypes) {
    test_support::TempDir dir;
    writeFolder(dir.path(), {yolomodel::MakeBox(1, 600, 60, 240, 300)}, {yolomodel::MakeBox(0, 50, 190, 530, 64)});
    CardAlignment align(fake({}));
    ASSERT_EQ(align.InitFromFile(dir.path().c_str(), ""), 0);
    const cv::Mat frame = greyCard(100, 80);
    cv::Mat card;
    // Untyped: the other-type road.
    EXPECT_EQ(align.cardType(), -1);
    EXPECT_EQ(align.detectCard(frame, card, 0, 0, 99, 79), 0);
    EXPECT_TRUE(card.empty());
    align.setCardType(0);
    struct Region {
        int l, t, r, b;
    };
    // Each region breaks one bound: a negative side, a right past column 99 or bottom past row 79,
    // or right before left or bottom before top; the accepted 0, 0, 99, 79 shows right and bottom
    // are inclusive.
    const Region outside[] = {
        {-1, 0, 99, 79}, {0, 0, -1, 79}, {100, 0, 99, 79}, {0, -1, 99, 79},
        {0, 0, 100, 79}, {0, 0, 99, 80}, {0, 0, 99, -1},   {0, 80, 99, 79},
    };
    for (const Region& r : outside) {
        EXPECT_EQ(align.detectCard(frame, card, r.l, r.t, r.r, r.b), -2)
            << r.l << " " << r.t << " " << r.r << " " << r.b;
    }
    // An empty frame gives -1 even with a region the 100 × 80 frame would accept, so the frame is
    // checked before the region.
    EXPECT_EQ(align.detectCard(cv::Mat(), card, 0, 0, 99, 79), -1);
    EXPECT_EQ(align.detectCard(cv::Mat(0, 5, CV_8UC3), card, 0, 0, 4, 0), -1);
    // Frames beyond the documented bounds are refused before the edge search: a side above
    // kMaxFrameSide, or rows above kMaxFrameAspect times the columns (30000 rows of 12 columns).
    for (const cv::Size size : {cv::Size(12, 30000), cv::Size(cardfront::kMaxFrameSide + 1, 16),
                                cv::Size(16, cardfront::kMaxFrameSide + 1)}) {
        const cv::Mat big(size, CV_8UC3, cv::Scalar(128, 128, 128));
        EXPECT_EQ(align.detectCard(big, card, 0, 0, 4, 4), -1) << size;
    }
    // With a valid region and type set, the flat frame reaches the edge search and fails there.
    EXPECT_EQ(align.detectCard(frame, card, 0, 0, 99, 79), -4); // flat grey: no edges
    EXPECT_TRUE(card.empty());
    align.setCardType(7);
    EXPECT_EQ(align.detectCard(frame, card, 0, 0, 99, 79), 0);
    EXPECT_TRUE(card.empty());
}

// Card-kind boxes of classes 1 and 2 with equal probability: the earlier (class 1) decides.
TEST(CardAlignDetect, KindBoxesDecideTheSide) {
    const cardrender::Scene front = scene(cardrender::Layout::IdFront);
    struct Case {
        const char* name;
        std::vector<yolomodel::Box> kind;
        int type;
        int want;
    };
    const Case cases[] = {
        {"equalFront",
         {yolomodel::MakeBox(1, 50, 50, 200, 150, 0.8f), yolomodel::MakeBox(2, 600, 350, 200, 150, 0.8f)},
         0,
         0},
        {"equalBack",
         {yolomodel::MakeBox(1, 50, 50, 200, 150, 0.8f), yolomodel::MakeBox(2, 600, 350, 200, 150, 0.8f)},
         1,
         -6},
        {"onlyClass0", {yolomodel::MakeBox(0, 50, 50, 200, 150)}, 0, -6},
    };
    // Type 0 accepts the class-1 box, type 1 does not, and a kind model giving only class 0 fails
    // with -6; the card is filled only when the code is 0.
    for (const Case& c : cases) {
        cv::Mat card;
        EXPECT_EQ(detectWith(front, c.kind, {yolomodel::MakeBox(0, 50, 190, 530, 64)}, c.type, card), c.want) << c.name;
        EXPECT_EQ(card.empty(), c.want != 0) << c.name;
    }
}

TEST(CardAlignDetect, NumberBoxOfNoWidthGivesMinus5) {
    const cardrender::Scene bank = scene(cardrender::Layout::Bank);
    struct Case {
        const char* name;
        std::vector<yolomodel::Box> number;
        int want;
    };
    // widthZero places a box 0.3 pixels wide, which comes back with no width; class1Only gives no
    // class-0 box; both end in -5.
    const Case cases[] = {
        {"box", {yolomodel::MakeBox(0, 50, 190, 530, 64)}, 0},
        {"widthZero", {yolomodel::MakeBox(0, 300.2f, 190, 0.3f, 64)}, -5},
        {"class1Only", {yolomodel::MakeBox(1, 50, 190, 530, 64)}, -5},
    };
    for (const Case& c : cases) {
        cv::Mat card;
        cv::Rect numberBox;
        EXPECT_EQ(detectWith(bank, {yolomodel::MakeBox(1, 600, 60, 240, 300)}, c.number, 2, card, &numberBox), c.want)
            << c.name;
        EXPECT_EQ(card.size(), cv::Size(632, 400)) << c.name; // the aligned card also with -5
        if (c.want == 0) {
            // A tolerance of 1 covers the rounding of the model's box back to pixels.
            EXPECT_NEAR(numberBox.x, 50, 1);
            EXPECT_NEAR(numberBox.width, 530, 1);
        }
    }
}

// ---- the unused pieces ----

TEST(CardAlignMisc, AlignSizeAndRotate) {
    CardAlignment align(fake({}));
    align.setAlignSize(0, 0, 500, 600);
    EXPECT_EQ(align.alignWidth(), 0); // only bank cards
    align.setCardType(2);
    align.setAlignSize(0, 0, 500, 600);
    // Type 2 with the region 0, 0, 500, 600 gives 600 × 948 (948 is 600 × 632 / 400); the region
    // 0, 0, 600, 600 gives 632 × 400.
    EXPECT_EQ(align.alignWidth(), 600);
    EXPECT_EQ(align.alignHeight(), 948);
    align.setAlignSize(0, 0, 600, 600);
    EXPECT_EQ(align.alignWidth(), 632);
    EXPECT_EQ(align.alignHeight(), 400);
    align.setAlignSize(0, 0, 500, 600);
    align.setAlignSize(10, 0, 10, 600); // no width: no division
    EXPECT_EQ(align.alignWidth(), 632);
    // Corners at the int limits still leave the height at 400.
    align.setAlignSize(INT_MIN, INT_MAX, INT_MAX, INT_MIN);
    EXPECT_EQ(align.alignHeight(), 400);

    cv::Mat src(3, 5, CV_8UC1, cv::Scalar(0)), dst;
    src.at<uchar>(1, 1) = 255;
    cardfront::idrotate::RotateImage(src, dst, 90.f);
    ASSERT_EQ(dst.size(), cv::Size(3, 5));
    // Counter-clockwise about (2.5, 1.5): (1, 1) goes to (1, 4).
    cv::Point maxAt;
    cv::minMaxLoc(dst, nullptr, nullptr, nullptr, &maxAt);
    EXPECT_EQ(maxAt, cv::Point(1, 4));
    // An empty source gives an empty result.
    cardfront::idrotate::RotateImage(cv::Mat(), dst, 30.f);
    EXPECT_TRUE(dst.empty());
}
