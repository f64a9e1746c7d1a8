/*
 * Tests the TLV box writer and the Marlin model file reader by building byte images from helpers
 * (filler boxes, cipher boxes, parameter boxes and model bytes) and checking what the reader makes
 * of them. Each image goes to marlin_read_file_info through readInfo, which hands over an
 * exact-size copy and captures stdout. The checks cover the return code, the parsed
 * marlin_file_info fields and the printed messages. A table of byte-exact cases first checks sizes
 * and byte fragments, then parses the Marlin cases. The later tests cover required keys,
 * non-finite values, truncation, trailing bytes, a missing leading box, bad model sizes, a uint32
 * modelSize and null data.
 */
#include <array>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "marlin_model_file.h"
#include "test_support/support.h"
#include "tlv_box.h"
#include "tlv_test_util.h"

using namespace marlin;

using test_support::captureStdout;
using test_support::contains;
using test_support::readFile;
using test_support::TempDir;
using tlvtest::Bytes;
using tlvtest::ParamValues;

namespace {

// Reads a Marlin file from an exact-size heap copy (a read past the end is an ASan report).
int readInfo(const Bytes& bytes, size_t available, marlin_file_info& info, std::string* printed = nullptr) {
    // The copy is clipped to available, with min covering available larger than the image, so the
    // reader's heap block ends exactly where the given length says.
    Bytes copy(bytes.begin(), bytes.begin() + std::min(available, bytes.size()));
    int result = 0;
    // Capturing stdout keeps the reader's printing out of the test log and lets callers search it
    // for messages.
    std::string out = captureStdout([&] { result = marlin_read_file_info(copy.data(), copy.size(), info); });
    if (printed != nullptr) *printed = out;
    return result;
}

// Writes the field list to a temporary text file, builds a box from it, and returns the box file's
// bytes; the writer's result is checked inside the capture.
Bytes listBox(const std::string& list) {
    TempDir dir;
    test_support::writeText(dir.file("list.txt"), list);
    captureStdout([&] { EXPECT_TRUE(tlv::writeTlvBox(dir.file("box"), dir.file("list.txt"))); });
    return readFile(dir.file("box"));
}

// The selection byte picks the cipher box contents; the table below expects 11 bytes for selection
// 0 and 67 for selection 1.
Bytes cipherBox(unsigned char selection) {
    TempDir dir;
    captureStdout([&] { EXPECT_TRUE(tlv::writeTlvBox(dir.file("box"), selection)); });
    return readFile(dir.file("box"));
}

Bytes marlinWith(const ParamValues& v) {
    return tlvtest::marlinFile(v);
}

// Sets only the mean type, the three means and the scale; every other field keeps its ParamValues
// default, which includes modelSize 64.
ParamValues norm(int meanType, float b, float g, float r, float scale) {
    ParamValues v;
    v.meanType = meanType;
    v.meanB = b;
    v.meanG = g;
    v.meanR = r;
    v.scale = scale;
    return v;
}

// size is the expected image length, and bytesAt lists offset and fragment pairs to compare;
// modelOffset, total, useNorm, means and scales are expected reader results, used only when marlin
// is true.
struct ByteCase {
    const char* name;
    std::function<Bytes()> make;
    size_t size;
    std::vector<std::pair<size_t, Bytes>> bytesAt;
    std::function<void(const Bytes&)> check; // further checks, may be empty
    bool marlin;                             // read as a Marlin model file
    size_t modelOffset;
    int total;
    bool useNorm;
    std::array<float, 4> means;
    std::array<float, 4> scales;
};

} // namespace

// The byte-exact cases of the box format and of the Marlin model file, as one table.
TEST(MarlinFormat, ByteExactCases) {
    const std::array<float, 4> zero{0, 0, 0, 0};
    const std::array<float, 4> one{1, 1, 1, 1};
    const ParamValues base;
    // These 30 and 11 bytes match the first_box_bytes and second_box_bytes that
    // ValuesOfTheParameterBox reads back from a marlinWith image.
    const size_t lead = 30 + 11;                         // filler box and selection-0 cipher box
    const size_t param = tlvtest::paramBox(base).size(); // nine named keys
    // All size arithmetic below depends on this 217; for example, a default marlinWith image is 41
    // + 217 + 64 = 322 bytes with the model at offset 258.
    ASSERT_EQ(param, 217u);

    std::vector<ByteCase> cases = {
        {"field list 1 int32 7 w",
         [] { return listBox("1 int32 7 w\n"); },
         22,
         {{0, {0, 0, 0, 0x12, 0, 0, 1, 7, 0, 0, 0, 7, 0x65, 0x0C, 0, 0, 0, 2, 0x77, 0, 0xFF, 0xFF}}},
         [](const Bytes& b) {
             std::string ignored = captureStdout([&] {
                 // The whole 22-byte box measures as 22, and decoding then finds tag 1 for the
                 // name "w" and reads its value 7 by name.
                 EXPECT_EQ(tlv::readSizeOfTlvBox(b.data()), 22u);
                 tlv::TlvBox box;
                 tlv::tlvDecode(b.data(), box);
                 EXPECT_EQ(box.getTag("w"), 1);
                 int v = 0;
                 EXPECT_TRUE(tlv::readNumberFromTlvBox<int>(b.data(), std::string("w"), v));
                 EXPECT_EQ(v, 7);
             });
         },
         false,
         0,
         0,
         false,
         zero,
         one},
        {"cipher selection 0",
         [] { return cipherBox(0); },
         11,
         {{0, {0, 0, 0, 7, 0, 0, 1, 2, 0, 0xFF, 0xFF}}},
         nullptr,
         false,
         0,
         0,
         false,
         zero,
         one},
        {"cipher selection 1",
         [] { return cipherBox(1); },
         67,
         {{0, {0, 0, 0, 0x3F, 0, 0}}, {18, {5, 0x0C, 0, 0, 0, 0x29}}, {64, {0, 0xFF, 0xFF}}},
         nullptr,
         false,
         0,
         0,
         false,
         zero,
         one},
        {"sections 30, 67, 120 before 5000 model bytes",
         [] {
             return tlvtest::concat(
                 {tlvtest::fillerBox(30), cipherBox(1), tlvtest::fillerBox(120), tlvtest::modelBytes(5000)});
         },
         5217,
         {},
         [](const Bytes& b) {
             std::string ignored = captureStdout([&] {
                 // Each box is measured at the offset just past the one before it: 30, then 67 at
                 // offset 30, then 120 at offset 97. The third box uses the length-bounded reader
                 // with the 5120 remaining bytes.
                 unsigned int a = readSize(b.data());
                 unsigned int s = readSize(b.data() + a);
                 unsigned int p = tlv::readSizeOfTlvBox(b.data() + a + s, b.size() - a - s);
                 EXPECT_EQ(a, 30u);
                 EXPECT_EQ(s, 67u);
                 EXPECT_EQ(p, 120u);
                 // The three sections add up to 217, the same length as a parameter box, so the
                 // model bytes start where they would in a real file.
                 EXPECT_EQ(a + s + p, 217u);
                 EXPECT_EQ(a + s + p + 5000, b.size());
             });
         },
         false,
         0,
         0,
         false,
         zero,
         one},
        {"30- and 67-byte boxes, parameter box, 5000 model bytes",
         [] {
             ParamValues v;
             v.modelSize = 5000;
             return tlvtest::concat(
                 {tlvtest::fillerBox(30), cipherBox(1), tlvtest::paramBox(v), tlvtest::modelBytes(5000)});
         },
         97 + param + 5000,
         {},
         nullptr,
         true,
         97 + param,
         static_cast<int>(97 + param + 5000),
         false,
         zero,
         one},
        {"mean_type 0, scale 1.0",
         [=] { return marlinWith(norm(0, 104, 117, 123, 1.0f)); },
         lead + param + 64,
         {},
         nullptr,
         true,
         lead + param,
         static_cast<int>(lead + param + 64),
         false,
         zero,
         one},
        {"mean_type 0, scale 0.0078125",
         [=] { return marlinWith(norm(0, 104, 117, 123, 0.0078125f)); },
         lead + param + 64,
         {},
         nullptr,
         true,
         lead + param,
         static_cast<int>(lead + param + 64),
         true,
         zero,
         {0.0078125f, 0.0078125f, 0.0078125f, 0.0078125f}},
        {"mean_type 1, means 104 117 123, scale 1.0",
         [=] { return marlinWith(norm(1, 104, 117, 123, 1.0f)); },
         lead + param + 64,
         {},
         nullptr,
         true,
         lead + param,
         static_cast<int>(lead + param + 64),
         true,
         {104, 117, 123, 0},
         one},
        {"mean_type 3, scale 1.0",
         [=] { return marlinWith(norm(3, 104, 117, 123, 1.0f)); },
         lead + param + 64,
         {},
         nullptr,
         true,
         lead + param,
         static_cast<int>(lead + param + 64),
         true,
         zero,
         one},
    };

    for (const ByteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.make();
        EXPECT_EQ(bytes.size(), c.size);
        for (const auto& expected : c.bytesAt) {
            // Makes sure the fragment lies inside the image before slicing, so a short image fails
            // here instead of reading out of range.
            ASSERT_LE(expected.first + expected.second.size(), bytes.size());
            EXPECT_EQ(Bytes(bytes.begin() + expected.first, bytes.begin() + expected.first + expected.second.size()),
                      expected.second)
                << "at offset " << expected.first;
        }
        if (c.check) c.check(bytes);
        // Cases that are not Marlin files stop after the byte checks.
        if (!c.marlin) continue;
        marlin_file_info info;
        std::string printed;
        // The captured output is printed on failure to show why the reader refused.
        ASSERT_EQ(readInfo(bytes, bytes.size(), info, &printed), 0) << printed;
        EXPECT_EQ(info.model_offset, c.modelOffset);
        EXPECT_EQ(info.total_bytes, c.total);
        EXPECT_EQ(info.use_norm, c.useNorm);
        for (int k = 0; k < MEAN_NUM; ++k) {
            EXPECT_EQ(info.means[k], c.means[k]) << k;
            EXPECT_EQ(info.scales[k], c.scales[k]) << k;
        }
        // The model section is exactly the modelSize bytes behind the boxes.
        Bytes model = tlvtest::modelBytes(static_cast<size_t>(info.model_size));
        EXPECT_TRUE(std::equal(model.begin(), model.end(), bytes.begin() + static_cast<long>(info.model_offset)));
    }
}

TEST(MarlinFile, ValuesOfTheParameterBox) {
    ParamValues v = norm(1, 1.5f, 2.5f, 3.5f, 0.5f);
    v.inputChannel = 1;
    v.inputH = 48;
    v.inputW = 64;
    Bytes bytes = marlinWith(v);
    marlin_file_info info;
    ASSERT_EQ(readInfo(bytes, bytes.size(), info), 0);
    EXPECT_EQ(info.first_box_bytes, 30u);
    EXPECT_EQ(info.second_box_bytes, 11u);
    EXPECT_EQ(info.param_box_bytes, 217u);
    EXPECT_EQ(info.param.input_channel, 1);
    EXPECT_EQ(info.param.input_h, 48);
    EXPECT_EQ(info.param.input_w, 64);
    EXPECT_EQ(info.param.mean_type, 1);
    EXPECT_EQ(info.param.modelSize, 64);
    EXPECT_EQ(info.param.means, (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(info.param.scale, 0.5f);

    data_param param;
    // The vector is pre-filled with four 9s; afterwards it holds three values, so get_param
    // replaces the vector rather than appending to it.
    param.means = {9, 9, 9, 9};
    int size = 0;
    // The parameter box starts at offset 41, after the 30- and 11-byte boxes; get_param reports
    // its size through size.
    captureStdout([&] { EXPECT_EQ(get_param(bytes.data() + 41, param, size), 0); });
    EXPECT_EQ(size, 217);
    EXPECT_EQ(param.means.size(), 3u);
    float scale = 0;
    // readNumber finds the scale by its key name in the same box.
    captureStdout([&] { EXPECT_TRUE(readNumber<float>(bytes.data() + 41, "scale_value", scale)); });
    EXPECT_EQ(scale, 0.5f);
}

TEST(MarlinFile, MissingScaleValuePrintsTableAndFails) {
    // The second paramBox argument names the one key to leave out of the box.
    Bytes bytes = tlvtest::concat({tlvtest::fillerBox(30), cipherBox(0),
                                   tlvtest::paramBox(ParamValues(), "scale_value"), tlvtest::modelBytes(64)});
    marlin_file_info info;
    std::string printed;
    EXPECT_EQ(readInfo(bytes, bytes.size(), info, &printed), -1);
    EXPECT_TRUE(contains(printed, "Error: The tag name scale_value is not found")) << printed;
    EXPECT_TRUE(contains(printed, "All fields list as below for your reference")) << printed;
    // The reference table lists each field as tag, type, value and name, and the line for tag 8 is
    // checked here.
    EXPECT_TRUE(contains(printed, "8\t\tfloat\t\t0.000000\t\t\tmean_value_r")) << printed;
    // Still running: the same process loads a complete file afterwards.
    Bytes good = marlinWith(ParamValues());
    EXPECT_EQ(readInfo(good, good.size(), info), 0);
}

TEST(MarlinFile, EveryKeyIsRequired) {
    // Each of the nine keys is left out in turn, and every such file must be refused.
    for (const char* key : {"modelSize", "input_channel", "input_h", "input_w", "mean_type", "mean_value_b",
                            "mean_value_g", "mean_value_r", "scale_value"}) {
        Bytes bytes = tlvtest::concat(
            {tlvtest::fillerBox(30), cipherBox(0), tlvtest::paramBox(ParamValues(), key), tlvtest::modelBytes(64)});
        marlin_file_info info;
        EXPECT_EQ(readInfo(bytes, bytes.size(), info), -1) << key;
    }
}

TEST(MarlinFile, ValuesItCannotUseFailWithMessage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        ParamValues values;
        // A case with a message expects -1 and that text in the output; a null message expects 0.
        const char* message; // nullptr: the file loads
    };
    const Case cases[] = {
        {"mean_type 2", norm(2, 1, 2, 3, 1.0f), "mean_type 2 is not supported"},
        {"scale NaN", norm(0, 0, 0, 0, nan), "scale_value nan is not a finite number"},
        {"scale +inf", norm(1, 104, 117, 123, inf), "scale_value inf is not a finite number"},
        {"scale -inf", norm(3, 0, 0, 0, -inf), "scale_value -inf is not a finite number"},
        {"used mean NaN", norm(1, 104, nan, 123, 1.0f), "mean_value_g nan is not a finite number"},
        {"used mean -inf", norm(1, 104, 117, -inf, 0.5f), "mean_value_r -inf is not a finite number"},
        // Means that mean_type 0 or 3 leaves unused do not matter; the largest finite scale loads.
        {"unused mean NaN", norm(0, nan, inf, -inf, 0.5f), nullptr},
        {"unused mean inf, mean_type 3", norm(3, inf, 0, 0, 1.0f), nullptr},
        {"largest scale", norm(1, 1, 2, 3, std::numeric_limits<float>::max()), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = marlinWith(c.values);
        marlin_file_info info;
        std::string printed;
        EXPECT_EQ(readInfo(bytes, bytes.size(), info, &printed), c.message != nullptr ? -1 : 0) << printed;
        if (c.message != nullptr) {
            EXPECT_TRUE(contains(printed, c.message)) << printed;
        }
    }
}

TEST(MarlinFile, TruncationAtEveryByteIsRefused) {
    ParamValues v;
    v.modelSize = 40;
    Bytes bytes = marlinWith(v);
    marlin_file_info info;
    // Every prefix shorter than the full image, from 0 bytes up, must be refused; ASSERT stops at
    // the first prefix that is accepted.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ASSERT_EQ(readInfo(bytes, cut, info), -1) << "accepted " << cut << " of " << bytes.size() << " bytes";
    }
    EXPECT_EQ(readInfo(bytes, bytes.size(), info), 0);
}

TEST(MarlinFile, BytesAfterTheModelChangeNothing) {
    Bytes bytes = marlinWith(norm(1, 104, 117, 123, 1.0f));
    marlin_file_info plain;
    ASSERT_EQ(readInfo(bytes, bytes.size(), plain), 0);
    // 1000 trailing bytes of 0xAB follow the model; equal total_bytes and model_offset show that
    // the total counts the boxes and model, not the buffer length.
    Bytes longer = tlvtest::concat({bytes, Bytes(1000, 0xAB)});
    marlin_file_info info;
    ASSERT_EQ(readInfo(longer, longer.size(), info), 0);
    EXPECT_EQ(info.total_bytes, plain.total_bytes);
    EXPECT_EQ(info.model_offset, plain.model_offset);
    // The length-less reader agrees.
    captureStdout([&] { EXPECT_EQ(marlin_read_file_info(longer.data(), info), 0); });
    EXPECT_EQ(info.total_bytes, plain.total_bytes);
}

TEST(MarlinFile, MissingLeadingBoxIsRefused) {
    // With one leading box the parameter box is measured as the second box and the model
    // bytes are taken for the parameter box.
    Bytes bytes = tlvtest::concat({tlvtest::fillerBox(30), tlvtest::paramBox(ParamValues()), tlvtest::modelBytes(64)});
    marlin_file_info info;
    EXPECT_EQ(readInfo(bytes, bytes.size(), info), -1);
    // Leading bytes that are no box measure 0: the walk goes on at the same place.
    Bytes junk = tlvtest::concat({Bytes{0, 0, 0, 0}, tlvtest::paramBox(ParamValues()), tlvtest::modelBytes(64)});
    EXPECT_EQ(readInfo(junk, junk.size(), info), -1);
    // Both leading boxes measure 0 bytes, so the parameter box is read from offset 0.
    EXPECT_EQ(info.first_box_bytes, 0u);
    EXPECT_EQ(info.second_box_bytes, 0u);
}

TEST(MarlinFile, BadModelSizesAreRefused) {
    // 0 and negative sizes, 65 (one more than the 64 model bytes present) and INT_MAX must all be
    // refused.
    for (int modelSize : {0, -5, 65, 0x7FFFFFFF}) {
        ParamValues v;
        Bytes bytes = tlvtest::concat({tlvtest::fillerBox(30), cipherBox(0)});
        v.modelSize = modelSize;
        bytes = tlvtest::concat({bytes, tlvtest::paramBox(v), tlvtest::modelBytes(64)});
        marlin_file_info info;
        std::string printed;
        EXPECT_EQ(readInfo(bytes, bytes.size(), info, &printed), -1) << modelSize;
    }
}

TEST(MarlinFile, ModelSizeStoredAsUint32) {
    tlv::TlvBox box;
    // The box is built by hand: each key is a uint32 or float value tag followed by a string tag
    // (value tag plus 100) holding its name, between start and end markers.
    box.putStartValue(0, 0);
    const char* names[] = {"modelSize", "input_channel", "input_h", "input_w", "mean_type"};
    for (unsigned char t = 1; t <= 5; ++t) {
        box.putNumbericalValue<unsigned int>(t, tlv::TLV_TYPE_UINT32, t == 1 ? 16u : 0u);
        box.putSymbolValue(static_cast<unsigned char>(t + 100), tlv::TLV_TYPE_STRING, names[t - 1]);
    }
    const char* floats[] = {"mean_value_b", "mean_value_g", "mean_value_r", "scale_value"};
    for (unsigned char t = 6; t <= 9; ++t) {
        box.putNumbericalValue<float>(t, tlv::TLV_TYPE_FLOAT, t == 9 ? 1.0f : 0.0f);
        box.putSymbolValue(static_cast<unsigned char>(t + 100), tlv::TLV_TYPE_STRING, floats[t - 6]);
    }
    box.putEndValue(255, 255);
    Bytes bytes = tlvtest::concat(
        {tlvtest::fillerBox(20), tlvtest::fillerBox(20), tlvtest::storedBytes(box), tlvtest::modelBytes(16)});
    marlin_file_info info;
    ASSERT_EQ(readInfo(bytes, bytes.size(), info), 0);
    EXPECT_EQ(info.model_size, 16);
    // With mean_type 0 and scale 1.0, normalization stays off.
    EXPECT_FALSE(info.use_norm);
}

TEST(MarlinFile, NullDataIsRefused) {
    marlin_file_info info;
    captureStdout([&] {
        // Both the length-taking and the length-less overloads return -1 for a null pointer.
        EXPECT_EQ(marlin_read_file_info(nullptr, 100, info), -1);
        EXPECT_EQ(marlin_read_file_info(nullptr, info), -1);
    });
}
