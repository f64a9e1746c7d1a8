/*
 * Builds small test models and inputs for an OCR pipeline: an EAST-style detector whose outputs
 * are fixed maps painted from given boxes, a band recognizer that labels uniform grey blocks, the
 * band-line images it reads back, and encoders of frames into pixel layouts. BuildEast checks a
 * spec, paints each box into EastMaps and wraps the maps as constants added to a zero convolution,
 * so the detector gives the same maps for any image of its size. ValuesFor picks per-pixel scores
 * so that the decoder's averaged score reproduces each box's score. BuildBands and DrawBandLine
 * share BandGrey, so a label drawn as its grey is read back as that label. The FolderFiles
 * functions append a model, its config and its dictionary to a file list; the Write functions
 * replace a folder with that list.
 */
#include "ocrkit_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>

#include <opencv2/imgproc.hpp>

#include "modelkit/NetBuilder.hpp"
#include "platform_files/files.h"
#include "platform_files/image_file.h"

namespace ocrkit {

namespace {

// Output names in the order of EastMaps' maps and channel counts; EastNet gives output i the
// constants of maps[i].
const char* const kOutputs[5] = {"pixel_cls_scores", "pixel_field_scores", "pixel_bbox_scores", "pixel_bbox_reg_scores",
                                 "pixel_bbox_offsets"};
// Offset of the wrong candidate from the true corner, in map pixels.
constexpr float kWrongShift = 5.0f;

// The filled quadrilateral as the decoder draws it (corners cut toward zero).
cv::Mat QuadMask(const float* points, int side) {
    cv::Mat mask = cv::Mat::zeros(side, side, CV_8UC1);
    std::vector<cv::Point> pts;
    for (int k = 0; k < 4; ++k) pts.emplace_back(static_cast<int>(points[2 * k]), static_cast<int>(points[2 * k + 1]));
    const cv::Point* polys[1] = {pts.data()};
    const int counts[1] = {4};
    // Filled with 1, so masks combine with taken by bitwise AND and OR and are counted with
    // countNonZero.
    cv::fillPoly(mask, polys, counts, 1, cv::Scalar(1), cv::LINE_8);
    return mask;
}

// n equal floats summed one after the other, as the decoder does.
float RepeatedSum(float v, int n) {
    // Summing in a loop rather than multiplying by n keeps each step's float rounding, so the
    // result can differ from v * n in its last bits, which matters because ValuesFor looks for an
    // exact match.
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += v;
    return sum;
}

// The decoder's score of a line of n pixels of text score s and field value x.
float DecodedScore(float x, float s, int n) {
    // Example: s = 1 and n = 4 give mean 1 and scaled 1.25 (1 / 0.8 in double, then cast to
    // float); x = 0.72 gives q = 0.72 and a score of about 0.9; scores are capped at 1.
    const float mean = RepeatedSum(s, n) / static_cast<float>(n);
    const float scaled = static_cast<float>(static_cast<double>(mean) / 0.8);
    const float q = RepeatedSum(x, n) / static_cast<float>(n);
    return std::min(q * scaled, 1.0f);
}

// Reinterprets a float's bytes as an unsigned integer; for non-negative floats the integer order
// is the float order, which lets ValuesFor bisect over every float from 0 to 2.
uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float FromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// A text score (above 0.8) and field value whose decoded score is exactly v; the
// nearest found when none is.
void ValuesFor(float v, int n, float& text, float& field) {
    // Defaults kept when no candidate matches exactly: full text score and field v * 0.8, so v =
    // 0.9 gives 0.72.
    text = 1.0f;
    field = v * 0.8f;
    for (int k = 0; k < 200; ++k) {
        // s steps down by 1/1024 from 1; k = 199 gives about 0.806, so every candidate stays above
        // 0.8.
        const float s = 1.0f - static_cast<float>(k) / 1024.0f;
        // Smallest non-negative x whose score reaches v (the score grows with x).
        uint32_t lo = 0, hi = Bits(2.0f);
        // The answer's bits stay within [lo, hi]; at x = 2 the score is already capped at 1 for
        // every s tried here, so for v up to 1 the search ends on a value that reaches v.
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (DecodedScore(FromBits(mid), s, n) >= v) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // The smallest x reaching v may overshoot it by rounding; then the next text score is
        // tried, since a different mean shifts the rounding.
        if (DecodedScore(FromBits(lo), s, n) == v) {
            text = s;
            field = FromBits(lo);
            return;
        }
    }
}

} // namespace

// Any error text from ReplaceFile is dropped; only success or failure is returned.
bool WriteFile(const std::string& path, const std::string& bytes) {
    std::string error;
    return platform_files::ReplaceFile(path, bytes, error);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    return platform_files::ReplaceFile(path, bytes, error);
}

namespace {

// The five output maps of an EAST detector on an M x M grid, as planes of their channels.
struct EastMaps {
    // M is the map side, a quarter of the input side, and plane the floats in one channel; each
    // map is stored channel after channel, so channel ch of pixel (r, c) sits at ch * plane + r *
    // M + c.
    int M = 0;
    size_t plane = 0;
    // Channel counts of the five outputs in kOutputs order; the constructor fills in the field
    // count.
    int channels[5] = {2, 0, 2, 8, 16};
    std::vector<float> maps[5];
    // Marks map pixels already covered by a box, for PaintBox's touch check.
    cv::Mat taken;

    EastMaps(int side, int fields) : M(side / 4), plane(static_cast<size_t>(M) * static_cast<size_t>(M)) {
        channels[1] = fields;
        for (int i = 0; i < 5; ++i) maps[i].assign(plane * static_cast<size_t>(channels[i]), 0.0f);
        // Channel 0 of the text-score and bbox maps starts at 1 everywhere, so pixels outside
        // boxes read as background; PaintBox overwrites both channels inside boxes.
        std::fill_n(maps[0].begin(), plane, 1.0f); // background
        std::fill_n(maps[2].begin(), plane, 1.0f);
        taken = cv::Mat::zeros(M, M, CV_8UC1);
    }
};

// The box's corners on the maps (a quarter of the input's scale); false with the reason when the
// score or corners do not fit.
bool BoxCorners(const EastSpec& spec, const EastBox& box, float* q, std::string& error) {
    // Written as a negated range test, so a NaN score, for which every comparison is false, is
    // rejected too.
    if (!(box.score > 0.0f && box.score <= 1.0f)) {
        error = "a score must be above 0 and at most 1";
        return false;
    }
    // Shoelace sum over the input-scale points; only a zero result is refused, so corner order is
    // not checked. Example: (0,0), (8,0), (8,4), (0,4) sum to 64, twice the area of 32.
    double area = 0.0; // twice the signed area
    for (int k = 0; k < 8; ++k) {
        if (!std::isfinite(box.points[k]) || box.points[k] < 0.0f || box.points[k] > spec.side) {
            error = "box corners must lie inside the square input";
            return false;
        }
        // Map coordinates are a quarter of the input's: a corner at 100 on the input is at 25 on
        // the maps.
        q[k] = box.points[k] / 4.0f;
    }
    for (int k = 0; k < 4; ++k) {
        const int n = (k + 1) % 4;
        area += static_cast<double>(box.points[2 * k]) * box.points[2 * n + 1] -
                static_cast<double>(box.points[2 * n]) * box.points[2 * k + 1];
    }
    if (area == 0.0) {
        error = "the corners of a box of field " + box.field + " enclose no area";
        return false;
    }
    return true;
}

// Writes the box of field `field` into the maps: text and field scores, the corner offsets (true
// and wrong candidates) and which candidate is right; false when it is too small or touches
// another box.
bool PaintBox(const EastSpec& spec, const EastBox& box, int field, const float* q, EastMaps& m, std::string& error) {
    const int M = m.M;
    const size_t plane = m.plane;
    const cv::Mat mask = QuadMask(q, M);
    // The box's pixel count on the maps; a box under about one map pixel across can fill none.
    const int n = cv::countNonZero(mask);
    if (n == 0) {
        error = "a box is too small for the maps";
        return false;
    }
    cv::Mat grown;
    // Growing the mask by one pixel in all eight directions catches a box that only shares an edge
    // or corner with an earlier one; boxes are checked in the order given, so the later box of a
    // pair is reported.
    cv::dilate(mask, grown, cv::Mat::ones(3, 3, CV_8UC1));
    if (cv::countNonZero(grown & m.taken) != 0) {
        error = "boxes must not touch on the maps (a " + box.field + " box)";
        return false;
    }
    // Only the ungrown mask is marked, so a one-pixel gap between two boxes is enough.
    m.taken |= mask;
    float textValue = 1.0f, fieldValue = 1.0f;
    // Every pixel of the box gets the same two values, chosen so that the decoder's average over
    // these n pixels gives box.score.
    ValuesFor(box.score, n, textValue, fieldValue);
    for (int r = 0; r < M; ++r) {
        for (int c = 0; c < M; ++c) {
            if (mask.at<unsigned char>(r, c) == 0) continue;
            const size_t px = static_cast<size_t>(r) * M + static_cast<size_t>(c);
            m.maps[0][px] = 1.0f - textValue;
            m.maps[0][plane + px] = textValue;
            m.maps[2][px] = 0.0f;
            m.maps[2][plane + px] = 1.0f;
            // Field f's value goes to channel f of the field map; the box's other field channels
            // stay 0.
            m.maps[1][plane * static_cast<size_t>(field) + px] = fieldValue;
            for (int k = 0; k < 4; ++k) {
                // Offsets from the pixel to corner k in map pixels: for column 10, row 5 and a
                // corner at (12.5, 7) they are 2.5 and 2.
                const float dx = q[2 * k] - static_cast<float>(c), dy = q[2 * k + 1] - static_cast<float>(r);
                // Each corner has two candidate offset pairs, channels 2k and 8 + 2k; spec.second
                // puts the true pair in the second set, and the other pair is shifted 5 right and
                // 5 up.
                const int right = spec.second ? 8 + 2 * k : 2 * k, wrong = spec.second ? 2 * k : 8 + 2 * k;
                m.maps[4][plane * static_cast<size_t>(right) + px] = dx;
                m.maps[4][plane * static_cast<size_t>(right + 1) + px] = dy;
                m.maps[4][plane * static_cast<size_t>(wrong) + px] = dx + kWrongShift;
                m.maps[4][plane * static_cast<size_t>(wrong + 1) + px] = dy - kWrongShift;
                // Channels 2k and 2k + 1 of the bbox_reg map say which candidate is true: 1 in the
                // first when the first set holds it, 1 in the second otherwise.
                m.maps[3][plane * static_cast<size_t>(2 * k) + px] = spec.second ? 0.0f : 1.0f;
                m.maps[3][plane * static_cast<size_t>(2 * k + 1) + px] = spec.second ? 1.0f : 0.0f;
            }
        }
    }
    return true;
}

// The maps are constants; the input reaches them through a zero convolution.
std::vector<uint8_t> EastNet(int side, const EastMaps& m) {
    modelkit::NetBuilder nb;
    nb.addInput("data", {1, 3, side, side});
    // Averaging 4 x 4 blocks brings the input down to the maps' M x M, so the zero convolution's
    // output and the constants can be added element by element.
    nb.addPool("pool", "data", "pool", MNN::PoolType_AVEPOOL, 4, 4);
    for (int i = 0; i < 5; ++i) {
        const std::string name = kOutputs[i];
        modelkit::ConvParams cp;
        cp.inputCount = 3;
        cp.outputCount = m.channels[i];
        // Zero weights (one per input and output channel) and zero biases give all zeros whatever
        // the image, so each output equals its constant maps.
        nb.addConvolution(name + "_zero", "pool", name + "_zero", cp,
                          std::vector<float>(static_cast<size_t>(3 * m.channels[i]), 0.0f),
                          std::vector<float>(static_cast<size_t>(m.channels[i]), 0.0f));
        nb.addConst(name + "_maps", {1, m.channels[i], m.M, m.M}, m.maps[i]);
        nb.addBinary(name, name + "_zero", name + "_maps", name, MNN::BinaryOpOperation_ADD);
        nb.addOutputName(name);
    }
    return nb.finish();
}

} // namespace

bool BuildEast(const EastSpec& spec, std::vector<uint8_t>& model, std::string& error) {
    // A side of 16 gives 4 x 4 maps; a side of 4096 gives 1024 x 1024.
    if (spec.side < 16 || spec.side % 16 != 0 || spec.side > 4096) {
        error = "the side must be a multiple of 16 from 16 to 4096";
        return false;
    }
    if (spec.fields.empty()) {
        error = "at least one field is needed";
        return false;
    }
    std::map<std::string, int> index;
    // Field i's scores go to channel i, and fields.txt lists the names in the same order; a
    // repeated name keeps its last index.
    for (size_t i = 0; i < spec.fields.size(); ++i) index[spec.fields[i]] = static_cast<int>(i);
    EastMaps maps(spec.side, static_cast<int>(spec.fields.size()));
    for (const EastBox& box : spec.boxes) {
        const auto f = index.find(box.field);
        if (f == index.end()) {
            error = "box field \"" + box.field + "\" is not among the fields";
            return false;
        }
        float q[8];
        // Boxes are painted in order; the first failing one stops the build with its reason, and
        // no model is produced.
        if (!BoxCorners(spec, box, q, error) || !PaintBox(spec, box, f->second, q, maps, error)) return false;
    }
    model = EastNet(spec.side, maps);
    return true;
}

std::string EastConfigJson() {
    // Decoder settings written as det.json; its 0.8 pixel threshold is the one ValuesFor keeps
    // every text score above.
    return "{\n  \"pixel_conf_threshold\": 0.8,\n  \"corner_conf_threshold\": 0.8,\n"
           "  \"kernel_pixels_threshold\": 1,\n  \"points_nms_threshold\": 1.0,\n  \"offset_threshold\": 20.0,\n"
           "  \"match_dis_lambda\": 1.0,\n  \"match_rate_lambda\": 1.0,\n  \"match_angle_lambda\": 0.2,\n"
           "  \"match_bbox_lambda\": 0.0,\n  \"match_angle_method\": \"average\",\n  \"data_format\": \"NCHW\"\n}\n";
}

namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

bool EastFolderFiles(const EastSpec& spec, const std::string& prefix, platform_files::FolderFiles& files,
                     std::string& error) {
    std::vector<uint8_t> model;
    if (!BuildEast(spec, model, error)) return false;
    std::string fields;
    // One name per line; line i names field channel i.
    for (const std::string& f : spec.fields) fields += f + "\n";
    // Files are appended under the prefix, and earlier entries of the list are kept.
    files.emplace_back(prefix + "det.json", Bytes(EastConfigJson()));
    files.emplace_back(prefix + "fields.txt", Bytes(fields));
    files.emplace_back(prefix + "det.mnn", model);
    return true;
}

bool WriteEastFolder(const std::string& dir, const EastSpec& spec, std::string& error) {
    platform_files::FolderFiles files;
    return EastFolderFiles(spec, "", files, error) && platform_files::ReplaceFolder(dir, files, error);
}

int BandGrey(int label) {
    // Label 1 draws black (0), label 2 grey 15 and label 3 grey 30; white (255) is left for gaps
    // and the blank.
    return (label - 1) * 15;
}

bool ReadBandLabels(const std::string& path, std::vector<std::string>& texts, std::string& error) {
    std::string text;
    // Read with a size cap; line i of the file names label i + 1.
    if (!platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes)) return false;
    std::istringstream in(text);
    texts.clear();
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) continue;
        // DrawBandLine reads a space as a gap, and dict.txt separates text and label with a space.
        if (line.find(' ') != std::string::npos) {
            error = "a label text must not hold a space: " + line;
            return false;
        }
        if (line.find('\0') != std::string::npos) {
            error = "a label text must not hold a NUL byte (" + path + ")";
            return false;
        }
        texts.push_back(line);
    }
    if (texts.empty() || texts.size() > static_cast<size_t>(kMaxBandLabels)) {
        error = path + " must hold 1 to " + std::to_string(kMaxBandLabels) + " texts";
        return false;
    }
    return true;
}

bool BuildBands(int count, std::vector<uint8_t>& model, std::string& error) {
    if (count < 1 || count > kMaxBandLabels) {
        error = "1 to " + std::to_string(kMaxBandLabels) + " labels";
        return false;
    }
    modelkit::NetBuilder nb;
    // Each window of 32 rows by 4 columns gives one mean and one mean of squares through the 4 x
    // 32 pool at stride 4.
    nb.addInput("image", {1, 1, 32, 4});
    nb.addBinary("xx", "image", "image", "xx", MNN::BinaryOpOperation_MUL);
    for (const char* name : {"mean", "mean_sq"}) {
        MNN::OpParameterUnion param;
        auto pool = new MNN::PoolT;
        pool->type = MNN::PoolType_AVEPOOL;
        pool->kernelX = 4;
        pool->kernelY = 32;
        pool->strideX = 4;
        pool->strideY = 32;
        pool->padType = MNN::PoolPadType_VALID;
        param.type = MNN::OpParameter_Pool;
        param.value = pool;
        nb.addOp(name, MNN::OpType_Pooling, {std::string(name) == "mean" ? "image" : "xx"}, {name}, std::move(param));
    }
    nb.addBinary("mean2", "mean", "mean", "mean2", MNN::BinaryOpOperation_MUL);
    // The window's grey variance, E[x^2] - E[x]^2, which is 0 on a uniform window.
    nb.addBinary("var", "mean_sq", "mean2", "var", MNN::BinaryOpOperation_SUB);
    nb.addConcat("features", {"mean", "mean2", "var"}, "features", 1);
    // Score of grey level g: -(m - g)^2 - K var; the blank is white and pays no variance.
    const float K = 4000.0f;
    modelkit::ConvParams cp;
    cp.inputCount = 3;
    cp.outputCount = count + 1;
    std::vector<float> w, b;
    // Channel 0 is the blank: 2 * 255 * mean - mean^2 - 255^2 = -(mean - 255)^2, with no variance
    // weight.
    w.insert(w.end(), {2.0f * 255.0f, -1.0f, 0.0f});
    b.push_back(-255.0f * 255.0f);
    for (int j = 1; j <= count; ++j) {
        const float g = static_cast<float>(BandGrey(j));
        // Label j with grey g scores 2g * mean - mean^2 - g^2 - K * var = -(mean - g)^2 - K * var.
        // A uniform window of grey 30 scores 0 for label 3, -225 for labels 2 and 4, and -225^2
        // for the blank; a half-black, half-white window has var of about 16256, so every label
        // loses about 6.5e7 and the blank wins at about -16256.
        w.insert(w.end(), {2.0f * g, -1.0f, -K});
        b.push_back(-g * g);
    }
    nb.addConvolution("scores", "features", "scores", cp, w, b);
    {
        MNN::OpParameterUnion param;
        auto p = new MNN::ArgMaxT;
        // Argmax over channels gives, for each window, 0 for the blank or a label number, which
        // dict.txt pairs with its text.
        p->axis = 1;
        p->topK = 1;
        p->outMaxVal = 0;
        param.type = MNN::OpParameter_ArgMax;
        param.value = p;
        nb.addOp("argmax", MNN::OpType_ArgMax, {"scores"}, {"argmax"}, std::move(param));
    }
    {
        MNN::OpParameterUnion param;
        auto p = new MNN::CastParamT;
        p->srcT = MNN::DataType_DT_INT32;
        p->dstT = MNN::DataType_DT_FLOAT;
        param.type = MNN::OpParameter_CastParam;
        param.value = p;
        nb.addOp("cast", MNN::OpType_Cast, {"argmax"}, {"cast"}, std::move(param));
    }
    // The labels come out as floats, one per window, in a 1 x windows x 1 tensor.
    nb.addReshape("labels", "cast", "labels", {1, -1, 1});
    nb.addOutputName("labels");
    model = nb.finish();
    return true;
}

bool BandsFolderFiles(const std::vector<std::string>& texts, const std::string& prefix,
                      platform_files::FolderFiles& files, std::string& error) {
    std::vector<uint8_t> model;
    if (!BuildBands(static_cast<int>(texts.size()), model, error)) return false;
    std::string dict;
    // Lines are "text label", with labels counting from 1 in the order of texts, matching
    // BandGrey.
    for (size_t i = 0; i < texts.size(); ++i) dict += texts[i] + " " + std::to_string(i + 1) + "\n";
    files.emplace_back(prefix + "rec.json", Bytes("{\"channel\": 1}\n"));
    files.emplace_back(prefix + "dict.txt", Bytes(dict));
    files.emplace_back(prefix + "rec.mnn", model);
    return true;
}

bool WriteBandsFolder(const std::string& dir, const std::vector<std::string>& texts, std::string& error) {
    platform_files::FolderFiles files;
    return BandsFolderFiles(texts, "", files, error) && platform_files::ReplaceFolder(dir, files, error);
}

bool DrawBandLine(const std::vector<std::string>& texts, const std::string& text, int height, cv::Mat& image,
                  std::string& error) {
    if (height < 4 || height > 2000) {
        error = "the height must be 4 to 2000";
        return false;
    }
    // Labels (0 for a space) by longest match.
    std::vector<int> items;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            items.push_back(0);
            ++pos;
            continue;
        }
        // At each position the longest matching label text wins, and among equal lengths the first
        // in texts; with texts "1" and "12", the text "123" takes 12 first and then needs a match
        // for "3".
        int best = 0;
        size_t bestLength = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string& t = texts[i];
            if (t.size() > bestLength && text.compare(pos, t.size(), t) == 0) {
                best = static_cast<int>(i) + 1;
                bestLength = t.size();
            }
        }
        if (best == 0) {
            error = "no label text matches at \"" + text.substr(pos) + "\"";
            return false;
        }
        items.push_back(best);
        pos += bestLength;
    }
    if (items.empty()) {
        error = "the text is empty";
        return false;
    }
    // Each band is a square of the line height, each gap is as wide, and the runs are laid out
    // before any pixel is drawn.
    const int band = height, gap = height;
    std::vector<std::pair<int, int>> runs; // (grey or -1 for white, width)
    runs.emplace_back(-1, gap);
    bool lastWasBand = false;
    for (int item : items) {
        if (item == 0) {
            // Example at height 10: "ab" is gap, band, gap, band, gap = 50 wide; "a b" is 10 + 10
            // + 30 + 10 + 10 = 70, since the space takes the place of the gap between bands.
            runs.emplace_back(-1, 3 * gap); // a space: three gaps wide
            lastWasBand = false;
            continue;
        }
        if (lastWasBand) runs.emplace_back(-1, gap);
        runs.emplace_back(BandGrey(item), band);
        lastWasBand = true;
    }
    runs.emplace_back(-1, gap);
    // Summed in long long, so the total is checked before it is narrowed to int.
    long long width = 0;
    for (const auto& r : runs) width += r.second;
    // Checked before the pixels are allocated: no wider than an image the tools read back.
    if (width > platform_files::kMaxImageSide) {
        error = "a band line of " + std::to_string(width) + "x" + std::to_string(height) + " (widths up to " +
                std::to_string(platform_files::kMaxImageSide) + " are drawn)";
        return false;
    }
    image = cv::Mat(height, static_cast<int>(width), CV_8UC3, cv::Scalar::all(255));
    int x = 0;
    for (const auto& r : runs) {
        if (r.first >= 0) image(cv::Rect(x, 0, r.second, height)).setTo(cv::Scalar::all(r.first));
        x += r.second;
    }
    return true;
}

std::vector<unsigned char> EncodeFrame(const cv::Mat& bgr, int format) {
    cv::Mat out;
    // Format 0 is grey, 1 a BGR copy, 2 BGRA and 3 three-channel YUV; any other value gives a
    // 4:2:0 layout.
    switch (format) {
        case 0:
            cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
            break;
        case 1:
            out = bgr.clone();
            break;
        case 2:
            cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
            break;
        case 3:
            cv::cvtColor(bgr, out, cv::COLOR_BGR2YUV);
            break;
        default: {
            // The chroma planes are half size each way, so an odd side gives an empty vector.
            if (bgr.cols % 2 != 0 || bgr.rows % 2 != 0) return {};
            cv::Mat i420;
            cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
            // I420 holds the Y plane, then the whole U plane, then the whole V plane, each chroma
            // plane a quarter of the Y plane; the loop interleaves them after Y, V first for
            // format 4 (NV21 order) and U first otherwise (NV12 order). A 4 x 2 frame gives 8 Y
            // bytes and 2 pairs, 12 bytes.
            const size_t plane = static_cast<size_t>(bgr.cols) * bgr.rows;
            out = cv::Mat(bgr.rows * 3 / 2, bgr.cols, CV_8UC1);
            std::memcpy(out.data, i420.data, plane);
            const unsigned char *u = i420.data + plane, *v = u + plane / 4;
            unsigned char* uv = out.data + plane;
            for (size_t i = 0; i < plane / 4; ++i) {
                uv[2 * i] = format == 4 ? v[i] : u[i];
                uv[2 * i + 1] = format == 4 ? u[i] : v[i];
            }
        }
    }
    // Copying from datastart to dataend needs one continuous buffer, which a clone provides.
    if (!out.isContinuous()) out = out.clone();
    return std::vector<unsigned char>(out.datastart, out.dataend);
}

} // namespace ocrkit
