/*
 * Tests the TLV box library. Text field lists go through writeTlvBox into box files. Records are
 * put, packed, written, read and decoded back. Malformed record bytes and truncated boxes are
 * decoded or measured to check what is kept and what is reported. Numbers are read by field name
 * or tag, headers are printed, and cipher-parameter boxes are built and printed. Every call that
 * prints runs inside captureStdout so its messages can be matched, and files live in a TempDir.
 * Stored bytes come from tlvtest helpers and are a four-byte big-endian length word followed by
 * the packed records.
 */
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fifo.h"
#include "test_support/support.h"
#include "tlv_box.h"
#include "tlv_test_util.h"

using test_support::captureStdout;
using test_support::contains;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeText;
using tlvtest::Bytes;

namespace {

// A path counts as present when stat succeeds; tests use this to check that a refused write left
// no file behind.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Decodes stored box bytes into box; returns the captured output.
std::string decode(const Bytes& bytes, tlv::TlvBox& box, bool* ok = nullptr) {
    // result is set inside the captured lambda, so it must outlive the capture; ok is optional and
    // only filled when given.
    bool result = false;
    std::string out = captureStdout([&] { result = tlv::tlvDecode(bytes.data(), bytes.size(), box); });
    if (ok != nullptr) *ok = result;
    return out;
}

} // namespace

// --- text field lists ---

struct ListCase {
    // name is both the gtest case name, through the instantiation's name generator, and what
    // PrintTo shows.
    const char* name;
    std::string list;
    bool ok;                         // writeTlvBox succeeds and writes a box
    std::vector<std::string> output; // parts of the printed output
    // tag -> expected type code after decoding (ok cases only)
    std::map<int, int> types;
};

// gtest prints a failing parameter with PrintTo; printing only the name keeps the list text and
// maps out of the log.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class TextListTest : public ::testing::TestWithParam<ListCase> {};

// The list is written to a file, converted, and the printed text is matched part by part. A
// refused list must leave no output file. An accepted one is decoded and each tag's type code is
// checked.
TEST_P(TextListTest, WritesOrRefuses) {
    const ListCase& c = GetParam();
    TempDir dir;
    std::string list = dir.file("fields.txt");
    std::string out = dir.file("box.bin");
    ASSERT_TRUE(writeText(list, c.list));
    bool ok = false;
    std::string printed = captureStdout([&] { ok = tlv::writeTlvBox(out, list); });
    EXPECT_EQ(ok, c.ok) << printed;
    for (const std::string& part : c.output) EXPECT_TRUE(contains(printed, part)) << part << "\n" << printed;
    if (!c.ok) {
        EXPECT_FALSE(exists(out)) << "a refused list must write nothing";
        return;
    }
    Bytes bytes = readFile(out);
    tlv::TlvBox box;
    bool decoded = false;
    decode(bytes, box, &decoded);
    ASSERT_TRUE(decoded);
    for (const auto& t : c.types) EXPECT_EQ(box.getType(static_cast<unsigned char>(t.first)), t.second) << t.first;
}

// The cases show the type codes uint8 2, int8 3, uint16 4, int16 5, uint32 6, int32 7, uint64 8,
// int64 9, float 10, double 11 and string 12; bool is stored as 2. Each name is stored as a string
// at value tag + 100, e.g. tag 100's name "top" at 200 and tag 3's "flag" at 103. The end record
// is tag 255, type 255. Tags 100 and below are accepted; 0, 101 and 257 are refused, and so are
// tags that are not whole numbers.
INSTANTIATE_TEST_SUITE_P(
    Lists, TextListTest,
    ::testing::Values(
        ListCase{
            "Tag100", "100 int32 5 top\n", true, {"100\t\tint32\t\t5\t\t\t\ttop"}, {{100, 7}, {200, 12}, {255, 255}}},
        ListCase{"BoolIsUint8", "3 bool 1 flag\n", true, {}, {{3, 2}, {103, 12}}},
        ListCase{"AllKeywords",
                 "1 uint8 200 a\n2 int8 -3 b\n3 uint16 65000 c\n4 int16 -300 d\n5 uint32 4000000000 e\n"
                 "6 int32 -7 f\n7 uint64 9000000000 g\n8 int64 -9000000000 h\n9 float 1.5 i\n10 double 2.25 j\n"
                 "11 string hello k\n",
                 true,
                 {"1\t\tuint8\t\t200", "2\t\tint8\t\t-3", "4\t\tint16\t\t-300", "8\t\tint64\t\t-9000000000",
                  "9\t\tfloat\t\t1.500000", "10\t\tdouble\t\t2.250000", "11\t\tstring\t\thello\t\t\tk"},
                 {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}, {11, 12}}},
        ListCase{
            "BlankAndCrLfLines", "\n1 int32 7 w\r\n   \n\n2 float 0.5 s\r\n", true, {}, {{1, 7}, {2, 10}, {101, 12}}},
        ListCase{"DuplicateTagKeepsFirst",
                 "1 int32 7 a\n1 int32 8 b\n",
                 true,
                 {"Warning: the duplicated tag id [1] is found", "Warning: the duplicated tag id [101] is found",
                  "1\t\tint32\t\t7\t\t\t\ta"},
                 {{1, 7}}},
        ListCase{"TagZero", "0 int32 1 a\n", false, {"Error: the range of tag id should be [1, 100)"}, {}},
        ListCase{"Tag101", "101 int32 1 a\n", false, {"Error: the range of tag id should be [1, 100)"}, {}},
        // 257 would become tag 1 if it were narrowed to a byte first.
        ListCase{"Tag257", "257 int32 1 a\n", false, {"Error: the range of tag id should be [1, 100)"}, {}},
        ListCase{"TagNotANumber", "w int32 1 a\n", false, {"Error: the range of tag id should be [1, 100)"}, {}},
        ListCase{"TagWithSuffix", "5x int32 1 a\n", false, {"Error: the range of tag id should be [1, 100)"}, {}},
        ListCase{"UnknownKeyword", "1 int32 7 w\n2 quad 1 q\n", false, {"Error: unsupported data type [quad]"}, {}},
        ListCase{"OverlongLine", "1 string " + std::string(1100, 'a') + " long\n", false, {"is longer than 1023"}, {}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// A list file that does not open makes writeTlvBox return false with an error, and no output file
// is created.
TEST(TextList, MissingListFileIsRefusedAndProcessContinues) {
    TempDir dir;
    bool ok = true;
    std::string printed = captureStdout([&] { ok = tlv::writeTlvBox(dir.file("out"), dir.file("missing.txt")); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(printed, "Error: failed to open the input file"));
    EXPECT_FALSE(exists(dir.file("out")));
}

// All three overloads are checked. An empty list path reports "input file is empty". An empty
// output path reports "output file is empty" for both the list form and the cipher-selection form.
TEST(TextList, EmptyPathsAreRefused) {
    std::string printed = captureStdout([&] {
        EXPECT_FALSE(tlv::writeTlvBox("out", std::string()));
        EXPECT_FALSE(tlv::writeTlvBox(std::string(), std::string("list")));
        EXPECT_FALSE(tlv::writeTlvBox(std::string(), static_cast<unsigned char>(0)));
    });
    EXPECT_TRUE(contains(printed, "Error: input file is empty"));
    EXPECT_TRUE(contains(printed, "Error: output file is empty"));
}

TEST(TextList, LineOf1023CharactersIsAccepted) {
    TempDir dir;
    // "1 string " is 9 characters and " n" is 2, so 11 fixed characters plus 1012 'a' give exactly
    // 1023, the longest accepted line.
    std::string line = "1 string " + std::string(1023 - 11, 'a') + " n";
    ASSERT_EQ(line.size(), 1023u);
    ASSERT_TRUE(writeText(dir.file("l"), line + "\n"));
    tlv::TlvBox box;
    bool ok = false;
    // parse reads the list file straight into the box without writing a box file.
    captureStdout([&] { ok = box.parse(dir.file("l").c_str()); });
    EXPECT_TRUE(ok);
    std::string value;
    EXPECT_TRUE(box.getSymbolValue(1, value));
    // The stored value is the 1012 'a' run alone, without the tag, keyword or name.
    EXPECT_EQ(value.size(), 1023u - 11);
}

// --- records, packing and files ---

TEST(TlvBox, StringOf300BytesRoundTrips) {
    TempDir dir;
    std::string text(300, 'q');
    tlv::TlvBox box;
    ASSERT_TRUE(box.putStartValue(0, 0));
    ASSERT_TRUE(box.putSymbolValue(7, tlv::TLV_TYPE_STRING, text));
    ASSERT_TRUE(box.putEndValue(255, 255));
    // Start record 2 bytes, then tag and type 2, length word 4 and 300 characters plus a zero byte
    // 301, then end record 2: 311 bytes in all.
    EXPECT_EQ(box.getPackedBytes(), 2u + (2 + 4 + 301) + 2);
    ASSERT_TRUE(box.pack());
    ASSERT_TRUE(box.write(dir.file("b")));
    tlv::TlvBox back;
    bool ok = false;
    captureStdout([&] { ok = tlv::tlvDecode(dir.file("b"), back); });
    ASSERT_TRUE(ok);
    std::string value;
    EXPECT_TRUE(back.getSymbolValue(7, value));
    EXPECT_EQ(value, text);
    // The storage size counts the length word as well as the records, so it must equal the whole
    // file size.
    EXPECT_EQ(back.getStorageBytes(), readFile(dir.file("b")).size());
}

// write appends to an existing file rather than replacing it. The file then holds two identical
// boxes, and read takes only the first.
TEST(TlvBox, TwoWritesAppendAndReadGivesTheFirst) {
    TempDir dir;
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, 42);
    box.putEndValue(255, 255);
    ASSERT_TRUE(box.pack());
    ASSERT_TRUE(box.write(dir.file("b")));
    ASSERT_TRUE(box.write(dir.file("b")));
    Bytes bytes = readFile(dir.file("b"));
    ASSERT_EQ(bytes.size(), 2u * box.getStorageBytes());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + bytes.size() / 2, bytes.begin() + bytes.size() / 2));
    tlv::TlvBox back;
    ASSERT_TRUE(back.read(dir.file("b")));
    EXPECT_EQ(back.getPackedBytes(), box.getPackedBytes());
}

// Multi-byte numbers are stored high byte first and must come back unchanged for unsigned, signed
// 64-bit, double and float values.
TEST(TlvBox, NumbersRoundTripInBigEndian) {
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    box.putNumbericalValue<unsigned short>(1, tlv::TLV_TYPE_UINT16, 0x1234);
    box.putNumbericalValue<long>(2, tlv::TLV_TYPE_INT64, -0x0102030405060708L);
    box.putNumbericalValue<double>(3, tlv::TLV_TYPE_DOUBLE, -2.5);
    box.putNumbericalValue<float>(4, tlv::TLV_TYPE_FLOAT, 0.0078125f);
    box.putEndValue(255, 255);
    Bytes bytes = tlvtest::storedBytes(box);
    // start(2) then tag 1: 01 04 12 34
    EXPECT_EQ(bytes[6], 1);
    EXPECT_EQ(bytes[7], 4);
    EXPECT_EQ(bytes[8], 0x12);
    EXPECT_EQ(bytes[9], 0x34);
    tlv::TlvBox back;
    decode(bytes, back);
    unsigned short u16 = 0;
    long i64 = 0;
    double d = 0;
    float f = 0;
    EXPECT_TRUE(back.getNumbericalValue(1, u16));
    EXPECT_TRUE(back.getNumbericalValue(2, i64));
    EXPECT_TRUE(back.getNumbericalValue(3, d));
    EXPECT_TRUE(back.getNumbericalValue(4, f));
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(i64, -0x0102030405060708L);
    EXPECT_EQ(d, -2.5);
    EXPECT_EQ(f, 0.0078125f);
    // A read wider than the stored value is refused, not read past.
    double wide = 0;
    // Field 4 holds 4 float bytes; a double read wants 8, so it fails instead of taking bytes from
    // the next record.
    captureStdout([&] { EXPECT_FALSE(back.getNumbericalValue(4, wide)); });
}

// A second put of the same tag returns false and warns. The first value stays, and the packed size
// remains one int32 record: tag, type and 4 bytes make 6.
TEST(TlvBox, DuplicateTagKeepsFirstRecord) {
    tlv::TlvBox box;
    EXPECT_TRUE(box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, 1));
    std::string printed = captureStdout([&] { EXPECT_FALSE(box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, 2)); });
    EXPECT_TRUE(contains(printed, "Warning: the duplicated tag id [1] is found, please check it!"));
    int v = 0;
    EXPECT_TRUE(box.getNumbericalValue(1, v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(box.getPackedBytes(), 6u);
}

// capacity is in/out. With 4 for a 5-byte value the get fails, prints nothing and leaves capacity
// at 4. With 8 it succeeds and capacity becomes the value length, 5.
TEST(TlvBox, BytesCapacityTooSmallFailsSilently) {
    tlv::TlvBox box;
    const unsigned char raw[5] = {1, 2, 3, 4, 5};
    box.putBytesValue(9, tlv::TLV_TYPE_BYTES, raw, 5);
    unsigned char out[8];
    unsigned int capacity = 4;
    bool ok = true;
    std::string printed = captureStdout([&] { ok = box.getBytesValue(9, out, capacity); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(capacity, 4u);
    EXPECT_TRUE(printed.empty()) << printed;
    capacity = 8;
    EXPECT_TRUE(box.getBytesValue(9, out, capacity));
    EXPECT_EQ(capacity, 5u);
    EXPECT_EQ(std::memcmp(out, raw, 5), 0);
}

// Nesting needs the inner box packed first: putTlvValue with an unpacked inner box returns false.
// After pack, getTlvValue decodes the nested bytes into a new box.
TEST(TlvBox, NestedBoxRoundTrips) {
    tlv::TlvBox inner;
    inner.putNumbericalValue<int>(3, tlv::TLV_TYPE_INT32, 99);
    captureStdout([&] { EXPECT_FALSE(tlv::TlvBox().putTlvValue(1, tlv::TLV_TYPE_BYTES, &inner)); });
    ASSERT_TRUE(inner.pack());
    tlv::TlvBox outer;
    ASSERT_TRUE(outer.putTlvValue(1, tlv::TLV_TYPE_BYTES, &inner));
    tlv::TlvBox back;
    ASSERT_TRUE(outer.getTlvValue(1, back));
    int v = 0;
    EXPECT_TRUE(back.getNumbericalValue(3, v));
    EXPECT_EQ(v, 99);
}

// getTag maps a field name to its value tag and returns 255 with an error for an unknown name.
TEST(TlvBox, GetTagFindsNamesAndReportsMissing) {
    TempDir dir;
    ASSERT_TRUE(writeText(dir.file("l"), "1 int32 7 w\n2 float 1.5 scale\n"));
    tlv::TlvBox box;
    captureStdout([&] { box.parse(dir.file("l").c_str()); });
    EXPECT_EQ(box.getTag("w"), 1);
    EXPECT_EQ(box.getTag("scale"), 2);
    std::string printed = captureStdout([&] { EXPECT_EQ(box.getTag("nope"), 255); });
    EXPECT_TRUE(contains(printed, "Error: The tag name nope is not found"));
    std::vector<unsigned char> tags{42};
    // getTagList appends to the vector; the returned 7 includes the 42 that was already in it.
    EXPECT_EQ(box.getTagList(tags), 7); // appended to what was there
    EXPECT_EQ(tags.front(), 42);
}

// createOutputMap keys string fields by name; the tag 100 field "last" is left out, so 2 entries
// remain.
TEST(TlvBox, OutputMapTakesTextFieldsBelow100) {
    TempDir dir;
    ASSERT_TRUE(writeText(dir.file("l"), "1 string v1 first\n2 string v2 second\n100 string top last\n"));
    tlv::TlvBox box;
    captureStdout([&] { box.parse(dir.file("l").c_str()); });
    std::map<std::string, std::string> fields;
    EXPECT_TRUE(box.createOutputMap(fields));
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["first"], "v1");
    EXPECT_EQ(fields["second"], "v2");
}

// --- sound behaviour of the writers and readers ---

TEST(TlvBox, WriteWithoutPackedBufferKeepsRecordsAndFile) {
    // write before pack fails with an error. The records are kept and no file appears, so a later
    // pack and write still succeed.
    TempDir dir;
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, 5);
    bool ok = true;
    std::string printed = captureStdout([&] { ok = box.write(dir.file("b")); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(printed, "Error: the packed buffer cannot be null when writing"));
    EXPECT_EQ(box.getType(1), tlv::TLV_TYPE_INT32);
    EXPECT_FALSE(exists(dir.file("b")));
    EXPECT_TRUE(box.pack());
    EXPECT_TRUE(box.write(dir.file("b")));
}

// read into a box that already holds a packed buffer is refused. The decoded buffer and the tag 1
// string record stay in place.
TEST(TlvBox, ReadIntoBoxHoldingBufferKeepsIt) {
    Bytes bytes = tlvtest::fillerBox(30);
    tlv::TlvBox box;
    decode(bytes, box);
    std::string printed = captureStdout([&] { EXPECT_FALSE(box.read(bytes.data(), bytes.size())); });
    EXPECT_TRUE(contains(printed, "Error: the packed buffer must be null when reading"));
    EXPECT_NE(box.getPackedBuffer(), nullptr);
    EXPECT_EQ(box.getType(1), tlv::TLV_TYPE_STRING);
}

// tlvEncode returns false when the output file cannot be created in a missing folder.
TEST(TlvBox, TlvEncodeReportsFailedWrite) {
    TempDir dir;
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    box.putEndValue(255, 255);
    bool ok = true;
    captureStdout([&] { ok = tlv::tlvEncode(dir.file("no/such/folder/b"), box); });
    EXPECT_FALSE(ok);
}

// freeMem drops the records decoded from the 100-byte filler box. The new pack holds only start
// and end, 4 bytes, stored behind the length word 0,0,0,4.
TEST(TlvBox, PackAfterReadAndFreeMemWritesOnlyNewRecords) {
    Bytes bytes = tlvtest::fillerBox(100);
    tlv::TlvBox box;
    decode(bytes, box);
    box.freeMem();
    box.putStartValue(0, 0);
    box.putEndValue(255, 255);
    ASSERT_TRUE(box.pack());
    EXPECT_EQ(box.getPackedBytes(), 4u);
    EXPECT_EQ(tlvtest::storedBytes(box), (Bytes{0, 0, 0, 4, 0, 0, 0xFF, 0xFF}));
}

// unpack is refused for a box that already has records and for a null buffer; the existing record
// survives the refusal.
TEST(TlvBox, UnpackRefusesWhenThereIsNothingToDecode) {
    tlv::TlvBox holding;
    holding.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, 5);
    const unsigned char bytes[] = {0, 0, 0xFF, 0xFF};
    captureStdout([&] {
        EXPECT_FALSE(holding.unpack(bytes, sizeof(bytes)));
        EXPECT_FALSE(tlv::TlvBox().unpack(nullptr, 10));
    });
    EXPECT_EQ(holding.getType(1), tlv::TLV_TYPE_INT32);
}

// records are packed record bytes with no length word; tags lists every tag unpack keeps, in
// order.
struct UnpackCase {
    const char* name;
    Bytes records;
    std::vector<int> tags; // decoded tags
    bool mismatch;         // "buffer size doesn't match" reported
    bool unsupported;      // "unsupported data type" reported
};

void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

class UnpackTest : public ::testing::TestWithParam<UnpackCase> {};

// unpack reports success even for malformed bytes; what matters is which tags it keeps and which
// errors it prints.
TEST_P(UnpackTest, DecodesWithinTheRecordBytes) {
    const UnpackCase& c = GetParam();
    // An exact-size heap copy so that a read past the end is caught by the address sanitizer.
    std::vector<unsigned char> copy(c.records);
    tlv::TlvBox box;
    bool ok = false;
    std::string printed = captureStdout([&] { ok = box.unpack(copy.data(), static_cast<unsigned int>(copy.size())); });
    EXPECT_TRUE(ok);
    std::vector<unsigned char> tags;
    box.getTagList(tags);
    EXPECT_EQ(std::vector<int>(tags.begin(), tags.end()), c.tags) << printed;
    EXPECT_EQ(contains(printed, "Error: buffer size doesn't match"), c.mismatch) << printed;
    EXPECT_EQ(contains(printed, "Error: unsupported data type"), c.unsupported) << printed;
}

// Valid: start, tag 1 int32 0,0,0,7, end. A type of 0 or above 14 prints "unsupported" and is
// stepped over as just tag and type, so decoding goes on at the next byte. A fixed-size value, a
// length word or a length-counted value cut short, a 0xFFFFFFFF length or a lone tag byte each
// print "size doesn't match" and keep nothing after the start record. A string of length 2 without
// a zero byte is kept as is.
INSTANTIATE_TEST_SUITE_P(
    Records, UnpackTest,
    ::testing::Values(UnpackCase{"Valid", {0, 0, 1, 7, 0, 0, 0, 7, 0xFF, 0xFF}, {0, 1, 255}, false, false},
                      UnpackCase{
                          "TypeZeroSkipsTwo", {0, 0, 5, 0, 1, 7, 0, 0, 0, 7, 0xFF, 0xFF}, {0, 1, 255}, false, true},
                      UnpackCase{"TypeAbove14SkipsTwo", {0, 0, 5, 15, 0xFF, 0xFF}, {0, 255}, false, true},
                      UnpackCase{"BoolKeepsBitZero", {0, 0, 2, 1, 0xFE, 0xFF, 0xFF}, {0, 2, 255}, false, false},
                      UnpackCase{"FixedValueCut", {0, 0, 1, 7, 0, 0}, {0}, true, false},
                      UnpackCase{"LengthWordCut", {0, 0, 1, 12, 0, 0}, {0}, true, false},
                      UnpackCase{"LengthPastEnd", {0, 0, 1, 12, 0, 0, 0, 9, 'a', 'b'}, {0}, true, false},
                      UnpackCase{"HugeLength", {0, 0, 1, 13, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, {0}, true, false},
                      UnpackCase{"LoneTagByte", {0, 0, 9}, {0}, true, false},
                      UnpackCase{"TextWithoutZero", {0, 0, 1, 12, 0, 0, 0, 2, 'a', 'b'}, {0, 1}, false, false}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

// Both the value "ab" and the name "n" have no zero byte and are read within their stated lengths.
// getTag and createOutputMap then link them as n → ab.
TEST(TlvBox, TextWithoutZeroByteIsReadWithinItsValue) {
    const unsigned char records[] = {0, 0, 1, 12, 0, 0, 0, 2, 'a', 'b', 101, 12, 0, 0, 0, 1, 'n'};
    tlv::TlvBox box;
    captureStdout([&] { box.unpack(records, sizeof(records)); });
    std::string value;
    EXPECT_TRUE(box.getSymbolValue(1, value));
    EXPECT_EQ(value, "ab");
    EXPECT_EQ(box.getTag("n"), 1);
    std::map<std::string, std::string> fields;
    EXPECT_TRUE(box.createOutputMap(fields));
    EXPECT_EQ(fields["n"], "ab");
}

struct SizeCase {
    const char* name;
    Bytes bytes;
    size_t available; // bytes the reader may read
    unsigned int size;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Only the first available bytes are copied, so the reader cannot see past them. size starts at 1
// so that a returned 0 is a real result.
TEST_P(ReadSizeTest, MeasuresOrRefuses) {
    const SizeCase& c = GetParam();
    std::vector<unsigned char> copy(c.bytes.begin(), c.bytes.begin() + std::min(c.available, c.bytes.size()));
    unsigned int size = 1;
    captureStdout([&] { size = tlv::readSizeOfTlvBox(copy.data(), copy.size()); });
    EXPECT_EQ(size, c.size);
}

// Valid: the length word says 4, plus the 4-byte word itself gives 8. The size is 0 in every other
// case: a zero length, a first record whose tag or type is not 0, a length of 1, a box 7 bytes
// long when 8 are needed, a 0xFFFFFFFF length, or only the length word present.
INSTANTIATE_TEST_SUITE_P(Boxes, ReadSizeTest,
                         ::testing::Values(SizeCase{"Valid", {0, 0, 0, 4, 0, 0, 0xFF, 0xFF}, 8, 8},
                                           SizeCase{"ZeroLength", {0, 0, 0, 0, 0, 0}, 6, 0},
                                           SizeCase{"NoStartRecord", {0, 0, 0, 4, 1, 0, 0xFF, 0xFF}, 8, 0},
                                           SizeCase{"StartTypeNotZero", {0, 0, 0, 4, 0, 1, 0xFF, 0xFF}, 8, 0},
                                           SizeCase{"OneByteBox", {0, 0, 0, 1, 0, 0}, 6, 0},
                                           SizeCase{"Truncated", {0, 0, 0, 4, 0, 0, 0xFF, 0xFF}, 7, 0},
                                           SizeCase{"HugeLength", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}, 8, 0},
                                           SizeCase{"ShorterThanHeader", {0, 0, 0, 4}, 4, 0}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Both the namespaced reader and the unqualified readSize return 0 for a null buffer and print the
// nullptr error.
TEST(TlvBox, ReadSizeOfNullIsZero) {
    std::string printed = captureStdout([&] {
        EXPECT_EQ(tlv::readSizeOfTlvBox(nullptr), 0u);
        EXPECT_EQ(readSize(nullptr), 0u);
    });
    EXPECT_TRUE(contains(printed, "Error: input buffer is nullptr"));
}

// Cuts at 0, 3, 6 and 39 of the 40-byte box are each refused with no packed buffer left. The full
// file, read through an open FILE*, reports 36 packed bytes: 40 minus the length word.
TEST(TlvBox, StreamReadRefusesTruncatedFile) {
    TempDir dir;
    Bytes bytes = tlvtest::fillerBox(40);
    for (size_t cut : {size_t(0), size_t(3), size_t(6), size_t(39)}) {
        ASSERT_TRUE(test_support::writeFile(dir.file("b"), bytes.data(), cut));
        tlv::TlvBox box;
        captureStdout([&] { EXPECT_FALSE(tlv::tlvDecode(dir.file("b"), box)) << cut; });
        EXPECT_EQ(box.getPackedBuffer(), nullptr);
    }
    ASSERT_TRUE(test_support::writeFile(dir.file("b"), bytes.data(), bytes.size()));
    FILE* file = std::fopen(dir.file("b").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    tlv::TlvBox box;
    std::string printed = captureStdout([&] { EXPECT_TRUE(tlv::tlvDecode(file, box)); });
    std::fclose(file);
    EXPECT_TRUE(contains(printed, "mPackedBytes =  = 36 bytes")) << printed;
    EXPECT_TRUE(contains(printed, "unpack box successfully, the total size is 36 bytes")) << printed;
}

// Every reader of a named file refuses a FIFO (no writer will come) at once, as a file that does
// not open.
TEST(TlvBox, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    // says is the part of the printed message expected from each reader.
    struct Case {
        const char* name;
        std::function<bool()> read;
        const char* says;
    };
    const Case cases[] = {
        {"tlvDecode",
         [&] {
             tlv::TlvBox box;
             return tlv::tlvDecode(fifo, box);
         },
         "Error: cann't open file"},
        {"TlvBox::read",
         [&] {
             tlv::TlvBox box;
             return box.read(fifo);
         },
         "Error: failed to open file"},
        {"TlvBox::parse",
         [&] {
             tlv::TlvBox box;
             return box.parse(fifo.c_str());
         },
         "Error: failed to open the input file"},
        {"writeTlvBox from a list", [&] { return tlv::writeTlvBox(dir.file("out"), fifo); }, "Error: failed to open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> ok;
        // callWithoutWaiting returns an empty optional when the call blocked on the FIFO, which
        // the next assertion treats as a failure.
        const std::string printed = captureStdout([&] { ok = test_support::callWithoutWaiting(fifo, c.read); });
        ASSERT_TRUE(ok.has_value()) << "waited on the FIFO";
        EXPECT_FALSE(*ok);
        EXPECT_TRUE(contains(printed, c.says)) << printed;
    }
    // The list form must not create its output file when the list cannot be read.
    EXPECT_FALSE(exists(dir.file("out")));
}

// --- numbers by name and tag ---

TEST(ReadNumber, ByNameAndTag) {
    // Each number gets its name at tag + 100: i, f, s and c. Field 5 is a string named t, for the
    // unsupported-type case.
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, -12);
    box.putSymbolValue(101, tlv::TLV_TYPE_STRING, "i");
    box.putNumbericalValue<float>(2, tlv::TLV_TYPE_FLOAT, 0.25f);
    box.putSymbolValue(102, tlv::TLV_TYPE_STRING, "f");
    box.putNumbericalValue<short>(3, tlv::TLV_TYPE_INT16, -300);
    box.putSymbolValue(103, tlv::TLV_TYPE_STRING, "s");
    box.putNumbericalValue<unsigned char>(4, tlv::TLV_TYPE_UINT8, 3);
    box.putSymbolValue(104, tlv::TLV_TYPE_STRING, "c");
    box.putSymbolValue(5, tlv::TLV_TYPE_STRING, "text");
    box.putSymbolValue(105, tlv::TLV_TYPE_STRING, "t");
    box.putEndValue(255, 255);
    Bytes bytes = tlvtest::storedBytes(box);

    captureStdout([&] {
        int i = 0;
        float f = 0;
        // Both overloads are used, with and without the buffer size, and by name and by tag.
        EXPECT_TRUE(tlv::readNumberFromTlvBox<int>(bytes.data(), bytes.size(), std::string("i"), i));
        EXPECT_EQ(i, -12);
        EXPECT_TRUE(tlv::readNumberFromTlvBox<float>(bytes.data(), std::string("f"), f));
        EXPECT_EQ(f, 0.25f);
        // An int read of a float field yields its bit pattern.
        EXPECT_TRUE(tlv::readNumberFromTlvBox<int>(bytes.data(), static_cast<unsigned char>(2), i));
        EXPECT_EQ(i, 0x3E800000);
        // Narrow values are taken as the numbers they hold.
        EXPECT_TRUE(tlv::readNumberFromTlvBox<int>(bytes.data(), bytes.size(), std::string("s"), i));
        EXPECT_EQ(i, -300);
        EXPECT_TRUE(tlv::readNumberFromTlvBox<float>(bytes.data(), bytes.size(), std::string("c"), f));
        EXPECT_EQ(f, 3.0f);
    });

    int v = 0;
    std::string printed =
        captureStdout([&] { EXPECT_FALSE(tlv::readNumberFromTlvBox<int>(bytes.data(), std::string("zz"), v)); });
    EXPECT_TRUE(contains(printed, "Error: The tag name zz is not found"));
    EXPECT_TRUE(contains(printed, "All fields list as below for your reference"));
    printed = captureStdout(
        [&] { EXPECT_FALSE(tlv::readNumberFromTlvBox<int>(bytes.data(), static_cast<unsigned char>(9), v)); });
    EXPECT_TRUE(contains(printed, "Error: cann't find the specified tag id 9"));
    // "t" names a string field, which a number read refuses.
    printed = captureStdout([&] { EXPECT_FALSE(tlv::readNumberFromTlvBox<int>(bytes.data(), std::string("t"), v)); });
    EXPECT_TRUE(contains(printed, "Error: unsupported data type is found"));
    // A box cut short is refused as a whole.
    printed = captureStdout(
        [&] { EXPECT_FALSE(tlv::readNumberFromTlvBox<int>(bytes.data(), bytes.size() - 1, std::string("i"), v)); });
    // One byte short of the stored size fails with "truncated" before any field is looked up.
    EXPECT_TRUE(contains(printed, "Error: the tlv box is truncated"));
}

TEST(ReadHeader, PrintsFieldsAndRefusesInvalidBoxes) {
    TempDir dir;
    ASSERT_TRUE(writeText(dir.file("l"), "1 string abc name\n2 int32 5 n\n"));
    captureStdout([&] { ASSERT_TRUE(tlv::writeTlvBox(dir.file("b"), dir.file("l"))); });
    Bytes bytes = readFile(dir.file("b"));
    // readHeader prints each field as tag, type, value and name, separated by tabs.
    std::string printed = captureStdout([&] { readHeader(bytes.data()); });
    EXPECT_TRUE(contains(printed, "1\t\tstring\t\tabc\t\t\tname")) << printed;
    EXPECT_TRUE(contains(printed, "2\t\tint32\t\t5\t\t\t\tn")) << printed;
    std::map<std::string, std::string> fields;
    // readHeaderAsMap collects string fields by name and prints an error for the int32 field while
    // still succeeding.
    printed = captureStdout([&] { EXPECT_TRUE(readHeaderAsMap(bytes.data(), fields)); });
    EXPECT_EQ(fields["name"], "abc");
    EXPECT_TRUE(contains(printed, "Error for")); // the int32 field is not text

    // A box whose length word is 0 is rejected by both the printer and the map reader as an
    // invalid model file. So is a null buffer and a box given one byte short.
    const unsigned char bad[] = {0, 0, 0, 0, 0, 0};
    printed = captureStdout([&] {
        readHeader(bad);
        EXPECT_FALSE(readHeaderAsMap(bad, fields));
        tlv::readHeader(nullptr);
        EXPECT_FALSE(tlv::readHeaderAsMap(bytes.data(), bytes.size() - 1, fields));
    });
    EXPECT_TRUE(contains(printed, "Error: the input model is not a valid marlin model file"));
}

// --- cipher-parameter box ---

TEST(CipherBox, PrinterShowsLengthNotText) {
    // Selection 1 builds 7 records, with tag 4 holding 3. The printer shows the 40-character
    // cipher text's length, never the text itself.
    tlv::TlvBox box;
    std::string printed = captureStdout([&] {
        ASSERT_TRUE(tlv::putTlvBoxCipher(box, 1));
        ASSERT_TRUE(tlv::printTlvBoxCipher(box));
    });
    EXPECT_TRUE(contains(printed, "the unpacked box contains 7 tlv objects"));
    EXPECT_TRUE(contains(printed, "get the value of the tag 0x4 sucessfully,  value = 3"));
    EXPECT_TRUE(contains(printed, "length = 40"));
    EXPECT_FALSE(contains(printed, tlv::TLV_DEFAULT_CIPHER_TEXT));
}

// Selection 0 builds 3 records with tag 1 holding 0. The printer fails at tag 2, which this
// selection does not contain.
TEST(CipherBox, SelectionZeroPrinterStopsAtTagTwo) {
    tlv::TlvBox box;
    bool ok = true;
    std::string printed = captureStdout([&] {
        ASSERT_TRUE(tlv::putTlvBoxCipher(box, 0));
        ok = tlv::printTlvBoxCipher(box);
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(printed, "the unpacked box contains 3 tlv objects"));
    EXPECT_TRUE(contains(printed, "get the value of the tag 0x1 sucessfully,  value = 0"));
    EXPECT_TRUE(contains(printed, "failed to get the value of the tag 0x2"));
}

TEST(CipherBox, TextIsASettingAndIsChecked) {
    TempDir dir;
    const std::string text = "0123456789abcdef0123456789abcdef01234567";
    // The cipher text is a setting of the selection-1 writer. It lands in the 67-byte file at
    // bytes 24 to 63.
    captureStdout([&] { ASSERT_TRUE(tlv::writeTlvBox(dir.file("c"), 1, text)); });
    Bytes bytes = readFile(dir.file("c"));
    ASSERT_EQ(bytes.size(), 67u);
    EXPECT_EQ(std::string(bytes.begin() + 24, bytes.begin() + 64), text);

    // A short text, upper-case hex and a non-hex letter are each refused with the
    // 40-lower-case-digits message; none of them creates a file.
    for (const std::string& bad : {std::string("0123"), std::string(40, 'A'), std::string(40, 'g')}) {
        std::string printed = captureStdout([&] { EXPECT_FALSE(tlv::writeTlvBox(dir.file("d"), 1, bad)); });
        EXPECT_TRUE(contains(printed, "40 lower-case hexadecimal digits"));
    }
    EXPECT_FALSE(exists(dir.file("d")));
}

TEST(CipherBox, UnsupportedSelectionFailsWithoutEndingProcess) {
    TempDir dir;
    bool ok = true;
    // Selection 2 is unsupported. The writer returns false with an error instead of ending the
    // process and writes no file.
    std::string printed = captureStdout([&] { ok = writeTlvBox(dir.file("c"), static_cast<unsigned char>(2)); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(printed, "Error: unsupported encryption algorithm selection [2]"));
    EXPECT_FALSE(exists(dir.file("c")));
}
