// Output extents and leading pads of convolution-like and pooling ops (shared by the shape rules
// and the CPU executions).
#ifndef MNN_SHAPE_CONVSHAPEUTILS_HPP
#define MNN_SHAPE_CONVSHAPEUTILS_HPP

#include <algorithm>

#include "MNN_generated.h"

namespace MNN {
namespace convshape {

struct Window {
    int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
};

inline Window windowOf(const Convolution2DCommon* c) {
    Window w;
    w.kh = c->kernelY();
    w.kw = c->kernelX();
    w.sh = c->strideY();
    w.sw = c->strideX();
    w.dh = c->dilateY();
    w.dw = c->dilateX();
    return w;
}

// Bound on kernel extents, strides and pads: keeps every index product inside int.
constexpr long kMaxWindow = 1L << 16;

inline bool validWindow(const Window& w) {
    if (w.kh <= 0 || w.kw <= 0 || w.sh <= 0 || w.sw <= 0 || w.dh <= 0 || w.dw <= 0) return false;
    const long keh = (long)(w.kh - 1) * w.dh + 1, kew = (long)(w.kw - 1) * w.dw + 1;
    return keh <= kMaxWindow && kew <= kMaxWindow && w.sh <= kMaxWindow && w.sw <= kMaxWindow;
}

inline bool validPads(const int pads[4]) {
    for (int i = 0; i < 4; ++i) {
        if (pads[i] < 0 || pads[i] > kMaxWindow) return false;
    }
    return true;
}

// Explicit pads of a Caffe-mode op: top, left, bottom, right.
inline void explicitPads(const Convolution2DCommon* c, int pads[4]) {
    if (c->pads() != nullptr && c->pads()->size() >= 4) {
        pads[0] = c->pads()->Get(0);
        pads[1] = c->pads()->Get(1);
        pads[2] = c->pads()->Get(2);
        pads[3] = c->pads()->Get(3);
    } else if (c->pads() != nullptr && c->pads()->size() == 2) {
        pads[0] = pads[2] = c->pads()->Get(0);
        pads[1] = pads[3] = c->pads()->Get(1);
    } else {
        pads[0] = pads[2] = c->padY();
        pads[1] = pads[3] = c->padX();
    }
}

// Convolution output extent along one axis; -1 when it would not be positive.
inline int convOut(int in, int k, int s, int d, int padBegin, int padEnd, PadMode mode) {
    const long ke = (long)(k - 1) * d + 1;
    long out;
    if (mode == PadMode_SAME) {
        out = ((long)in + s - 1) / s;
    } else if (mode == PadMode_VALID) {
        out = ((long)in - ke + s) / s;
        if ((long)in - ke < 0) out = 0;
    } else {
        const long span = (long)in + padBegin + padEnd - ke;
        out = span < 0 ? 0 : span / s + 1;
    }
    return out > 0 && out < (1L << 30) ? (int)out : -1;
}

// Leading pad used by the convolution for the given extents.
inline int convPadBegin(int in, int out, int k, int s, int d, int padBegin, PadMode mode) {
    if (mode == PadMode_SAME) {
        const long ke = (long)(k - 1) * d + 1;
        const long need = (long)(out - 1) * s + ke - in;
        return need > 0 ? (int)(need / 2) : 0;
    }
    if (mode == PadMode_VALID) return 0;
    return padBegin;
}

// Trailing pad the output extent reaches into (0 when the last window ends inside the input).
inline int convPadEnd(int in, int out, int k, int s, int d, int padBegin) {
    const long ke = (long)(k - 1) * d + 1;
    const long end = (long)(out - 1) * s + ke - in - padBegin;
    return end > 0 ? (int)std::min(end, 1L << 30) : 0;
}

// Transposed convolution output extent; -1 when not positive.
inline int deconvOut(int in, int k, int s, int d, int padBegin, int padEnd, PadMode mode) {
    const long ke = (long)(k - 1) * d + 1;
    long out;
    if (mode == PadMode_SAME) {
        out = (long)in * s;
    } else if (mode == PadMode_VALID) {
        out = (long)(in - 1) * s + ke;
    } else {
        out = (long)(in - 1) * s + ke - padBegin - padEnd;
    }
    return out > 0 && out < (1L << 30) ? (int)out : -1;
}

inline int deconvPadBegin(int in, int out, int k, int s, int d, int padBegin, PadMode mode) {
    if (mode == PadMode_SAME) {
        const long ke = (long)(k - 1) * d + 1;
        const long extra = (long)(in - 1) * s + ke - out;
        return extra > 0 ? (int)(extra / 2) : 0;
    }
    if (mode == PadMode_VALID) return 0;
    return padBegin;
}

} // namespace convshape
} // namespace MNN

#endif
