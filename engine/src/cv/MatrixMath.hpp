// 3x3 matrix helpers behind CV::Matrix. Row-major:
// [scaleX skewX transX; skewY scaleY transY; persp0 persp1 persp2].
#ifndef MNN_CV_MATRIXMATH_HPP
#define MNN_CV_MATRIXMATH_HPP

namespace MNN {
namespace CV {
namespace mat3 {

void identity(float m[9]);
void scale(float m[9], float sx, float sy, float px, float py);
void translate(float m[9], float dx, float dy);
// Rotation by `degrees` about (px, py); angles that are multiples of 90 are exact.
void rotate(float m[9], float degrees, float px, float py);
void skew(float m[9], float kx, float ky, float px, float py);
// out = a * b (apply b first, then a). out may alias a or b.
void concat(float out[9], const float a[9], const float b[9]);
// Inverse in out (may alias m); false and out untouched when m is singular or not finite.
bool invert(float out[9], const float m[9]);
// General inverse in double (out may alias m); false and out untouched when m is singular or the
// result is not finite.
bool invert(double out[9], const double m[9]);
bool isIdentity(const float m[9]);
bool hasPerspective(const float m[9]);
void mapXY(const float m[9], float x, float y, float* ox, float* oy);

} // namespace mat3
} // namespace CV
} // namespace MNN

#endif
