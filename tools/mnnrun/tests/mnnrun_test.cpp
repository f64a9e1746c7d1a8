// mnnrun as a program: run with files and outputs, benchmark line, argument errors, failing checks.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "modelkit/NetBuilder.hpp"
#include "test_support/support.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

Result run(const std::string& args) {
    Result r;
    const std::string command =
        test_support::toolLauncher() + test_support::toolPath("mnnrun") + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, got);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string lastLine(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

} // namespace

TEST(Mnnrun, HelpAndArgumentErrors) {
    auto help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("mnnrun MODEL [--shape NAME=N,C,H,W]"), std::string::npos);
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run("--threads").status, 2);
    EXPECT_EQ(run("m.mnn --threads zero").status, 2);
    EXPECT_EQ(run("m.mnn --shape data").status, 2);
    EXPECT_EQ(run("m.mnn --bogus").status, 2);
    EXPECT_EQ(run("/nonexistent/model.mnn").status, 1);
}

TEST(Mnnrun, RunsWithInputFileWritesOutputsAndBenchmarks) {
    REQUIRE_FIXTURE("mnn/mtcnn/ref/det1.random.input.f32");
    test_support::TempDir dir;
    const std::string base = test_support::fixturePath("mnn/mtcnn/");
    auto r = run(base + "det1.mnn --input data=" + base + "ref/det1.random.input.f32 --threads 2 --out " + dir.path() +
                 " --bench 3");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("conv4-2 1x4x1x1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("prob1 1x2x1x1\n"), std::string::npos);
    EXPECT_EQ(lastLine(r.out).rfind("median_ms ", 0), 0u) << r.out;
    auto got = test_support::readFloats(dir.file("conv4-2.f32"));
    auto ref = test_support::readFloats(base + "ref/det1.random.conv4-2.f32");
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(ref.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], ref[i], 1e-4);

    // Resized input, random fill: outputs follow the new shape.
    r = run(base + "det1.mnn --shape data=1,3,24,24");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("prob1 1x2x7x7\n"), std::string::npos) << r.out;
    // Wrong input file size and unknown input names fail.
    EXPECT_EQ(run(base + "det1.mnn --input data=" + base + "ref/det1.random.conv4-2.f32").status, 1);
    EXPECT_EQ(run(base + "det1.mnn --input nothere=" + base + "ref/det1.random.input.f32").status, 1);
}

TEST(Mnnrun, CheckFailsWhenAReferenceIsOff) {
    REQUIRE_FIXTURE("mnn/synthetic/interpzoo.manifest.json");
    namespace fs = std::filesystem;
    test_support::TempDir dir;
    const fs::path src = test_support::fixturePath("mnn/synthetic");
    fs::create_directories(fs::path(dir.path()) / "ref");
    fs::copy_file(src / "interpzoo.mnn", fs::path(dir.path()) / "interpzoo.mnn");
    fs::copy_file(src / "interpzoo.manifest.json", fs::path(dir.path()) / "interpzoo.manifest.json");
    for (auto& entry : fs::directory_iterator(src / "ref")) {
        if (entry.path().filename().string().rfind("interpzoo.", 0) == 0) {
            fs::copy_file(entry.path(), fs::path(dir.path()) / "ref" / entry.path().filename());
        }
    }
    auto ok = run("--check " + dir.file("interpzoo.manifest.json"));
    ASSERT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("PASS max_diff="), std::string::npos);
    // Move one reference value by 0.01: that output must fail.
    const std::string victim = dir.file("ref/interpzoo.random.cubic_odd.f32");
    auto values = test_support::readFloats(victim);
    ASSERT_FALSE(values.empty());
    values[values.size() / 2] += 0.01f;
    test_support::writeFile(victim, values.data(), values.size() * sizeof(float));
    auto bad = run("--check " + dir.file("interpzoo.manifest.json") + " --threads 4");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("random cubic_odd: FAIL"), std::string::npos) << bad.out;
}

TEST(Mnnrun, HostileInputsGiveAnErrorNotACrash) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    test_support::TempDir dir;
    const std::string model = test_support::fixturePath("mnn/mtcnn/det1.mnn");
    ASSERT_TRUE(test_support::writeText(dir.file("plain"), "x"));
    struct Case {
        const char* name;
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"shape past the element limit", model + " --shape data=1,3,100000,100000", 1},
        {"shape with a zero", model + " --shape data=1,3,0,12", 2},
        {"shape with text", model + " --shape data=1,3,twelve,12", 2},
        {"directory as model", dir.path(), 1},
        {"endless device as model", "/dev/zero", 1},
        {"directory as input", model + " --input data=" + dir.path(), 1},
        {"endless device as input", model + " --input data=/dev/zero", 1},
        {"output folder missing", model + " --out " + dir.file("none"), 1},
        {"output folder is a file", model + " --out " + dir.file("plain"), 1},
        {"threads as text", model + " --threads four", 2},
        {"directory as manifest", "--check " + dir.path(), 2},
        {"endless device as manifest", "--check /dev/zero", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        // refused: no output's line
        EXPECT_EQ(r.out, "");
    }
}

TEST(Mnnrun, CheckFailsAManifestThatComparesNothing) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    namespace fs = std::filesystem;
    test_support::TempDir dir;
    fs::copy_file(test_support::fixturePath("mnn/mtcnn/det1.mnn"), dir.file("det1.mnn"));
    fs::copy_file(test_support::fixturePath("mnn/mtcnn/ref/det1.random.input.f32"), dir.file("in.f32"));
    const std::string input = R"("input": {"name": "data", "shape": [1, 3, 12, 12], "file": "in.f32"})";
    struct Case {
        const char* name;
        std::string cases;
    };
    const Case manifests[] = {
        {"no outputs key", "[{\"name\": \"a\", " + input + "}]"},
        {"empty outputs", "[{\"name\": \"a\", " + input + ", \"outputs\": []}]"},
        {"fractional shape",
         "[{\"name\": \"a\", \"input\": {\"name\": \"data\", \"shape\": [1, 3, 12.5, 12], "
         "\"file\": \"in.f32\"}, \"outputs\": []}]"},
    };
    for (const Case& m : manifests) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(
            test_support::writeText(dir.file("m.json"), "{\"model\": \"det1.mnn\", \"cases\": " + m.cases + "}"));
        auto r = run("--check " + dir.file("m.json"));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("FAIL"), std::string::npos) << r.out;
    }
}

// Outputs whose names make the same file name, an empty name and a name starting with '.' each get a
// file of their own, visible and named in the output line; a folder that cannot take them all gets none.
TEST(Mnnrun, EveryOutputGetsAFileOfItsOwn) {
    namespace fs = std::filesystem;
    test_support::TempDir dir;
    modelkit::NetBuilder b;
    b.addInput("x", {1, 1, 2, 2}, MNN::MNN_DATA_FORMAT_NCHW);
    b.addReLU("r0", "x", "a/b");
    b.addReLU("r1", "x", "a_b", 0.25f);
    b.addReLU("r2", "x", "", 0.5f);
    b.addConvertTensor("c", "x", ".hidden", MNN::MNN_DATA_FORMAT_NCHW, MNN::MNN_DATA_FORMAT_NCHW);
    ASSERT_TRUE(b.save(dir.file("m.mnn")));
    const std::vector<float> x = {-4, -2, 2, 4};
    ASSERT_TRUE(test_support::writeFile(dir.file("x.f32"), x.data(), x.size() * sizeof(float)));
    fs::create_directories(dir.file("out"));
    const auto r = run(dir.file("m.mnn") + " --input x=" + dir.file("x.f32") + " --out " + dir.file("out"));
    ASSERT_EQ(r.status, 0) << r.out;
    const struct {
        const char* line;
        const char* file;
        std::vector<float> values;
    } expected[] = {
        {" 1x1x2x2 -> _.f32\n", "_.f32", {-2, -1, 2, 4}},
        {".hidden 1x1x2x2 -> _hidden.f32\n", "_hidden.f32", {-4, -2, 2, 4}},
        {"a/b 1x1x2x2 -> a_b~2.f32\n", "a_b~2.f32", {0, 0, 2, 4}},
        {"a_b 1x1x2x2\n", "a_b.f32", {-1, -0.5f, 2, 4}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        EXPECT_NE(r.out.find(e.line), std::string::npos) << r.out;
        EXPECT_EQ(test_support::readFloats(dir.file("out/") + e.file), e.values);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("out")), fs::directory_iterator()), 4);

    // One target is a folder: the run is refused, no file is written and no output's line printed.
    fs::create_directories(dir.file("blocked/_hidden.f32"));
    const auto blocked = run(dir.file("m.mnn") + " --out " + dir.file("blocked"));
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("blocked")), fs::directory_iterator()), 1);
}
