/*
 * Implements CV::Matrix, a row-major 3x3 transform held in fMat, mostly by handing work to the
 * float helpers in mat3. The set* methods overwrite the whole matrix. The pre* methods compose
 * with fMat = fMat * t, so the new transform acts on points first. The post* methods compose with
 * fMat = t * fMat, so it acts last. setPolyToPoly solves in double through the D9 helpers, scales
 * the result so persp2 is 1, and writes fMat only if all nine values are finite.
 */
#include <MNN/Matrix.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cv/MatrixMath.hpp"

namespace MNN {
namespace CV {

namespace {

// 3x3 in double for the polygon solvers.
struct D9 {
    // Row-major, in the same order as fMat.
    double v[9];
};

// Returns r = a * b, so b acts first; setPolyToPoly calls it as md * inverse(ms).
D9 mulD(const D9& a, const D9& b) {
    D9 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.v[i * 3 + j] = a.v[i * 3] * b.v[j] + a.v[i * 3 + 1] * b.v[3 + j] + a.v[i * 3 + 2] * b.v[6 + j];
    return r;
}

// Maps the unit triangle (0,0), (1,0), (0,1) onto p[0..2].
D9 unitToTriangle(const Point p[3]) {
    // The columns are the edge vectors p1-p0 and p2-p0, then the translation p0, so (1,0) maps to
    // p0 + (p1 - p0) = p1.
    return D9{{(double)p[1].fX - p[0].fX, (double)p[2].fX - p[0].fX, p[0].fX, (double)p[1].fY - p[0].fY,
               (double)p[2].fY - p[0].fY, p[0].fY, 0, 0, 1}};
}

// Maps the unit square (0,0), (1,0), (1,1), (0,1) onto p[0..3]; false for a degenerate quad.
bool unitToQuad(const Point p[4], D9* out) {
    const double x0 = p[0].fX, y0 = p[0].fY, x1 = p[1].fX, y1 = p[1].fY, x2 = p[2].fX, y2 = p[2].fY, x3 = p[3].fX,
                 y3 = p[3].fY;
    // sx and sy are both zero exactly when p0 + p2 = p1 + p3, that is, for a parallelogram. Then
    // an affine map is enough: (0,1) maps to x0 + x2 - x1 = x3.
    const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
    if (sx == 0.0 && sy == 0.0) {
        *out = D9{{x1 - x0, x2 - x1, x0, y1 - y0, y2 - y1, y0, 0, 0, 1}};
        return true;
    }
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    // den is the cross product of p1-p2 and p3-p2; it is zero when those edges are parallel, and
    // no projective map exists then.
    const double den = dx1 * dy2 - dx2 * dy1;
    if (den == 0.0) return false;
    // g and h are the perspective terms, found by Cramer's rule from den.
    const double g = (sx * dy2 - dx2 * sy) / den;
    const double h = (dx1 * sy - sx * dy1) / den;
    *out = D9{{x1 - x0 + g * x1, x3 - x0 + h * x3, x0, y1 - y0 + g * y1, y3 - y0 + h * y3, y0, g, h, 1}};
    return true;
}

// Divides by v[8] so persp2 becomes 1; a zero v[8] gives inf or NaN and is rejected. out is
// written only after every value passes, so on failure the matrix is left as it was.
bool storeD(const D9& d, float out[9]) {
    float tmp[9];
    for (int i = 0; i < 9; ++i) {
        tmp[i] = (float)(d.v[i] / d.v[8]);
        if (!std::isfinite(tmp[i])) return false;
    }
    std::copy(tmp, tmp + 9, out);
    return true;
}

} // namespace

bool Matrix::isIdentity() const {
    return mat3::isIdentity(fMat);
}

bool Matrix::isScaleTranslate() const {
    return !mat3::hasPerspective(fMat) && fMat[kMSkewX] == 0.0f && fMat[kMSkewY] == 0.0f;
}

bool Matrix::rectStaysRect() const {
    if (mat3::hasPerspective(fMat)) return false;
    const float sx = fMat[kMScaleX], sy = fMat[kMScaleY], kx = fMat[kMSkewX], ky = fMat[kMSkewY];
    // True either for a pure scale or for a pure axis swap, such as a 90 degree rotation (sx = sy
    // = 0, kx = -1, ky = 1). Both factors must be non-zero so the rectangle does not collapse.
    if (kx == 0.0f && ky == 0.0f) return sx != 0.0f && sy != 0.0f;
    if (sx == 0.0f && sy == 0.0f) return kx != 0.0f && ky != 0.0f;
    return false;
}

void Matrix::setAll(float scaleX, float skewX, float transX, float skewY, float scaleY, float transY, float persp0,
                    float persp1, float persp2) {
    fMat[kMScaleX] = scaleX;
    fMat[kMSkewX] = skewX;
    fMat[kMTransX] = transX;
    fMat[kMSkewY] = skewY;
    fMat[kMScaleY] = scaleY;
    fMat[kMTransY] = transY;
    fMat[kMPersp0] = persp0;
    fMat[kMPersp1] = persp1;
    fMat[kMPersp2] = persp2;
}

void Matrix::set9(const float buffer[9]) {
    std::copy(buffer, buffer + 9, fMat);
}

void Matrix::reset() {
    mat3::identity(fMat);
}
void Matrix::setIdentity() {
    mat3::identity(fMat);
}

void Matrix::setTranslate(float dx, float dy) {
    mat3::translate(fMat, dx, dy);
}
void Matrix::setScale(float sx, float sy, float px, float py) {
    mat3::scale(fMat, sx, sy, px, py);
}
void Matrix::setScale(float sx, float sy) {
    mat3::scale(fMat, sx, sy, 0.0f, 0.0f);
}
void Matrix::setRotate(float degrees, float px, float py) {
    mat3::rotate(fMat, degrees, px, py);
}
void Matrix::setRotate(float degrees) {
    mat3::rotate(fMat, degrees, 0.0f, 0.0f);
}

void Matrix::setSinCos(float sinValue, float cosValue, float px, float py) {
    // Same layout as mat3::rotate, but it uses the given sine and cosine as they are, with no
    // snapping. The translation keeps (px, py) fixed.
    setAll(cosValue, -sinValue, sinValue * py + (1.0f - cosValue) * px, sinValue, cosValue,
           -sinValue * px + (1.0f - cosValue) * py, 0.0f, 0.0f, 1.0f);
}
void Matrix::setSinCos(float sinValue, float cosValue) {
    setSinCos(sinValue, cosValue, 0.0f, 0.0f);
}
void Matrix::setSkew(float kx, float ky, float px, float py) {
    mat3::skew(fMat, kx, ky, px, py);
}
void Matrix::setSkew(float kx, float ky) {
    mat3::skew(fMat, kx, ky, 0.0f, 0.0f);
}
void Matrix::setConcat(const Matrix& a, const Matrix& b) {
    mat3::concat(fMat, a.fMat, b.fMat);
}

void Matrix::preTranslate(float dx, float dy) {
    float t[9];
    mat3::translate(t, dx, dy);
    // concat goes through a temporary, so fMat can be both an input and the output.
    mat3::concat(fMat, fMat, t);
}
void Matrix::preScale(float sx, float sy, float px, float py) {
    float t[9];
    mat3::scale(t, sx, sy, px, py);
    mat3::concat(fMat, fMat, t);
}
void Matrix::preScale(float sx, float sy) {
    preScale(sx, sy, 0.0f, 0.0f);
}
void Matrix::preRotate(float degrees, float px, float py) {
    float t[9];
    mat3::rotate(t, degrees, px, py);
    mat3::concat(fMat, fMat, t);
}
void Matrix::preRotate(float degrees) {
    preRotate(degrees, 0.0f, 0.0f);
}
void Matrix::preSkew(float kx, float ky, float px, float py) {
    float t[9];
    mat3::skew(t, kx, ky, px, py);
    mat3::concat(fMat, fMat, t);
}
void Matrix::preSkew(float kx, float ky) {
    preSkew(kx, ky, 0.0f, 0.0f);
}
void Matrix::preConcat(const Matrix& other) {
    mat3::concat(fMat, fMat, other.fMat);
}

void Matrix::postTranslate(float dx, float dy) {
    float t[9];
    mat3::translate(t, dx, dy);
    // The operand order is reversed from the pre* form, so t acts on points after the existing
    // transform.
    mat3::concat(fMat, t, fMat);
}
void Matrix::postScale(float sx, float sy, float px, float py) {
    float t[9];
    mat3::scale(t, sx, sy, px, py);
    mat3::concat(fMat, t, fMat);
}
void Matrix::postScale(float sx, float sy) {
    postScale(sx, sy, 0.0f, 0.0f);
}
void Matrix::postRotate(float degrees, float px, float py) {
    float t[9];
    mat3::rotate(t, degrees, px, py);
    mat3::concat(fMat, t, fMat);
}
void Matrix::postRotate(float degrees) {
    postRotate(degrees, 0.0f, 0.0f);
}
void Matrix::postSkew(float kx, float ky, float px, float py) {
    float t[9];
    mat3::skew(t, kx, ky, px, py);
    mat3::concat(fMat, t, fMat);
}
void Matrix::postSkew(float kx, float ky) {
    postSkew(kx, ky, 0.0f, 0.0f);
}
void Matrix::postConcat(const Matrix& other) {
    mat3::concat(fMat, other.fMat, fMat);
}

bool Matrix::setRectToRect(const Rect& src, const Rect& dst) {
    const float sw = src.width(), sh = src.height();
    // The negated comparison also rejects NaN widths. On failure the matrix becomes all zeros with
    // persp2 = 1, which cannot be inverted.
    if (!(sw > 0.0f) || !(sh > 0.0f)) {
        setAll(0, 0, 0, 0, 0, 0, 0, 0, 1);
        return false;
    }
    const float sx = dst.width() / sw, sy = dst.height() / sh;
    // Example: src (0,0)-(10,20) onto dst (5,5)-(25,45) gives sx = 2, sy = 2, transX = 5 - 0 = 5
    // and transY = 5.
    setAll(sx, 0.0f, dst.left() - src.left() * sx, 0.0f, sy, dst.top() - src.top() * sy, 0.0f, 0.0f, 1.0f);
    return true;
}

bool Matrix::setPolyToPoly(const Point src[], const Point dst[], int count) {
    // Only 0 to 4 point pairs are accepted; zero pairs gives the identity.
    if (count < 0 || count > 4) return false;
    if (count == 0) {
        setIdentity();
        return true;
    }
    if (src == nullptr || dst == nullptr) return false;
    if (count == 1) {
        setTranslate(dst[0].fX - src[0].fX, dst[0].fY - src[0].fY);
        return true;
    }
    if (count == 2) {
        // Rotation, uniform scale and translation taking the segment src onto dst.
        const double sx = (double)src[1].fX - src[0].fX, sy = (double)src[1].fY - src[0].fY;
        const double dx = (double)dst[1].fX - dst[0].fX, dy = (double)dst[1].fY - dst[0].fY;
        const double len2 = sx * sx + sy * sy;
        if (len2 == 0.0) return false;
        // a and b are the real and imaginary parts of d / s as complex numbers, that is scale*cos
        // and scale*sin. Example: s = (1,0), d = (0,2) gives a = 0, b = 2, so (1,0) maps to (0,2).
        const double a = (dx * sx + dy * sy) / len2;
        const double b = (dy * sx - dx * sy) / len2;
        // The translation terms send src[0] exactly onto dst[0].
        const D9 r{{a, -b, dst[0].fX - (a * src[0].fX - b * src[0].fY), b, a,
                    dst[0].fY - (b * src[0].fX + a * src[0].fY), 0, 0, 1}};
        return storeD(r, fMat);
    }
    // ms maps the unit shape onto src, so its inverse takes src onto the unit shape, and md then
    // carries the unit shape onto dst.
    D9 ms, md, inv;
    if (count == 3) {
        ms = unitToTriangle(src);
        md = unitToTriangle(dst);
    } else {
        if (!unitToQuad(src, &ms) || !unitToQuad(dst, &md)) return false;
    }
    // Uses the double overload of mat3::invert.
    if (!mat3::invert(inv.v, ms.v)) return false;
    return storeD(mulD(md, inv), fMat);
}

bool Matrix::invert(Matrix* inverse) const {
    // The inverse is built in tmp, so *inverse is unchanged on failure. A null inverse only tests
    // whether the matrix can be inverted, and inverse may be this.
    float tmp[9];
    if (!mat3::invert(tmp, fMat)) return false;
    if (inverse != nullptr) inverse->set9(tmp);
    return true;
}

void Matrix::SetAffineIdentity(float affine[6]) {
    affine[kAScaleX] = 1;
    affine[kASkewY] = 0;
    affine[kASkewX] = 0;
    affine[kAScaleY] = 1;
    affine[kATransX] = 0;
    affine[kATransY] = 0;
}

bool Matrix::asAffine(float affine[6]) const {
    // A matrix with any perspective term is refused. A null affine only reports whether the matrix
    // is affine.
    if (mat3::hasPerspective(fMat)) return false;
    if (affine != nullptr) {
        affine[kAScaleX] = fMat[kMScaleX];
        affine[kASkewY] = fMat[kMSkewY];
        affine[kASkewX] = fMat[kMSkewX];
        affine[kAScaleY] = fMat[kMScaleY];
        affine[kATransX] = fMat[kMTransX];
        affine[kATransY] = fMat[kMTransY];
    }
    return true;
}

void Matrix::setAffine(const float affine[6]) {
    setAll(affine[kAScaleX], affine[kASkewX], affine[kATransX], affine[kASkewY], affine[kAScaleY], affine[kATransY],
           0.0f, 0.0f, 1.0f);
}

void Matrix::mapPoints(Point dst[], const Point src[], int count) const {
    for (int i = 0; i < count; ++i) {
        float x, y;
        // Each source point is read before its destination is written, so dst may equal src;
        // mapRect relies on this.
        mat3::mapXY(fMat, src[i].fX, src[i].fY, &x, &y);
        dst[i].fX = x;
        dst[i].fY = y;
    }
}

void Matrix::mapXY(float x, float y, Point* result) const {
    float ox, oy;
    mat3::mapXY(fMat, x, y, &ox, &oy);
    result->fX = ox;
    result->fY = oy;
}

bool Matrix::mapRect(Rect* dst, const Rect& src) const {
    Point pts[4];
    pts[0].set(src.left(), src.top());
    pts[1].set(src.right(), src.top());
    pts[2].set(src.right(), src.bottom());
    pts[3].set(src.left(), src.bottom());
    // Maps the four corners and keeps their bounding box. The return value tells whether that box
    // is the exact image of the rectangle.
    mapPoints(pts, pts, 4);
    float l = pts[0].fX, r = pts[0].fX, t = pts[0].fY, b = pts[0].fY;
    for (int i = 1; i < 4; ++i) {
        l = std::min(l, pts[i].fX);
        r = std::max(r, pts[i].fX);
        t = std::min(t, pts[i].fY);
        b = std::max(b, pts[i].fY);
    }
    dst->setLTRB(l, t, r, b);
    return rectStaysRect();
}

bool operator==(const Matrix& a, const Matrix& b) {
    for (int i = 0; i < 9; ++i) {
        // Exact float comparison: -0 equals 0, and a NaN entry makes the matrices unequal.
        if (a.fMat[i] != b.fMat[i]) return false;
    }
    return true;
}

void Matrix::dump() const {
    // Prints the three rows of the matrix on one line.
    printf("[%9.4f %9.4f %9.4f] [%9.4f %9.4f %9.4f] [%9.4f %9.4f %9.4f]\n", fMat[0], fMat[1], fMat[2], fMat[3], fMat[4],
           fMat[5], fMat[6], fMat[7], fMat[8]);
}

} // namespace CV
} // namespace MNN
