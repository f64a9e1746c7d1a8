/*
 * Loads a JSON configuration naming optional quality and region models, a required line detector
 * and one or more recognizers, and runs the card pipeline with them. Per field, detection yields a
 * flat list of corners, four per line. Each line is straightened by AdjustImage, cut with margins
 * from FieldMargins and recognized, and its text is put back on its own line by index.
 * ConvertOutResult then drops lines that read as kEmpty. The model pointers are owned here and
 * freed by Destory; an analysis step whose model is null is skipped, so the result is empty until
 * InitFromFile has succeeded.
 */
#include "GeneralOCR.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include "ocr_utils.h"
#include "platform_files/files.h"
#include "platform_numtext/json.h"

namespace {

// Placeholder for a line without a recognized text; ConvertOutResult skips any line whose text
// equals it, including a recognizer output of exactly this string.
const char kEmpty[] = "***Empty***";
const char kConfigError[] = "[Error]: Read ocr config json file error!!!\n\n";

// Thrown for an entry of the wrong JSON type; reported as an unreadable configuration.
struct WrongType {};

// Element 0 of an array entry; null when the key is missing or the array empty.
Json::Value FirstEntry(const Json::Value& root, const char* key) {
    const Json::Value& v = root[key];
    if (v.isNull()) return Json::Value();
    // A present entry that is not an array, or whose first element is not an object, throws
    // WrongType, which InitFromFile turns into kLoadError.
    if (!v.isArray()) throw WrongType();
    if (v.empty()) return Json::Value();
    if (!v[0].isObject()) throw WrongType();
    return v[0];
}

std::string Text(const Json::Value& entry, const char* key) {
    const Json::Value& v = entry[key];
    if (v.isNull()) return std::string();
    if (!v.isString()) throw WrongType();
    return v.asString();
}

// A missing key reads as 0; bools and integers are taken as they are. Doubles are truncated toward
// zero, so 3.9 gives 3 and -2.5 gives -2. A double of magnitude 2147483647 or more, or NaN (which
// fails the < test), throws.
int Int(const Json::Value& entry, const char* key) {
    const Json::Value& v = entry[key];
    if (v.isNull()) return 0;
    if (!v.isIntegral() && !v.isDouble() && !v.isBool()) throw WrongType();
    if (v.isDouble() && !(std::fabs(v.asDouble()) < 2147483647.0)) throw WrongType();
    return v.isDouble() ? static_cast<int>(v.asDouble()) : v.asInt();
}

// False for a file that cannot be read within the size limit, for text that does not parse, and
// for a root that is not a JSON object.
bool ReadJson(const std::string& path, Json::Value& root) {
    std::string text, error;
    if (!platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes)) return false;
    return platform_numtext::ParseJson(text, root) && root.isObject();
}

// x - margin * h in single precision, + 0.5 in double, at least 0, truncated.
int RoundedEdge(int x, double margin, int h) {
    // Example: x 100, margin 0.1, h 30 gives 97 + 0.5 = 97.5, truncated to 97. For x 5, margin 2,
    // h 10 the value is -14.5, so the edge is clamped to 0.
    const float edge = static_cast<float>(x) - static_cast<float>(margin) * static_cast<float>(h);
    const double v = static_cast<double>(edge) + 0.5;
    if (!(v > 0.0)) return 0;
    return v >= 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

// Text after the last underscore: "Owner_Vehicle" gives "Vehicle", "num" without one gives "num",
// and "a_" gives an empty suffix.
std::string Suffix(const std::string& name) {
    const size_t at = name.rfind('_');
    return at == std::string::npos ? name : name.substr(at + 1);
}

} // namespace

GeneralOCR::~GeneralOCR() {
    Destory();
}

// Each pointer is nulled after deletion, so a second call, or a later load, never deletes the same
// model twice.
void GeneralOCR::Destory() {
    delete quality_model;
    quality_model = nullptr;
    delete region_model;
    region_model = nullptr;
    delete detect_model;
    detect_model = nullptr;
    delete recognize_model;
    recognize_model = nullptr;
}

// Every model loaded so far, including those that succeeded before the failing step, is deleted
// before the code is returned.
int GeneralOCR::FailLoad() {
    Destory();
    return kLoadError;
}

// The optional quality model; false when named but not loadable.
bool GeneralOCR::LoadQuality(const Json::Value& root, const std::string& folder, int threads) {
    // The flag is reset first, so a skipped or failed load leaves it at 0 and ImageCapture then
    // does nothing.
    quality_loaded = 0;
    const Json::Value quality = FirstEntry(root, "quality");
    if (quality.isNull()) {
        std::puts("[Warning]: Not load quality model!");
        return true;
    }
    // Only exactly 1 enables the model; a missing flag_use reads as 0 and skips it without failing
    // the load.
    if (Int(quality, "flag_use") != 1) {
        std::puts("[Warning]: Quality model flag_use 0 !");
        return true;
    }
    const std::string model = folder + Text(quality, "model"), config = folder + Text(quality, "config");
    // Assigned before loading so that FailLoad deletes the object when LoadModelFromPb fails.
    quality_model = new QmCardFront();
    std::printf("[Info]: Start load quality model, %s\n", model.c_str());
    if (quality_model->LoadModelFromPb(model.c_str(), config.c_str(), threads) != 0) {
        std::puts("[Error]: Load quality model error!!!");
        return false;
    }
    quality_loaded = 1;
    return true;
}

// The optional region model; false when named but not loadable.
bool GeneralOCR::LoadRegion(const Json::Value& root, const std::string& folder, int threads) {
    region_loaded = 0;
    const Json::Value region = FirstEntry(root, "region");
    if (region.isNull()) {
        std::puts("[Warning]: Not load region model!");
        return true;
    }
    std::string model = folder + Text(region, "model"), config = folder + Text(region, "config");
    region_model = new RegionModel(new TextFieldDetectModel());
    std::printf("[Info]: Start load region model, %s\n", model.c_str());
    if (region_model->LoadModelFromPb(model, config, threads) != 0) {
        std::puts("[Error]: Load region model error!!!");
        return false;
    }
    region_loaded = 1;
    return true;
}

// The text-line detector with its decoder configuration and field list; `named` tells whether the
// configuration names either.
bool GeneralOCR::LoadDetect(const Json::Value& root, const std::string& folder, int threads, bool* named) {
    // Unlike quality and region, a missing detect entry fails the whole load.
    const Json::Value detect = FirstEntry(root, "detect");
    if (detect.isNull()) {
        std::puts("[Error]: Load textline detect model error!");
        return false;
    }
    std::string model = folder + Text(detect, "model");
    const std::string config = folder + Text(detect, "config"), dict = folder + Text(detect, "dict");
    detect_model = new QmDetectBaseModel();
    detect_model->detector = new PixelEastDetector();
    std::printf("[Info]: Start load textline detect model, %s\n", model.c_str());
    if (detect_model->detector->LoadModelFromPb(model, threads) != 0) {
        std::puts("[Error]: Load textline detect model error!!!");
        return false;
    }
    // A decoder configuration or field list named in the configuration must be usable.
    *named = !Text(detect, "config").empty() || !Text(detect, "dict").empty();
    if (!detect_model->detector->HasDetectorOutputs() ||
        (detect_model->SetDecoderConfig(config, dict) != 0 && *named)) {
        std::puts("[Error]: Load textline detect config or field list error!!!");
        return false;
    }
    return true;
}

// The recognizers of the "recognize" entries; at least one, and with a named field list one of
// them for a field the detector can find.
bool GeneralOCR::LoadRecognize(const Json::Value& root, const std::string& folder, int threads, bool named) {
    // A missing "recognize" key iterates as an empty array, leaves configs empty and fails the
    // load. Empty config or dict names stay empty paths, while the model path is always folder
    // plus name.
    std::vector<RecogConfig> configs;
    const Json::Value& recognize = root["recognize"];
    if (!recognize.isNull() && !recognize.isArray()) throw WrongType();
    for (const Json::Value& entry : recognize) {
        if (!entry.isObject()) throw WrongType();
        RecogConfig rc;
        rc.field_name = Text(entry, "name");
        const std::string configName = Text(entry, "config");
        rc.config_path = configName.empty() ? std::string() : folder + configName;
        const std::string dictName = Text(entry, "dict");
        rc.dict_path = dictName.empty() ? std::string() : folder + dictName;
        rc.model_path = folder + Text(entry, "model");
        std::printf("[Info]: Start load textline recognize model, %s\n", rc.field_name.c_str());
        configs.push_back(rc);
    }
    if (configs.empty()) return false;
    recognize_model = new QmRecognizeBaseModel();
    if (recognize_model->LoadModelFromPb(configs, threads) != 0) {
        std::puts("[Error]: Load textline recognize model error!!!");
        return false;
    }
    // A recognizer for no field the detector can find means nothing would ever be read.
    const auto& fields = detect_model->detector->config().class_index;
    const bool anyField = std::any_of(configs.begin(), configs.end(),
                                      [&](const RecogConfig& rc) { return fields.count(rc.field_name) != 0; });
    if (named && !anyField) {
        std::puts("[Error]: No recognized field is in the detector's field list!!!");
        return false;
    }
    return true;
}

// The text argument is ignored. A configuration that cannot be read returns before Destory,
// leaving the models of an earlier load in place. The loads then run in order and stop at the
// first failure.
int GeneralOCR::InitFromFile(const char* configPath, int threads, const char* /*text*/) {
    const std::string path = configPath != nullptr ? configPath : "";
    std::string folder, name, ext;
    autoengine::fileparts(path, folder, name, ext);
    Json::Value root;
    if (!ReadJson(path, root)) {
        std::fputs(kConfigError, stderr);
        return kLoadError;
    }
    try {
        Destory(); // a second load replaces the models of the first
        card_type = Int(root, "card_type");
        bool named = false;
        if (!LoadQuality(root, folder, threads) || !LoadRegion(root, folder, threads) ||
            !LoadDetect(root, folder, threads, &named) || !LoadRecognize(root, folder, threads, named)) {
            return FailLoad();
        }
        return 0;
    } catch (const WrongType&) {
        std::fputs(kConfigError, stderr);
        return FailLoad();
    } catch (...) {
        return FailLoad();
    }
}

int GeneralOCR::AnalyseImage(cv::Mat& image, std::map<std::string, ResultInner>& result, std::vector<Region>& regions,
                             std::string text) {
    // Always returns 0; the outcome is only visible through result and regions.
    const std::string copy = text;
    AnalyseImageAfter(image, result, regions, copy);
    return 0;
}

int GeneralOCR::AnalyseImageAfter(cv::Mat& image, std::map<std::string, ResultInner>& result,
                                  std::vector<Region>& regions, std::string text) {
    // Both outputs are cleared, and regions gets one quad for the whole image in the order
    // top-left, top-right, bottom-right, bottom-left. For example, 1920 x 1080 gives (0,0),
    // (1920,0), (1920,1080), (0,1080).
    result.clear();
    regions.clear();
    const float C = static_cast<float>(image.cols), R = static_cast<float>(image.rows);
    regions.push_back({{0.f, 0.f}, {C, 0.f}, {C, R}, {0.f, R}});
    LineCorners corners;
    LineScores scores;
    LineCrops crops;
    LineIndices lines;
    LineTexts texts;
    // Without a detector, corners stays empty, so every later step does nothing and result ends
    // empty.
    if (detect_model != nullptr) detect_model->DetectTextLine(image, regions, corners, scores, text);
    DetectLineToRecognLine(image, corners, crops, lines);
    RecognizeLines(corners, crops, lines, texts, text);
    ConvertOutResult(corners, scores, texts, result);
    return 0;
}

void GeneralOCR::RecognizeLines(LineCorners& corners, LineCrops& crops, LineIndices& lines, LineTexts& texts,
                                const std::string& text) {
    if (recognize_model == nullptr) return;
    LineTexts cropTexts;
    recognize_model->RecognizeTextLine(crops, cropTexts, text);
    // Texts back onto their own lines; a line without a crop reads as empty.
    for (auto& field : cropTexts) {
        const std::vector<int>& index = lines[field.first];
        std::vector<std::string>& byLine = texts[field.first];
        byLine.assign(corners[field.first].size() / 4, kEmpty);
        for (size_t k = 0; k < field.second.size() && k < index.size(); ++k) {
            const size_t at = static_cast<size_t>(index[k]);
            // Indices beyond the field's line count are ignored rather than written.
            if (at < byLine.size()) byLine[at] = field.second[k];
        }
    }
}

// The field suffix picks the family and the full name the exception. The values multiply the line
// height, and width matters only for "name". Example: height 40 and width 50 give 1.3 * 40 = 52 >
// 50, so the right margin is 2.0; width 200 keeps the default.
GeneralOCR::Margins GeneralOCR::FieldMargins(const std::string& field, int width, int height) {
    const std::string suffix = Suffix(field);
    auto m = [](double l, double r, double t, double b) {
        Margins x;
        x.left = l, x.right = r, x.top = t, x.bottom = b;
        return x;
    };
    if (suffix == "Vehicle") {
        if (field == "Owner_Vehicle" || field == "UseCharacter_Vehicle") return m(0, 0, 0, 0);
        if (field == "IssueDate_Vehicle") return m(0.3, 0.6, 0.1, 0.1);
        if (field == "Address_Vehicle") return m(0, 0, 0, 0.1);
        return m(0.2, 0.2, 0.1, 0.1);
    }
    if (suffix == "fcz") {
        if (field == "titlenumber_fcz" || field == "titleNumber_fcz") return m(1.0, 1.0, 0.15, 0.15);
        return field == "title1_fcz" ? m(0.15, 0.15, 0.15, 0.15) : m(0.15, 0.15, 0.05, 0.05);
    }
    if (suffix == "hkb") {
        return field == "registerday_hkb" || field == "checktime_hkb" ? m(0.8, 0.8, 0.3, 0.3)
                                                                      : m(0.15, 0.15, 0.15, 0.15);
    }
    if (suffix == "macao") {
        return field == "FirstNameEn_macao" || field == "LastNameEn_macao" || field == "FullNameEn_macao"
                   ? m(0.15, 0.15, 0.2, 0.2)
                   : m(0.15, 0.15, 0.1, 0.1);
    }
    if (field == "num") return m(1.0, 1.0, 0.05, 0.05);
    if (field == "name" && 1.3 * height > width) return m(0.1, 2.0, 0.05, 0.05);
    return m(0.1, 0.1, 0.05, 0.05);
}

void GeneralOCR::DetectLineToRecognLine(cv::Mat& image, LineCorners& corners, LineCrops& crops) {
    LineIndices lines;
    // Same processing with the line indices discarded.
    DetectLineToRecognLine(image, corners, crops, lines);
}

void GeneralOCR::DetectLineToRecognLine(cv::Mat& image, LineCorners& corners, LineCrops& crops, LineIndices& lines) {
    for (auto& field : corners) {
        const std::string& F = field.first;
        // Integer division: trailing points that do not fill a quad are ignored.
        const size_t count = field.second.size() / 4;
        for (size_t k = 0; k < count; ++k) {
            try {
                const std::vector<cv::Point_<int>> quad(field.second.begin() + static_cast<long>(4 * k),
                                                        field.second.begin() + static_cast<long>(4 * k + 4));
                cv::Mat adjusted;
                cv::Rect r;
                // The crop is taken from the adjusted image, the input itself or a rotated cut,
                // with r in that image's coordinates.
                AdjustImage(image, adjusted, quad, r);
                if (r.width < 1 || r.height < 1 || adjusted.empty()) continue;
                const int C = adjusted.cols, R = adjusted.rows;
                const Margins mg = FieldMargins(F, r.width, r.height);
                int left, top, cropW, cropH;
                // Only Owner_Vehicle, UseCharacter_Vehicle and Address_Vehicle reach this branch;
                // Address_Vehicle still extends the bottom by 0.1 of the line height.
                const bool zeroRow = mg.left == 0 && mg.right == 0 && mg.top == 0;
                if (zeroRow) {
                    // The rectangle itself (limited to the image), only the bottom extended.
                    const cv::Rect inside = r & cv::Rect(0, 0, C, R);
                    left = inside.x;
                    top = inside.y;
                    cropW = inside.width;
                    const float bottom = std::min(static_cast<float>(R), static_cast<float>(inside.y + inside.height) +
                                                                             static_cast<float>(mg.bottom) * r.height);
                    cropH = static_cast<int>(bottom - static_cast<float>(top));
                } else {
                    if (F == "name" && mg.right == 2.0) {
                        const double v = r.x - 0.1 * r.height + 0.5;
                        left = v > 0.0 ? static_cast<int>(v) : 0;
                    } else {
                        // Example with default margins and r = (100, 50, 200, 20): left 98, top
                        // 49, right min(C, 302), bottom min(R, 71), so the crop is 204 x 22.
                        left = RoundedEdge(r.x, mg.left, r.height);
                    }
                    top = RoundedEdge(r.y, mg.top, r.height);
                    const float right = std::min(static_cast<float>(C), static_cast<float>(r.x + r.width) +
                                                                            static_cast<float>(mg.right) * r.height);
                    const float bottom = std::min(static_cast<float>(R), static_cast<float>(r.y + r.height) +
                                                                             static_cast<float>(mg.bottom) * r.height);
                    cropW = static_cast<int>(right - static_cast<float>(left));
                    cropH = static_cast<int>(bottom - static_cast<float>(top));
                }
                // A crop starting outside the image is dropped, and width and height are clipped
                // to what remains of it.
                if (cropW < 1 || cropH < 1 || left >= C || top >= R) continue;
                cropW = std::min(cropW, C - left);
                cropH = std::min(cropH, R - top);
                cv::Mat crop = adjusted(cv::Rect(left, top, cropW, cropH));
                // Only the capitalized "Name" field is squeezed to 80 % width, e.g. 200 columns to
                // 160. A one-column crop gives w 0 and is kept unscaled.
                if (F == "Name") {
                    const int w = static_cast<int>(0.8 * crop.cols);
                    if (w > 0) {
                        cv::Mat resized;
                        cv::resize(crop, resized, cv::Size(w, crop.rows), 0, 0, cv::INTER_LINEAR);
                        crop = resized;
                    }
                }
                // Crop and line number are pushed together, so both vectors stay parallel for
                // RecognizeLines.
                crops[F].push_back(crop);
                lines[F].push_back(static_cast<int>(k));
            } catch (const cv::Exception&) {
                continue;
            }
        }
    }
}

// Points are read as top-left, top-right, bottom-right, bottom-left; the angle runs from the
// midpoint of p0-p3 to that of p1-p2. Example: midpoints (0,0) and (100,10) give atan2(10, 100) =
// 0.0997 rad, about 5.71 degrees. Fewer than four points or an empty image leave adjusted empty,
// and callers skip it.
void GeneralOCR::AdjustImage(cv::Mat& image, cv::Mat& adjusted, const std::vector<cv::Point_<int>>& p, cv::Rect& rect) {
    adjusted = cv::Mat();
    rect = cv::Rect();
    if (p.size() < 4 || image.empty()) return;
    std::vector<cv::Point> pts(p.begin(), p.begin() + 4);
    const cv::Rect r = autoengine::point2rect(pts);
    const cv::Point left((p[0].x + p[3].x) / 2, (p[0].y + p[3].y) / 2);
    const cv::Point right((p[1].x + p[2].x) / 2, (p[1].y + p[2].y) / 2);
    const float a =
        static_cast<float>(std::atan2(static_cast<double>(right.y - left.y), static_cast<double>(right.x - left.x)));
    const float d = static_cast<float>(static_cast<double>(a) * 180.0 / M_PI);
    // Under one degree, no rotation: adjusted shares the input's pixels and rect is the quad's
    // bounding rectangle.
    if (std::fabs(d) < 1.0f) {
        adjusted = image;
        rect = r;
        return;
    }
    // The cut reaches two line heights left and right and half a height above and below, so
    // rotated text corners stay inside it.
    const int cutLeft = RoundedEdge(r.x, 2.0, r.height);
    const int cutTop = RoundedEdge(r.y, 0.5, r.height);
    const float cutRight =
        std::min(static_cast<float>(image.cols), static_cast<float>(r.x + r.width) + 2.0f * r.height);
    const float cutBottom =
        std::min(static_cast<float>(image.rows), static_cast<float>(r.y + r.height) + 0.5f * r.height);
    int cutW = static_cast<int>(cutRight - static_cast<float>(cutLeft));
    int cutH = static_cast<int>(cutBottom - static_cast<float>(cutTop));
    if (cutW < 1 || cutH < 1 || cutLeft >= image.cols || cutTop >= image.rows) return;
    cutW = std::min(cutW, image.cols - cutLeft);
    cutH = std::min(cutH, image.rows - cutTop);
    const cv::Mat cut = image(cv::Rect(cutLeft, cutTop, cutW, cutH));
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(cut.cols * 0.5f, cut.rows * 0.5f), d, 1.0);
    const float s = std::fabs(std::sin(a)), c = std::fabs(std::cos(a));
    // Bounding size of the rotated cut. Example: 300 x 50 at 5.71 degrees gives W 303 and H 79;
    // the translation then moves by the integer halves (303-300)/2 = 1 and (79-50)/2 = 14, so
    // nothing is cut off.
    const int W = static_cast<int>(c * cut.cols + s * cut.rows);
    const int H = static_cast<int>(s * cut.cols + c * cut.rows);
    M.at<double>(0, 2) += (W - cut.cols) / 2;
    M.at<double>(1, 2) += (H - cut.rows) / 2;
    if (W < 1 || H < 1) return;
    cv::warpAffine(cut, adjusted, M, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    // The corners go through the same matrix, shifted into cut coordinates, so rect bounds the
    // straightened line in adjusted.
    std::vector<cv::Point> mapped;
    for (size_t i = 0; i < 4; ++i) {
        const double qx = p[i].x - cutLeft, qy = p[i].y - cutTop;
        mapped.emplace_back(static_cast<int>(M.at<double>(0, 0) * qx + M.at<double>(0, 1) * qy + M.at<double>(0, 2)),
                            static_cast<int>(M.at<double>(1, 0) * qx + M.at<double>(1, 1) * qy + M.at<double>(1, 2)));
    }
    rect = autoengine::point2rect(mapped);
}

void GeneralOCR::ConvertOutResult(LineCorners& corners, LineScores& scores, LineTexts& texts,
                                  std::map<std::string, ResultInner>& result) {
    // Texts are padded with kEmpty to the line count. Lines still reading kEmpty are skipped, a
    // missing score becomes 0, and a field with no text left gets no entry.
    for (auto& field : corners) {
        const size_t n = field.second.size() / 4;
        std::vector<std::string>& t = texts[field.first];
        while (t.size() < n) t.push_back(kEmpty);
        const std::vector<float>& s = scores[field.first];
        ResultInner inner;
        for (size_t k = 0; k < n; ++k) {
            if (t[k] == kEmpty) continue;
            inner.texts.push_back(t[k]);
            inner.scores.push_back(k < s.size() ? s[k] : 0.0f);
            inner.boxes.emplace_back(field.second.begin() + static_cast<long>(4 * k),
                                     field.second.begin() + static_cast<long>(4 * k + 4));
        }
        if (!inner.texts.empty()) result[field.first] = inner;
    }
}

int GeneralOCR::ImageCapture(cv::Mat& image, float /*unused*/, float threshold, float* score, unsigned char** pixels,
                             int* width, int* height) {
    // Without a quality model, 0 is returned and no output is touched; an image under 10 pixels on
    // either side gives -1.
    if (quality_loaded == 0 || quality_model == nullptr) return 0;
    if (image.cols < 10 || image.rows < 10) return -1;
    std::vector<qmocr_yolo_mnn::Quad> regions;
    const float found = quality_model->AnalyzeCardFront(image, regions, card_type, threshold);
    if (score != nullptr) *score = found;
    cv::Mat cut = image;
    // The first quad's corners 0 and 2 bound the cut. A cut that is empty after clipping keeps the
    // whole image.
    if (!regions.empty() && regions[0].size() >= 3 && !image.empty()) {
        const auto& q = regions[0];
        const int x0 = std::max(0, static_cast<int>(q[0].x)), y0 = std::max(0, static_cast<int>(q[0].y));
        const int w = std::min(static_cast<int>(q[2].x - q[0].x), image.cols - x0);
        const int h = std::min(static_cast<int>(q[2].y - q[0].y), image.rows - y0);
        // An empty cut takes the whole image.
        if (w >= 1 && h >= 1 && x0 < image.cols && y0 < image.rows) cut = image(cv::Rect(x0, y0, w, h)).clone();
    }
    // A contiguous buffer is needed for the single memcpy below.
    if (!cut.isContinuous()) cut = cut.clone();
    if (pixels != nullptr) {
        const size_t bytes = cut.total() * cut.elemSize();
        *pixels = static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1));
        if (*pixels != nullptr && bytes > 0) std::memcpy(*pixels, cut.data, bytes);
    }
    if (width != nullptr) *width = cut.cols;
    if (height != nullptr) *height = cut.rows;
    return 0;
}

void GeneralOCR::AnalyseImageBatch(std::vector<cv::Mat> images,
                                   std::vector<std::map<std::string, ResultInner>>& results) {
    // Earlier contents are dropped; results holds one empty map per image.
    results.assign(images.size(), {});
    std::puts("[Info]: Start AnalyseImage.....");
    std::puts("[Info]: Detect textline....");
    std::vector<std::map<std::string, std::vector<cv::Point_<int>>>> maps;
    if (detect_model != nullptr) detect_model->DetectTextLineBatch(images, maps);
    std::puts("[Info]: Detect success......");
}

void GeneralOCR::ParseRegionConfig(std::string path) {
    // A path that is not a regular file is ignored; an unreadable one prints the configuration
    // error.
    if (!platform_files::IsRegularFile(path)) return;
    Json::Value root;
    if (!ReadJson(path, root)) {
        std::fputs(kConfigError, stderr);
        return;
    }
    const Json::Value& type = root["type"];
    (void)type;
}

int GeneralOCR::AnalyseImageBefore(cv::Mat& image, std::map<std::string, ResultInner>& result,
                                   std::vector<Region>& regions) {
    // result is cleared, but regions is appended to, so each call adds one quad.
    result.clear();
    std::puts("[Info]: Start AnalyseImage.....");
    cv::Mat work = image;
    float angle = 0.0f;
    cv::Rect rect(0, 0, image.cols, image.rows);
    if (region_loaded == 1 && region_model != nullptr) {
        std::puts("[Info]: Region......");
        // The region model gives the turned work image, its angle and the card rectangle; without
        // it, work is the input and the rectangle covers it.
        region_model->DoDetect(image, work, angle, rect);
    }
    const float x0 = static_cast<float>(rect.x), y0 = static_cast<float>(rect.y);
    const float x1 = static_cast<float>(rect.x + rect.width), y1 = static_cast<float>(rect.y + rect.height);
    regions.push_back({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
    std::puts("[Info]: Detect textline....");
    LineCorners corners;
    LineScores scores;
    LineCrops crops;
    LineIndices lines;
    LineTexts texts;
    // This detection overload takes no regions and no text, and recognition below gets an empty
    // text.
    if (detect_model != nullptr) detect_model->DetectTextLine(work, corners, scores);
    DetectLineToRecognLine(work, corners, crops, lines);
    std::puts("[Info]: Recognize textline....");
    RecognizeLines(corners, crops, lines, texts, "");
    std::puts("[Info]: Recognize success....");
    if (region_loaded == 1 && region_model != nullptr) {
        // Back from the turned work image into the input image.
        const int L = RoundedEdge(rect.x, 0.1, rect.width), T = RoundedEdge(rect.y, 0.1, rect.height);
        const float right = std::min(static_cast<float>(image.cols), rect.x + rect.width + 0.1f * rect.width);
        const float bottom = std::min(static_cast<float>(image.rows), rect.y + rect.height + 0.1f * rect.height);
        const int W = static_cast<int>(right - static_cast<float>(L)),
                  H = static_cast<int>(bottom - static_cast<float>(T));
        const double c = std::cos(static_cast<double>(angle)), sn = std::sin(static_cast<double>(angle));
        const int hw = work.cols / 2, hh = work.rows / 2;
        for (auto& field : corners) {
            for (cv::Point_<int>& p : field.second) {
                const double dx = p.x - hw, dy = p.y - hh;
                p.x = L + static_cast<int>(std::lround(W / 2.0 + c * dx - sn * dy));
                p.y = T + static_cast<int>(std::lround(H / 2.0 + c * dy + sn * dx));
            }
        }
    }
    ConvertOutResult(corners, scores, texts, result);
    return 0;
}

void GeneralOCR::EncodeFieldRecognLine(std::vector<LineCorners>& cornerMaps, std::vector<cv::Mat>& images,
                                       FieldBoxes& boxes, LineIndices& imageIndices, LineCrops& crops) {
    std::printf("vec size %d\n", static_cast<int>(cornerMaps.size()));
    for (size_t i = 0; i < cornerMaps.size(); ++i) {
        for (auto& field : cornerMaps[i]) {
            // Boxes of all images are pooled per field, each box paired with its image index; a
            // trailing partial quad is dropped.
            for (size_t k = 0; k + 4 <= field.second.size(); k += 4) {
                boxes[field.first].emplace_back(field.second.begin() + static_cast<long>(k),
                                                field.second.begin() + static_cast<long>(k + 4));
                imageIndices[field.first].push_back(static_cast<int>(i));
            }
        }
    }
    for (auto& field : boxes) {
        const std::vector<int>& index = imageIndices[field.first];
        for (size_t k = 0; k < field.second.size() && k < index.size(); ++k) {
            std::printf("image_id %d\n", index[k]);
            const size_t i = static_cast<size_t>(index[k]);
            if (i >= images.size()) continue;
            cv::Mat adjusted;
            cv::Rect rect;
            try {
                // The crop here is the straightened image from AdjustImage itself, with no
                // field-margin cut. An OpenCV error pushes an empty Mat, keeping crops aligned
                // with boxes.
                AdjustImage(images[i], adjusted, field.second[k], rect);
            } catch (const cv::Exception&) {
                adjusted = cv::Mat();
            }
            crops[field.first].push_back(adjusted);
        }
    }
}

void GeneralOCR::DecodeFieldRecognLine(LineTexts& texts, LineIndices& imageIndices, FieldBoxes& boxes,
                                       std::vector<int> indexList,
                                       std::vector<std::map<std::string, ResultInner>>& results) {
    // For the k-th text of a field, index gives its image i, and indexList[i] the slot j in
    // results. Out-of-range i or j prints an error and skips the text; scores are not filled here.
    for (auto& field : texts) {
        const std::vector<int>& index = imageIndices[field.first];
        const auto& fieldBoxes = boxes[field.first];
        for (size_t k = 0; k < index.size(); ++k) {
            const int i = index[k];
            if (i < 0 || static_cast<size_t>(i) >= indexList.size()) {
                std::puts("Region idx map error!!!");
                continue;
            }
            const int j = indexList[static_cast<size_t>(i)];
            if (j < 0 || static_cast<size_t>(j) >= results.size()) {
                std::puts("Src idx map error!!!");
                continue;
            }
            if (k >= fieldBoxes.size() || k >= field.second.size()) continue;
            ResultInner& r = results[static_cast<size_t>(j)][field.first];
            r.boxes.push_back(fieldBoxes[k]);
            r.texts.push_back(field.second[k]);
        }
    }
}
