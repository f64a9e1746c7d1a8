// Card OCR folders: a detector whose boxes sit on the drawn lines, band or real
// recognizers, the frame and the lines a card recognizer must print.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include <opencv2/imgproc.hpp>
#if defined(OCRKIT_HAVE_FREETYPE)
#include <opencv2/freetype.hpp>
#endif

#include "bank_postprocess.h"
#include "bank_table.h"
#include "idcard_postprocess.h"
#include "ocrkit_models.h"

namespace ocrkit {

namespace {

const char kBankTable[] =
    "4367\t16\t建设银行\t龙卡\t借记卡\n"
    "436742\t19\t建设银行\t龙卡储蓄卡\t借记卡\n"
    "622202\t19\t工商银行\t牡丹灵通卡\t借记卡\n"
    "622338\t16\t测试银行\t测试卡\t借记卡\n"
    "621779\t19\t贵州测试银行\t测试卡二\t借记卡\n"
    "6225\t16\t招商银行\t一卡通\t贷记卡\n"
    "6225\t19\t重复银行\t重复卡\t重复类型\n"
    "9558\t-1\t长度未知银行\t未知卡\t借记卡\n"
    "5187\t16\t民生银行\t信用卡\t贷记卡\textra\n";

// Where a field's first line goes on a 1024 x 1024 frame (left, top, line height);
// further lines follow below.
struct Slot {
    const char* name;
    const char* text;
    int x, y, h;
};

const Slot kBankSlots[] = {
    {"num", "1362220212345678901285", 16, 198, 20},
    {"VALIDFROM", "0120", 16, 598, 44},
    {"VALIDTHRU", "1225", 560, 598, 44},
};

const Slot kIdSlots[] = {
    {"name", "王芳", 100, 80, 32},
    {"gender", "女", 100, 200, 32},
    {"race", "汉", 500, 200, 32},
    {"birth", "1990年3月7日", 100, 320, 32},
    {"address", "北京市东城区|景山前街4号", 100, 440, 32},
    {"id", "11010119900307002X", 100, 620, 32},
    {"authority", "北京市公安局东城分局", 100, 740, 32},
    {"date", "2015年06月01日-2035年06月01日", 40, 860, 32},
};

// The front of a resident identity card as printed: name, gender and ethnicity, birth date and
// address on the left (the portrait goes on the right), the ID number low on the right.
const Slot kIdFrontSlots[] = {
    {"name", "王晓芳", 100, 100, 44},
    {"gender", "女", 100, 250, 36},
    {"race", "汉", 330, 250, 36},
    {"birth", "1990年3月7日", 100, 370, 36},
    {"address", "北京市东城区|景山前街4号", 100, 490, 36},
    {"id", "11010119900307002X", 380, 800, 40},
};

constexpr float kLineScore = 0.9f;
constexpr int kMinLineHeight = 8;

std::vector<Slot> SlotsOf(const std::string& kind, bool idFront = false) {
    if (kind == "id" && idFront) return std::vector<Slot>(std::begin(kIdFrontSlots), std::end(kIdFrontSlots));
    if (kind == "bank") return std::vector<Slot>(std::begin(kBankSlots), std::end(kBankSlots));
    if (kind == "id") return std::vector<Slot>(std::begin(kIdSlots), std::end(kIdSlots));
    return {};
}

std::string WithoutSpaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// The different characters of a text (spaces left out), in order of appearance.
void AddCharacters(const std::string& text, std::vector<std::string>& characters) {
    std::vector<std::string> all;
    autoengine::utf8_to_charset(text, all);
    for (const std::string& c : all) {
        if (c == " ") continue;
        if (std::find(characters.begin(), characters.end(), c) == characters.end()) characters.push_back(c);
    }
}

// A drawn line and the rows at its top and bottom the detector box leaves out.
struct Drawn {
    cv::Mat image;
    int inset = 0;
};

class RealText {
public:
    bool Load(const std::string& font, std::string& error) {
#if defined(OCRKIT_HAVE_FREETYPE)
        struct stat st;
        if (::stat(font.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "no font at " + font + " (Debian package fonts-wqy-microhei)";
            return false;
        }
        try {
            ft_ = cv::freetype::createFreeType2();
            ft_->loadFontData(font, 0);
        } catch (const cv::Exception&) {
            error = "cannot load the font " + font;
            return false;
        }
        return true;
#else
        (void)font;
        error = "this build draws no real text (OpenCV without its freetype module)";
        return false;
#endif
    }

    // Black text on white, cut to the ink with a margin of a sixth of the height
    // above and below and three tenths on either side.
    bool Draw(const std::string& text, int h, Drawn& out, std::string& error) const {
#if defined(OCRKIT_HAVE_FREETYPE)
        try {
            int baseline = 0;
            const cv::Size size = ft_->getTextSize(text, h, -1, &baseline);
            cv::Mat canvas(4 * h, size.width + 4 * h, CV_8UC3, cv::Scalar::all(255));
            ft_->putText(canvas, text, cv::Point(2 * h, 2 * h), h, cv::Scalar::all(0), -1, cv::LINE_AA, true);
            cv::Mat gray, ink;
            cv::cvtColor(canvas, gray, cv::COLOR_BGR2GRAY);
            cv::threshold(gray, ink, 160, 255, cv::THRESH_BINARY_INV);
            const cv::Rect box = cv::boundingRect(ink);
            if (box.area() == 0) {
                error = "the font draws nothing for \"" + text + "\"";
                return false;
            }
            const int padY = std::max(2, h / 6), padX = std::max(2, h * 3 / 10);
            const cv::Rect cut = cv::Rect(box.x - padX, box.y - padY, box.width + 2 * padX, box.height + 2 * padY) &
                                 cv::Rect(0, 0, canvas.cols, canvas.rows);
            out.image = canvas(cut).clone();
            out.inset = 0;
            return true;
        } catch (const cv::Exception&) {
            error = "cannot draw \"" + text + "\"";
            return false;
        }
#else
        (void)text;
        (void)h;
        (void)out;
        error = "no real text in this build";
        return false;
#endif
    }

private:
#if defined(OCRKIT_HAVE_FREETYPE)
    cv::Ptr<cv::freetype::FreeType2> ft_;
#endif
};

// One line of the card: its field, text, group of recognizer, and where it lies.
struct Line {
    std::string field;
    std::string text;
    int group = 0;
    Drawn drawn;
    cv::Point2d corners[4]; // in the frame, clockwise from top-left
};

std::string RelativeFolder(const std::string& from, const std::string& to) {
    std::error_code ec;
    const std::filesystem::path rel =
        std::filesystem::relative(std::filesystem::absolute(to, ec), std::filesystem::absolute(from, ec), ec);
    if (ec || rel.empty()) return std::filesystem::absolute(to, ec).string() + "/";
    return rel.string() + "/";
}

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::vector<std::string> SplitText(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

std::vector<CardField> DefaultCardFields(const std::string& kind) {
    std::vector<CardField> fields;
    for (const Slot& s : SlotsOf(kind)) fields.push_back({s.name, s.text});
    return fields;
}

std::string DefaultCardFont() {
    return "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
}

namespace {

// The texts of the card's fields: the defaults with the spec's replacements.
bool FieldTexts(const CardSpec& spec, const std::vector<Slot>& slots, std::map<std::string, std::string>& texts,
                std::string& error) {
    if (slots.empty()) {
        error = "the kind must be bank or id";
        return false;
    }
    if (spec.width < 256 || spec.height < 256 || spec.width > 8192 || spec.height > 8192) {
        error = "the frame must be 256 to 8192 pixels wide and high";
        return false;
    }
    if (spec.inset < 0 || spec.width - 2 * spec.inset < 256 || spec.height - 2 * spec.inset < 256) {
        error = "the inset must leave at least 256 pixels each way";
        return false;
    }
    if (!std::isfinite(spec.angle) || std::fabs(spec.angle) > 45.0) {
        error = "the angle must be -45 to 45 degrees";
        return false;
    }
    for (const Slot& s : slots) texts[s.name] = s.text;
    for (const CardField& f : spec.fields) {
        if (texts.count(f.name) == 0) {
            error = "no field " + f.name + " on this card";
            return false;
        }
        texts[f.name] = f.text;
    }
    return true;
}

// Lines in drawing order; band recognizers take fields in turn while their
// characters fit one recognizer.
bool PlanLines(const CardSpec& spec, const std::vector<Slot>& slots, const std::map<std::string, std::string>& texts,
               std::vector<Line>& lines, std::vector<std::vector<std::string>>& groups, std::string& error) {
    for (const Slot& s : slots) {
        const std::string& text = texts.at(s.name);
        std::vector<std::string> own;
        for (const std::string& part : SplitText(text, '|')) {
            if (WithoutSpaces(part).empty()) {
                error = "the " + std::string(s.name) + " text has an empty line";
                return false;
            }
            AddCharacters(part, own);
        }
        if (!spec.realText) {
            if (own.size() > static_cast<size_t>(kMaxBandLabels)) {
                error = "the " + std::string(s.name) + " text has more than " + std::to_string(kMaxBandLabels) +
                        " different characters, more than bands tell apart (draw real text)";
                return false;
            }
            std::vector<std::string> joined = groups.empty() ? std::vector<std::string>() : groups.back();
            for (const std::string& c : own) {
                if (std::find(joined.begin(), joined.end(), c) == joined.end()) joined.push_back(c);
            }
            if (groups.empty() || joined.size() > static_cast<size_t>(kMaxBandLabels)) {
                groups.push_back(own);
            } else {
                groups.back() = joined;
            }
        }
        for (const std::string& part : SplitText(text, '|')) {
            Line line;
            line.field = s.name;
            line.text = part;
            line.group = static_cast<int>(groups.size());
            lines.push_back(line);
        }
    }
    return true;
}

// The real-text recognizer of the fixtures and the font its lines are drawn in.
bool LoadRealText(const CardSpec& spec, const std::string& dir, RealText& real, std::string& recognizerFolder,
                  std::string& error) {
    const std::string textline = spec.fixtures + "/ocr/textline";
    for (const char* name : {"textline_rec.mnn", "dict.txt", "config.json"}) {
        if (!IsFile(textline + "/" + name)) {
            error = "no text-line recognizer at " + textline +
                    " (the shared fixtures; give --fixtures or set "
                    "FIXTURES_DIR)";
            return false;
        }
    }
    if (!real.Load(spec.font.empty() ? DefaultCardFont() : spec.font, error)) return false;
    recognizerFolder = RelativeFolder(dir, textline);
    return true;
}

// Where the 1024 x 1024 layout lands on the frame, and the detector's square.
struct Placement {
    int side = 0;        // the detector's square
    int mapGap = 0;      // rows between two lines of a field that keep their boxes apart on its maps
    int turnedInset = 0; // band rows a turned line keeps out of its box
    double sx = 0, sy = 0, sh = 0, ox = 0, oy = 0;
};

Placement PlacementOf(const CardSpec& spec) {
    Placement p;
    // The detector sees the frame on a square of about a quarter of its larger side
    // (half for turned lines, whose boxes need finer corners).
    p.side =
        std::min(1024, std::max(64, (std::max(spec.width, spec.height) / (spec.angle == 0.0 ? 4 : 2) + 15) / 16 * 16));
    p.mapGap = static_cast<int>(std::ceil((spec.angle == 0.0 ? 2.0 : 3.0) * 4.0 * spec.height / p.side));
    // Turned lines are drawn closer to the centre so that they stay in the frame.
    const double turn = spec.angle * CV_PI / 180.0;
    const double shrink = 1.0 / (std::fabs(std::cos(turn)) + std::fabs(std::sin(turn)));
    const double inner_w = spec.width - 2.0 * spec.inset, inner_h = spec.height - 2.0 * spec.inset;
    p.sx = inner_w / 1024.0 * shrink;
    p.sy = inner_h / 1024.0 * shrink;
    p.sh = std::min(p.sx, p.sy);
    p.ox = spec.inset + inner_w * (1.0 - shrink) / 2.0;
    p.oy = spec.inset + inner_h * (1.0 - shrink) / 2.0;
    // Detector corners are whole pixels of its square; a turned band line keeps
    // that much more of its rows out of the box, so the cut holds band rows only.
    p.turnedInset =
        spec.angle == 0.0 ? 0 : static_cast<int>(std::ceil(2.5 * std::max(spec.width, spec.height) / p.side));
    return p;
}

// Draws one line at most line height h, lowered until it fits the room to the frame's right edge.
bool DrawFittingLine(const CardSpec& spec, const Placement& p, const std::vector<std::vector<std::string>>& groups,
                     RealText& real, int x, int h, Line& line, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (h < kMinLineHeight) break;
        if (spec.realText) {
            if (!real.Draw(line.text, h, line.drawn, error)) return false;
        } else {
            if (!DrawBandLine(groups[static_cast<size_t>(line.group) - 1], line.text, h, line.drawn.image, error)) {
                return false;
            }
            line.drawn.inset = std::max(1, static_cast<int>(std::lround(0.06 * h))) + p.turnedInset;
        }
        const int room = static_cast<int>(p.ox + (1024 - 16) * p.sx) - x;
        if (line.drawn.image.cols <= room) break;
        h = static_cast<int>(std::floor(static_cast<double>(h) * room / line.drawn.image.cols));
        line.drawn.image.release();
    }
    return true;
}

// Draws each line at its place on a white frame and records its corners.
bool DrawLines(const CardSpec& spec, const Placement& p, const std::vector<Slot>& slots,
               const std::vector<std::vector<std::string>>& groups, RealText& real, std::vector<Line>& lines,
               cv::Mat& flat, std::string& error) {
    flat = cv::Mat(spec.height, spec.width, CV_8UC3, cv::Scalar::all(255));
    size_t i = 0;
    for (const Slot& s : slots) {
        const int x = static_cast<int>(std::lround(p.ox + s.x * p.sx));
        int top = static_cast<int>(std::lround(p.oy + s.y * p.sy));
        for (; i < lines.size() && lines[i].field == s.name; ++i) {
            Line& line = lines[i];
            if (!DrawFittingLine(spec, p, groups, real, x, static_cast<int>(std::lround(s.h * p.sh)), line, error))
                return false;
            const cv::Mat& img = line.drawn.image;
            if (img.empty() || img.cols > spec.width - x || top + img.rows > spec.height ||
                img.rows - 2 * line.drawn.inset < 4) {
                error = "the " + line.field + " line does not fit a frame of " + std::to_string(spec.width) + "x" +
                        std::to_string(spec.height) + (spec.realText ? "" : " (bands need more room than real text)");
                return false;
            }
            img.copyTo(flat(cv::Rect(x, top, img.cols, img.rows)));
            const double x0 = x, x1 = x + img.cols, y0 = top + line.drawn.inset, y1 = top + img.rows - line.drawn.inset;
            line.corners[0] = {x0, y0};
            line.corners[1] = {x1, y0};
            line.corners[2] = {x1, y1};
            line.corners[3] = {x0, y1};
            // The next line of the field: a line height lower, and far enough for the detector's maps.
            top += img.rows + std::max(static_cast<int>(std::lround(s.h * p.sh)), p.mapGap);
        }
    }
    return true;
}

// Turns the frame and the lines' corners about the frame's centre.
bool TurnFrame(const CardSpec& spec, const cv::Mat& flat, cv::Mat& frame, std::vector<Line>& lines,
               std::string& error) {
    if (spec.angle == 0.0) {
        frame = flat;
        return true;
    }
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(spec.width * 0.5f, spec.height * 0.5f), spec.angle, 1.0);
    cv::warpAffine(flat, frame, m, flat.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    for (Line& line : lines) {
        for (cv::Point2d& p : line.corners) {
            p = cv::Point2d(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                            m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
            if (p.x < 0 || p.y < 0 || p.x > spec.width || p.y > spec.height) {
                error = "the " + line.field + " line leaves the frame when turned";
                return false;
            }
        }
    }
    return true;
}

// The detector gives corners in whole pixels of its square: the boxes are put
// on whole pixels, inside the drawn rows, and the lines take those corners.
bool DetectorFiles(const CardSpec& spec, const std::vector<Slot>& slots, int side, std::vector<Line>& lines,
                   platform_files::FolderFiles& files, std::string& error) {
    EastSpec east;
    east.side = side;
    for (const Slot& s : slots) east.fields.push_back(s.name);
    std::sort(east.fields.begin(), east.fields.end());
    const double toX = static_cast<double>(east.side) / spec.width, toY = static_cast<double>(east.side) / spec.height;
    for (Line& line : lines) {
        EastBox box;
        box.field = line.field;
        box.score = kLineScore;
        double q[8];
        if (spec.angle == 0.0) {
            const double x0 = std::floor(line.corners[0].x * toX),
                         x1 = std::min<double>(east.side, std::ceil(line.corners[2].x * toX));
            const double y0 = std::ceil(line.corners[0].y * toY), y1 = std::floor(line.corners[2].y * toY);
            const double flat[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
            std::copy(flat, flat + 8, q);
        } else {
            for (int k = 0; k < 4; ++k) {
                q[2 * k] = std::round(line.corners[k].x * toX);
                q[2 * k + 1] = std::round(line.corners[k].y * toY);
            }
        }
        for (int k = 0; k < 4; ++k) {
            box.points[2 * k] = static_cast<float>(q[2 * k]);
            box.points[2 * k + 1] = static_cast<float>(q[2 * k + 1]);
            line.corners[k] = cv::Point2d(q[2 * k] / toX, q[2 * k + 1] / toY);
        }
        east.boxes.push_back(box);
    }
    return EastFolderFiles(east, "", files, error);
}

// Recognizers and the configuration (and the bank table for bank cards).
bool RecognizerFiles(const CardSpec& spec, const std::vector<Slot>& slots, const std::vector<Line>& lines,
                     const std::vector<std::vector<std::string>>& groups, const std::string& recognizerFolder,
                     platform_files::FolderFiles& files, std::string& error) {
    std::string entries;
    std::map<std::string, int> groupOf;
    for (const Line& line : lines) groupOf[line.field] = line.group;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!BandsFolderFiles(groups[g], "bands" + std::to_string(g + 1) + "/", files, error)) return false;
    }
    for (const Slot& s : slots) {
        std::string folder = spec.realText ? recognizerFolder : "bands" + std::to_string(groupOf[s.name]) + "/";
        const std::string model = folder + (spec.realText ? "textline_rec.mnn" : "rec.mnn");
        const std::string config = folder + (spec.realText ? "config.json" : "rec.json");
        if (!entries.empty()) entries += ",\n";
        entries += "    {\"name\": " + JsonText(s.name) + ", \"model\": " + JsonText(model) +
                   ", \"dict\": " + JsonText(folder + "dict.txt") + ", \"config\": " + JsonText(config) + "}";
    }
    const std::string ocrJson = "{\n  \"card_type\": " + std::string("2") +
                                ",\n  \"detect\": [{\"model\": \"det.mnn\", \"config\": \"det.json\", \"dict\": "
                                "\"fields.txt\"}],\n  \"recognize\": [\n" +
                                entries + "\n  ]\n}\n";
    files.emplace_back("ocr.json", std::vector<uint8_t>(ocrJson.begin(), ocrJson.end()));
    if (spec.kind == "bank") {
        const std::string table(kBankTable);
        files.emplace_back("bank.txt", std::vector<uint8_t>(table.begin(), table.end()));
    }
    return true;
}

// What the recognizer prints: the drawn texts through the card's rules.
void ExpectedFile(const CardSpec& spec, const std::vector<Line>& lines, std::string& expected,
                  platform_files::FolderFiles& files) {
    FieldResultMap fields;
    for (const Line& line : lines) {
        FieldResult& f = fields[line.field];
        auto corner = [&](int k) {
            return std::make_pair(static_cast<int>(std::lround(line.corners[k].x)),
                                  static_cast<int>(std::lround(line.corners[k].y)));
        };
        f.pts1.push_back(corner(0));
        f.pts2.push_back(corner(1));
        f.pts3.push_back(corner(2));
        f.pts4.push_back(corner(3));
        f.texts.push_back(WithoutSpaces(line.text));
        f.scores.push_back(kLineScore);
    }
    expected.clear();
    auto print = [&](const auto& result) {
        for (const auto& field : result) {
            expected += field.first + "\t" + (field.second.texts.empty() ? "" : field.second.texts[0]) + "\n";
        }
    };
    if (spec.kind == "bank") {
        BankTable table;
        table.initText(kBankTable);
        BankResultMap result;
        autoengine::BankRecognizePostProcess(fields, result, &table);
        print(result);
    } else {
        IdcardResultMap result;
        autoengine::IdcardRecognizePostProcess(fields, result);
        print(result);
    }
    files.emplace_back("expected.txt", std::vector<uint8_t>(expected.begin(), expected.end()));
}

} // namespace

bool CardFolderFiles(const std::string& dir, const CardSpec& spec, cv::Mat& frame, std::string& expected,
                     platform_files::FolderFiles& files, std::string& error) {
    const std::vector<Slot> slots = SlotsOf(spec.kind, spec.idFront);
    std::map<std::string, std::string> texts;
    if (!FieldTexts(spec, slots, texts, error)) return false;
    std::vector<Line> lines;
    std::vector<std::vector<std::string>> groups;
    if (!PlanLines(spec, slots, texts, lines, groups, error)) return false;
    RealText real;
    std::string recognizerFolder;
    if (spec.realText && !LoadRealText(spec, dir, real, recognizerFolder, error)) return false;
    const Placement placement = PlacementOf(spec);
    cv::Mat flat;
    if (!DrawLines(spec, placement, slots, groups, real, lines, flat, error)) return false;
    if (!TurnFrame(spec, flat, frame, lines, error)) return false;
    files.clear();
    if (!DetectorFiles(spec, slots, placement.side, lines, files, error)) return false;
    if (!RecognizerFiles(spec, slots, lines, groups, recognizerFolder, files, error)) return false;
    ExpectedFile(spec, lines, expected, files);
    return true;
}

bool WriteCard(const std::string& dir, const CardSpec& spec, cv::Mat& frame, std::string& expected,
               std::string& error) {
    platform_files::FolderFiles files;
    return CardFolderFiles(dir, spec, frame, expected, files, error) &&
           platform_files::ReplaceFolder(dir, files, error);
}

bool WriteBankCard(const std::string& dir, cv::Mat& frame, std::string& expected, std::string& error) {
    CardSpec spec;
    return WriteCard(dir, spec, frame, expected, error);
}

} // namespace ocrkit
