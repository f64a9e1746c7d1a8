#include "cardfront/IdTextQuality.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "card_region.h"

using cardfront::cardRegion;
using mser_text_detect::TextLine;

namespace check_idcard_clarity {

namespace {

// Mean of the first `count` link costs, stored into the line.
float meanLeadingCost(TextLine& line, size_t count) {
    const size_t k = std::min(count, line.linkList.size());
    float sum = 0.f;
    for (size_t i = 0; i < k; ++i) sum += line.linkList[i].second;
    line.meanLinkCost = k > 0 ? sum / static_cast<float>(k) : 0.f;
    return line.meanLinkCost;
}

int aspect(const TextLine& line) {
    return line.rect.height == 0 ? 0 : line.rect.width / line.rect.height;
}

} // namespace

bool isIdLineCand(cv::Mat& /*image*/, TextLine& line) {
    if (line.linkList.size() < 5 || aspect(line) <= 2) return false;
    return meanLeadingCost(line, 5) <= 0.4f;
}

bool isAddrLineCand(cv::Mat& /*image*/, TextLine& line) {
    if (line.linkList.size() < 5 || aspect(line) <= 2) return false;
    return meanLeadingCost(line, 5) <= 0.2f;
}

bool isNameLineCand(cv::Mat& /*image*/, TextLine& line) {
    if (line.linkList.size() < 2 || aspect(line) <= 0) return false;
    return meanLeadingCost(line, 3) <= 1.f;
}

void calcMeanStdDev(cv::Mat& image, cv::Mat& mask, float& mean, float& dev) {
    cv::Scalar m, s;
    cv::meanStdDev(image, m, s, mask);
    mean = static_cast<float>(m[0]);
    dev = static_cast<float>(s[0]);
}

void getGrayScaleRange(const cv::Mat& image, int bins, int& low, int& high) {
    low = 0;
    high = 0;
    if (bins <= 0 || image.empty()) return;
    cv::Mat gray;
    if (image.channels() == 3) {
        cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    } else {
        gray = image.clone();
    }
    cv::Mat hist;
    const int channels[] = {0};
    const int sizes[] = {bins};
    const float range[] = {0.f, 256.f};
    const float* ranges[] = {range};
    cv::calcHist(&gray, 1, channels, cv::Mat(), hist, 1, sizes, ranges, true, false);
    cv::normalize(hist, hist, 0, 1, cv::NORM_MINMAX);
    int first = -1, last = -1;
    for (int i = 0; i < bins; ++i) {
        if (hist.at<float>(i) > 0.3f) {
            if (first < 0) first = i;
            last = i;
        }
    }
    if (first >= 0) {
        low = first;
        high = last;
    }
}

bool firstHighRank(const std::pair<int, float>& a, const std::pair<int, float>& b) {
    return a.first > b.first;
}

bool secondHighRank(const std::pair<int, float>& a, const std::pair<int, float>& b) {
    return a.second > b.second;
}

} // namespace check_idcard_clarity

IdTextQuality::IdTextQuality() : detector_(new MserTextDetect()) {}

IdTextQuality::~IdTextQuality() {
    delete detector_;
}

int IdTextQuality::checkIdCardTextQuality(cv::Mat& card, int cardType) {
    if (cardType == 0) return checkFrontIdQuality(card);
    if (cardType == 1) return checkBackIdQuality(card);
    return -1;
}

namespace {

bool toGray(const cv::Mat& card, cv::Mat& gray) {
    if (card.empty() || card.depth() != CV_8U) return false;
    if (card.channels() == 3) {
        cv::cvtColor(card, gray, cv::COLOR_RGB2GRAY);
    } else if (card.channels() == 1) {
        gray = card.clone();
    } else {
        return false;
    }
    return true;
}

} // namespace

int IdTextQuality::checkFrontIdQuality(cv::Mat& card) {
    try {
        cv::Mat gray;
        if (!toGray(card, gray)) return -1;
        cv::Rect idRegion = cardRegion(gray, 0.35, 0.65, 0.6, 0.3);
        if (isClearRegion(gray, idRegion, 0, check_idcard_clarity::isIdLineCand) != 0) return -1;
        cv::Rect addrRegion = cardRegion(gray, 0.05, 0.45, 0.6, 0.3);
        if (isClearRegion(gray, addrRegion, 1, check_idcard_clarity::isAddrLineCand) != 0) return -1;
        cv::Rect nameRegion = cardRegion(gray, 0.05, 0.05, 0.37, 0.17);
        if (isClearRegion(gray, nameRegion, 2, check_idcard_clarity::isNameLineCand) != 0) return -1;
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

int IdTextQuality::checkBackIdQuality(cv::Mat& card) {
    try {
        cv::Mat gray;
        if (!toGray(card, gray)) return -1;
        cv::Rect region = cardRegion(gray, 0.15, 0.65, 0.75, 0.3);
        return isClearRegion(gray, region, 1, check_idcard_clarity::isAddrLineCand) == 0 ? 0 : -1;
    } catch (const cv::Exception&) {
        return -1;
    }
}

int IdTextQuality::isClearRegion(cv::Mat& gray, cv::Rect& region, int type, LinePredicate predicate) {
    if (predicate == nullptr) return -1;
    const cv::Rect r = region & cv::Rect(0, 0, gray.cols, gray.rows);
    if (r.empty()) return -1;
    cv::Mat part = gray(r).clone();
    std::vector<TextLine> lines;
    detector_->detectTextLine(part, lines);
    if (lines.empty()) return -1;
    std::vector<TextLine*> kept;
    for (TextLine& line : lines) {
        if (predicate(part, line)) kept.push_back(&line);
    }
    if (kept.empty()) return -1;
    bool anyClear = false;
    for (TextLine* line : kept) {
        calcLineClarity(part, *line, type);
        if (line->clearFlag == 1) anyClear = true;
    }
    return anyClear ? 0 : -1;
}

// A sharp printed stroke gives a Laplacian response that is strong where the stroke meets the
// background and flat inside, so a character's response is two-valued with a small spread; blur
// spreads it into one weak, uneven band. Each linked character is judged on its MSER pixels
// against margins that grow with its contrast (its gray range in 16-bin steps), and the line is
// clear when enough of its characters are; at most six clear or six blurred ones are looked at.
void IdTextQuality::calcLineClarity(cv::Mat& region, TextLine& line, int type) {
    line.clearFlag = 0;
    try {
        int K = 0, B = 0;
        const cv::Rect bounds(0, 0, region.cols, region.rows);
        for (const auto& entry : line.linkList) {
            const int idx = entry.first.first;
            if (idx < 0 || idx >= static_cast<int>(line.chars.size())) continue;
            const mser_text_detect::TextChar& ch = line.chars[idx];
            const cv::Rect rect = ch.rect & bounds;
            if (rect.empty()) continue;
            cv::Mat crop = region(rect).clone();
            cv::Mat mask = cv::Mat::zeros(crop.size(), CV_8U);
            for (const cv::Point& p : ch.points) {
                const int x = p.x - rect.x, y = p.y - rect.y;
                if (x >= 0 && y >= 0 && x < mask.cols && y < mask.rows) mask.at<uchar>(y, x) = 255;
            }

            cv::Mat blur, lap;
            cv::GaussianBlur(crop, blur, cv::Size(3, 3), 0);
            cv::convertScaleAbs(blur, blur);
            cv::Laplacian(blur, lap, CV_16S, 3, 1, 0);
            cv::convertScaleAbs(lap, lap);

            int low = 0, high = 0;
            // Contrast in 16-bin steps; a character within one step has no edges to judge.
            check_idcard_clarity::getGrayScaleRange(blur, 16, low, high);
            if (low == high) continue;

            const int N = cv::countNonZero(mask);
            float H = 0.f, sH = 0.f;
            check_idcard_clarity::calcMeanStdDev(lap, mask, H, sH);
            // H, sH: response over the character. Pixels more than r above H are edge pixels
            // ("strong"), t counts those more than r below it (flat inside or outside a stroke).
            const float r = 2.f * (high - low) + 2.f;
            cv::Mat strong = cv::Mat::zeros(mask.size(), CV_8U);
            int t = 0;
            for (int y = 0; y < mask.rows; ++y) {
                const uchar* m = mask.ptr<uchar>(y);
                const uchar* l = lap.ptr<uchar>(y);
                uchar* s = strong.ptr<uchar>(y);
                for (int x = 0; x < mask.cols; ++x) {
                    if (!m[x]) continue;
                    if (l[x] > H + r) s[x] = 255;
                    if (l[x] < H - r) ++t;
                }
            }
            const int v = cv::countNonZero(strong);
            float I = 0.f, sI = 0.f;
            if (v > 0) check_idcard_clarity::calcMeanStdDev(lap, strong, I, sI);
            // I, sI: response over the edge pixels; g is the edge response expected of a sharp
            // stroke of this contrast.
            const float g = 8.f * (high - low) + 8.f;

            bool clear = false;
            bool decided = false;
            bool f = false;
            // Clear: over an eighth of the pixels are edges, the edges (or the whole character,
            // H >= 50) respond strongly, over a fifth of the pixels lie off the mean (two-valued),
            // and the response is even (spread under a quarter of its mean) over the character
            // or over its edges. A weakly responding character (H < 50) with strong edges is
            // still clear when over a tenth of it is edge and one of the spreads is small.
            if (v > N / 8 && (I > g || H >= 50.f) && 0.2f * N < static_cast<float>(v + t)) {
                if (0.25f * H > sH) {
                    clear = true;
                    decided = true;
                } else {
                    f = 0.25f * I > sI;
                }
            }
            if (!decided) {
                if (f) {
                    clear = true;
                } else if (I > g && H < 50.f) {
                    clear = v > N / 10 && (0.25f * H > sH || sI < 15.f || 0.25f * I > sI);
                }
            }
            if (clear) {
                ++K;
            } else {
                ++B;
            }
            if (K >= 6 || B >= 6) break;
        }
        const int n = static_cast<int>(line.linkList.size());
        // Name lines (type 2, short) need two clear and at most two others; the longer
        // number and address lines need at least one clear and no more blurred than clear.
        const bool clearLine = type == 2 ? (K >= 2 && n - K <= 2) : (K >= 1 && K >= B);
        if (clearLine) line.clearFlag = 1;
    } catch (const cv::Exception&) {
        line.clearFlag = 0;
    }
}
