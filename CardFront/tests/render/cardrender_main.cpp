// Writes a synthetic card frame (or the flat card) to an image file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "cardrender.h"

namespace {

// Help text. --help sends it to stdout, and argument errors send it to stderr.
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
                 "  --help                    this text\n");
}

}  // namespace

// Arguments are read left to right, so a repeated option overrides the earlier one. Any argument
// not starting with '-' is taken as the output path, and the last such argument wins.
int main(int argc, char** argv) {
    cardrender::SceneOptions opt;
    bool cardOnly = false;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as this option's value and moves i past it so the loop skips it.
        // A missing value ends the process at once with status 2.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cardrender: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--layout") {
            const std::string v = next();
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
            opt.card.seed = std::strtoull(next(), nullptr, 10);
        } else if (a == "--blur") {
            opt.blurSigma = std::atof(next());
        } else if (a == "--corners") {
            float v[8];
            // All eight comma-separated numbers must parse. Fewer values or a missing comma gives
            // status 2.
            if (std::sscanf(next(), "%f,%f,%f,%f,%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                            &v[7]) != 8) {
                std::fprintf(stderr, "cardrender: --corners needs eight numbers\n");
                return 2;
            }
            // Pairs are assigned in the order the usage text gives: top-left, top-right,
            // bottom-left, bottom-right.
            for (int k = 0; k < 4; ++k) opt.corners[k] = cv::Point2f(v[2 * k], v[2 * k + 1]);
        } else if (a == "--card-only") {
            cardOnly = true;
        } else if (a == "--blank-id") {
            opt.card.blankIdNumber = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "cardrender: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            out = a;
        }
    }
    // Without an output path nothing is rendered: usage goes to stderr and the status is 2.
    if (out.empty()) {
        usage(stderr);
        return 2;
    }
    cv::Mat image;
    // In card-only mode blurSigma is applied here. In the frame path the whole of opt, blur
    // included, goes to renderScene.
    if (cardOnly) {
        image = cardrender::renderCard(opt.card);
        if (opt.blurSigma > 0) image = cardrender::blurred(image, opt.blurSigma);
    } else {
        image = cardrender::renderScene(opt).frame;
    }
    // imwrite can fail in two ways: by returning false or by throwing. Both report the path and
    // give status 1.
    try {
        if (!cv::imwrite(out, image)) {
            std::fprintf(stderr, "cardrender: cannot write '%s'\n", out.c_str());
            return 1;
        }
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "cardrender: cannot write '%s': %s\n", out.c_str(), e.what());
        return 1;
    }
    return 0;
}
