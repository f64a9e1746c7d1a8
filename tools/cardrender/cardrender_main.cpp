// Writes a synthetic card frame (or the flat card) to an image file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "cardrender.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: cardrender [options] OUT.png\n"
                 "  --layout front|back|bank  card layout (default front)\n"
                 "  --seed N                  text and noise seed (default 1)\n"
                 "  --blur SIGMA              Gaussian blur of the result (default 0)\n"
                 "  --corners x0,y0,x1,y1,x2,y2,x3,y3\n"
                 "                            card corners in the 1280x720 frame: top-left, top-right,\n"
                 "                            bottom-left, bottom-right (default 340,130,940,130,340,510,940,510)\n"
                 "  --card-only               write the flat 930x600 card instead of a frame\n"
                 "  --blank-id                leave out the ID-number line\n"
                 "  --photo IMAGE             fit a photo into the front's photo block (aspect kept)\n"
                 "  --ghost IMAGE             print a second copy of a photo in the front's left half\n"
                 "  --frame WxH               frame size (default 1280x720)\n"
                 "  --card-blur SIGMA         blur the card before it is placed (its edges stay sharp)\n"
                 "  --text IMAGE              the front's printed lines from an image (dark on white, scaled\n"
                 "                            to the card) instead of the drawn ones\n"
                 "  --light F                 light falling off by the share F (0 to 0.9) from the frame's\n"
                 "                            top-left to its bottom-right corner\n"
                 "  --help                    this text\n"
                 "A frame prints 'corners X0 Y0 X1 Y1 X2 Y2 X3 Y3' and 'roi L T R B' (the corners'\n"
                 "bounding box grown by 40 pixels, inside the frame).\n");
}

// Splits at the first 'x': "1280x720" gives 1280 and 720, while "1280x" fails because parseInt
// refuses the empty word after it.
bool parseFrame(const std::string& v, cv::Size& out) {
    const size_t x = v.find('x');
    if (x == std::string::npos) return false;
    int w = 0, h = 0;
    if (!toolargs::parseInt(v.substr(0, x), w) || !toolargs::parseInt(v.substr(x + 1), h)) return false;
    if (w < 1 || h < 1 || w > 16384 || h > 16384) return false;
    out = cv::Size(w, h);
    return true;
}

// Eight comma-separated finite numbers, each a whole word.
bool parseCorners(const std::string& text, float (&v)[8]) {
    size_t start = 0;
    // The first seven words must each end at a comma and the eighth must not: seven numbers fail
    // at k = 6 with no comma left, nine numbers fail at k = 7 on a comma.
    for (int k = 0; k < 8; ++k) {
        const size_t comma = text.find(',', start);
        if ((comma == std::string::npos) != (k == 7)) return false;
        // An empty word, as in "1,,2", fails parseFloat below.
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!toolargs::parseFloat(word, v[k]) || v[k] < -100000.f || v[k] > 100000.f) return false;
        // After the eighth word comma is npos, but the loop ends before start is read again.
        start = comma + 1;
    }
    // Top-left, top-right, bottom-left, bottom-right: taken around (0, 1, 3, 2) they must bound a
    // convex quadrilateral of at least one square pixel; a degenerate or crossed one has no card.
    static const int kAround[4] = {0, 1, 3, 2};
    // Twice the signed area, summed by the shoelace formula around the ring; the default corners
    // give 600 by 380, so an area of 228000.
    double area = 0;
    int positive = 0, negative = 0;
    for (int i = 0; i < 4; ++i) {
        // k, n and m are three corners in a row around the ring, so every corner serves once as
        // the middle one, n.
        const int k = kAround[i], n = kAround[(i + 1) % 4], m = kAround[(i + 2) % 4];
        area += static_cast<double>(v[2 * k]) * v[2 * n + 1] - static_cast<double>(v[2 * n]) * v[2 * k + 1];
        // The cross product of edge k to n with edge n to m; its sign says whether the ring turns
        // left or right at n.
        const double turn =
            (static_cast<double>(v[2 * n]) - v[2 * k]) * (static_cast<double>(v[2 * m + 1]) - v[2 * n + 1]) -
            (static_cast<double>(v[2 * n + 1]) - v[2 * k + 1]) * (static_cast<double>(v[2 * m]) - v[2 * n]);
        // A zero turn (three corners on a line) counts as neither, so only turns of opposite signs
        // refuse the shape.
        if (turn > 0) ++positive;
        if (turn < 0) ++negative;
    }
    // A crossed (bow-tie) order turns both ways and is refused; four points on one line have area
    // 0 and are refused by the first test.
    return std::fabs(area) / 2 >= 1.0 && (positive == 0 || negative == 0);
}

// Everything the command line asks for; the image paths are kept as names and read in Run only
// after parsing has succeeded.
struct Request {
    cardrender::SceneOptions opt;
    bool cardOnly = false;
    std::string out, photoPath, ghostPath, textPath;
};

// No exit status is negative, so a parser can return either kParsed to go on or the status to end
// with (0 for help, 2 for a usage error).
constexpr int kParsed = -1;

// Each name here has a branch in ParseValueOption, and ParseArgs takes the next word as its value.
bool TakesValue(const std::string& a) {
    for (const char* name : {"--layout", "--seed", "--blur", "--corners", "--photo", "--ghost", "--frame",
                             "--card-blur", "--text", "--light"}) {
        if (a == name) return true;
    }
    return false;
}

// A blur sigma from 0 to 100.
bool ParseSigma(const std::string& v, double& sigma) {
    // 0 means no blur: Render blurs only when a sigma is above 0.
    return toolargs::parseDouble(v, sigma) && sigma >= 0 && sigma <= 100;
}

// One option that takes a value; kParsed, or the exit code of a refused value.
int ParseValueOption(const std::string& a, const std::string& v, Request& r) {
    // A reference into r, so every value parsed below lands in the request.
    cardrender::SceneOptions& opt = r.opt;
    if (a == "--layout") {
        if (v == "front") {
            opt.card.layout = cardrender::Layout::IdFront;
        } else if (v == "back") {
            opt.card.layout = cardrender::Layout::IdBack;
        } else if (v == "bank") {
            opt.card.layout = cardrender::Layout::Bank;
        } else {
            std::fprintf(stderr, "cardrender: unknown layout '%s'\n", v.c_str());
            return 2;
        }
    } else if (a == "--seed") {
        // parseUnsigned64 refuses a leading sign, so "-1" is refused instead of wrapping to a huge
        // seed.
        unsigned long long seed = 0;
        if (!toolargs::parseUnsigned64(v, seed)) {
            std::fprintf(stderr, "cardrender: --seed needs a whole number from 0\n");
            return 2;
        }
        opt.card.seed = seed;
    } else if (a == "--blur") {
        if (!ParseSigma(v, opt.blurSigma)) {
            std::fprintf(stderr, "cardrender: --blur needs a number from 0 to 100\n");
            return 2;
        }
    } else if (a == "--corners") {
        float c[8];
        if (!parseCorners(v, c)) {
            std::fprintf(stderr,
                         "cardrender: --corners needs eight numbers from -100000 to 100000, the corners of a "
                         "convex quadrilateral in order\n");
            return 2;
        }
        // Stored as points in the order given: top-left, top-right, bottom-left, bottom-right.
        for (int k = 0; k < 4; ++k) opt.corners[k] = cv::Point2f(c[2 * k], c[2 * k + 1]);
    } else if (a == "--photo" || a == "--ghost" || a == "--text") {
        // Only an empty name is refused here; the file itself is read later in Run.
        if (const int status = toolargs::RequirePath("cardrender", a, v, "an image file")) return status;
        (a == "--photo" ? r.photoPath : a == "--ghost" ? r.ghostPath : r.textPath) = v;
    } else if (a == "--light") {
        // parseDouble refuses NaN and infinities, and the range check keeps the falloff between 0
        // and 0.9.
        if (!toolargs::parseDouble(v, opt.lightFalloff) || opt.lightFalloff < 0 || opt.lightFalloff > 0.9) {
            std::fprintf(stderr, "cardrender: --light needs a number from 0 to 0.9\n");
            return 2;
        }
    } else if (a == "--frame") {
        if (!parseFrame(v, opt.frameSize)) {
            std::fprintf(stderr, "cardrender: --frame needs WxH with sizes 1 to 16384\n");
            return 2;
        }
    } else if (a == "--card-blur") {
        if (!ParseSigma(v, opt.cardBlurSigma)) {
            std::fprintf(stderr, "cardrender: --card-blur needs a number from 0 to 100\n");
            return 2;
        }
    }
    return kParsed;
}

// kParsed, or the exit code when the command line ends the run (help, usage error).
int ParseArgs(int argc, char** argv, Request& r) {
    // A value option given twice keeps its last value, since each one overwrites the request.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (TakesValue(a)) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cardrender: %s needs a value\n", a.c_str());
                return 2;
            }
            // The next word is always taken as the value, even one starting with '-', so "--seed
            // -1" reaches parseUnsigned64 as "-1".
            const int code = ParseValueOption(a, argv[++i], r);
            if (code != kParsed) return code;
        } else if (a == "--card-only") {
            r.cardOnly = true;
        } else if (a == "--blank-id") {
            r.opt.card.blankIdNumber = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "cardrender: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        } else if (!r.out.empty()) {
            std::fprintf(stderr, "cardrender: more than one output file\n");
            usage(stderr);
            return 2;
        } else {
            if (const int status = toolargs::RequirePath("cardrender", "OUT.png", a, "a file name")) return status;
            r.out = a;
        }
    }
    // Without an output file, only the usage text is printed and the exit status is 2.
    if (r.out.empty()) {
        usage(stderr);
        return 2;
    }
    return kParsed;
}

// The flat card or the whole frame, blurred as asked.
cv::Mat Render(const Request& r) {
    // The flat card is blurred twice at most: first by the card sigma, then by the overall one,
    // each skipped at 0.
    if (!r.cardOnly) return cardrender::renderScene(r.opt).frame;
    cv::Mat image = cardrender::renderCard(r.opt.card);
    if (r.opt.cardBlurSigma > 0) image = cardrender::blurred(image, r.opt.cardBlurSigma);
    if (r.opt.blurSigma > 0) image = cardrender::blurred(image, r.opt.blurSigma);
    return image;
}

int Run(int argc, char** argv) {
    Request r;
    const int code = ParseArgs(argc, argv, r);
    if (code != kParsed) return code;
    cardrender::SceneOptions& opt = r.opt;
    // The image is assigned into opt.card before the empty check; ReadColorImage has already
    // printed the reason, so the run just ends with 1.
    if (!r.photoPath.empty() && (opt.card.photo = toolargs::ReadColorImage("cardrender", r.photoPath)).empty()) {
        return 1;
    }
    if (!r.ghostPath.empty() && (opt.card.ghost = toolargs::ReadColorImage("cardrender", r.ghostPath)).empty()) {
        return 1;
    }
    if (!r.textPath.empty() && (opt.card.text = toolargs::ReadColorImage("cardrender", r.textPath)).empty()) {
        return 1;
    }
    const cv::Mat image = Render(r);
    // The corner and roi lines are printed only once the file is written, so a failed write leaves
    // standard output empty.
    if (!toolargs::WriteImage("cardrender", r.out, image)) return 1;
    // A flat card has no placement in a frame, so there are no corners or roi to print.
    if (!r.cardOnly) {
        const cv::Point2f* c = opt.corners;
        // %g prints whole values without decimals: the default corners give "corners 340 130 940
        // 130 340 510 940 510".
        platform_numtext::PrintTo(stdout, "corners %g %g %g %g %g %g %g %g\n", c[0].x, c[0].y, c[1].x, c[1].y, c[2].x,
                                  c[2].y, c[3].x, c[3].y);
        // Per the usage text, the corners' bounding box grown by 40 and kept inside the frame: for
        // the default corners and frame, 300 90 980 550.
        const cv::Vec4i roi = cardrender::regionAround(c, opt.frameSize, 40);
        std::printf("roi %d %d %d %d\n", roi[0], roi[1], roi[2], roi[3]);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("cardrender", argc, argv, Run);
}
