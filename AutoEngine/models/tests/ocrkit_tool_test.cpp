// The ocrkit tool: written models read back through detect and recognize.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/tool_run.h"

namespace {

using test_support::TempDir;

std::string Tool() {
    return test_support::binaryRoot() + "/bin/ocrkit";
}

test_support::ToolRun RunOcrkit(const TempDir& dir, const std::vector<std::string>& args) {
    return test_support::runTool(dir, Tool(), args);
}

TEST(OcrkitTool, UsageAndRefusals) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"east", dir.path(), "--side", "x", "--fields", "a"}, 2},
        {{"east", dir.path(), "--fields", "a"}, 2},
        {{"east", dir.path(), "--side", "64", "--fields", "a", "--box", "a", "1", "2"}, 2},
        {{"east", dir.path(), "--side", "64", "--fields", "a", "--score", "0.5"}, 2},
        {{"east", dir.file("nodir"), "--side", "64", "--fields", "a"}, 1},
        {{"east", dir.path(), "--side", "60", "--fields", "a"}, 1},
        {{"east", dir.path(), "--side", "64", "--fields", "a", "--box", "b", "0", "0", "8", "0", "8", "8", "0", "8"},
         1},
        {{"bands", dir.path()}, 2},
        {{"bands", dir.path(), "--labels", dir.file("missing.txt")}, 1},
        {{"bandline", dir.file("x.png"), "--labels", dir.file("missing.txt"), "--text", "1"}, 1},
        {{"bandline", dir.file("x.png"), "--text", "1"}, 2},
        {{"detect", dir.path()}, 2},
        {{"detect", dir.path(), dir.file("none.png")}, 1},
        {{"recognize", dir.path(), dir.file("none.png")}, 1},
        {{"recognize", dir.path(), dir.file("none.png"), "--field"}, 2},
        {{"card", dir.path()}, 2},
        {{"card", dir.path(), "--kind", "car"}, 2},
        {{"card", dir.path(), "--kind", "id", "--size", "100x100"}, 2},
        {{"card", dir.path(), "--kind", "id", "--size", "1024"}, 2},
        {{"card", dir.path(), "--kind", "id", "--field", "num=1"}, 2},
        {{"card", dir.path(), "--kind", "id", "--field", "name"}, 2},
        {{"card", dir.path(), "--kind", "id", "--angle", "50"}, 2},
        {{"card", dir.path(), "--kind", "id", "--text", "fancy"}, 2},
        {{"card", dir.path(), "--kind", "id", "--angle"}, 2},
        {{"card", dir.file("nodir"), "--kind", "id"}, 1},
        {{"card", dir.path(), "--kind", "bank", "--text", "real", "--fixtures", dir.file("nofixtures")}, 1},
        {{"card", dir.path(), "--kind", "id", "--field", "address=北京市东城区朝阳门外大街甲6号"}, 1},
        {{"card", dir.path(), "--kind", "id", "--field", "address=北京市||东城区"}, 1},
        {{"card", dir.path(), "--kind", "id", "--size", "256x256", "--field",
          "id=110101199003070020110101199003070020"},
         1},
    };
    for (const Case& c : cases) {
        const auto r = RunOcrkit(dir, c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("usage: ocrkit"), std::string::npos);
        }
    }
}

TEST(OcrkitTool, WrittenModelsReadBack) {
    TempDir dir;
    ASSERT_EQ(RunOcrkit(dir, {"east", dir.path(), "--side", "128", "--fields", "name,num", "--box", "num", "16", "64",
                              "112", "64", "112", "80", "16", "80", "--score", "0.5", "--second"})
                  .status,
              0);
    {
        std::ofstream labels(dir.file("labels.txt"));
        labels << "4\n2\n";
    }
    ASSERT_EQ(RunOcrkit(dir, {"bandline", dir.file("line.png"), "--labels", dir.file("labels.txt"), "--text", "4224",
                              "--height", "40"})
                  .status,
              0);
    // The band line serves as the whole image: detect maps the square input onto it.
    auto d = RunOcrkit(dir, {"detect", dir.path(), dir.file("line.png")});
    ASSERT_EQ(d.status, 0) << d.err;
    std::istringstream fields(d.out);
    std::string name;
    float score = 0;
    std::vector<int> corners(8);
    fields >> name >> score;
    for (int& v : corners) fields >> v;
    EXPECT_EQ(name, "num");
    EXPECT_FLOAT_EQ(score, 0.5f);
    ASSERT_EQ(RunOcrkit(dir, {"bands", dir.path(), "--labels", dir.file("labels.txt")}).status, 0);
    auto r = RunOcrkit(dir, {"recognize", dir.path(), dir.file("line.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4224\n");
}

TEST(OcrkitTool, RecognizesTheFixtureLines) {
    if (!test_support::fixtureExists("ocr/textline/textline_rec.mnn")) {
        GTEST_SKIP() << "fixtures ocr/textline not found";
    }
    TempDir dir;
    const std::string rec = test_support::fixturePath("ocr/textline");
    std::ifstream in(rec + "/lines/expected.tsv");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        auto r = RunOcrkit(dir, {"recognize", rec, rec + "/lines/" + line.substr(0, tab)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, line.substr(tab + 1) + "\n");
        ++count;
    }
    EXPECT_EQ(count, 8);
}

} // namespace
