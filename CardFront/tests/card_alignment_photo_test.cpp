// Card alignment with the cardfolder models and the real face detector on rendered frames, also
// through the cardrender, cardfolder and cardalign tools.
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cardfront/CardAlignment.h"
#include "card_folder.h"
#include "cardrender.h"
#include "test_support/support.h"
#include "test_support/tool_run.h"

using cardfront::CardAlignment;

namespace {

// If this photo or the det3 model is missing, SetUpTestSuite builds nothing and each test goes
// through REQUIRE_FIXTURE.
const char kPhoto[] = "images/test2.jpg";
// The reference face of test2.jpg (faces.json): x, y, w, h.
const cv::Rect2f kRefFace(191.3f, 76.7f, 146.6f, 191.0f);
// The edge search works on frames scaled to 480 columns.
constexpr double kSearchScale = 480.0 / 1280.0;

// Holds a rendered scene and the search region around its card; roi is left, top, right, bottom,
// as the 500-wide, 600-high case in UprightBankCardSizeFollowsTheRegion shows.
struct Rendered {
    cardrender::Scene scene;
    cv::Vec4i roi;
};

cv::Mat photo() {
    return cv::imread(test_support::fixturePath(kPhoto), cv::IMREAD_COLOR);
}

// Only the ID front carries the photo, and ghost adds that same photo a second time. The region is
// the card's corners widened by 40 pixels: corners spanning 100..500 by 50..300 give 60, 10, 540,
// 340.
Rendered render(cardrender::Layout layout, double cardBlur = 0, bool ghost = false) {
    cardrender::SceneOptions o;
    o.card.layout = layout;
    if (layout == cardrender::Layout::IdFront) {
        o.card.photo = photo();
        if (ghost) o.card.ghost = o.card.photo;
    }
    o.cardBlurSigma = cardBlur;
    Rendered r;
    r.scene = cardrender::renderScene(o);
    r.roi = cardrender::regionAround(r.scene.corners, r.scene.frame.size(), 40);
    return r;
}

class CardAlignPhoto : public ::testing::Test {
protected:
    // Builds the models folder once per suite in a temporary directory; when a fixture is missing
    // it returns early and ready_ stays false.
    static void SetUpTestSuite() {
        if (!test_support::fixtureExists("mnn/mtcnn/det3.mnn") || !test_support::fixtureExists(kPhoto)) return;
        dir_ = new test_support::TempDir();
        std::string error;
        ready_ = cardfolder::WriteCardFolder(dir_->file("models"), test_support::fixturesDir(), error);
        EXPECT_TRUE(ready_) << error;
    }
    static void TearDownTestSuite() {
        // dir_ is null when the fixtures were missing, and deleting a null pointer does nothing.
        delete dir_;
        dir_ = nullptr;
    }
    // The fixture checks come before ASSERT_TRUE(ready_), so a missing fixture is reported by
    // REQUIRE_FIXTURE rather than as a failed folder build; each test then gets a fresh
    // CardAlignment loaded from the shared folder.
    void SetUp() override {
        REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
        REQUIRE_FIXTURE(kPhoto);
        ASSERT_TRUE(ready_);
        align_.reset(new CardAlignment());
        ASSERT_EQ(align_->InitFromFile(folder().c_str(), ""), 0);
    }
    static std::string folder() { return dir_->file("models"); }

    // The type must be set before detectCard; these tests use 0 for an ID front, 1 for an ID back
    // and 2 for a bank card.
    int detect(const Rendered& r, int type, cv::Mat& card) {
        align_->setCardType(type);
        return align_->detectCard(r.scene.frame, card, r.roi[0], r.roi[1], r.roi[2], r.roi[3]);
    }

    static test_support::TempDir* dir_;
    static bool ready_;
    std::unique_ptr<CardAlignment> align_;
};

test_support::TempDir* CardAlignPhoto::dir_ = nullptr;
bool CardAlignPhoto::ready_ = false;

// got holds x, y pairs in the same order as want: top-left, top-right, bottom-left, bottom-right,
// as the destination points in the first test show.
void expectCornersNear(const std::vector<float>& got, const cv::Point2f want[4]) {
    ASSERT_EQ(got.size(), 8u);
    for (int k = 0; k < 4; ++k) {
        // Errors are scaled to the search frame, so the limit of 3 allows 8 pixels in the full
        // frame.
        EXPECT_LE(std::fabs(got[2 * k] - want[k].x) * kSearchScale, 3.0) << "corner " << k;
        EXPECT_LE(std::fabs(got[2 * k + 1] - want[k].y) * kSearchScale, 3.0) << "corner " << k;
    }
}

} // namespace

TEST_F(CardAlignPhoto, IdFrontGivesCardAndPortraitHoldingTheFace) {
    const Rendered r = render(cardrender::Layout::IdFront);
    cv::Mat card;
    ASSERT_EQ(detect(r, 0, card), 0);
    EXPECT_EQ(card.size(), cv::Size(930, 600));
    expectCornersNear(align_->corners(), r.scene.corners);

    cv::Mat portrait;
    ASSERT_EQ(align_->detectIdFace(card, portrait), 0);
    EXPECT_GE(portrait.rows, 150);
    cv::Size whole;
    cv::Point at;
    // The portrait is a view into a larger image, and locateROI gives its offset there; the test
    // treats that image as the card's right half, so half the card's width is added to get card
    // coordinates.
    portrait.locateROI(whole, at);
    const cv::Rect crop(at.x + card.cols / 2, at.y, portrait.cols, portrait.rows);

    // The reference face centre: photo -> card -> frame -> card with margin.
    const cv::Mat p = photo();
    // Maps the face centre, (264.6, 172.2) in the photo, to card pixels with the placement scale,
    // using the pixel-centre convention (x + 0.5) * s - 0.5.
    const cv::Rect placed = cardrender::photoPlacement(r.scene.card.size(), p.size());
    const double s = static_cast<double>(placed.width) / p.cols;
    const cv::Point2f inPhoto(kRefFace.x + kRefFace.width / 2, kRefFace.y + kRefFace.height / 2);
    std::vector<cv::Point2f> pt = {cv::Point2f(static_cast<float>(placed.x + (inPhoto.x + 0.5) * s - 0.5),
                                               static_cast<float>(placed.y + (inPhoto.y + 0.5) * s - 0.5))};
    // The card point then goes into the frame through the scene's homography.
    cv::perspectiveTransform(pt, pt, r.scene.homography);
    const std::vector<float>& c = align_->corners();
    const cv::Point2f src[4] = {{c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}};
    // The detected corners map the frame back to a 930 by 600 card with a 30-pixel margin on each
    // side.
    const cv::Point2f dst[4] = {{30, 30}, {900, 30}, {30, 570}, {900, 570}};
    cv::perspectiveTransform(pt, pt, cv::getPerspectiveTransform(src, dst));
    EXPECT_TRUE(crop.contains(cv::Point(cvRound(pt[0].x), cvRound(pt[0].y)))) << crop << " " << pt[0];
}

TEST_F(CardAlignPhoto, SideBlurAndEmptyFrameCodes) {
    cardrender::SceneOptions grey;
    grey.plainGrey = true;
    Rendered greyFrame;
    greyFrame.scene = cardrender::renderScene(grey);
    greyFrame.roi = cv::Vec4i(300, 90, 980, 550);
    struct Case {
        const char* name;
        Rendered r;
        int type;
        int want;
    };
    // greyFrame uses the fixed region that the render tool prints for its default frame.
    const Case cases[] = {
        {"backAsBack", render(cardrender::Layout::IdBack), 1, 0},
        {"frontAsBack", render(cardrender::Layout::IdFront), 1, -6},
        {"backAsFront", render(cardrender::Layout::IdBack), 0, -6},
        {"blurredFront", render(cardrender::Layout::IdFront, 2.0), 0, -9},
        {"greyFrame", greyFrame, 0, -4},
    };
    for (const Case& c : cases) {
        cv::Mat card;
        EXPECT_EQ(detect(c.r, c.type, card), c.want) << c.name;
        // On any non-zero code the card output must stay empty, and on 0 it must be filled.
        EXPECT_EQ(card.empty(), c.want != 0) << c.name;
    }
}

TEST_F(CardAlignPhoto, BankCardGivesTheNumberBox) {
    const Rendered r = render(cardrender::Layout::Bank);
    cv::Mat card;
    ASSERT_EQ(detect(r, 2, card), 0);
    EXPECT_EQ(card.size(), cv::Size(632, 400));
    // The expected box comes from the renderer's layout for a 632 by 400 card, and each field may
    // differ by 1 pixel.
    const cv::Rect want = cardrender::bankNumberBox(cv::Size(632, 400));
    const cv::Rect got = align_->numberBox();
    EXPECT_NEAR(got.x, want.x, 1);
    EXPECT_NEAR(got.y, want.y, 1);
    EXPECT_NEAR(got.width, want.width, 1);
    EXPECT_NEAR(got.height, want.height, 1);
}

TEST_F(CardAlignPhoto, UprightBankCardSizeFollowsTheRegion) {
    cardrender::SceneOptions o;
    o.card.layout = cardrender::Layout::Bank;
    // The card spans 480 by 590 pixels, taller than wide, and only the region differs between the
    // two cases, so the output size follows the region's shape.
    const cv::Point2f upright[4] = {{400.f, 65.f}, {880.f, 65.f}, {400.f, 655.f}, {880.f, 655.f}};
    for (int k = 0; k < 4; ++k) o.corners[k] = upright[k];
    const cardrender::Scene s = cardrender::renderScene(o);
    struct Case {
        cv::Vec4i roi;
        cv::Size want;
    };
    const Case cases[] = {
        {{390, 60, 890, 660}, {600, 948}}, // 500 wide, 600 high
        {{340, 60, 940, 660}, {632, 400}}, // 600 by 600: the ratio must exceed 1
    };
    align_->setCardType(2);
    for (const Case& c : cases) {
        cv::Mat card;
        EXPECT_EQ(align_->detectCard(s.frame, card, c.roi[0], c.roi[1], c.roi[2], c.roi[3]), 0) << c.roi;
        EXPECT_EQ(card.size(), c.want) << c.roi;
    }
}

TEST_F(CardAlignPhoto, GhostInTheLeftHalfFailsThePortrait) {
    // The card still aligns with the ghost present, and only the portrait step is expected to
    // refuse.
    const Rendered r = render(cardrender::Layout::IdFront, 0, true);
    cv::Mat card, portrait;
    ASSERT_EQ(detect(r, 0, card), 0);
    EXPECT_EQ(align_->detectIdFace(card, portrait), -1);
}

// ---- the tools ----

namespace {

// Each tool path is resolved once, at static initialisation.
const std::string kRender = test_support::toolPath("cardrender");
const std::string kFolder = test_support::toolPath("cardfolder");
const std::string kAlign = test_support::toolPath("cardalign");

// Returns the numbers after the first line whose first word is key, reading until the first word
// that is not a number. A missing key and a key with no numbers both give an empty vector: "card
// 930 600" gives {930, 600}, and "face none" gives {}.
std::vector<double> numbersAfter(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first != key) continue;
        std::vector<double> v;
        double x;
        while (words >> x) v.push_back(x);
        return v;
    }
    return {};
}

} // namespace

// Runs the three tools end to end: cardfolder writes the models, cardrender writes a frame and
// prints its corners and region, and cardalign, given that region, must report code 0, a 930 by
// 600 card, corners within tolerance and a face at least 150 rows high.
TEST(CardAlignTools, FolderRenderAndAlignAsAUserRunsThem) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    REQUIRE_FIXTURE(kPhoto);
    test_support::TempDir dir;
    const std::string models = dir.file("models");
    const test_support::ToolRun f =
        test_support::runTool(dir, kFolder, {models, "--fixtures", test_support::fixturesDir()});
    ASSERT_EQ(f.status, 0) << f.err;

    const std::string frame = dir.file("front.png");
    const test_support::ToolRun r =
        test_support::runTool(dir, kRender, {"--photo", test_support::fixturePath(kPhoto), frame});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> corners = numbersAfter(r.out, "corners");
    const std::vector<double> roi = numbersAfter(r.out, "roi");
    ASSERT_EQ(corners.size(), 8u);
    ASSERT_EQ(roi.size(), 4u);
    // The default frame's region is fixed, and the later cardalign calls pass these same four
    // values literally.
    EXPECT_EQ(roi, (std::vector<double>{300, 90, 980, 550}));

    // Values are passed as integer strings; the printed region numbers are already whole.
    auto num = [](double v) { return std::to_string(static_cast<int>(v)); };
    const test_support::ToolRun a =
        test_support::runTool(dir, kAlign,
                              {models, frame, "--type", "0", "--roi", num(roi[0]), num(roi[1]), num(roi[2]),
                               num(roi[3]), "--card", dir.file("card.png"), "--face", dir.file("face.png")});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(numbersAfter(a.out, "code"), std::vector<double>{0});
    EXPECT_EQ(numbersAfter(a.out, "card"), (std::vector<double>{930, 600}));
    const std::vector<double> found = numbersAfter(a.out, "corners");
    ASSERT_EQ(found.size(), 8u);
    for (int k = 0; k < 8; ++k) EXPECT_LE(std::fabs(found[k] - corners[k]) * kSearchScale, 3.0) << k;
    const std::vector<double> face = numbersAfter(a.out, "face");
    // The face line holds two numbers, the second being the row count of the saved portrait.
    ASSERT_EQ(face.size(), 2u) << a.out;
    EXPECT_GE(face[1], 150);
    EXPECT_EQ(cv::imread(dir.file("face.png")).rows, static_cast<int>(face[1]));
    EXPECT_EQ(cv::imread(dir.file("card.png")).size(), cv::Size(930, 600));

    // A bank card and its number box; a grey frame of another size.
    const std::string bank = dir.file("bank.png");
    // The bank frame is rendered with the default geometry, so the default region is reused for
    // it.
    ASSERT_EQ(test_support::runTool(dir, kRender, {"--layout", "bank", bank}).status, 0);
    const test_support::ToolRun b =
        test_support::runTool(dir, kAlign, {models, bank, "--type", "2", "--roi", "300", "90", "980", "550"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(numbersAfter(b.out, "code"), std::vector<double>{0});
    EXPECT_EQ(numbersAfter(b.out, "card"), (std::vector<double>{632, 400}));
    EXPECT_EQ(numbersAfter(b.out, "numbox").size(), 4u);

    // The front with a ghost of the same photo: the card, but no portrait.
    const std::string ghost = dir.file("ghost.png");
    ASSERT_EQ(test_support::runTool(
                  dir, kRender,
                  {"--photo", test_support::fixturePath(kPhoto), "--ghost", test_support::fixturePath(kPhoto), ghost})
                  .status,
              0);
    const test_support::ToolRun g =
        test_support::runTool(dir, kAlign, {models, ghost, "--type", "0", "--roi", "300", "90", "980", "550"});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(numbersAfter(g.out, "code"), std::vector<double>{0});
    // The code stays 0 and the face line reads "face none", so a refused portrait does not fail
    // the run.
    EXPECT_NE(g.out.find("face none\n"), std::string::npos) << g.out;

    const std::string small = dir.file("small.png");
    const test_support::ToolRun sm = test_support::runTool(
        dir, kRender, {"--frame", "640x360", "--corners", "100,50,500,50,100,300,500,300", small});
    ASSERT_EQ(sm.status, 0) << sm.err;
    // The region is the given corners widened by 40 on each side and still lies inside the 640 by
    // 360 frame.
    EXPECT_EQ(numbersAfter(sm.out, "roi"), (std::vector<double>{60, 10, 540, 340}));
    EXPECT_EQ(cv::imread(small).size(), cv::Size(640, 360));
}

// Exit status 0 is for --help, 2 for bad or missing arguments and 1 for inputs that cannot be
// read; where errHas is given, stderr must contain it.
TEST(CardAlignTools, UsageAndRefusedInput) {
    test_support::TempDir dir;
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::string errHas;
    };
    const std::string png = dir.file("x.png");
    // not.png holds text, so the file exists but cannot be decoded as an image.
    ASSERT_TRUE(test_support::writeText(dir.file("not.png"), "text"));
    const Case cases[] = {
        {kAlign, {"--help"}, 0, ""},
        {kFolder, {"--help"}, 0, ""},
        {kRender, {"--help"}, 0, ""},
        {kAlign, {}, 2, ""},
        {kAlign, {dir.path(), png}, 2, "--type"},
        {kAlign, {dir.path(), png, "--type", "3"}, 2, "--type"},
        {kAlign, {dir.path(), png, "--type", "0", "--roi", "1", "2", "3"}, 2, "--roi"},
        {kAlign, {dir.path(), png, "--type", "0", "--bogus"}, 2, "bogus"},
        {kAlign, {dir.path(), dir.file("nope.png"), "--type", "0"}, 1, "nope.png"},
        {kAlign, {dir.path(), dir.file("not.png"), "--type", "0"}, 1, "not.png"},
        {kFolder, {}, 2, ""},
        {kFolder, {dir.file("out"), "--fixtures", dir.file("nothing")}, 1, "nothing/mnn/mtcnn"},
        {kRender, {"--frame", "12x", png}, 2, "--frame"},
        {kRender, {"--card-blur", "x", png}, 2, "--card-blur"},
        {kRender, {"--photo", dir.file("nope.png"), png}, 1, "nope.png"},
        {kRender, {"--ghost", dir.file("not.png"), png}, 1, "not.png"},
    };
    for (const Case& c : cases) {
        const test_support::ToolRun r = test_support::runTool(dir, c.tool, c.args);
        std::string line = c.tool;
        for (const auto& a : c.args) line += " " + a;
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        if (!c.errHas.empty()) {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << line << "\n" << r.err;
        }
    }
    // A readable image but a folder without models: refused, naming the folder.
    cardrender::SceneOptions o;
    // A default scene is written as PNG so that the image is readable and only the models folder
    // is at fault.
    ASSERT_TRUE(cv::imwrite(png, cardrender::renderScene(o).frame));
    const test_support::ToolRun r = test_support::runTool(dir, kAlign, {dir.file("empty"), png, "--type", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
    // Nothing may reach stdout on this failure.
    EXPECT_EQ(r.out, "");
}

// Default fronts of twelve seeds after an NV21 round trip, as the card-front interface receives
// them: the text check passes on every one, and the portrait step refuses exactly those whose
// grown crop (twice the detected face's height) stays under a quarter of the card's 600 rows. The
// face of test2.jpg in the default card comes out 73 to 80 pixels high, so a few fronts fall one
// to four rows short of 150.
TEST_F(CardAlignPhoto, DefaultFrontsAfterNv21FallOnlyOnThePortraitHeight) {
    int refused = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        cardrender::SceneOptions o;
        o.card.layout = cardrender::Layout::IdFront;
        o.card.photo = photo();
        o.card.seed = seed;
        Rendered r;
        r.scene = cardrender::renderScene(o);
        r.roi = cardrender::regionAround(r.scene.corners, r.scene.frame.size(), 40);
        // nv21 holds the Y plane followed by the interleaved chroma, 1.5 times the frame's rows.
        cv::Mat i420, nv21(r.scene.frame.rows * 3 / 2, r.scene.frame.cols, CV_8UC1);
        cv::cvtColor(r.scene.frame, i420, cv::COLOR_BGR2YUV_I420);
        // I420 stores Y, then a quarter-size U plane, then a V plane; a 1280 by 720 frame gives y
        // = 921600 and q = 230400.
        const size_t y = r.scene.frame.total(), q = y / 4;
        std::memcpy(nv21.data, i420.data, y);
        // NV21 follows the Y plane with V, U pairs, so V is read from y + q + k and U from y + k.
        for (size_t k = 0; k < q; ++k) {
            nv21.data[y + 2 * k] = i420.data[y + q + k]; // V
            nv21.data[y + 2 * k + 1] = i420.data[y + k]; // U
        }
        // Converting back builds the chroma subsampling loss into the frame that alignment then
        // sees.
        cv::cvtColor(nv21, r.scene.frame, cv::COLOR_YUV2BGR_NV21);

        cv::Mat card;
        ASSERT_EQ(detect(r, 0, card), 0);
        cv::Mat portrait;
        const int code = align_->detectIdFace(card, portrait);
        // The face is found in every front; the crop is there also when it is refused.
        ASSERT_GE(portrait.rows, 140);
        // The code is 0 exactly when the crop reaches 150 rows.
        EXPECT_EQ(code == 0, portrait.rows >= 150) << portrait.rows;
        refused += code != 0;
    }
    // Some but not all of the twelve seeds are refused, so the 150-row limit falls within the
    // range of crop heights these fronts produce.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 12);
}
