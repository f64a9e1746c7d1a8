/*
 * Builds a small network whose outputs are fixed detection grids, for driving a detector with
 * known boxes. planLayout checks the spec and fixes where objectness, offsets, sizes and class
 * scores sit among each anchor's channels. For every grid, gridValues turns each box into a cell
 * and the anchor nearest its shape, using place, and writes logits into a constant tensor that
 * holds the "nothing here" logit elsewhere. addGridOutput then averages the input per cell,
 * applies a 1x1 convolution and adds that constant. With byDarkness, the convolution scores the
 * dark and light classes from the cell's mean of input channel 0, so the image decides the class.
 */
#include "yolo_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <utility>

#include "modelkit/NetBuilder.hpp"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"

namespace yolomodel {

namespace {

constexpr float kOff = -30.f;       // logit of "nothing here"
constexpr float kDarkGain = 40.f;   // slope of the darkness classes
constexpr float kFracLimit = 1e-4f; // keeps a sigmoid offset inside (0, 1)

// Clamping keeps 0 and 1 finite: p = 1 gives about 13.8 instead of infinity, and p = 0.5 gives 0.
float logit(float p) {
    p = std::min(1.f - 1e-6f, std::max(1e-6f, p));
    return std::log(p / (1.f - p));
}

// Cell, in-cell offset and network-input size of a box on one grid.
struct Placement {
    int cx = 0, cy = 0;
    float ox = 0.f, oy = 0.f; // raw offsets (card layout) or fractions for a sigmoid (letterbox)
    float w = 0.f, h = 0.f;   // in the anchors' unit
};

// Example of the card layout: input 416, image 640x480, centre (320, 240) gives scale 0.65, gx
// 6.5, gy 4.875, so cell (6, 4) with offsets 0.5 and 0.875. For the letterbox layout, 640x480 pads
// to 640x640 with padT 80, so on grid 13 gy = 319.5 / 640 x 13, about 6.49.
bool place(const Spec& s, const Box& b, int G, Placement& p, std::string& error) {
    const float W = static_cast<float>(s.imageWidth), H = static_cast<float>(s.imageHeight);
    const float xc = b.x + b.w / 2, yc = b.y + b.h / 2;
    float gx, gy;
    if (!s.letterbox) {
        // Square padding to the larger side, grid step 32 input pixels for every output.
        const float scale = static_cast<float>(s.input) / std::max(W, H);
        gx = xc * scale / 32.f;
        gy = yc * scale / 32.f;
        p.w = b.w * scale;
        p.h = b.h * scale;
    } else {
        // Undo what the detector's box mapping does: pixel = fraction x full size - pad + 0.5.
        const int C = s.imageWidth, R = s.imageHeight;
        const float ratio = 1.f; // square input
        int fullW, fullH;
        if (static_cast<float>(C) / static_cast<float>(R) > ratio) {
            fullW = C;
            fullH = static_cast<int>(static_cast<float>(C) / ratio);
        } else {
            fullW = static_cast<int>(ratio * static_cast<float>(R));
            fullH = R;
        }
        const int padL = (fullW - C) / 2, padT = (fullH - R) / 2;
        gx = (xc + padL - 0.5f) / fullW * G;
        gy = (yc + padT - 0.5f) / fullH * G;
        p.w = b.w / fullW;
        p.h = b.h / fullH;
    }
    // The negated comparison also rejects NaN sizes.
    if (!(b.w > 0.f) || !(b.h > 0.f)) {
        error = "a box needs a positive width and height";
        return false;
    }
    if (!(gx >= 0.f && gx < static_cast<float>(G)) || !(gy >= 0.f && gy < static_cast<float>(G)) ||
        !std::isfinite(p.w) || !std::isfinite(p.h)) {
        error = "a box centre lies outside the " + std::to_string(G) + "x" + std::to_string(G) + " grid";
        return false;
    }
    p.cx = std::min(G - 1, static_cast<int>(std::floor(gx)));
    p.cy = std::min(G - 1, static_cast<int>(std::floor(gy)));
    if (p.cx < 0 || p.cy < 0) {
        error = "a box centre lies outside the " + std::to_string(G) + "x" + std::to_string(G) + " grid";
        return false;
    }
    p.ox = gx - static_cast<float>(p.cx);
    p.oy = gy - static_cast<float>(p.cy);
    // The detector applies a sigmoid to the letterbox offsets, so their logits are stored; offset
    // 0 clamps to 1e-4 and becomes about -9.2.
    if (s.letterbox) {
        p.ox = logit(std::min(1.f - kFracLimit, std::max(kFracLimit, p.ox)));
        p.oy = logit(std::min(1.f - kFracLimit, std::max(kFracLimit, p.oy)));
    }
    return true;
}

} // namespace

// Width and height pairs in network-input pixels, the unit place gives p.w and p.h in the card
// layout.
const std::vector<float>& CardAnchors() {
    static const std::vector<float> a = {168.f, 302.f, 57.f, 221.f, 336.f, 284.f};
    return a;
}

// Pairs as fractions of the padded full image, the unit place uses in the letterbox layout.
const std::vector<float>& LetterboxAnchors() {
    static const std::vector<float> a = {0.2f, 0.15f, 0.45f, 0.35f, 0.9f, 0.6f};
    return a;
}

namespace {

// The channel layout every output shares: per anchor, objectness, two offsets, two sizes and
// the class scores (the card layout puts objectness first, the letterbox layout after the box).
struct Layout {
    const std::vector<float>* anchors = nullptr;
    int A = 0;       // anchors
    int classes = 0; // class channels
    int P = 0;       // channels per anchor
    int C = 0;       // channels of an output
    int objCh = 0, offCh = 0, sizeCh = 0;
};

// Checks the spec and works out the layout; false with error set.
bool planLayout(const Spec& s, Layout& L, std::string& error) {
    // Anchors given in the spec replace the defaults; an odd trailing value is dropped by the
    // halving.
    L.anchors = !s.anchors.empty() ? &s.anchors : (s.letterbox ? &LetterboxAnchors() : &CardAnchors());
    L.A = static_cast<int>(L.anchors->size() / 2);
    if (L.A < 1) {
        error = "no anchor pair";
        return false;
    }
    if (s.input < 1 || s.inputChannels < 1 || s.imageWidth < 1 || s.imageHeight < 1) {
        error = "input and image sizes must be at least 1";
        return false;
    }
    if (s.input > kMaxInput || s.inputChannels > kMaxChannels || s.imageWidth > kMaxImageSide ||
        s.imageHeight > kMaxImageSide || s.classes > kMaxClasses || L.A > kMaxAnchors) {
        error = "the input is at most " + std::to_string(kMaxInput) + ", an image side at most " +
                std::to_string(kMaxImageSide) + ", classes at most " + std::to_string(kMaxClasses);
        return false;
    }
    // The class count grows to cover every box class and the darkness classes: classes 2 with a
    // box of class 4 gives 5.
    int classes = s.classes;
    for (const Box& b : s.boxes) {
        if (b.cls < 0 || b.cls >= kMaxClasses) {
            error = "a class is 0 to " + std::to_string(kMaxClasses - 1);
            return false;
        }
        classes = std::max(classes, b.cls + 1);
    }
    if (s.byDarkness) {
        if (s.darkClass < 0 || s.lightClass < 0 || s.darkClass == s.lightClass || s.darkClass >= kMaxClasses ||
            s.lightClass >= kMaxClasses) {
            error = "the dark and light classes must be two different classes below " + std::to_string(kMaxClasses);
            return false;
        }
        classes = std::max(classes, std::max(s.darkClass, s.lightClass) + 1);
    }
    L.classes = std::max(classes, 1);
    // Example: 3 anchors and 2 classes give P = 7 and C = 21; channel k of anchor a is a x P + k.
    L.P = 5 + L.classes;
    L.C = L.A * L.P;
    // Card layout: objectness 0, offsets 1 and 2, sizes 3 and 4; letterbox: offsets 0 and 1, sizes
    // 2 and 3, objectness 4.
    L.objCh = s.letterbox ? 4 : 0;
    L.offCh = s.letterbox ? 0 : 1;
    L.sizeCh = s.letterbox ? 2 : 3;
    return true;
}

// The anchor of a cell not used yet whose shape is nearest the box's; -1 when all are used.
int nearestFreeAnchor(const Layout& L, const Placement& p, size_t cell, const std::set<std::pair<size_t, int>>& used) {
    const std::vector<float>& anchors = *L.anchors;
    int best = -1;
    float bestCost = 0.f;
    for (int a = 0; a < L.A; ++a) {
        if (used.count({cell, a}) != 0) continue;
        // The absolute log ratio costs a box twice an anchor's width the same as one half its
        // width; on a tie the lower anchor index stays.
        const float cost = std::fabs(std::log(p.w / anchors[2 * a])) + std::fabs(std::log(p.h / anchors[2 * a + 1]));
        if (best < 0 || cost < bestCost) {
            best = a;
            bestCost = cost;
        }
    }
    return best;
}

// The constant cell values of a G x G output: "nothing here" but where the boxes sit.
bool gridValues(const Spec& s, const Layout& L, int G, std::vector<float>& values, std::string& error) {
    const std::vector<float>& anchors = *L.anchors;
    const size_t plane = static_cast<size_t>(G) * G;
    // Channel-major like the {1, C, G, G} constant: channel ch of cell (cx, cy) sits at ch x G x G
    // + cy x G + cx.
    values.assign(static_cast<size_t>(L.C) * plane, 0.f);
    for (int a = 0; a < L.A; ++a) {
        // Only objectness and class channels start at kOff; offsets and sizes stay 0.
        std::fill_n(values.begin() + static_cast<size_t>(a * L.P + L.objCh) * plane, plane, kOff);
        for (int c = 0; c < L.classes; ++c)
            std::fill_n(values.begin() + static_cast<size_t>(a * L.P + 5 + c) * plane, plane, kOff);
    }
    std::set<std::pair<size_t, int>> used; // (cell, anchor)
    for (const Box& b : s.boxes) {
        // Grid 0 puts the box on every grid.
        if (b.grid != 0 && b.grid != G) continue;
        Placement p;
        if (!place(s, b, G, p, error)) return false;
        const size_t cell = static_cast<size_t>(p.cy) * G + p.cx;
        // Two boxes in one cell take different anchors, so a later box never overwrites an earlier
        // one.
        const int best = nearestFreeAnchor(L, p, cell, used);
        if (best < 0) {
            error = "more boxes in one cell than anchors";
            return false;
        }
        used.insert({cell, best});
        auto at = [&](int k) -> float& { return values[static_cast<size_t>(best * L.P + k) * plane + cell]; };
        at(L.objCh) = logit(b.obj);
        at(L.offCh) = p.ox;
        at(L.offCh + 1) = p.oy;
        // Stored as the log of size over anchor, so the anchor times exp of the value gives the
        // size back.
        at(L.sizeCh) = std::log(p.w / anchors[2 * best]);
        at(L.sizeCh + 1) = std::log(p.h / anchors[2 * best + 1]);
        if (s.byDarkness) {
            // The constant adds nothing here, so these scores come from the convolution alone.
            at(5 + s.darkClass) = 0.f; // the 1x1 convolution decides
            at(5 + s.lightClass) = 0.f;
        } else {
            at(5 + b.cls) = logit(b.prob);
        }
    }
    return true;
}

// Output gi of grid G: mean gray level per cell, then a 1x1 convolution (zero, or the darkness
// classes), plus the constant cell values.
void addGridOutput(modelkit::NetBuilder& nb, const Spec& s, const Layout& L, size_t gi, int G,
                   const std::vector<float>& values) {
    const std::string g = std::to_string(G);
    const std::string pooled = "pool" + g, conv = "conv" + g, bias = "cells" + g;
    const std::string out = gi < s.names.size() ? s.names[gi] : "grid" + g;
    // Kernel and stride input / G give exactly G cells per side: input 416 and grid 13 pool 32 x
    // 32 pixels.
    nb.addPool(pooled, "data", pooled, MNN::PoolType_AVEPOOL, s.input / G, s.input / G);
    modelkit::ConvParams cp;
    cp.inputCount = s.inputChannels;
    cp.outputCount = L.C;
    std::vector<float> w(static_cast<size_t>(L.C) * s.inputChannels, 0.f), bvals(static_cast<size_t>(L.C), 0.f);
    if (s.byDarkness) {
        for (int a = 0; a < L.A; ++a) {
            const int dark = a * L.P + 5 + s.darkClass, light = a * L.P + 5 + s.lightClass;
            // Only the weight from input channel 0 is set, so dark scores 40 x (darkBelow - mean)
            // and light the negation: darkBelow 0.5 and mean 0.3 give +8 and -8.
            w[static_cast<size_t>(dark) * s.inputChannels] = -kDarkGain;
            bvals[dark] = kDarkGain * s.darkBelow;
            w[static_cast<size_t>(light) * s.inputChannels] = kDarkGain;
            bvals[light] = -kDarkGain * s.darkBelow;
        }
    }
    nb.addConvolution(conv, pooled, conv, cp, w, bvals);
    nb.addConst(bias, {1, L.C, G, G}, values);
    // The output is the convolution plus the constant cell values, element by element.
    nb.addBinary(out, conv, bias, out, MNN::BinaryOpOperation_ADD);
    nb.addOutputName(out);
}

} // namespace

bool Build(const Spec& s, std::vector<uint8_t>& model, std::string& error) {
    Layout L;
    if (!planLayout(s, L, error)) return false;
    std::vector<int> grids = s.grids;
    // Without grids, one grid of input / 32 cells, at least 1, is built.
    if (grids.empty()) grids.push_back(std::max(1, s.input / 32));
    modelkit::NetBuilder nb;
    nb.addInput("data", {1, s.inputChannels, s.input, s.input});
    for (size_t gi = 0; gi < grids.size(); ++gi) {
        const int G = grids[gi];
        // A grid that does not divide the input would leave the pooling without exactly G cells.
        if (G < 1 || s.input % G != 0) {
            error = "grid " + std::to_string(G) + " does not divide the input " + std::to_string(s.input);
            return false;
        }
        // The product is taken in 64 bits so a large grid cannot overflow int before the limit
        // check.
        if (static_cast<uint64_t>(L.C) * static_cast<uint64_t>(G) * static_cast<uint64_t>(G) > kMaxOutputValues) {
            error = "grid " + std::to_string(G) + " with " + std::to_string(L.C) + " channels is too large";
            return false;
        }
        std::vector<float> values;
        if (!gridValues(s, L, G, values, error)) return false;
        addGridOutput(nb, s, L, gi, G, values);
    }
    // finish runs only once every grid output has been added.
    model = nb.finish();
    return true;
}

bool BuildFile(const Spec& spec, const std::string& path, std::string& error) {
    std::vector<uint8_t> model;
    if (!Build(spec, model, error)) return false;
    // A failed build returns before ReplaceFile, so the file at path is not touched.
    return platform_files::ReplaceFile(path, model, error);
}

std::string AnchorsJson(const std::vector<float>& anchors) {
    std::string text;
    for (size_t i = 0; i < anchors.size(); ++i) {
        char buf[32];
        // Values are joined with ", " at up to nine significant digits: the card anchors give
        // "168, 302, 57, 221, 336, 284".
        platform_numtext::FormatTo(buf, sizeof(buf), "%s%.9g", i == 0 ? "" : ", ", static_cast<double>(anchors[i]));
        text += buf;
    }
    // The list is one JSON string value, not an array.
    return "{\"anchors\": \"" + text + "\"}\n";
}

} // namespace yolomodel
