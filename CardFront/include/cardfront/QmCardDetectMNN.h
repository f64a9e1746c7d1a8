// Anchor-box card detector on the inference engine, and the pieces the other anchor-box
// detectors share: the network run, proposal suppression, box selection and the region turn.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace MNN {
class Interpreter;
class Session;
class Tensor;
} // namespace MNN

namespace qmocr_yolo_mnn {

// One detected box; x, y, width, height in pixels of the image given to the detection.
struct box {
    int class_id;
    int x;
    int y;
    int width;
    int height;
    float score;      // objectness times class probability
    float class_prob; // class probability alone
};

// Floats per proposal: score, centre x, centre y, width, height, class, class probability.
constexpr int kRecordSize = 7;

// A card region: top-left, top-right, bottom-right, bottom-left.
using Quad = std::vector<cv::Point_<float>>;

inline float sigmoid(float v) {
    return 1.f / (1.f + std::exp(-v));
}

// The class of a proposal record, truncated; -1 when it is not a class number.
inline int ProposalClass(const float* record) {
    const float c = record[5];
    return (c >= 0.f && c < 2147483520.f) ? static_cast<int>(c) : -1;
}

// The loaded network: interpreter, session and its single input.
struct AnchorNetwork {
    std::unique_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;
    MNN::Tensor* input = nullptr;
    int channels = 0;
    int height = 0;
    int width = 0;

    AnchorNetwork();
    ~AnchorNetwork();
    AnchorNetwork(const AnchorNetwork&) = delete;
    AnchorNetwork& operator=(const AnchorNetwork&) = delete;

    // 0, or -1 when the file gives no network or the input is not N x C x H x W with H, W >= 1.
    int load(const char* path, int threads);
    void release();
    // 0 when the anchors fit the outputs: at least one 4-D output holds whole anchors of at least 6
    // channels each (box, objectness and a class), and no other 4-D output of that many channels
    // holds part of an anchor. -1 otherwise, also without a network or an anchor pair.
    int CheckAnchors(const std::vector<float>& anchors) const;
    // Runs the network on a one-channel float plane of height x width (further input planes are
    // zero) and hands each 4-D output, in ascending name order, to `output` as NCHW floats.
    // False when the run fails.
    bool run(const cv::Mat& plane, const std::function<void(const float*, const std::vector<int>&)>& output) const;
};

// Largest anchor side, in network inputs.
constexpr float kMaxAnchorInputs = 64.f;

// Whether anchors are at least one whole (width, height) pair of values above 0 and at most
// maxValue (which leaves out values that are no number).
bool AnchorsUsable(const std::vector<float>& anchors, float maxValue);

// 0 when the anchors are usable with sides of at most kMaxAnchorInputs network inputs of
// `inputSide` and fit the network's outputs (AnchorNetwork::CheckAnchors); else -1.
int CheckAnchorLayout(const AnchorNetwork& network, const std::vector<float>& anchors, float inputSide);

// Cell geometry of a decoder: from the cell's values v (channels of one anchor), the cell
// (x, y), the grid size and the anchor, the centre x, centre y, width and height of a proposal.
using CellGeometry =
    std::function<void(const float* v, int x, int y, int gw, int gh, float aw, float ah, float out[4])>;

// Decodes one output of shape [N, C, gh, gw] into proposals. objectness is the channel of the
// objectness value within an anchor's channels; class channels start at 5. Outputs without an
// anchor pair or with fewer than 6 channels per anchor add nothing; proposals holding a value
// that is not finite are dropped. Returns channels per anchor minus 5, or `numClasses` unchanged
// when no anchor pair is given.
int DecodeAnchorGrid(const float* data, const std::vector<int>& shape, const std::vector<float>& anchors,
                     float scoreThresh, int objectness, const CellGeometry& geometry, int numClasses,
                     std::vector<float>& proposals);

// Overlap of two proposals: intersection over the smaller of their areas.
float ProposalOverlap(const float* a, const float* b);

// Most proposals the pairwise suppression compares; what a real detector proposes stays well below.
constexpr size_t kMaxSuppressed = 4096;

// The proposals of classes 0 .. numClasses - 1 that the pairwise suppression compares, as offsets
// into the list in list order: all of them, or beyond kMaxSuppressed the kMaxSuppressed highest
// scored (the earlier on equal scores, a score that is no number lowest); the others get score 0.
std::vector<size_t> SuppressionMembers(std::vector<float>& proposals, int numClasses);

// Within each class 0 .. numClasses - 1, the lower-scored of two proposals overlapping more than
// thresh gets score 0 (the later one on equal scores); zeroed proposals stay in the list. Only the
// SuppressionMembers take part.
void SuppressWithinClasses(std::vector<float>& proposals, int numClasses, float thresh);

// A box from its edges in image pixels: clamped to the image of W x H (right at most W - 1,
// bottom at most H - 1, left and top at least 0), each edge held within +-2^30, then truncated.
box BoxFromEdges(float left, float top, float right, float bottom, int W, int H, int classId, float score,
                 float classProb);

// The best candidate per class (ascending class order), then the suppression across classes at
// 0.6 of the earlier box's area; boxes with a score of 0 are left out.
void SelectBoxes(const std::vector<box>& candidates, std::vector<box>& out);

// The turn of an image of `size` by `angle` degrees about its centre onto a canvas that keeps it
// whole: the 2 x 3 matrix, and the canvas size in `canvas`. exactHalf grows the translation by
// exactly half of each size difference; otherwise the halves are truncated integers. The angle is
// taken modulo 360; one that is not finite counts as 0.
cv::Mat TurnMatrix(cv::Size size, float angle, bool exactHalf, cv::Size& canvas);

// Turns image by angle degrees onto a canvas that keeps it whole and maps rect into it (bounding
// rectangle of the mapped corners inside the canvas). -1 (outputs emptied) on an OpenCV error.
int RotateImageRect(cv::Mat image, cv::Rect& rect, cv::Mat& out, cv::Rect& outRect, float angle);

// Class tables of the region search.
// Group of class c (0 .. 36), -1 outside the table.
int RegionClassGroup(int c);
// Whether mode accepts the group of class c.
bool RegionModeAccepts(int mode, int c);

// The region search on detected boxes: the box with the highest score above 0 and above thresh
// among those `accept` takes (first on ties) turns the image upright by `angle` of its class, and
// its mapped rectangle is appended to regions. Nothing happens when no box qualifies.
void TurnToBestRegion(const std::vector<box>& boxes, cv::Mat& image, std::vector<Quad>& regions, float thresh,
                      const std::function<bool(int)>& accept, const std::function<float(int)>& angle,
                      const std::function<int(cv::Mat, cv::Rect&, cv::Mat&, cv::Rect&, float)>& rotate);

// Upright angle of class c: 0, 270, 180, 90 degrees by c mod 4.
float UprightAngle(int c);

// A detector run: 0 and boxes, or non-zero.
using DetectFn = std::function<int(cv::Mat&, std::vector<box>&)>;

// Detects, then turns the image upright by the best box whose class the mode accepts (driver:
// classes 0 to 7, every mode) and appends its region.
void DetectRegion(const DetectFn& detect, cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh,
                  bool driver);

// The region search (the driver form for mode 10), then ScoreRegion of the upright image.
float AnalyzeRegion(const DetectFn& detect, cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh);

// Clarity of the first region cut from the upright image: 0 without a region or when it covers
// less than 0.15 of the image; cuts of more than 400 rows are scaled to 200 rows.
float ScoreRegion(const cv::Mat& upright, const std::vector<Quad>& regions);

class QmCardDetectMNN {
public:
    QmCardDetectMNN();
    ~QmCardDetectMNN();
    QmCardDetectMNN(const QmCardDetectMNN&) = delete;
    QmCardDetectMNN& operator=(const QmCardDetectMNN&) = delete;

    // 0, or -1 when no network can be made from the file. The anchors text is not read.
    int LoadModelFromPb(const char* modelPath, const char* anchorsText, int threads);
    // 0 after a run, -1 for an image without pixels, not 8-bit BGR, without a model, or when the
    // run fails.
    int DoTextFieldDetect(cv::Mat& image, std::vector<box>& out);
    // 0 when a model is loaded whose outputs fit the anchors (network-input pixels), else -1.
    int CheckAnchorLayout() const;
    void ForwardRegion1(const float* data, const std::vector<int>& shape, std::vector<float>& proposals);
    void DoNms(std::vector<float>& proposals);
    void GetBox(const std::vector<float>& proposals, std::vector<box>& out);

    // Region search on this detector (nothing in the card pipeline calls these).
    void DoRegionDetect(cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh);
    void DoRegionDetect_driver(cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh);
    float AnalyzeCardFront(cv::Mat& image, std::vector<Quad>& regions, int mode, float thresh);

    AnchorNetwork network; // net, session and input tensor
    bool loaded = false;
    int record_size = kRecordSize;
    int image_width = 0;
    int image_height = 0;
    int input_channels = 0;
    int input_width = 0;
    int input_height = 0;
    float nms_thresh = 0.f;
    int num_classes = 0;
    std::vector<float> anchors;
    float score_thresh = 0.f;
};

} // namespace qmocr_yolo_mnn
