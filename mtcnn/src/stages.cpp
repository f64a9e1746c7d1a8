/*
 * Runs the three cascade stages on top of StageNet. PNet scans whole images through the pyramid,
 * or enlarged regions around given boxes, and turns each score-map cell at or above the threshold
 * into a candidate window. RNet and ONet share CandidateStage: RunStageBatch cuts each candidate's
 * region, scores the regions in batches at the model size and filters them, and each stage's
 * Finish then prunes and refines the survivors. GetScore rescores existing boxes and clears the
 * flag of any that fail. Output positions come from a StageOutputs layout, which ONet fills from
 * its have_* flags.
 */
#include "stages.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "pyramid.h"

namespace mtcnn {

namespace {

std::vector<std::unique_ptr<StageNet>> MakeWorkers(const std::string& path, int mode, const ParamUsr& usr, int count) {
    std::vector<std::unique_ptr<StageNet>> nets;
    // Each worker is a separate StageNet loaded from the same path with the same cores; a count of
    // 0 or less gives none.
    for (int w = 0; w < count; ++w) nets.push_back(std::make_unique<StageNet>(path, 0, mode, usr.cores));
    return nets;
}

// Rows and values per row of an output, or false when it cannot serve n patches.
bool RowsFor(const BlobNetQmMarlin& blob, int n, long long& per_row) {
    long long rows = 0;
    // The output must have a row for each of the n patches; callers check the values per row.
    if (!blob.RowLayout(rows, per_row)) return false;
    return rows >= n;
}

// The pixel rectangle of a candidate box (corners inside the box, rounded half to even).
cv::Rect BoxRect(const QmFace& f) {
    // Corners are inclusive and rounded half to even: x1 = 10.5 and x2 = 29.5 give x = 10 and
    // width 20.
    return cv::Rect(RoundToInt(f.x1), RoundToInt(f.y1), RoundToInt(static_cast<double>(f.x2) - f.x1 + 1),
                    RoundToInt(static_cast<double>(f.y2) - f.y1 + 1));
}

// A padded patch is only resized to the network input afterwards; beyond this many pixels it is
// built at a lower resolution instead of at full size (a region far larger than the image).
long long PatchPixelLimit(const cv::Mat& image) {
    // The limit is four times the image's pixel count, but at least 1 << 20. A 100x100 image gets
    // 1,048,576.
    return std::max<long long>(4LL * image.rows * image.cols, 1LL << 20);
}

// pad_rect at the scale that brings rect down to the pixel limit.
void PadRectScaled(const cv::Rect& rect, const cv::Mat& image, cv::Mat& out) {
    // The scale sqrt(limit / area) keeps the aspect ratio and leaves about limit pixels. A
    // 4096x4096 rect with limit 1,048,576 gets scale 0.25 and a 1024x1024 output.
    const double scale =
        std::sqrt(static_cast<double>(PatchPixelLimit(image)) / (static_cast<double>(rect.width) * rect.height));
    const int ow = std::max(1, static_cast<int>(rect.width * scale));
    const int oh = std::max(1, static_cast<int>(rect.height * scale));
    out = cv::Mat::zeros(oh, ow, image.type());
    long long r0 = std::max<long long>(rect.y, 0);
    long long r1 = std::min<long long>(image.rows, static_cast<long long>(rect.y) + rect.height);
    long long c0 = std::max<long long>(rect.x, 0);
    long long c1 = std::min<long long>(image.cols, static_cast<long long>(rect.x) + rect.width);
    if (r0 >= r1 || c0 >= c1) return;
    // The visible part goes at its scaled offset. Truncation can collapse it, so at least one
    // pixel is kept, clipped to out.
    int dx0 = static_cast<int>((c0 - rect.x) * scale), dx1 = static_cast<int>((c1 - rect.x) * scale);
    int dy0 = static_cast<int>((r0 - rect.y) * scale), dy1 = static_cast<int>((r1 - rect.y) * scale);
    dx1 = std::min(std::max(dx1, dx0 + 1), ow);
    dy1 = std::min(std::max(dy1, dy0 + 1), oh);
    if (dx0 >= ow || dy0 >= oh) return;
    cv::Mat part = image(
        cv::Rect(static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(c1 - c0), static_cast<int>(r1 - r0)));
    cv::Mat dst = out(cv::Rect(dx0, dy0, dx1 - dx0, dy1 - dy0));
    // INTER_AREA shrinks the visible image part into its slot.
    cv::resize(part, dst, dst.size(), 0, 0, cv::INTER_AREA);
}

// The image region of a candidate box, as a view or as a zero-padded copy.
bool CutPatch(const cv::Mat& image, const QmFace& f, cv::Mat& patch) {
    const cv::Rect r = BoxRect(f);
    if (r.width < 1 || r.height < 1) return false;
    // A rect strictly inside the image becomes a view. One that touches the right or bottom edge
    // takes the copying path, which holds the same pixels.
    if (r.x >= 0 && r.y >= 0 && static_cast<long long>(r.x) + r.width < image.cols &&
        static_cast<long long>(r.y) + r.height < image.rows) {
        patch = image(r);
    } else if (static_cast<long long>(r.width) * r.height > PatchPixelLimit(image)) {
        PadRectScaled(r, image, patch);
    } else {
        pad_rect(r, image, patch);
    }
    // Callers skip candidates whose patch comes back empty.
    return !patch.empty();
}

} // namespace

int RunStageBatch(StageNet* net, int batch, float threshold, const StageOutputs& layout,
                  const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in, std::vector<InfoImg>& out,
                  TypeInfoReturn type) {
    if (net == nullptr) return TF_ERR_NOT_LOADED;
    out.clear();
    // images and in pair up by index, and out gets one entry per image even when nothing is kept.
    if (images.empty() || images.size() != in.size()) return TF_ERR_RUN;
    out.resize(images.size());

    std::vector<cv::Mat> patches;
    // pairs maps each patch back to its image and face, since skipped faces leave gaps in the
    // patch list.
    std::vector<std::pair<int, int>> pairs;
    for (size_t i = 0; i < in.size(); ++i) {
        for (size_t j = 0; j < in[i].faces.size(); ++j) {
            cv::Mat patch;
            if (!CutPatch(images[i], in[i].faces[j], patch)) continue;
            patches.push_back(patch);
            pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
        }
    }

    // Patches are fed in slices of the stage's batch size and resized to the model input
    // (fixed_size true).
    ImageBatchIter iter(patches, batch);
    std::vector<BlobNetQmMarlin> outputs;
    while (iter.Next()) {
        int r = net->Forward(iter, true, outputs);
        if (r != 0) return r;
        // A run with no outputs ends successfully, leaving out with the candidates of earlier
        // slices.
        if (outputs.empty()) return 0;
        if (static_cast<int>(outputs.size()) < layout.count) return TF_ERR_OUTPUT_SHAPE;
        const int n = iter.End() - iter.Start();

        long long reg_w = 0, score_w = 0, kp_w = 0, conf_w = 0, angle_w = 0, mask_w = 0;
        // Expected values per patch: 4 for regression, 1 or 2 for score, 1 for confidence, 3 for
        // angle, 2 for mask, and any width for keypoints.
        if (!RowsFor(outputs[layout.reg], n, reg_w) || reg_w != 4) return TF_ERR_OUTPUT_SHAPE;
        if (!RowsFor(outputs[layout.score], n, score_w) || (score_w != 1 && score_w != 2)) return TF_ERR_OUTPUT_SHAPE;
        if (layout.keypoints >= 0 && !RowsFor(outputs[layout.keypoints], n, kp_w)) return TF_ERR_OUTPUT_SHAPE;
        if (layout.confidence >= 0 && (!RowsFor(outputs[layout.confidence], n, conf_w) || conf_w != 1))
            return TF_ERR_OUTPUT_SHAPE;
        if (layout.angle >= 0 && (!RowsFor(outputs[layout.angle], n, angle_w) || angle_w != 3))
            return TF_ERR_OUTPUT_SHAPE;
        if (layout.mask >= 0 && (!RowsFor(outputs[layout.mask], n, mask_w) || mask_w != 2)) return TF_ERR_OUTPUT_SHAPE;

        const float* reg = outputs[layout.reg].CpuData();
        const float* score = outputs[layout.score].CpuData();
        for (int k = 0; k < n; ++k) {
            const std::pair<int, int>& pair = pairs[iter.Start() + k];
            // The candidate keeps its input box. Only the score, offsets and optional values are
            // replaced here; Finish moves the box later.
            QmFace cand = in[pair.first].faces[pair.second];
            // With two score values per patch the second is taken: k = 3 reads score[7].
            cand.score = score[k * score_w + (score_w == 2 ? 1 : 0)];
            for (int c = 0; c < 4; ++c) cand.reg[c] = reg[k * 4 + c];
            if (layout.keypoints >= 0) {
                const float* kp = outputs[layout.keypoints].CpuData() + k * kp_w;
                cand.keypoints.assign(kp, kp + kp_w);
            }
            if (layout.output_stage) {
                // optional values or the absent marker
                cand.angle = layout.angle >= 0 ? outputs[layout.angle].CpuData()[3 * k + 1] : kAbsentValue;
                cand.mask = layout.mask >= 0 ? outputs[layout.mask].CpuData()[2 * k + 1] : kAbsentValue;
                cand.confidence = layout.confidence >= 0 ? outputs[layout.confidence].CpuData()[k] : kAbsentValue;
            }
            InfoImg& dst = out[pair.first];
            // Normal mode keeps scores at or above the threshold. At-least-one mode keeps scores
            // at or above half of it and remembers the best of the rest. Any other type keeps
            // nothing.
            if (type == kReturnNormal) {
                if (cand.score >= threshold) dst.faces.push_back(std::move(cand));
            } else if (type == kReturnAtLeastOne) {
                if (cand.score >= threshold * 0.5f) {
                    dst.faces.push_back(std::move(cand));
                } else if (cand.score > dst.best.score) {
                    dst.best = std::move(cand);
                }
            }
        }
    }
    return 0;
}

int ScoreStageBoxes(StageNet* net, int batch, float threshold, int score_output, const std::vector<cv::Mat>& images,
                    std::vector<InfoImg>& boxes, std::vector<std::vector<int>>& flags) {
    if (net == nullptr) return TF_ERR_NOT_LOADED;
    // flags runs parallel to boxes; a zero flag skips the box.
    if (images.size() != boxes.size() || flags.size() != boxes.size()) return TF_ERR_RUN;
    std::vector<cv::Mat> patches;
    std::vector<std::pair<int, int>> pairs;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (flags[i].size() != boxes[i].faces.size()) return TF_ERR_RUN;
        const cv::Mat& image = images[i];
        for (size_t j = 0; j < boxes[i].faces.size(); ++j) {
            if (flags[i][j] == 0) continue;
            const cv::Rect r = BoxRect(boxes[i].faces[j]);
            // Only boxes wholly inside the image are scored. The others keep their score and flag
            // unchanged.
            if (r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 &&
                static_cast<long long>(r.x) + r.width <= image.cols &&
                static_cast<long long>(r.y) + r.height <= image.rows) {
                patches.push_back(image(r));
                pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
            }
        }
    }
    ImageBatchIter iter(patches, batch);
    std::vector<BlobNetQmMarlin> outputs;
    while (iter.Next()) {
        int r = net->Forward(iter, true, outputs);
        if (r != 0) return r;
        if (outputs.empty()) return 0;
        if (outputs.size() < 2 || score_output >= static_cast<int>(outputs.size())) return TF_ERR_OUTPUT_SHAPE;
        const int n = iter.End() - iter.Start();
        long long width = 0;
        if (!RowsFor(outputs[score_output], n, width) || (width != 1 && width != 2)) return TF_ERR_OUTPUT_SHAPE;
        const float* score = outputs[score_output].CpuData();
        for (int k = 0; k < n; ++k) {
            const std::pair<int, int>& pair = pairs[iter.Start() + k];
            QmFace& f = boxes[pair.first].faces[pair.second];
            f.score = score[k * width + (width == 2 ? 1 : 0)];
            // The negated test also fails a NaN score. A failing box gets flag 0 and score 0.
            if (!(f.score >= threshold)) {
                flags[pair.first][pair.second] = 0;
                f.score = 0;
            }
        }
    }
    return 0;
}

// ---- PNet ----

cv::Rect EnlargeRoi(const cv::Rect& rect, int width, int height) {
    // The square's side is twice the larger side, capped at the smaller image side, centred on the
    // box and shifted inside the image. For rect (10,10,20x30) in 640x480, the side is 60, the
    // centre (20,25) and the result (0,0,60x60).
    long long side = 2LL * std::max(rect.width, rect.height);
    side = std::min<long long>(side, std::min(width, height));
    if (side < 1) side = 1;
    long long cx = static_cast<long long>(rect.x) + rect.width / 2;
    long long cy = static_cast<long long>(rect.y) + rect.height / 2;
    long long x = cx - side / 2;
    long long y = cy - side / 2;
    x = std::max<long long>(0, std::min<long long>(x, static_cast<long long>(width) - side));
    y = std::max<long long>(0, std::min<long long>(y, static_cast<long long>(height) - side));
    return cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(side), static_cast<int>(side));
}

int ComputeSizeStartRoi(int cellsize) {
    // A huge image caps nothing, so the start size is 2 * cellsize, for example 24 for 12.
    const int big = 1 << 30;
    return EnlargeRoi(cv::Rect(0, 0, cellsize, cellsize), big, big).width;
}

int PNet::ProposeBoxInRois(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                           std::vector<InfoImg>& out) {
    if (!net) return TF_ERR_NOT_LOADED;
    if (images.empty()) return TF_ERR_NO_IMAGE;
    if (in.size() != images.size()) return TF_ERR_RUN;
    out.clear();
    out.resize(images.size());
    const int start = start_roi_size;
    for (size_t i = 0; i < images.size(); ++i) {
        const cv::Mat& image = images[i];
        if (image.empty()) continue;
        std::vector<cv::Mat> cuts;
        std::vector<cv::Rect> rois;
        for (const QmFace& f : in[i].faces) {
            const cv::Rect r = BoxRect(f);
            if (r.width < 1 || r.height < 1) continue;
            cv::Rect roi = EnlargeRoi(r, image.cols, image.rows);
            cv::Mat cut;
            // Every region is resized to start x start, so all cuts share one size and can be
            // batched.
            cv::resize(image(roi), cut, cv::Size(start, start), 0, 0, cv::INTER_LINEAR);
            cuts.push_back(cut);
            rois.push_back(roi);
        }
        if (cuts.empty()) continue;
        for (int k = 0;; ++k) {
            // Level k has side round(start * factor^k). For start 24 and factor 0.709 the sides
            // are 24, 17 and 12; the next, 9, is below cellsize 12 and stops the loop.
            const double factor = std::pow(static_cast<double>(usr->scale_factor), k);
            const int side = RoundToInt(start * factor);
            if (side < param.cellsize) break;
            std::vector<cv::Mat> level(cuts.size());
            for (size_t c = 0; c < cuts.size(); ++c)
                cv::resize(cuts[c], level[c], cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
            std::vector<InfoImg> found;
            // The scale side / start maps window positions back to coordinates in the start-sized
            // cut.
            int r = ProposeBoxSingleScale(level, static_cast<float>(side) / start, found, kReturnNormal);
            if (r != 0) return r;
            for (size_t c = 0; c < cuts.size(); ++c) {
                nms_cpu(found[c].faces, "iou", 0.5f);
                // ratio converts cut coordinates to image pixels: a 60-pixel region with start 24
                // gives 2.5, and then the region's origin is added.
                const float ratio = static_cast<float>(rois[c].width) / start;
                for (QmFace& f : found[c].faces) {
                    f.x1 = f.x1 * ratio + rois[c].x;
                    f.y1 = f.y1 * ratio + rois[c].y;
                    f.x2 = f.x2 * ratio + rois[c].x;
                    f.y2 = f.y2 * ratio + rois[c].y;
                    out[i].faces.push_back(std::move(f));
                }
            }
            // At factor 1 or more the side never shrinks, so only the first level is scanned; the
            // k limit also bounds the loop.
            if (usr->scale_factor >= 1.0f || k > 64) break;
        }
        // The finishing steps match finish_proposals, but run on each image with its own size.
        nms_cpu(out[i].faces, "iou", 0.7f);
        calibrate_faces(out[i].faces);
        rect_faces(out[i].faces);
        judge_faces(out[i].faces, image.cols, image.rows);
    }
    return 0;
}

PNet::PNet(const std::string& path, int mode, const ParamUsr& u, const ParamPNet& p, ParamThreads threads)
    : usr(&u), param(p), start_roi_size(ComputeSizeStartRoi(p.cellsize)) {
    net = std::make_unique<StageNet>(path, 0, mode, u.cores);
    worker_nets = MakeWorkers(path, mode, u, threads.pnet_threads);
}

void PNet::GetFaceBox(QmFace& face, int x, int y, float score, float scale, int cellsize, float stride, int k,
                      const BlobNetQmMarlin& reg, float tx, float ty) const {
    // The window's top-left in the level is stride times the cell, plus the origin, divided by
    // scale. With stride 2, x = 5, cellsize 12 and scale 0.4, x1 = 10 / 0.4 = 25 and x2 = 21 / 0.4
    // = 52.5.
    face.x1 = (stride * x + tx) / scale;
    face.y1 = (stride * y + ty) / scale;
    face.x2 = (stride * x + cellsize - 1 + tx) / scale;
    face.y2 = (stride * y + cellsize - 1 + ty) / scale;
    // Offsets are read from the same cell, one channel each, of the regression map.
    for (int c = 0; c < 4; ++c) face.reg[c] = reg.DataAt(k, c, y, x);
    face.score = score;
    face.angle = 0;
    face.mask = 0;
    face.confidence = 0;
    face.keypoints.clear();
}

int PNet::ProposeBoxSingleScale(const std::vector<cv::Mat>& level, float scale, std::vector<InfoImg>& out,
                                TypeInfoReturn type) {
    out.clear();
    out.resize(level.size());
    // Without origins, tx and ty are 0, so boxes are in level coordinates divided by scale.
    return ScanCrops(net.get(), level, {}, scale, type, out);
}

int PNet::ScanCrops(StageNet* n, const std::vector<cv::Mat>& crops, const std::vector<cv::Rect>& origins, float scale,
                    TypeInfoReturn type, std::vector<InfoImg>& out) const {
    ImageBatchIter iter(crops, param.batch);
    std::vector<BlobNetQmMarlin> outputs;
    const float stride = usr->stride;
    while (iter.Next()) {
        // With fixed_size false, the network is reshaped to the slice's first crop size.
        int r = n->Forward(iter, false, outputs);
        if (r != 0) return r;
        const int count = iter.End() - iter.Start();
        int channel = 0, H = 0, W = 0;
        r = CheckProposalMaps(outputs, count, channel, H, W);
        // A run with no outputs ends the scan successfully.
        if (r == kNoProposalOutput) return 0;
        if (r != 0) return r;
        for (int k = 0; k < count; ++k) {
            const int idx = iter.Start() + k;
            const float tx = origins.empty() ? 0.0f : static_cast<float>(origins[idx].x);
            const float ty = origins.empty() ? 0.0f : static_cast<float>(origins[idx].y);
            // Output 0 is regression and output 1 is the score map, as CheckProposalMaps
            // validated.
            CollectProposals(outputs[1], outputs[0], k, channel, scale, stride, tx, ty, type, out[idx]);
        }
    }
    return 0;
}

void PNet::CollectProposals(const BlobNetQmMarlin& sc, const BlobNetQmMarlin& reg, int k, int channel, float scale,
                            float stride, float tx, float ty, TypeInfoReturn type, InfoImg& dst) const {
    const int H = sc.Shape(2), W = sc.Shape(3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float s = sc.DataAt(k, channel, y, x);
            if (type == kReturnNormal) {
                if (s >= param.threshold) {
                    QmFace face;
                    GetFaceBox(face, x, y, s, scale, param.cellsize, stride, k, reg, tx, ty);
                    dst.faces.push_back(std::move(face));
                }
            } else if (type == kReturnAtLeastOne) {
                if (s >= param.threshold * 0.5f) {
                    QmFace face;
                    GetFaceBox(face, x, y, s, scale, param.cellsize, stride, k, reg, tx, ty);
                    dst.faces.push_back(std::move(face));
                } else if (s > dst.best.score) {
                    GetFaceBox(dst.best, x, y, s, scale, param.cellsize, stride, k, reg, tx, ty);
                }
            }
        }
    }
}

int PNet::ProposeBox(const std::vector<cv::Mat>& images, std::vector<InfoImg>& out, TypeInfoReturn type) {
    if (!net) return TF_ERR_NOT_LOADED;
    if (images.empty()) return TF_ERR_NO_IMAGE;
    out.clear();
    out.resize(images.size());
    // Every image is resized to the levels computed from the first image's size.
    const int rows = images[0].rows;
    const int cols = images[0].cols;
    std::vector<PyramidLevel> levels =
        ComputePyramid(rows, cols, usr->min_face_size, param.cellsize, usr->scale_factor);
    int r = ForEachPyramidLevel(images, levels, [&](size_t l, const std::vector<cv::Mat>& level) {
        std::vector<InfoImg> level_out;
        int rl = ProposeBoxSingleScale(level, levels[l].scale, level_out, type);
        if (rl != 0) return rl;
        merge_level_faces(out, level_out, type);
        return 0;
    });
    if (r != 0) return r;
    finish_proposals(out, type, cols, rows);
    return 0;
}

int PNet::GetScore(const std::vector<cv::Mat>& images, std::vector<InfoImg>& boxes,
                   std::vector<std::vector<int>>& flags) {
    // PNet's score map is output 1.
    return ScoreStageBoxes(net.get(), param.batch, param.threshold, 1, images, boxes, flags);
}

// ---- RNet and ONet ----

template <typename P>
CandidateStage<P>::CandidateStage(const std::string& path, int mode, const ParamUsr& usr, const P& p, int workers)
    : param(p) {
    net = std::make_unique<StageNet>(path, 0, mode, usr.cores);
    worker_nets = MakeWorkers(path, mode, usr, workers);
}

template <typename P>
int CandidateStage<P>::ProcessBatch(StageNet* n, const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                                    std::vector<InfoImg>& out, TypeInfoReturn type) {
    // Uses the shared batch runner with this stage's layout, threshold and batch size.
    return RunStageBatch(n, param.batch, param.threshold, layout, images, in, out, type);
}

template <typename P>
int CandidateStage<P>::GetScore(const std::vector<cv::Mat>& images, std::vector<InfoImg>& boxes,
                                std::vector<std::vector<int>>& flags) {
    return ScoreStageBoxes(net.get(), param.batch, param.threshold, layout.score, images, boxes, flags);
}

template <typename P>
int CandidateStage<P>::FilterBox(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                                 std::vector<InfoImg>& out, TypeInfoReturn type) {
    // Runs on the main network; the worker networks are not used here.
    int r = ProcessBatch(net.get(), images, in, out, type);
    if (r != 0) return r;
    Finish(images, type, out);
    return 0;
}

template class CandidateStage<ParamRNet>;
template class CandidateStage<ParamONet>;

RNet::RNet(const std::string& path, int mode, const ParamUsr& u, const ParamRNet& p, ParamThreads threads)
    : CandidateStage(path, mode, u, p, threads.rnet_threads) {}

void RNet::Finish(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<InfoImg>& out) const {
    for (InfoImg& info : out) {
        // RNet falls back to the best rejected candidate, prunes at 0.7 IoU, applies the offsets,
        // squares the boxes and clips them to the first image's size.
        if (type == kReturnAtLeastOne && info.faces.empty()) info.faces.push_back(info.best);
        nms_cpu(info.faces, "iou", 0.7f);
        calibrate_faces(info.faces);
        rect_faces(info.faces);
        bound_faces(info.faces, images[0].cols, images[0].rows);
    }
}

ONet::ONet(const std::string& path, int mode, const ParamUsr& u, const ParamONet& p, ParamThreads threads)
    : CandidateStage(path, mode, u, p, threads.onet_threads) {
    // Outputs follow regression in this order: keypoints, confidence, score, angle, mask. With
    // only keypoints and mask enabled, reg is 0, keypoints 1, score 2, mask 3, and count 4.
    int pos = 1;
    layout.reg = 0;
    layout.keypoints = p.have_keypnt ? pos++ : -1;
    layout.confidence = p.have_confidence ? pos++ : -1;
    layout.score = pos++;
    layout.angle = p.have_angle ? pos++ : -1;
    layout.mask = p.have_mask ? pos++ : -1;
    layout.count = pos;
    layout.output_stage = true;
}

void ONet::Finish(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<InfoImg>& out) const {
    for (InfoImg& info : out) {
        if (type == kReturnAtLeastOne && info.faces.empty()) info.faces.push_back(info.best);
        // Keypoints are placed in the box before calibration moves it. "min" pruning at 0.7 then
        // drops a box that lies mostly inside a higher-scoring one.
        if (param.have_keypnt) keypt_faces(info.faces);
        calibrate_faces(info.faces);
        nms_cpu(info.faces, "min", 0.7f);
        bound_faces(info.faces, images[0].cols, images[0].rows);
    }
}

int CheckProposalMaps(const std::vector<BlobNetQmMarlin>& outputs, int n, int& channel, int& H, int& W) {
    // No outputs is reported apart from errors, and ScanCrops treats it as success.
    if (outputs.empty()) return kNoProposalOutput;
    if (outputs.size() < 2) return TF_ERR_OUTPUT_SHAPE;
    const BlobNetQmMarlin& reg = outputs[0];
    const BlobNetQmMarlin& sc = outputs[1];
    if (reg.NumAxes() < 4 || sc.NumAxes() < 4 || reg.Empty() || sc.Empty()) return TF_ERR_OUTPUT_SHAPE;
    const int C = sc.Shape(1);
    H = sc.Shape(2);
    W = sc.Shape(3);
    if (C != 1 && C != 2) return TF_ERR_OUTPUT_SHAPE;
    // Both maps must cover the n images, and the regression map needs 4 channels and the score
    // map's height and width.
    if (H < 0 || W < 0 || sc.Shape(0) < n || reg.Shape(0) < n) return TF_ERR_OUTPUT_SHAPE;
    if (reg.Shape(1) != 4 || reg.Shape(2) != H || reg.Shape(3) != W) return TF_ERR_OUTPUT_SHAPE;
    // With a two-channel score map, channel 1 is read.
    channel = C == 2 ? 1 : 0;
    return 0;
}

} // namespace mtcnn
