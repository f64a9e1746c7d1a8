// CV::Matrix: composition order, rotation, inversion, polygon mapping.
#include <gtest/gtest.h>

#include <MNN/Matrix.h>

using MNN::CV::Matrix;
using MNN::CV::Point;

namespace {

Point map(const Matrix& m, float x, float y) {
    return m.mapXY(x, y);
}

// postScale applies after the translation, (1 + 10) * 2 = 22; preScale applies before it, 1 * 2 +
// 10 = 12.
TEST(Matrix, PreAndPostCompositionOrder) {
    Matrix m;
    m.setTranslate(10, 0);
    m.postScale(2, 2); // translate first, then scale
    EXPECT_FLOAT_EQ(map(m, 1, 0).fX, 22);
    Matrix n;
    n.setTranslate(10, 0);
    n.preScale(2, 2); // scale first, then translate
    EXPECT_FLOAT_EQ(map(n, 1, 0).fX, 12);
    Matrix s;
    // Scaling about (1, 1) gives x' = 2(x - 1) + 1 and y' = 3(y - 1) + 1, so (1, 1) stays put and
    // y = 2 maps to 4.
    s.setScale(2, 3, 1, 1); // about (1, 1)
    EXPECT_FLOAT_EQ(map(s, 1, 1).fX, 1);
    EXPECT_FLOAT_EQ(map(s, 2, 2).fY, 4);
}

TEST(Matrix, RightAngleRotationIsExact) {
    Matrix m;
    m.setRotate(90);
    const Point p = map(m, 1, 0);
    // Exact equality: the 90-degree cosine must come out as exactly 0, with no rounding residue.
    EXPECT_EQ(p.fX, 0.0f);
    EXPECT_EQ(p.fY, 1.0f);
    Matrix r;
    r.postRotate(180, 0.5f, 0.5f);
    const Point q = map(r, 0, 0);
    EXPECT_EQ(q.fX, 1.0f);
    EXPECT_EQ(q.fY, 1.0f);
    Matrix zero;
    zero.postRotate(0, 0.5f, 0.5f);
    EXPECT_TRUE(zero.isIdentity());
}

TEST(Matrix, ImageStretchMappingInverts) {
    // Source image -> unit square -> destination W x H, inverted: destination -> source.
    const int iw = 450, ih = 344, W = 160, H = 120;
    Matrix m;
    m.setScale((float)(1.0 / iw), (float)(1.0 / ih));
    m.postRotate(0, 0.5f, 0.5f);
    m.postScale((float)W, (float)H);
    ASSERT_TRUE(m.invert(&m));
    // The inverse sends destination (80, 60) back to (80 * 450 / 160, 60 * 344 / 120) = (225,
    // 172).
    const Point p = map(m, 80, 60);
    EXPECT_NEAR(p.fX, 80.0f * iw / W, 1e-3);
    EXPECT_NEAR(p.fY, 60.0f * ih / H, 1e-3);
    EXPECT_NEAR(m.getScaleX(), 2.8125f, 1e-6);
}

TEST(Matrix, SingularMatrixDoesNotInvert) {
    Matrix m;
    m.setScale(0, 1);
    Matrix out;
    out.setTranslate(3, 4);
    EXPECT_FALSE(m.invert(&out));
    // A failed inversion leaves the output matrix as it was, and a null output also returns false.
    EXPECT_EQ(out.getTranslateX(), 3.0f); // untouched
    EXPECT_FALSE(m.invert(nullptr));
}

TEST(Matrix, PerspectiveInverse) {
    Matrix m;
    m.setAll(1.2f, 0.1f, 5, -0.2f, 0.9f, 3, 0.001f, 0.002f, 1);
    Matrix inv;
    ASSERT_TRUE(m.invert(&inv));
    Matrix id;
    id.setConcat(m, inv);
    // Indices 0, 4 and 8 form the diagonal of the row-major 3x3, so the product must be near
    // identity.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(id[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-5) << i;
}

TEST(Matrix, PolygonMappings) {
    const Point src[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const Point dst[4] = {{1, 2}, {12, 1}, {14, 15}, {-1, 11}};
    for (int count = 1; count <= 4; ++count) {
        Matrix m;
        // For one to four point pairs, the matrix must map each listed source point to its target
        // within 1e-3.
        ASSERT_TRUE(m.setPolyToPoly(src, dst, count)) << count;
        const int exact = count == 2 ? 2 : count; // two points fix a similarity: both map exactly
        for (int i = 0; i < exact; ++i) {
            const Point p = map(m, src[i].fX, src[i].fY);
            EXPECT_NEAR(p.fX, dst[i].fX, 1e-3) << count << " " << i;
            EXPECT_NEAR(p.fY, dst[i].fY, 1e-3) << count << " " << i;
        }
    }
    const Point line[3] = {{0, 0}, {1, 1}, {2, 2}};
    Matrix m;
    // Three collinear source points give no map, and a count above four is refused.
    EXPECT_FALSE(m.setPolyToPoly(line, dst, 3)); // collinear source
    EXPECT_FALSE(m.setPolyToPoly(src, dst, 5));
}

TEST(Matrix, RectToRect) {
    Matrix m;
    ASSERT_TRUE(m.setRectToRect(MNN::CV::Rect::MakeXYWH(10, 20, 100, 50), MNN::CV::Rect::MakeWH(50, 100)));
    // The source rectangle's far corner (10 + 100, 20 + 50) lands on the destination's far corner
    // (50, 100); a zero-width source is refused.
    const Point p = map(m, 110, 70);
    EXPECT_FLOAT_EQ(p.fX, 50);
    EXPECT_FLOAT_EQ(p.fY, 100);
    EXPECT_FALSE(m.setRectToRect(MNN::CV::Rect::MakeWH(0, 5), MNN::CV::Rect::MakeWH(1, 1)));
}

} // namespace
