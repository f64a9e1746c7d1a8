// 3x3 matrix for 2-D point mapping (affine and perspective), used by CV::ImageProcess.
#ifndef MNN_MATRIX_H
#define MNN_MATRIX_H

#include <stdint.h>
#include <string.h>

#include <MNN/MNNDefine.h>
#include <MNN/Rect.h>

namespace MNN {
namespace CV {

class MNN_PUBLIC Matrix {
public:
    Matrix() { setIdentity(); }

    static Matrix MakeScale(float sx, float sy) {
        Matrix m;
        m.setScale(sx, sy);
        return m;
    }
    static Matrix MakeScale(float scale) { return MakeScale(scale, scale); }
    static Matrix MakeTrans(float dx, float dy) {
        Matrix m;
        m.setTranslate(dx, dy);
        return m;
    }
    static Matrix MakeAll(float scaleX, float skewX, float transX, float skewY, float scaleY, float transY, float pers0,
                          float pers1, float pers2) {
        Matrix m;
        m.setAll(scaleX, skewX, transX, skewY, scaleY, transY, pers0, pers1, pers2);
        return m;
    }

    // Row-major element indices.
    enum {
        kMScaleX = 0,
        kMSkewX = 1,
        kMTransX = 2,
        kMSkewY = 3,
        kMScaleY = 4,
        kMTransY = 5,
        kMPersp0 = 6,
        kMPersp1 = 7,
        kMPersp2 = 8,
    };
    // Indices of an affine array of six values.
    enum {
        kAScaleX = 0,
        kASkewY = 1,
        kASkewX = 2,
        kAScaleY = 3,
        kATransX = 4,
        kATransY = 5,
    };

    bool isIdentity() const;
    bool isScaleTranslate() const;
    bool rectStaysRect() const;

    float operator[](int index) const { return fMat[index]; }
    float get(int index) const { return fMat[index]; }
    float getScaleX() const { return fMat[kMScaleX]; }
    float getScaleY() const { return fMat[kMScaleY]; }
    float getSkewY() const { return fMat[kMSkewY]; }
    float getSkewX() const { return fMat[kMSkewX]; }
    float getTranslateX() const { return fMat[kMTransX]; }
    float getTranslateY() const { return fMat[kMTransY]; }
    float getPerspX() const { return fMat[kMPersp0]; }
    float getPerspY() const { return fMat[kMPersp1]; }

    float& operator[](int index) { return fMat[index]; }
    void set(int index, float value) { fMat[index] = value; }
    void setScaleX(float v) { fMat[kMScaleX] = v; }
    void setScaleY(float v) { fMat[kMScaleY] = v; }
    void setSkewY(float v) { fMat[kMSkewY] = v; }
    void setSkewX(float v) { fMat[kMSkewX] = v; }
    void setTranslateX(float v) { fMat[kMTransX] = v; }
    void setTranslateY(float v) { fMat[kMTransY] = v; }
    void setPerspX(float v) { fMat[kMPersp0] = v; }
    void setPerspY(float v) { fMat[kMPersp1] = v; }

    void setAll(float scaleX, float skewX, float transX, float skewY, float scaleY, float transY, float persp0,
                float persp1, float persp2);

    // Copies the nine values out / in (row-major).
    void get9(float buffer[9]) const { memcpy(buffer, fMat, 9 * sizeof(float)); }
    void set9(const float buffer[9]);

    void reset();
    void setIdentity();

    void setTranslate(float dx, float dy);
    void setScale(float sx, float sy, float px, float py);
    void setScale(float sx, float sy);
    // Rotation by degrees about (px, py) / the origin.
    void setRotate(float degrees, float px, float py);
    void setRotate(float degrees);
    void setSinCos(float sinValue, float cosValue, float px, float py);
    void setSinCos(float sinValue, float cosValue);
    void setSkew(float kx, float ky, float px, float py);
    void setSkew(float kx, float ky);
    // this = a * b
    void setConcat(const Matrix& a, const Matrix& b);

    // this = this * T (the new transform applies first)
    void preTranslate(float dx, float dy);
    void preScale(float sx, float sy, float px, float py);
    void preScale(float sx, float sy);
    void preRotate(float degrees, float px, float py);
    void preRotate(float degrees);
    void preSkew(float kx, float ky, float px, float py);
    void preSkew(float kx, float ky);
    void preConcat(const Matrix& other);

    // this = T * this (the new transform applies last)
    void postTranslate(float dx, float dy);
    void postScale(float sx, float sy, float px, float py);
    void postScale(float sx, float sy);
    void postRotate(float degrees, float px, float py);
    void postRotate(float degrees);
    void postSkew(float kx, float ky, float px, float py);
    void postSkew(float kx, float ky);
    void postConcat(const Matrix& other);

    // Maps the four corners of src to dst (a projective map); false when it cannot be built.
    bool setRectToRect(const Rect& src, const Rect& dst);
    // Maps count (0 to 4) points of src onto dst.
    bool setPolyToPoly(const Point src[], const Point dst[], int count);

    // Writes the inverse into `inverse` (when not null); false when the matrix is singular.
    bool invert(Matrix* inverse) const;

    // Identity affine values (six floats).
    static void SetAffineIdentity(float affine[6]);
    bool asAffine(float affine[6]) const;
    void setAffine(const float affine[6]);

    void mapPoints(Point dst[], const Point src[], int count) const;
    void mapPoints(Point pts[], int count) const { this->mapPoints(pts, pts, count); }
    void mapXY(float x, float y, Point* result) const;
    Point mapXY(float x, float y) const {
        Point result;
        this->mapXY(x, y, &result);
        return result;
    }
    bool mapRect(Rect* dst, const Rect& src) const;
    bool mapRect(Rect* rect) const { return mapRect(rect, *rect); }

    friend MNN_PUBLIC bool operator==(const Matrix& a, const Matrix& b);
    friend MNN_PUBLIC bool operator!=(const Matrix& a, const Matrix& b) { return !(a == b); }

    void dump() const;

private:
    float fMat[9];
};

} // namespace CV
} // namespace MNN

#endif
