/*
 * Runs the built facontainer binary in a fresh temporary folder and checks its exit status,
 * standard output and the files it leaves. The fixture's Run executes the tool there, and Write
 * puts bytes into that folder and returns their path. Usage errors are checked for status 2 and
 * for an output file left unchanged. Containers are packed and shown with their offsets worked
 * out, and malformed ones are built with the kit helpers and checked by their last output line. A
 * run on a fixture photo is skipped when the fixtures are absent.
 */
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <test_support/tool_run.h>

#include <string>
#include <vector>

#include "faceanalyze_kit.h"

namespace {

using namespace qmFaceAnalyze;
using test_support::runTool;
using test_support::TempDir;

// Each test gets its own TempDir, so files from one test never reach another.
class Facontainer : public ::testing::Test {
protected:
    test_support::ToolRun Run(const std::vector<std::string>& args) {
        return runTool(dir, test_support::toolPath("facontainer"), args);
    }
    // A failed write is reported as a non-fatal expectation, and the path is still returned.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(kit::WriteFile(path, bytes));
        return path;
    }
    TempDir dir;
};

// Drops one trailing newline, then returns the text after the last remaining '\n'. For example
// "a\nb\n" gives "b", text without a newline gives itself, and empty text gives empty text.
std::string LastLine(const std::string& out) {
    const std::string body = out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
    return body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
}

} // namespace

TEST_F(Facontainer, UsageTable) {
    const auto help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: facontainer pack", 0), 0u);
    // A refused pack leaves its output as it was.
    const std::vector<uint8_t> before = {1, 2, 3};
    const std::string out = Write("out.fa", before);
    const std::string m = Write("m.marlin", {7});
    // The run cases name files that are never created yet still expect status 2: each is refused
    // while its arguments are parsed. "age=m, @=m" shows that a good first record does not cause a
    // write when a later one is refused.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"unpack"},
        {"pack", out},
        {"pack", out, "age"},
        {"pack", out, "age="},
        {"pack", out, "--version", "123456789", "age=" + m},
        {"pack", out, "--infer-type", "MNN", "age=" + m},
        {"pack", out, "age@123456789=" + m},
        {"pack", out, "=" + m},
        {"pack", out, "age=" + m, "@=" + m},
        {"show"},
        {"show", "a", "b"},
        {"run", "c.fa", "i.png"},
        {"run", "c.fa", "i.png", "1,2,3"},
        {"run", "c.fa", "i.png", "1,2,3,4", "--mask", "0xZZ"},
        {"run", "c.fa", "i.png", "1,2,3,4", "--mask", "-1"},
        {"run", "c.fa", "i.png", "1,2,3,4", "--score"},
        {"run", "c.fa", "i.png", "1,2,3,4", "--bogus"},
    };
    for (const auto& args : bad) {
        EXPECT_EQ(Run(args).status, 2) << (args.empty() ? "" : args.back());
        EXPECT_EQ(test_support::readFile(out), before) << (args.empty() ? "" : args.back());
    }
}

TEST_F(Facontainer, PackThenShow) {
    // Each model is a kit-built constant model. Only its byte size matters to the listing.
    const std::string age =
        Write("age.marlin", kit::ConstantModel(1, 64, 64, {{"out", std::vector<float>(101, 0.1f)}}));
    const std::string hat = Write("hat.marlin", kit::ConstantModel(3, 64, 64, {{"out", {0.3f}}}));
    const auto packed =
        Run({"pack", dir.file("c.fa"), "--version", "v2", "--infer-type", "MN", "age=" + age, "hat@12345678=" + hat});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const size_t m_age = test_support::readFile(age).size(), m_hat = test_support::readFile(hat).size();
    const auto shown = Run({"show", dir.file("c.fa")});
    EXPECT_EQ(shown.status, 0);
    // "age" has no '@' and shows the default record version. The end offset adds a 21-byte header
    // and, per record, 24 bytes plus its 3-letter name plus its model's size.
    EXPECT_EQ(shown.out, "container faceanalyze v2 MN\nrecord age 00000001 " + std::to_string(m_age) +
                             "\nrecord hat 12345678 " + std::to_string(m_hat) + "\nend " +
                             std::to_string(21 + 24 + 3 + m_age + 24 + 3 + m_hat) + "\n");
    // A model that cannot be read leaves the output as it was.
    const std::vector<uint8_t> before = {1, 2, 3};
    const std::string out = Write("d.fa", before);
    // The first record reads and the second does not. Status 1 and the unchanged d.fa show that
    // nothing is written until every model has been read.
    const auto unreadable = Run({"pack", out, "age=" + age, "hat=" + dir.file("absent")});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("cannot read model"), std::string::npos) << unreadable.err;
    EXPECT_EQ(test_support::readFile(out), before);
}

TEST_F(Facontainer, ShowRefusesMalformedContainers) {
    kit::ContainerSpec good;
    kit::ContainerEntry e;
    e.name = "age";
    e.model = std::vector<uint8_t>(40, 7);
    good.records = {e};
    // Copies the good spec, applies one change and returns the resulting bytes, so each case
    // differs from the good container in one way only.
    auto with = [&](auto change) {
        kit::ContainerSpec s = good;
        change(s);
        return kit::ContainerBytes(s);
    };
    const std::vector<uint8_t> bytes = kit::ContainerBytes(good);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* last;
    } cases[] = {
        {"cut_header", kit::Truncated(bytes, 20), "error 0 header cut short"},
        {"cut_name", kit::Truncated(bytes, 30), "error 21 name length past the end"},
        {"cut_model", kit::Truncated(bytes, 60), "error 21 model length past the end"},
        {"no_end", kit::Truncated(bytes, bytes.size() - 1), "error 88 name length past the end"},
        {"big_name", with([](kit::ContainerSpec& s) { s.records[0].name_length_delta = 1000; }),
         "error 21 name length past the end"},
        {"big_model", with([](kit::ContainerSpec& s) { s.records[0].model_length_delta = 1LL << 40; }),
         "error 21 model length past the end"},
        {"no_records", with([](kit::ContainerSpec& s) { s.records.clear(); }), "error 21 name length past the end"},
        {"wrong_name", with([](kit::ContainerSpec& s) { s.name = "faceanalyzf"; }),
         "error 0 container name is not faceanalyze"},
    };
    for (const auto& c : cases) {
        const auto r = Run({"show", Write(c.name, c.bytes)});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(LastLine(r.out), c.last) << c.name << "\n" << r.out;
    }
}

TEST_F(Facontainer, RunOnTheFixturePhoto) {
    if (!test_support::fixtureExists("images/test1.jpg")) GTEST_SKIP() << "no fixtures";
    const std::string photo = test_support::fixturePath("images/test1.jpg");
    kit::ContainerSpec spec;
    spec.records = kit::ConstantMembers();
    const std::string container = Write("kit.fa", kit::ContainerBytes(spec));
    // the two faces of faces.json, rounded
    const auto r = Run({"run", container, photo, "89,19,61,83", "297,90,63,79", "--score", "0x80", "--photo"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool prints the code line only after a load that returned QM_FACEANALYZE_OK, so the
    // expected 26160200 is that value. Two faces given means exactly two face sections.
    EXPECT_EQ(r.out.rfind("load 26160200\ncode 26160200\nface 0\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nface 1\n"), std::string::npos);
    EXPECT_EQ(r.out.find("\nface 2\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nscore 0 "), std::string::npos);
    EXPECT_NE(r.out.find("\nscore 1 "), std::string::npos);
    EXPECT_NE(r.out.find("\nbest 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nflags "), std::string::npos);

    const auto broken =
        Run({"run", Write("cut.fa", kit::Truncated(kit::ContainerBytes(spec), 500)), photo, "89,19,61,83"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "load 26160203\n");
    // With score mask 0x1 the load and analysis still succeed. Only the score step fails, so its
    // "score code" line is last and the status is 1.
    const auto none = Run({"run", container, photo, "89,19,61,83", "--score", "0x1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(LastLine(none.out), "score code 26160205");
}
