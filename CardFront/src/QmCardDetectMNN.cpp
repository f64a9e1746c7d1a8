/*
 * Finds card regions in an image with a single-input MNN network, turns the image upright by the
 * best region, and scores that region's clarity. DoTextFieldDetect needs a successful
 * LoadModelFromPb first. It pads the image to a square at the top-left, shrinks it to the network
 * input and feeds a gray float plane to AnchorNetwork::run. run hands each 4-D output to
 * ForwardRegion1, which decodes anchor-grid cells into flat proposal records and suppresses
 * overlaps within each class. GetBox then keeps at most one box per class. image_width and
 * image_height are written before the network runs and read by every decode and conversion;
 * num_classes is rewritten by each decoded output.
 */
#include "cardfront/QmCardDetectMNN.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>
#include <opencv2/imgproc.hpp>

#include "cardfront/card_quality.h"

namespace qmocr_yolo_mnn {

namespace {

// Edges are clamped to plus or minus 2^30 so the int casts in BoxFromEdges stay in range; a NaN
// edge ends up at -2^30.
constexpr float kEdgeLimit = 1073741824.f; // 2^30
// A box is dropped in SelectBoxes when more than this fraction of the earlier box's area lies
// inside the later one.
constexpr float kClassOverlap = 0.6f;

float limitEdge(float v) {
    return std::min(kEdgeLimit, std::max(-kEdgeLimit, v));
}

} // namespace

AnchorNetwork::AnchorNetwork() = default;

AnchorNetwork::~AnchorNetwork() {
    release();
}

// session and input belong to the interpreter, so they are cleared to keep them from dangling; the
// zero sizes make run reject every plane.
void AnchorNetwork::release() {
    net.reset(); // ends its session
    session = nullptr;
    input = nullptr;
    channels = height = width = 0;
}

// Releases first, so a failed load never leaves an earlier model in use. Any failure (no file, no
// session, an input that is not 4-D with every side at least 1) releases again and returns -1.
// Only channels, height and width are kept; the batch size is checked but not stored.
int AnchorNetwork::load(const char* path, int threads) {
    release();
    if (path == nullptr) return -1;
    net.reset(MNN::Interpreter::createFromFile(path));
    if (!net) return -1;
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_CPU;
    config.numThread = threads;
    config.backupType = MNN_FORWARD_CPU;
    session = net->createSession(config);
    input = session != nullptr ? net->getSessionInput(session, nullptr) : nullptr;
    if (input == nullptr) {
        release();
        return -1;
    }
    const std::vector<int> shape = input->shape();
    if (shape.size() != 4 || shape[1] < 1 || shape[2] < 1 || shape[3] < 1 || shape[0] < 1) {
        release();
        return -1;
    }
    channels = shape[1];
    height = shape[2];
    width = shape[3];
    return 0;
}

// The plane must be one float channel of exactly height by width. Each 4-D output that copies to
// host goes to output along with its shape; other outputs are skipped silently, and true is
// returned even if none was passed on.
bool AnchorNetwork::run(const cv::Mat& plane,
                        const std::function<void(const float*, const std::vector<int>&)>& output) const {
    if (!net || session == nullptr || input == nullptr) return false;
    if (plane.type() != CV_32FC1 || plane.rows != height || plane.cols != width) return false;
    MNN::Tensor host(input, MNN::Tensor::CAFFE);
    float* dst = host.host<float>();
    // host.size() is in bytes; zeroing the whole tensor leaves every channel and batch entry after
    // the first plane at 0.
    std::memset(dst, 0, static_cast<size_t>(host.size()));
    for (int y = 0; y < height; ++y) {
        // Copied row by row because a cv::Mat row may be padded, so the plane need not be
        // continuous.
        std::memcpy(dst + static_cast<size_t>(y) * width, plane.ptr<float>(y), sizeof(float) * width);
    }
    if (!input->copyFromHostTensor(&host)) return false;
    if (net->runSession(session) != MNN::NO_ERROR) return false;
    // The map is ordered by name.
    for (const auto& item : net->getSessionOutputAll(session)) {
        const MNN::Tensor* out = item.second;
        if (out == nullptr || out->dimensions() != 4) continue;
        MNN::Tensor hostOut(out, MNN::Tensor::CAFFE);
        if (!out->copyToHostTensor(&hostOut)) continue;
        output(hostOut.host<float>(), hostOut.shape());
    }
    return true;
}

// Mirrors DecodeAnchorGrid's layout. With A pairs, an output whose channel count C is under 6A
// yields no class and is skipped. Otherwise C must split evenly: for 3 anchors, C = 18 gives 6
// values per anchor and 1 class, while C = 20 returns -1. Returns 0 only if at least one output
// would be decoded.
int AnchorNetwork::CheckAnchors(const std::vector<float>& anchors) const {
    const size_t A = anchors.size() / 2;
    if (!net || session == nullptr || A == 0) return -1;
    bool decoded = false;
    for (const auto& item : net->getSessionOutputAll(session)) {
        const MNN::Tensor* out = item.second;
        if (out == nullptr || out->dimensions() != 4) continue;
        const size_t C = static_cast<size_t>(std::max(out->channel(), 0));
        if (C < 6 * A) continue; // the decoder skips it
        if (C % A != 0) return -1;
        decoded = true;
    }
    return decoded ? 0 : -1;
}

// Needs at least one whole pair, and every value must be in (0, maxValue]; a NaN fails both
// comparisons.
bool AnchorsUsable(const std::vector<float>& anchors, float maxValue) {
    if (anchors.size() < 2 || anchors.size() % 2 != 0) return false;
    return std::all_of(anchors.begin(), anchors.end(), [maxValue](float v) { return v > 0.f && v <= maxValue; });
}

int CheckAnchorLayout(const AnchorNetwork& network, const std::vector<float>& anchors, float inputSide) {
    // The largest allowed anchor grows with the larger input side.
    if (!AnchorsUsable(anchors, kMaxAnchorInputs * inputSide)) return -1;
    return network.CheckAnchors(anchors);
}

// data holds A blocks of P channel planes, each gh by gw, where P = C / A. Channel `objectness` is
// the objectness logit, channels 1-4 feed geometry, and channels from 5 on are class logits. Each
// kept cell adds one record {score, cx, cy, w, h, class, prob}. Returns the class count of this
// output, or numClasses unchanged if anchors, data or shape are unusable. Example: C = 18 and A =
// 3 give P = 6 and 1 class; anchor 1 starts 6 * gh * gw floats in.
int DecodeAnchorGrid(const float* data, const std::vector<int>& shape, const std::vector<float>& anchors,
                     float scoreThresh, int objectness, const CellGeometry& geometry, int numClasses,
                     std::vector<float>& proposals) {
    const int A = static_cast<int>(anchors.size() / 2);
    if (A == 0) return numClasses;
    if (data == nullptr || shape.size() != 4) return numClasses;
    const int C = shape[1], gh = shape[2], gw = shape[3];
    const int P = C / A;
    const int classes = P - 5;
    // Returns early without decoding, but the caller still takes this class count, which may be
    // under 1.
    if (classes < 1 || gh < 1 || gw < 1) return classes;
    const size_t planeSize = static_cast<size_t>(gh) * gw;
    std::vector<float> v(static_cast<size_t>(P));
    for (int a = 0; a < A; ++a) {
        const float aw = anchors[2 * a], ah = anchors[2 * a + 1];
        const float* base = data + static_cast<size_t>(a) * P * planeSize;
        for (int y = 0; y < gh; ++y) {
            for (int x = 0; x < gw; ++x) {
                const size_t at = static_cast<size_t>(y) * gw + x;
                const float obj = sigmoid(base[static_cast<size_t>(objectness) * planeSize + at]);
                // The negated test also drops a NaN objectness.
                if (!(obj >= scoreThresh)) continue;
                for (int k = 0; k < P; ++k) v[k] = base[static_cast<size_t>(k) * planeSize + at];
                // Starting below any sigmoid means the first finite class always wins; a strict >
                // keeps the earliest class on ties.
                float prob = -1.f;
                int cls = 0;
                for (int c = 0; c < classes; ++c) {
                    const float p = sigmoid(v[5 + c]);
                    if (p > prob) {
                        prob = p;
                        cls = c;
                    }
                }
                const float score = prob * obj;
                if (!(score >= scoreThresh)) continue;
                float g[4];
                geometry(v.data(), x, y, gw, gh, aw, ah, g);
                // A record with any non-finite value is dropped, for example a geometry divided by
                // a zero scale.
                if (!std::isfinite(score) || !std::isfinite(g[0]) || !std::isfinite(g[1]) || !std::isfinite(g[2]) ||
                    !std::isfinite(g[3]) || !std::isfinite(prob)) {
                    continue;
                }
                const float rec[kRecordSize] = {score, g[0], g[1], g[2], g[3], static_cast<float>(cls), prob};
                proposals.insert(proposals.end(), rec, rec + kRecordSize);
            }
        }
    }
    return classes;
}

// Records are center/size at indices 1-4. The intersection is divided by each area and the larger
// result is kept, so it is measured against the smaller box: a 10x10 box inside a 20x20 box gives
// 1.
float ProposalOverlap(const float* a, const float* b) {
    const float ow = std::min(a[1] + a[3] / 2, b[1] + b[3] / 2) - std::max(a[1] - a[3] / 2, b[1] - b[3] / 2);
    const float oh = std::min(a[2] + a[4] / 2, b[2] + b[4] / 2) - std::max(a[2] - a[4] / 2, b[2] - b[4] / 2);
    const float inter = (ow < 0 || oh < 0) ? 0.f : ow * oh;
    return std::max(inter / (a[3] * a[4]), inter / (b[3] * b[4]));
}

// Collects the offsets of records whose class is in [0, numClasses). Past kMaxSuppressed, only the
// best-scoring ones stay; the rest get score 0, which removes them later. The offsets returned are
// ascending.
std::vector<size_t> SuppressionMembers(std::vector<float>& p, int numClasses) {
    std::vector<size_t> members;
    for (size_t i = 0; i + kRecordSize <= p.size(); i += kRecordSize) {
        const int c = ProposalClass(&p[i]);
        if (c >= 0 && c < numClasses) members.push_back(i);
    }
    if (members.size() <= kMaxSuppressed) return members;
    auto rank = [&p](size_t i) { return std::isnan(p[i]) ? -std::numeric_limits<float>::infinity() : p[i]; };
    // Higher score first, then list order: a total order, so the best kMaxSuppressed are one set.
    auto before = [&rank](size_t a, size_t b) {
        const float ra = rank(a), rb = rank(b);
        return ra > rb || (ra == rb && a < b);
    };
    std::vector<size_t> kept = members;
    // nth_element moves the kMaxSuppressed best to the front in no set order; sorting them by
    // offset lets one pass over the ascending members spot the losers.
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kMaxSuppressed) - 1, kept.end(), before);
    kept.resize(kMaxSuppressed);
    std::sort(kept.begin(), kept.end());
    size_t k = 0;
    for (size_t i : members) {
        if (k < kept.size() && kept[k] == i) {
            ++k;
        } else {
            p[i] = 0.f;
        }
    }
    return kept;
}

// Within a class, each overlapping pair zeroes the lower score; on equal scores the later record
// loses. A zeroed record stays in the list and can still zero another one only if that one's score
// is also zero. Each pass is quadratic in its class size, which SuppressionMembers bounds.
void SuppressWithinClasses(std::vector<float>& p, int numClasses, float thresh) {
    if (numClasses < 1) return;
    // Proposals of each class in list order; pairs never cross classes.
    std::vector<std::vector<size_t>> byClass(static_cast<size_t>(numClasses));
    for (size_t i : SuppressionMembers(p, numClasses)) byClass[static_cast<size_t>(ProposalClass(&p[i]))].push_back(i);
    for (const std::vector<size_t>& members : byClass) {
        for (size_t m = 0; m < members.size(); ++m) {
            float* a = &p[members[m]];
            for (size_t k = m + 1; k < members.size(); ++k) {
                float* b = &p[members[k]];
                if (ProposalOverlap(a, b) > thresh) {
                    if (a[0] < b[0]) {
                        a[0] = 0.f;
                    } else {
                        b[0] = 0.f;
                    }
                }
            }
        }
    }
}

// Left and top are clamped to at least 0, right and bottom to at most W-1 and H-1, and the casts
// truncate. Example: left -5 and right 700 with W 640 give x 0 and width 639. A box lying wholly
// past the image gets a negative width.
box BoxFromEdges(float left, float top, float right, float bottom, int W, int H, int classId, float score,
                 float classProb) {
    left = limitEdge(std::max(left, 0.f));
    top = limitEdge(std::max(top, 0.f));
    right = limitEdge(std::min(right, static_cast<float>(W - 1)));
    bottom = limitEdge(std::min(bottom, static_cast<float>(H - 1)));
    box b;
    b.class_id = classId;
    b.x = static_cast<int>(left);
    b.y = static_cast<int>(top);
    b.width = static_cast<int>(right - left);
    b.height = static_cast<int>(bottom - top);
    b.score = score;
    b.class_prob = classProb;
    return b;
}

// Keeps the highest-scoring box of each class; ties keep the first. The map orders survivors by
// class id. Then, across classes, the earlier box is compared with each later one: if more than
// 0.6 of its area overlaps, the lower score is zeroed, while equal scores keep both. Survivors are
// appended to out, which is never cleared here.
void SelectBoxes(const std::vector<box>& candidates, std::vector<box>& out) {
    std::map<int, box> best;
    for (const box& c : candidates) {
        auto it = best.find(c.class_id);
        if (it == best.end()) {
            best.emplace(c.class_id, c);
        } else if (c.score > it->second.score) {
            it->second = c;
        }
    }
    std::vector<box> kept;
    for (const auto& item : best) kept.push_back(item.second);
    for (size_t i = 0; i < kept.size(); ++i) {
        box& a = kept[i];
        for (size_t j = i + 1; j < kept.size(); ++j) {
            // A zeroed box no longer suppresses anything.
            if (a.score == 0.f) break;
            box& b = kept[j];
            if (b.score == 0.f) continue;
            // 64-bit sums keep x + width from overflowing int.
            const int64_t ow = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width) - std::max(a.x, b.x);
            const int64_t oh = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height) - std::max(a.y, b.y);
            const int64_t area = int64_t{a.width} * a.height;
            if (ow < 0 || oh < 0 || a.width <= 0 || a.height <= 0 || area <= 0) continue;
            const float measure = static_cast<float>(ow * oh) / static_cast<float>(area);
            if (measure > kClassOverlap) {
                if (a.score < b.score) {
                    a.score = 0.f;
                } else if (b.score < a.score) {
                    b.score = 0.f;
                }
            }
        }
    }
    for (const box& b : kept) {
        if (b.score != 0.f) out.push_back(b);
    }
}

// The canvas is the bounding size of the rotated image: 100x50 at 90 degrees gives 50x100. The
// rotation is about the source center, and the shift moves that center to the canvas center.
// Without exactHalf the shift uses integer halves: 101x50 at 90 degrees shifts x by -25 rather
// than -25.5.
cv::Mat TurnMatrix(cv::Size size, float angle, bool exactHalf, cv::Size& canvas) {
    // A whole number of turns changes nothing; an angle that is no number turns nothing.
    angle = std::isfinite(angle) ? static_cast<float>(std::fmod(static_cast<double>(angle), 360.0)) : 0.f;
    const float a = static_cast<float>(static_cast<double>(angle) * CV_PI / 180.0);
    const float s = std::fabs(std::sin(a)), c = std::fabs(std::cos(a));
    const float C = static_cast<float>(size.width), R = static_cast<float>(size.height);
    canvas = cv::Size(static_cast<int>(s * R + c * C), static_cast<int>(c * R + s * C));
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(C * 0.5f, R * 0.5f), angle, 1.0);
    if (exactHalf) {
        M.at<double>(0, 2) += (canvas.width - size.width) * 0.5;
        M.at<double>(1, 2) += (canvas.height - size.height) * 0.5;
    } else {
        M.at<double>(0, 2) += (canvas.width - size.width) / 2;
        M.at<double>(1, 2) += (canvas.height - size.height) / 2;
    }
    return M;
}

// Warps the whole image onto the canvas and fills uncovered pixels with black. rect's four corners
// are mapped the same way, and their bounding box is clipped to the canvas; an empty result
// becomes a zero rect. A cv::Exception releases out and returns -1.
int RotateImageRect(cv::Mat image, cv::Rect& rect, cv::Mat& out, cv::Rect& outRect, float angle) {
    try {
        cv::Size canvas;
        const cv::Mat M = TurnMatrix(image.size(), angle, false, canvas);
        cv::Mat turned;
        cv::warpAffine(image, turned, M, canvas, cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
        const std::vector<cv::Point2f> corners = {
            {static_cast<float>(rect.x), static_cast<float>(rect.y)},
            {static_cast<float>(rect.x + rect.width), static_cast<float>(rect.y)},
            {static_cast<float>(rect.x), static_cast<float>(rect.y + rect.height)},
            {static_cast<float>(rect.x + rect.width), static_cast<float>(rect.y + rect.height)}};
        std::vector<cv::Point2f> mapped;
        cv::transform(corners, mapped, M);
        const cv::Rect r = cv::boundingRect(mapped) & cv::Rect(0, 0, canvas.width, canvas.height);
        outRect = r.empty() ? cv::Rect(0, 0, 0, 0) : r;
        out = turned;
        return 0;
    } catch (const cv::Exception&) {
        out.release();
        outRect = cv::Rect(0, 0, 0, 0);
        return -1;
    }
}

// Classes 0-35 form groups of four (13 is in group 3); 36 is group 9, and anything else is -1.
int RegionClassGroup(int c) {
    if (c < 0 || c > 36) return -1;
    return c == 36 ? 9 : c / 4;
}

bool RegionModeAccepts(int mode, int c) {
    const int g = RegionClassGroup(c);
    if (g < 0) return false;
    // Each mode takes a fixed set of groups; an unlisted mode accepts every valid class.
    switch (mode) {
        case 0:
            return g == 0 || g == 1;
        case 1:
            return g == 2;
        case 2:
            return g == 4 || g == 5;
        case 3:
            return g >= 6 && g <= 8;
        case 4:
            return g == 3;
        default:
            return true;
    }
}

// The position within a group of four picks the angle: 13 gives 1, so 270. The double modulo maps
// -1 to 3, so 90.
float UprightAngle(int c) {
    static const float kAngles[4] = {0.f, 270.f, 180.f, 90.f};
    return kAngles[((c % 4) + 4) % 4];
}

// Chooses the highest-scoring accepted box whose score is positive and above thresh; ties keep the
// first, and NaN scores never qualify. A clone is rotated, so image changes only on success. One
// quad is then appended, clockwise from the top-left of the rotated rect.
void TurnToBestRegion(const std::vector<box>& boxes, cv::Mat& image, std::vector<Quad>& regions, float thresh,
                      const std::function<bool(int)>& accept, const std::function<float(int)>& angle,
                      const std::function<int(cv::Mat, cv::Rect&, cv::Mat&, cv::Rect&, float)>& rotate) {
    const box* chosen = nullptr;
    for (const box& b : boxes) {
        if (!accept(b.class_id) || !(b.score > 0.f) || !(b.score > thresh)) continue;
        if (chosen == nullptr || b.score > chosen->score) chosen = &b;
    }
    if (chosen == nullptr) return;
    cv::Rect rect(chosen->x, chosen->y, chosen->width, chosen->height);
    cv::Mat turned;
    cv::Rect outRect;
    if (rotate(image.clone(), rect, turned, outRect, angle(chosen->class_id)) != 0) return;
    image = turned;
    const float x = static_cast<float>(outRect.x), y = static_cast<float>(outRect.y);
    const float r = static_cast<float>(outRect.x + outRect.width), b = static_cast<float>(outRect.y + outRect.height);
    regions.push_back(Quad{{x, y}, {r, y}, {r, b}, {x, b}});
}

// A failed detect leaves image and regions as they are. The driver path accepts classes 0-7, the
// same groups as mode 0, and ignores mode.
void DetectRegion(const DetectFn& detect, cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh,
                  bool driver) {
    std::vector<box> boxes;
    if (detect(image, boxes) != 0) return;
    if (driver) {
        TurnToBestRegion(
            boxes, image, regions, thresh, [](int c) { return c >= 0 && c <= 7; }, UprightAngle, RotateImageRect);
    } else {
        TurnToBestRegion(
            boxes, image, regions, thresh, [mode](int c) { return RegionModeAccepts(mode, c); }, UprightAngle,
            RotateImageRect);
    }
}

float AnalyzeRegion(const DetectFn& detect, cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh) {
    // Mode 10 selects the driver class set.
    DetectRegion(detect, image, regions, mode, thresh, mode == 10);
    return ScoreRegion(image, regions);
}

// Scores the first quad, taking corner 0 to corner 2 as its rect. Results: 0 with no usable quad,
// 0 when the unclipped rect covers under 15% of the image, -1 when the rect misses the image. A
// crop over 400 rows is shrunk to 200 rows at the same aspect, so 500 rows by 800 columns becomes
// 200 by 320.
float ScoreRegion(const cv::Mat& upright, const std::vector<Quad>& regions) {
    if (regions.empty() || regions.front().size() < 3) return 0.f;
    try {
        const Quad& q = regions.front();
        const cv::Rect cut(static_cast<int>(q[0].x), static_cast<int>(q[0].y), static_cast<int>(q[2].x - q[0].x),
                           static_cast<int>(q[2].y - q[0].y));
        const double area = static_cast<double>(cut.width) * cut.height;
        if (area < 0.15 * static_cast<double>(upright.cols) * upright.rows) return 0.f;
        const cv::Rect inside = cut & cv::Rect(0, 0, upright.cols, upright.rows);
        if (inside.empty()) return -1.f;
        cv::Mat region = upright(inside);
        if (region.rows > 400) {
            cv::Mat scaled;
            const int cols = static_cast<int>(200.0 / region.rows * region.cols);
            if (cols < 1) return -1.f;
            cv::resize(region, scaled, cv::Size(cols, 200), 0, 0, cv::INTER_LINEAR);
            region = scaled;
        }
        return cardfront::GetIdCardRegionClarity(region);
    } catch (const cv::Exception&) {
        return 0.f;
    }
}

QmCardDetectMNN::QmCardDetectMNN() = default;
QmCardDetectMNN::~QmCardDetectMNN() = default;

// The anchor text is ignored. loaded stays false unless the load succeeds, and load itself
// releases any earlier network. On success the input sizes, both thresholds and three fixed anchor
// pairs are set.
int QmCardDetectMNN::LoadModelFromPb(const char* modelPath, const char* /*anchorsText*/, int threads) {
    if (network.net) {
        std::printf("net is not NULL\n");
        std::fflush(stdout);
    }
    loaded = false;
    if (network.load(modelPath, threads) != 0) return -1;
    input_channels = network.channels;
    input_height = network.height;
    input_width = network.width;
    loaded = true;
    score_thresh = 0.06f;
    nms_thresh = 0.6f;
    anchors = {168.f, 302.f, 57.f, 221.f, 336.f, 284.f};
    return 0;
}

int QmCardDetectMNN::DoTextFieldDetect(cv::Mat& image, std::vector<box>& out) {
    // Needs a non-empty 8-bit BGR image and a loaded model.
    if (image.empty() || image.data == nullptr || image.type() != CV_8UC3 || !loaded) return -1;
    out.clear();
    // Read by ForwardRegion1 and GetBox while the network runs and after, so these must be set
    // before run.
    image_width = image.cols;
    image_height = image.rows;
    try {
        const int side = std::max(image.cols, image.rows);
        // Padding at the top-left lets one scale factor map network coordinates back to the
        // original pixels.
        cv::Mat square(side, side, CV_8UC3, cv::Scalar::all(0));
        image.copyTo(square(cv::Rect(0, 0, image.cols, image.rows)));
        cv::Mat resized, gray, plane;
        cv::resize(square, resized, cv::Size(input_width, input_height), 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(resized, gray, cv::COLOR_BGR2GRAY);
        gray.convertTo(plane, CV_32F, 1.0 / 255.0);
        std::vector<float> proposals;
        const bool ran = network.run(
            plane, [&](const float* data, const std::vector<int>& shape) { ForwardRegion1(data, shape, proposals); });
        if (!ran) return -1;
        GetBox(proposals, out);
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

int QmCardDetectMNN::CheckAnchorLayout() const {
    if (!loaded) return -1;
    // Anchors are checked against the larger input side.
    return qmocr_yolo_mnn::CheckAnchorLayout(network, anchors, static_cast<float>(std::max(input_width, input_height)));
}

void QmCardDetectMNN::ForwardRegion1(const float* data, const std::vector<int>& shape, std::vector<float>& proposals) {
    const int side = std::max(image_width, image_height);
    const float scale = side > 0 ? static_cast<float>(input_width) / static_cast<float>(side) : 0.f;
    num_classes = DecodeAnchorGrid(
        data, shape, anchors, score_thresh, 0,
        [scale](const float* v, int x, int y, int, int, float aw, float ah, float g[4]) {
            g[0] = (v[1] + static_cast<float>(x)) * 32.f / scale;
            g[1] = (v[2] + static_cast<float>(y)) * 32.f / scale;
            g[2] = std::exp(v[3]) * aw / scale;
            g[3] = std::exp(v[4]) * ah / scale;
        },
        num_classes, proposals);
    // Runs over the whole accumulated list after each output, so records from earlier outputs are
    // suppressed again together with the new ones.
    DoNms(proposals);
}

void QmCardDetectMNN::DoNms(std::vector<float>& proposals) {
    SuppressWithinClasses(proposals, num_classes, nms_thresh);
}

// Only records scoring strictly above score_thresh become boxes, so zeroed and NaN scores drop
// out. Center and size are turned into edges within the stored image size.
void QmCardDetectMNN::GetBox(const std::vector<float>& p, std::vector<box>& out) {
    std::vector<box> candidates;
    for (size_t i = 0; i + kRecordSize <= p.size(); i += kRecordSize) {
        const float* r = &p[i];
        if (!(r[0] > score_thresh)) continue;
        candidates.push_back(BoxFromEdges(r[1] - r[3] / 2, r[2] - r[4] / 2, r[1] + r[3] / 2, r[2] + r[4] / 2,
                                          image_width, image_height, ProposalClass(r), r[0], r[6]));
    }
    SelectBoxes(candidates, out);
}

// The detection used is DoTextFieldDetect; this path filters regions by mode.
void QmCardDetectMNN::DoRegionDetect(cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh) {
    DetectRegion([this](cv::Mat& m, std::vector<box>& b) { return DoTextFieldDetect(m, b); }, image, regions, mode,
                 thresh, false);
}

void QmCardDetectMNN::DoRegionDetect_driver(cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh) {
    // The driver path accepts classes 0-7 whatever mode is.
    DetectRegion([this](cv::Mat& m, std::vector<box>& b) { return DoTextFieldDetect(m, b); }, image, regions, mode,
                 thresh, true);
}

float QmCardDetectMNN::AnalyzeCardFront(cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh) {
    return AnalyzeRegion([this](cv::Mat& m, std::vector<box>& b) { return DoTextFieldDetect(m, b); }, image, regions,
                         mode, thresh);
}

} // namespace qmocr_yolo_mnn
