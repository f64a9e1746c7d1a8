// Output extents and pads of Pooling (shared by its shape rule and execution).
#ifndef MNN_SHAPE_POOLSHAPEUTILS_HPP
#define MNN_SHAPE_POOLSHAPEUTILS_HPP

#include <algorithm>

#include "MNN_generated.h"
#include "shape/ConvShapeUtils.hpp"

namespace MNN {
namespace poolshape {

struct Resolved {
    int oh = 0, ow = 0;
    int kh = 1, kw = 1, sh = 1, sw = 1;
    int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
    bool countPadding = true;
};

inline int outExtent(int in, int k, int s, int padBegin, int padEnd, PoolPadType type, bool ceilMode) {
    long out;
    if (type == PoolPadType_SAME) {
        out = ((long)in + s - 1) / s;
    } else if (type == PoolPadType_VALID) {
        out = (long)in - k < 0 ? 0 : ((long)in - k + s) / s;
    } else {
        // Ceil mode takes a window larger than the input (clipped to it) when the rounding, which
        // truncates towards zero, still gives an output.
        const long span = (long)in + padBegin + padEnd - k;
        if (span < 0 && !ceilMode) return -1;
        out = (ceilMode ? (span + s - 1) / s : span / s) + 1;
        // The last window must start inside the input or its leading pad.
        if (padBegin > 0 && (out - 1) * s >= (long)in + padBegin) --out;
    }
    return out > 0 && out < (1L << 30) ? (int)out : -1;
}

// A copy of the pooling parameters (executions must not keep pointers into the model).
struct Params {
    bool isGlobal = false;
    bool isMax = true;
    bool ceilMode = true;
    PoolPadType padType = PoolPadType_CAFFE;
    int kh = 1, kw = 1, sh = 1, sw = 1;
    int pads[4] = {0, 0, 0, 0}; // top, left, bottom, right
    bool padsList = false;      // the pads came from the list (ONNX), not padX/padY (Caffe)

    static Params of(const Pool* p) {
        Params r;
        r.isGlobal = p->isGlobal();
        r.isMax = p->type() == PoolType_MAXPOOL;
        r.ceilMode = p->ceilModel();
        r.padType = p->padType();
        r.kh = p->kernelY();
        r.kw = p->kernelX();
        r.sh = p->strideY();
        r.sw = p->strideX();
        r.pads[0] = r.pads[2] = p->padY();
        r.pads[1] = r.pads[3] = p->padX();
        if (p->pads() != nullptr && p->pads()->size() >= 4) {
            for (int i = 0; i < 4; ++i) r.pads[i] = p->pads()->Get(i);
            r.padsList = true;
        }
        return r;
    }
};

// False when the parameters or the input extents do not give a positive output.
inline bool resolve(const Params& p, int ih, int iw, Resolved* r) {
    if (ih <= 0 || iw <= 0) return false;
    if (p.isGlobal) {
        r->oh = r->ow = 1;
        r->kh = ih;
        r->kw = iw;
        r->sh = r->sw = 1;
        r->padTop = r->padLeft = r->padBottom = r->padRight = 0;
        r->countPadding = true;
        return ih > 0 && iw > 0;
    }
    r->kh = p.kh;
    r->kw = p.kw;
    r->sh = p.sh;
    r->sw = p.sw;
    convshape::Window window;
    window.kh = p.kh;
    window.kw = p.kw;
    window.sh = p.sh;
    window.sw = p.sw;
    if (!convshape::validWindow(window) || !convshape::validPads(p.pads)) return false;
    const int* pads = p.pads;
    r->oh = outExtent(ih, r->kh, r->sh, pads[0], pads[2], p.padType, p.ceilMode);
    r->ow = outExtent(iw, r->kw, r->sw, pads[1], pads[3], p.padType, p.ceilMode);
    if (r->oh <= 0 || r->ow <= 0) return false;
    if (p.padType == PoolPadType_SAME) {
        const int needH = std::max(0, (r->oh - 1) * r->sh + r->kh - ih);
        const int needW = std::max(0, (r->ow - 1) * r->sw + r->kw - iw);
        r->padTop = needH / 2;
        r->padBottom = needH - r->padTop;
        r->padLeft = needW / 2;
        r->padRight = needW - r->padLeft;
        r->countPadding = false;
    } else if (p.padType == PoolPadType_VALID) {
        r->countPadding = false;
    } else {
        r->padTop = pads[0];
        r->padLeft = pads[1];
        r->padBottom = pads[2];
        r->padRight = pads[3];
        // Caffe's average counts the padding; a pads list averages over the cells inside.
        r->countPadding = !p.padsList;
    }
    return true;
}

} // namespace poolshape
} // namespace MNN

#endif
