// Face alignment: template ratios, anchor points, the rigid crop and refused geometry.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "facetrack/align.h"
#include "test_support/support.h"

namespace {

using namespace qmFaceDetTrack::video_2_frame;

// Nine points: 0 unused, 1-2 first eye, 3-4 second eye, 5-6 mouth, 7-8 unused.
std::vector<float> NinePoints(cv::Point2f e0, cv::Point2f e1, cv::Point2f mouth) {
    const cv::Point2f pts[9] = {e0, e0, e0, e1, e1, mouth, mouth, mouth, e1};
    // Point i is stored as (v[i], v[9 + i]): all x coordinates first, then all y coordinates.
    std::vector<float> v(18);
    for (int i = 0; i < 9; ++i) {
        v[i] = pts[i].x;
        v[9 + i] = pts[i].y;
    }
    return v;
}

TEST(FaceAlign, WorkedExampleMapsTheCropCorners) {
    CAlignModel model;
    CAlignedFace aligner(&model);
    cv::Mat img(300, 300, CV_8UC3, cv::Scalar(50, 100, 150));
    double inside = -1;
    std::vector<cv::Point> mapped;
    // Eyes 40 px apart on row 100, with the mouth at (120, 140), keep the whole crop inside the
    // 300×300 image, so inside comes back as 1.
    cv::Mat out = aligner.RigidRotate({100, 100}, {140, 100}, {120, 140}, inside, img, &mapped);
    ASSERT_EQ(out.size(), cv::Size(224, 224));
    EXPECT_EQ(inside, 1.0);
    const cv::Mat m = aligner.GetTransform();
    ASSERT_EQ(m.type(), CV_64F);
    auto apply = [&](double x, double y) {
        return cv::Point2d(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2),
                           m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2));
    };
    // The expected corners place the crop box at (70,52)-(170,160), 100×108 px. It reaches 30 px
    // left of the first eye (0.75 × 40), 48 px above the eye line (1.2 × 40) and 20 px below the
    // mouth (0.5 × 40). Hence x is scaled by 224/100 and y by 224/108.
    const cv::Point2d a = apply(70, 52), b = apply(170, 52), c = apply(170, 160);
    EXPECT_NEAR(a.x, 0, 1e-3);
    EXPECT_NEAR(a.y, 0, 1e-3);
    EXPECT_NEAR(b.x, 224, 1e-3);
    EXPECT_NEAR(b.y, 0, 1e-3);
    EXPECT_NEAR(c.x, 224, 1e-3);
    EXPECT_NEAR(c.y, 224, 1e-3);
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(mapped[0], cv::Point(67, 100)); // 224 * 30 / 100 = 67.2, 224 * 48 / 108 = 99.6
    // the copy is deep
    cv::Mat t = aligner.GetTransform();
    // GetTransform must return a separate copy: writing into it must leave aligner.transform
    // unchanged.
    t.at<double>(0, 0) = 99;
    EXPECT_NE(aligner.transform.at<double>(0, 0), 99);
    // a crop that leaves the image is still cut, uncovered parts black
    cv::Mat small(120, 120, CV_8UC3, cv::Scalar(50, 100, 150));
    // The same box reaches x 170 and y 160 in a 120×120 image, so inside becomes 0. The output's
    // far corner, taken from beyond the image, is black.
    out = aligner.RigidRotate({100, 100}, {140, 100}, {120, 140}, inside, small);
    EXPECT_EQ(inside, 0.0);
    ASSERT_EQ(out.size(), cv::Size(224, 224));
    EXPECT_EQ(out.at<cv::Vec3b>(223, 223), cv::Vec3b(0, 0, 0));
}

TEST(FaceAlign, TiltedFaceComesOutUpright) {
    // eyes at (100,100) and (140,140): a 45 degree tilt; coloured dots at eyes and mouth
    cv::Mat img(300, 300, CV_8UC3, cv::Scalar(90, 90, 90));
    // Scalar is BGR, so red marks the first eye, green the second and blue the mouth; centre(2),
    // centre(1) and centre(0) find them by channel.
    const cv::Point e0(100, 100), e1(140, 140), mouth(100, 160);
    cv::circle(img, e0, 3, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::circle(img, e1, 3, cv::Scalar(0, 255, 0), cv::FILLED);
    cv::circle(img, mouth, 3, cv::Scalar(255, 0, 0), cv::FILLED);
    CAlignModel model;
    CAlignedFace aligner(&model);
    std::vector<cv::Mat> faces;
    std::vector<std::vector<float>> mapped;
    ASSERT_EQ(aligner.FaceAlignImage(img, {NinePoints(e0, e1, mouth)}, faces, mapped), 0);
    ASSERT_EQ(faces.size(), 1u);
    ASSERT_EQ(mapped.size(), 1u);
    ASSERT_EQ(mapped[0].size(), 18u);
    auto centre = [&](int channel) {
        cv::Mat planes[3];
        cv::split(faces[0], planes);
        // A dot pixel is over 200 in its own channel and under 60 in the other two. The grey
        // background at 90 fails both tests, so the mask's centroid is the dot's centre.
        cv::Mat mask = planes[channel] > 200;
        for (int c = 0; c < 3; ++c)
            if (c != channel) mask &= planes[c] < 60;
        const cv::Moments mo = cv::moments(mask, true);
        return cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00);
    };
    const cv::Point2d red = centre(2), green = centre(1), blue = centre(0);
    // Upright means both eyes on one row within 1 px, the first eye on the left, and the mouth
    // more than 20 px lower.
    EXPECT_NEAR(red.y, green.y, 1.0);
    EXPECT_LT(red.x, green.x);
    EXPECT_GT(blue.y, red.y + 20);
    // mapped landmarks agree with the dots
    EXPECT_NEAR(mapped[0][1], red.x, 1.5);
    EXPECT_NEAR(mapped[0][10], red.y, 1.5);
    EXPECT_NEAR(mapped[0][3], green.x, 1.5);
    EXPECT_NEAR(mapped[0][12], green.y, 1.5);
}

TEST(FaceAlign, LightWidthRatioSets) {
    struct Case {
        float r;
        double w, t, b;
    };
    // The cases run in order on one model, so each expectation depends on the case before it. Only
    // 1.7, 1.9 and 1.5 select a set; any other ratio, here 1.6 or 1.70001, leaves the previous set
    // in place while still returning 0.
    const Case cases[] = {{1.7f, 1.7, 1.4, 0.6}, {1.9f, 1.9, 1.6, 0.7}, {1.6f, 1.9, 1.6, 0.7},
                          {1.5f, 1.5, 1.2, 0.5}, {1.6f, 1.5, 1.2, 0.5}, {1.70001f, 1.5, 1.2, 0.5}};
    CAlignModel model;
    CAlignedFace aligner(&model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(aligner.changeLightWidthRatio(c.r), 0);
        // EXPECT_EQ on doubles, so the ratios must equal these literals exactly.
        EXPECT_EQ(model.width_ratio, c.w);
        EXPECT_EQ(model.top_ratio, c.t);
        EXPECT_EQ(model.bottom_ratio, c.b);
    }
}

TEST(FaceAlign, PointMeanTruncates) {
    CAlignModel model;
    CAlignedFace aligner(&model);
    std::vector<float> v(18, 0.0f);
    v[1] = 10.0f;
    v[10] = 20.0f;
    v[2] = 13.0f;
    v[11] = 21.0f;
    // The mean of points 1 and 2 is (11.5, 20.5), cut to (11, 20).
    EXPECT_EQ(aligner.PointMean(v, 1, 2), cv::Point(11, 20));
    v[1] = -10.9f; // truncated toward zero: -10
    v[2] = -13.5f; // -13
    // The negative mean of -10 and -13 comes out as -11, not -12, so the result is cut toward
    // zero.
    EXPECT_EQ(aligner.PointMean(v, 1, 2).x, -11);
    // ranges outside the list
    EXPECT_EQ(aligner.PointMean(v, 8, 9), cv::Point(0, 0));
    EXPECT_EQ(aligner.PointMean(v, -1, 2), cv::Point(0, 0));
    EXPECT_EQ(aligner.PointMean(v, 2, 1), cv::Point(0, 0));
}

TEST(FaceAlign, AnchorsOfEveryPointCount) {
    cv::Mat img(400, 400, CV_8UC3, cv::Scalar(70, 80, 90));
    const cv::Point2f e0(150, 150), e1(230, 150), mouth(190, 240);
    struct Case {
        int points;
        int eye0[2], eye1[2], mouth[2];
    };
    // Inclusive index ranges of the points that stand for each eye and the mouth in the 9-, 31-
    // and 68-point layouts.
    const Case cases[] = {
        {9, {1, 2}, {3, 4}, {5, 6}}, {31, {5, 10}, {11, 16}, {17, 30}}, {68, {36, 41}, {42, 47}, {48, 67}}};
    CAlignModel model;
    CAlignedFace reference(&model);
    double inside = 0;
    // A reference transform built from the three anchors directly, which every layout must
    // reproduce.
    reference.RigidRotate(e0, e1, mouth, inside, img);
    const cv::Mat expected_m = reference.GetTransform();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        // far-off points everywhere but the anchors
        std::vector<float> v(2 * c.points, 5.0f);
        auto put = [&](const int range[2], cv::Point2f p) {
            for (int i = range[0]; i <= range[1]; ++i) {
                v[i] = p.x;
                v[c.points + i] = p.y;
            }
        };
        put(c.eye0, e0);
        put(c.eye1, e1);
        put(c.mouth, mouth);
        CAlignedFace aligner(&model);
        aligner.point_num = c.points;
        std::vector<cv::Mat> faces;
        std::vector<std::vector<float>> mapped;
        // Two copies of the same face: both are aligned, and GetTransform then holds the last one,
        // which must equal the reference.
        ASSERT_EQ(aligner.FaceAlignImage(img, {v, v}, faces, mapped), 0);
        EXPECT_EQ(faces.size(), 2u);
        ASSERT_EQ(mapped.size(), 2u);
        EXPECT_EQ(mapped[0].size(), static_cast<size_t>(2 * c.points));
        EXPECT_LE(cv::norm(aligner.GetTransform(), expected_m, cv::NORM_INF), 1e-9);
    }
}

TEST(FaceAlign, RefusedFaces) {
    cv::Mat img(300, 300, CV_8UC3, cv::Scalar(70, 80, 90));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> good = NinePoints({100, 100}, {140, 100}, {120, 140});
    std::vector<float> with_nan = good;
    // Index 0 is the x of point 0 and index 8 the x of point 8, neither of which is an anchor.
    // These faces are still refused, while index 12, the y of point 3, sits on an eye.
    with_nan[0] = nan;
    std::vector<float> huge = good;
    huge[8] = 3e9f;
    std::vector<float> with_inf = good;
    with_inf[12] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int points;
        std::vector<float> marks;
        cv::Mat image;
    };
    // 10 is no supported layout. Eyes about 0.73 px apart count as too close. The collinear cases
    // cover both a level and a slanted eye line, and 17 values are one short of nine points.
    const std::vector<Case> cases = {
        {"10 points", 10, std::vector<float>(20, 100.0f), img},
        {"equal eyes", 9, NinePoints({100, 100}, {100, 100}, {120, 140}), img},
        {"eyes under 1 px apart", 9, NinePoints({100, 100}, {100.7f, 100.2f}, {120, 140}), img},
        {"mouth on the eye line", 9, NinePoints({100, 100}, {140, 100}, {180, 100}), img},
        {"mouth on a slanted eye line", 9, NinePoints({100, 100}, {140, 140}, {160, 160}), img},
        {"not finite", 9, with_nan, img},
        {"infinite", 9, with_inf, img},
        {"too large for an int", 9, huge, img},
        {"short list", 9, std::vector<float>(17, 100.0f), img},
        {"empty image", 9, good, cv::Mat()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAlignModel model;
        CAlignedFace aligner(&model);
        aligner.point_num = c.points;
        std::vector<cv::Mat> faces(1);
        std::vector<std::vector<float>> mapped(1);
        // the first face aligns, the second is refused and ends the call
        EXPECT_EQ(aligner.FaceAlignImage(c.image, {good, c.marks}, faces, mapped), -1);
        // faces and mapped start with one element each and end at most one long, so they are
        // refilled rather than appended to. An empty image refuses even the good face.
        EXPECT_EQ(faces.size(), mapped.size());
        EXPECT_LE(faces.size(), 1u);
        // Whatever transform a refused call leaves behind must hold only finite values.
        if (!aligner.transform.empty()) {
            EXPECT_TRUE(cv::checkRange(aligner.transform));
        }
    }
    // an output side other than 224 is refused
    CAlignModel big;
    big.face_size = 200;
    CAlignedFace aligner(&big);
    std::vector<cv::Mat> faces;
    std::vector<std::vector<float>> mapped;
    // A face_size other than 224 is refused before any face is cut.
    EXPECT_EQ(aligner.FaceAlignImage(img, {good}, faces, mapped), -1);
    EXPECT_TRUE(faces.empty());
    // no faces: nothing to do
    EXPECT_EQ(aligner.FaceAlignImage(img, {}, faces, mapped), 0);
}

// The transform's image of (x, y).
cv::Point2d Apply(const cv::Mat& m, double x, double y) {
    // m is the 2×3 CV_64F affine matrix from GetTransform.
    return cv::Point2d(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2),
                       m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2));
}

TEST(FaceAlign, DetectionImageFormCropsTheFullSizeImage) {
    const cv::Mat det(150, 150, CV_8UC3, cv::Scalar(10, 10, 10));
    const cv::Mat full(300, 300, CV_8UC3, cv::Scalar(50, 100, 150));
    CAlignModel model;
    CAlignedFace aligner(&model);
    double inside = -1;
    // Without a full-size image: the core form on the detection image.
    std::string printed = test_support::captureStdout([&] {
        // The five-argument form works on det alone: the centre pixel has det's colour, and
        // nothing is printed.
        const cv::Mat out = aligner.RigidRotate(det, {50, 50}, {70, 50}, {60, 70}, inside);
        ASSERT_EQ(out.size(), cv::Size(224, 224));
        EXPECT_EQ(out.at<cv::Vec3b>(112, 112), cv::Vec3b(10, 10, 10));
    });
    EXPECT_EQ(printed, "");
    const cv::Point2d a_det = Apply(aligner.GetTransform(), 35, 26); // (50 - 15, 50 - 1.2 * 20)
    EXPECT_NEAR(a_det.x, 0, 1e-3);
    EXPECT_NEAR(a_det.y, 0, 1e-3);
    // Scale 2: the points double and the crop comes from the full-size image, as the worked example.
    printed = test_support::captureStdout([&] {
        // Scale 2 turns the points into (100,100), (140,100) and (120,140) in full, the worked
        // example. So the centre pixel carries full's colour, and (70,52) maps to the origin.
        const cv::Mat out = aligner.RigidRotate(det, {50, 50}, {70, 50}, {60, 70}, inside, &full, 2.0);
        ASSERT_EQ(out.size(), cv::Size(224, 224));
        EXPECT_EQ(out.at<cv::Vec3b>(112, 112), cv::Vec3b(50, 100, 150));
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(inside, 1.0);
    const cv::Point2d a = Apply(aligner.GetTransform(), 70, 52);
    EXPECT_NEAR(a.x, 0, 1e-3);
    EXPECT_NEAR(a.y, 0, 1e-3);
    // A full-size image of another size is still cut, after the warning.
    const cv::Mat other(301, 300, CV_8UC3, cv::Scalar(50, 100, 150));
    printed = test_support::captureStdout([&] {
        // full is one row taller than twice det, so the size warning is printed, yet a 224×224
        // crop still comes back.
        EXPECT_EQ(aligner.RigidRotate(det, {50, 50}, {70, 50}, {60, 70}, inside, &other, 2.0).size(),
                  cv::Size(224, 224));
    });
    EXPECT_EQ(printed, "Original image should be of the same size as face detection image\n");
    // Points that leave the int range once scaled give nothing and keep the last transform.
    const cv::Mat kept = aligner.GetTransform();
    // 2000000000 × 2 exceeds INT_MAX (2147483647), so the call returns an empty Mat and leaves the
    // transform from the previous call.
    EXPECT_TRUE(aligner.RigidRotate(det, {50, 50}, {2000000000, 50}, {60, 70}, inside, &full, 2.0).empty());
    EXPECT_EQ(cv::norm(kept, aligner.GetTransform()), 0.0);
}

TEST(FaceAlign, ThreePointFormMapsOntoTheTemplate) {
    cv::Mat img(300, 300, CV_8UC3, cv::Scalar(90, 90, 90));
    CAlignModel model;
    CAlignedFace aligner(&model);
    const cv::Point pts[3] = {{100, 100}, {140, 100}, {120, 150}};
    const cv::Mat out = aligner.Align(img, pts);
    ASSERT_EQ(out.size(), cv::Size(224, 224));
    // The returned Mat shares its pixels with aligned_img.
    EXPECT_EQ(aligner.aligned_img.data, out.data);
    const cv::Mat m = aligner.GetTransform();
    // The template targets are fractions of the 224 side: (0.2, 0.25), (0.8, 0.25) and (0.5, 0.9);
    // for example, 0.2 × 224 = 44.8.
    const cv::Point2d targets[3] = {{44.8, 56}, {179.2, 56}, {112, 201.6}};
    for (int i = 0; i < 3; ++i) {
        const cv::Point2d p = Apply(m, pts[i].x, pts[i].y);
        EXPECT_NEAR(p.x, targets[i].x, 1e-3) << i;
        EXPECT_NEAR(p.y, targets[i].y, 1e-3) << i;
    }
    // Points on one line and an empty image give nothing and keep the last image and transform.
    const cv::Point line[3] = {{100, 100}, {140, 100}, {180, 100}};
    // Three points on one row cannot fix an affine map, so the call returns an empty Mat.
    EXPECT_TRUE(aligner.Align(img, line).empty());
    EXPECT_TRUE(aligner.Align(cv::Mat(), pts).empty());
    EXPECT_EQ(aligner.aligned_img.data, out.data);
    EXPECT_EQ(cv::norm(m, aligner.GetTransform()), 0.0);
}

} // namespace
