// Upper bounds of the frames the card front works on, checked before any work or allocation.
#pragma once

namespace cardfront {

// The largest frame side (detectCard of the C interface answers -3 beyond it,
// CardAlignment::detectCard -1).
constexpr int kMaxFrameSide = 8192;
// The largest ratio of rows to columns: the edge search scales every frame to 480 columns, so a
// very tall frame would give a huge scaled image.
constexpr int kMaxFrameAspect = 8;

} // namespace cardfront
