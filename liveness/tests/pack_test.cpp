/*
 * Exercises ModelArchiver::deserialize on packs that livenesskit builds from a PackSpec, covering
 * records and versions, duplicate names, the printed inventory, every truncated prefix, malformed
 * header fields, and the file-path form including directories and FIFOs. The last test feeds a
 * ModelMap to LoadModelEntry and checks that a bad entry raises cv::Exception -215 carrying the
 * caller's message, file and line. SmallPack is the shared fixture, and its record order and sizes
 * fix the expected faults below.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "liveness/LivingDetecDll.h"
#include "liveness/ModelArchiver.h"
#include "liveness/NetWrappers.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#include "test_support/fifo.h"
#include "test_support/support.h"

using namespace qmActLiveness;
using livenesskit::PackSpec;

namespace {

// Records in order: mouth with 3 bytes, eye with 2 bytes, face with 0 bytes, so an empty record is
// always part of the fixture.
PackSpec SmallPack() {
    return livenesskit::MakePack({{"mouth", {1, 2, 3}}, {"eye", {4, 5}}, {"face", {}}});
}

// Passes no names vector, so callers see only the models and, when asked, the fault text.
DeserializedResult Read(const std::vector<uint8_t>& bytes, std::string* fault = nullptr) {
    return ModelArchiver::deserialize(bytes.data(), bytes.size(), nullptr, fault);
}

} // namespace

TEST(LivenessPack, ReadsRecordsAndVersions) {
    PackSpec spec = SmallPack();
    spec.file_version = "12345678";
    spec.records[0].version = "v1";
    spec.records[0].framework = "MNN-1.0";
    std::vector<std::string> names;
    std::vector<uint8_t> bytes = livenesskit::PackBytes(spec);
    // names keeps pack order (mouth, eye, face), while models is looked up by name.
    DeserializedResult r = ModelArchiver::deserialize(bytes.data(), bytes.size(), &names);
    EXPECT_EQ(r.file_version, "12345678");
    ASSERT_EQ(r.models.size(), 3u);
    EXPECT_EQ(r.models["mouth"].version, "v1");
    EXPECT_EQ(r.models["mouth"].framework, "MNN-1.0");
    EXPECT_EQ(r.models["mouth"].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.models["eye"].data, (std::vector<uint8_t>{4, 5}));
    EXPECT_TRUE(r.models["face"].data.empty());
    EXPECT_EQ(names, (std::vector<std::string>{"mouth", "eye", "face"}));
}

// Both records are named eye; the map keeps one entry holding the second record's bytes {2, 2}.
TEST(LivenessPack, LaterRecordOfANameWins) {
    PackSpec spec = livenesskit::MakePack({{"eye", {1}}, {"eye", {2, 2}}});
    DeserializedResult r = Read(livenesskit::PackBytes(spec));
    ASSERT_EQ(r.models.size(), 1u);
    EXPECT_EQ(r.models["eye"].data, (std::vector<uint8_t>{2, 2}));
}

TEST(LivenessPack, InventoryInNameOrder) {
    PackSpec spec = SmallPack();
    spec.file_version = "v7";
    DeserializedResult r = Read(livenesskit::PackBytes(spec));
    // PrintInventory writes to stdout in name order (eye, face, mouth), not pack order, so its
    // output is captured and compared whole.
    std::string out = test_support::captureStdout([&] { PrintInventory(r); });
    EXPECT_EQ(out,
              "File Version: v7\n"
              "Model: eye | Framework: MNN | Version: 1.0 | Data Size: 2 bytes\n"
              "Model: face | Framework: MNN | Version: 1.0 | Data Size: 0 bytes\n"
              "Model: mouth | Framework: MNN | Version: 1.0 | Data Size: 3 bytes\n");
}

// Every prefix of a pack, and the refusals that name their fault.
TEST(LivenessPack, BrokenPacksGiveTheEmptyResult) {
    const std::vector<uint8_t> whole = livenesskit::PackBytes(SmallPack());
    // Covers each strict prefix, from 0 bytes to one short of the full pack; each must give no
    // models and a non-empty fault.
    for (size_t n = 0; n < whole.size(); ++n) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(n));
        std::string fault;
        DeserializedResult r = Read(part, &fault);
        EXPECT_TRUE(r.models.empty()) << n;
        EXPECT_FALSE(fault.empty()) << n;
    }
    struct Case {
        const char* what;
        PackSpec spec;
        const char* fault;
    };
    PackSpec modl = SmallPack();
    modl.magic = "MODL";
    PackSpec none = SmallPack();
    // A pack declaring zero records yields no models and an empty fault, unlike the malformed
    // cases.
    none.count = 0;
    PackSpec huge = SmallPack();
    huge.oversize_record = 1;
    // oversize_record counts from 0, so this enlarges eye: 18446744073709551360 plus eye's 2 bytes
    // gives the 18446744073709551362 in the expected fault, checking that the huge size is
    // reported rather than wrapped.
    huge.oversize_by = 0xFFFFFFFFFFFFFF00ull;
    PackSpec past = SmallPack();
    past.oversize_record = 2;
    // Record 2 is face, with 0 bytes, so its declared size becomes exactly 100.
    past.oversize_by = 100;
    PackSpec more = SmallPack();
    // Declares a fourth record after three, so the reader runs out of bytes looking for it.
    more.count = 4;
    const Case cases[] = {
        {"MODL", modl, "bad magic"},
        {"count 0", none, ""},
        {"huge size", huge, "size 18446744073709551362 beyond the 41 bytes left"},
        {"size past the end", past, "size 100 beyond the 13 bytes left"},
        {"count past the records", more, "truncated at byte 97"},
    };
    for (const Case& c : cases) {
        std::string fault;
        DeserializedResult r = Read(livenesskit::PackBytes(c.spec), &fault);
        EXPECT_TRUE(r.models.empty()) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
}

TEST(LivenessPack, FileForms) {
    test_support::TempDir dir;
    // The path form returns empty models both for a missing file and for a directory.
    EXPECT_TRUE(ModelArchiver::deserialize(dir.file("absent.pack")).models.empty());
    ASSERT_TRUE(livenesskit::WritePack(dir.file("a.pack"), SmallPack()));
    EXPECT_EQ(ModelArchiver::deserialize(dir.file("a.pack")).models.size(), 3u);
    EXPECT_TRUE(ModelArchiver::deserialize(dir.path()).models.empty());
}

// Every reader of a named pack or model refuses a FIFO (no writer will come) at once, with its
// error for a file that does not open.
TEST(LivenessPack, AFifoIsRefusedWithoutWaiting) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("fifo.pack");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    // Each lambda must return its listed code promptly: no models, 1 from LivingDetecDll, and
    // false from DLClassifier.
    test_support::expectCodesWithoutWaiting(
        fifo, {
                  {"ModelArchiver::deserialize",
                   [&] { return static_cast<int>(ModelArchiver::deserialize(fifo).models.size()); }, 0},
                  {"LivingDetecDll::LoadModelFromFile",
                   [&] {
                       LivingDetecDll dll;
                       return dll.LoadModelFromFile(fifo.c_str(), 119);
                   },
                   1},
                  {"DLClassifier::LoadModelFromFile",
                   [&] {
                       DLClassifier classifier;
                       return classifier.LoadModelFromFile(fifo) ? 1 : 0;
                   },
                   0},
              });
}

// Absent, empty, truncated and garbage entries raise -215 with the caller's place.
TEST(LivenessPack, LoadEntryRaises) {
    ModelMap models;
    models["empty"].data = {};
    models["truncated"].data = livenesskit::TruncatedModel();
    models["garbage"].data = livenesskit::GarbageModel();
    models["meter"].data = livenesskit::MeterModel();
    // meter is left out here because it loads without throwing, as checked after the loop.
    for (const char* name : {"absent", "empty", "truncated", "garbage"}) {
        EyeCloseDetector eye;
        bool threw = false;
        cv::Exception e;
        // Output printed by the failing load is captured, and the exception is copied out so it
        // can be checked after the lambda returns.
        test_support::captureStdout([&] {
            try {
                LoadModelEntry(eye, models, name, "err >0", "../src/CoreDataMgr", 39);
            } catch (const cv::Exception& ex) {
                e = ex;
                threw = true;
            }
        });
        ASSERT_TRUE(threw) << name;
        EXPECT_EQ(e.code, -215) << name;
        EXPECT_EQ(e.err, "err >0") << name;
        // func is always LoadModelFromMem, while err, file and line come from the caller's
        // arguments.
        EXPECT_EQ(e.func, "LoadModelFromMem") << name;
        EXPECT_EQ(e.file, "../src/CoreDataMgr") << name;
        EXPECT_EQ(e.line, 39) << name;
    }
    EyeCloseDetector eye;
    std::string out;
    EXPECT_NO_THROW(out = test_support::captureStdout(
                        [&] { LoadModelEntry(eye, models, "meter", "err >0", "../src/CoreDataMgr", 39); }));
}
