// Points and rectangles used by CV::Matrix.
#ifndef MNN_RECT_H
#define MNN_RECT_H

#include <MNN/MNNDefine.h>

namespace MNN {
namespace CV {

// Has no constructor, so fX and fY hold no set values until assigned or set() is called.
struct Point {
    float fX;
    float fY;

    void set(float x, float y) {
        fX = x;
        fY = y;
    }
};

// Edges are stored as given and never sorted, so width() or height() can be negative.
struct MNN_PUBLIC Rect {
    float fLeft;
    float fTop;
    float fRight;
    float fBottom;

    static Rect MakeEmpty() { return Rect{0, 0, 0, 0}; }
    static Rect MakeWH(float w, float h) { return Rect{0, 0, w, h}; }
    // Takes an origin and a size: (10, 20, 30, 40) gives right 40 and bottom 60.
    static Rect MakeXYWH(float x, float y, float w, float h) { return Rect{x, y, x + w, y + h}; }
    static Rect MakeLTRB(float l, float t, float r, float b) { return Rect{l, t, r, b}; }
    float left() const { return fLeft; }
    float top() const { return fTop; }
    float right() const { return fRight; }
    float bottom() const { return fBottom; }
    float width() const { return fRight - fLeft; }
    float height() const { return fBottom - fTop; }
    // True unless left < right and top < bottom. MakeWH(0, 5) is empty, and so is any rect with a
    // NaN edge, because comparisons with NaN are false.
    bool isEmpty() const { return !(fLeft < fRight && fTop < fBottom); }
    void setLTRB(float l, float t, float r, float b) {
        fLeft = l;
        fTop = t;
        fRight = r;
        fBottom = b;
    }
    void setXYWH(float x, float y, float w, float h) { setLTRB(x, y, x + w, y + h); }
};

} // namespace CV
} // namespace MNN

#endif
