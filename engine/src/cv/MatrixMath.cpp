/*
 * Free functions on a row-major float[9]: builders that reset the array to identity and then fill
 * it, a product, two inverses, tests and point mapping. concat and both inverses compute into
 * temporaries, so their output may alias an input. The pivot forms of the builders add a
 * translation that keeps the pivot point fixed.
 */
#include "MatrixMath.hpp"

#include <cmath>
#include <cstring>

namespace MNN {
namespace CV {
namespace mat3 {

void identity(float m[9]) {
    static const float kId[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(m, kId, sizeof(kId));
}

void scale(float m[9], float sx, float sy, float px, float py) {
    identity(m);
    m[0] = sx;
    m[4] = sy;
    // The pivot is fixed: sx*px + (px - sx*px) = px.
    m[2] = px - sx * px;
    m[5] = py - sy * py;
}

void translate(float m[9], float dx, float dy) {
    identity(m);
    m[2] = dx;
    m[5] = dy;
}

void rotate(float m[9], float degrees, float px, float py) {
    const double rad = (double)degrees * (M_PI / 180.0);
    float s = (float)std::sin(rad);
    float c = (float)std::cos(rad);
    // Snap values that are zero up to rounding so right angles stay exact.
    if (std::fabs(s) < 1.0f / (1 << 16)) s = 0.0f;
    if (std::fabs(c) < 1.0f / (1 << 16)) c = 0.0f;
    identity(m);
    m[0] = c;
    m[1] = -s;
    m[3] = s;
    m[4] = c;
    // Example: 90 degrees about (1,0) gives s = 1, c = 0, m[2] = 1 and m[5] = -1, so (1,0) maps to
    // (1,0).
    const float oneMinusC = 1.0f - c;
    m[2] = s * py + oneMinusC * px;
    m[5] = -s * px + oneMinusC * py;
}

void skew(float m[9], float kx, float ky, float px, float py) {
    identity(m);
    m[1] = kx;
    m[3] = ky;
    // At y = py the x shift kx*(y - py) is zero, so the pivot row and column stay in place.
    m[2] = -kx * py;
    m[5] = -ky * px;
}

void concat(float out[9], const float a[9], const float b[9]) {
    // The product is summed in double and written after the loop, which is what allows out to
    // alias a or b.
    double r[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i * 3 + j] = (double)a[i * 3 + 0] * b[0 * 3 + j] + (double)a[i * 3 + 1] * b[1 * 3 + j] +
                           (double)a[i * 3 + 2] * b[2 * 3 + j];
        }
    }
    for (int i = 0; i < 9; ++i) out[i] = (float)r[i];
}

bool invert(float out[9], const float m[9]) {
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(m[i])) return false;
    }
    double r[9];
    if (!hasPerspective(m)) {
        const double det = (double)m[0] * m[4] - (double)m[1] * m[3];
        // A tiny det can make 1/det overflow to infinity, so that case is rejected too.
        if (det == 0.0 || !std::isfinite(1.0 / det)) return false;
        const double inv = 1.0 / det;
        r[0] = m[4] * inv;
        r[1] = -m[1] * inv;
        r[2] = ((double)m[1] * m[5] - (double)m[4] * m[2]) * inv;
        r[3] = -m[3] * inv;
        r[4] = m[0] * inv;
        r[5] = ((double)m[3] * m[2] - (double)m[0] * m[5]) * inv;
        r[6] = 0;
        r[7] = 0;
        r[8] = 1;
    } else {
        // For a perspective matrix, the values are widened to double and the general cofactor
        // inverse is used.
        double d[9];
        for (int i = 0; i < 9; ++i) d[i] = m[i];
        if (!invert(r, d)) return false;
    }
    float tmp[9];
    // Narrowing to float can overflow, so every value is checked before out is touched.
    for (int i = 0; i < 9; ++i) {
        tmp[i] = (float)r[i];
        if (!std::isfinite(tmp[i])) return false;
    }
    std::memcpy(out, tmp, sizeof(tmp));
    return true;
}

bool invert(double out[9], const double m[9]) {
    // m is copied into locals first, so writing out cannot disturb the input when out aliases m.
    // The result is the adjugate divided by the determinant, expanded along the first row.
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], k = m[8];
    const double c00 = e * k - f * h, c01 = f * g - d * k, c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    if (det == 0.0 || !std::isfinite(det) || !std::isfinite(1.0 / det)) return false;
    const double inv = 1.0 / det;
    out[0] = c00 * inv;
    out[1] = (c * h - b * k) * inv;
    out[2] = (b * f - c * e) * inv;
    out[3] = c01 * inv;
    out[4] = (a * k - c * g) * inv;
    out[5] = (c * d - a * f) * inv;
    out[6] = c02 * inv;
    out[7] = (b * g - a * h) * inv;
    out[8] = (a * e - b * d) * inv;
    return true;
}

bool isIdentity(const float m[9]) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 0 && m[4] == 1 && m[5] == 0 && m[6] == 0 && m[7] == 0 &&
           m[8] == 1;
}

bool hasPerspective(const float m[9]) {
    // Exact comparison: a matrix that is affine except for m[8] = 2 still counts as perspective.
    return m[6] != 0.0f || m[7] != 0.0f || m[8] != 1.0f;
}

void mapXY(const float m[9], float x, float y, float* ox, float* oy) {
    float X = m[0] * x + m[1] * y + m[2];
    float Y = m[3] * x + m[4] * y + m[5];
    if (hasPerspective(m)) {
        float z = m[6] * x + m[7] * y + m[8];
        // When z is 0 the division is skipped and X and Y are multiplied by 0 instead.
        if (z != 0.0f) z = 1.0f / z;
        X *= z;
        Y *= z;
    }
    *ox = X;
    *oy = Y;
}

} // namespace mat3
} // namespace CV
} // namespace MNN
