/*
 * Tests the bank card post-processing: date repair, the Luhn and accepted-number rules, and
 * scanning a card number out of noisy text against a bank table read from the test data file. It
 * also tests the whole BankRecognizePostProcess pass, which rewrites recognised fields and adds
 * bank name, card name and card type. The helpers build synthetic fields whose boxes are stacked
 * rows, so a test can tell from the coordinates which text was picked.
 */
#include <gtest/gtest.h>

#include "bank_postprocess.h"
#include "test_support/support.h"

namespace {

// Appends the Luhn check digit to digits.
std::string withLuhn(const std::string& digits) {
    // Exactly one check digit satisfies Luhn, so the loop stops there; if no digit passes, the
    // digits come back unchanged.
    for (char d = '0'; d <= '9'; ++d) {
        if (autoengine::LuhnCheck(digits + d)) return digits + d;
    }
    return digits;
}

BankTable fixtureTable() {
    BankTable table;
    table.initMap((test_support::sourceRoot() + "/AutoEngine/tests/data/bank.txt").c_str());
    return table;
}

FieldResult field(std::vector<std::string> texts, std::vector<float> scores) {
    FieldResult f;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Row i spans x 10..200 and y 50*i..50*i+30, so the second text's box has its top-left at
        // (10,50).
        const int y = static_cast<int>(i) * 50;
        f.pts1.emplace_back(10, y);
        f.pts2.emplace_back(200, y);
        f.pts3.emplace_back(200, y + 30);
        f.pts4.emplace_back(10, y + 30);
    }
    f.texts = std::move(texts);
    f.scores = std::move(scores);
    return f;
}

TEST(BankPost, RepairValidDateTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"1225", "12/25"},
        {"12725", "12/25"},
        {"12125", "12/25"},
        {"12/255", "12/25"},
        {"612/25", "12/25"},
        {"912/25", "12/25"},
        {"12//25", "12/25"},
        {"/1/25", "11/25"},
        {"///25", "11/25"},
        {"/12/25", "12/25"},
        {"12/2025", "12/2025"},
        {"12 / 25", "12/25"},
        {"12/25", "12/25"},
        {"有效期12/25", "12/25"},
        {"VALID", ""},
        {"", ""},
        {"1", "1"},
        {"/", "/"},
        {"//", "//"},
        {"12/", "12/"},
        {"1222025", "1222025"},
        {"1234567", "1234/67"},
        {"1272025", "12/2025"},
        {"0/1/25", "0/1/25"},
    };
    // Streaming the input into the assertion names the failing case.
    for (const auto& c : cases) EXPECT_EQ(autoengine::RepairValidDate(c.first), c.second) << c.first;
}

TEST(BankPost, LuhnCheck) {
    EXPECT_TRUE(autoengine::LuhnCheck("4111111111111111"));
    EXPECT_TRUE(autoengine::LuhnCheck("79927398713"));
    EXPECT_FALSE(autoengine::LuhnCheck("79927398710"));
    // Spaces are not digits, so the spaced form of a valid number fails.
    EXPECT_FALSE(autoengine::LuhnCheck("4111 1111 1111 1111"));
    EXPECT_FALSE(autoengine::LuhnCheck(""));
    EXPECT_TRUE(autoengine::LuhnCheck("0"));
    // Twelve bytes ending in eight 8s are accepted even with a non-digit inside, while ten bytes
    // with the same tail are not.
    EXPECT_TRUE(autoengine::IsAcceptedCardNumber("123x88888888"));
    EXPECT_FALSE(autoengine::IsAcceptedCardNumber("1x88888888"));
    EXPECT_FALSE(autoengine::IsAcceptedCardNumber(""));
}

TEST(BankPost, ScanCutsValidNumberOutOfNoise) {
    const BankTable table = fixtureTable();
    const std::string valid = withLuhn("622202123456789012");
    ASSERT_EQ(valid.size(), 19u);
    std::string number;
    EXPECT_TRUE(autoengine::ScanCardNumber("ab" + valid + "zz", table, number));
    EXPECT_EQ(number, valid);

    // A Luhn failure is not accepted; nothing else in the text names a bank.
    std::string bad = valid;
    // Raising the check digit by one, with 9 wrapping to 0, always breaks the Luhn sum.
    bad[18] = bad[18] == '9' ? '0' : static_cast<char>(bad[18] + 1);
    // The sentinel shows that a failed scan leaves the output as it was.
    number = "unchanged";
    EXPECT_FALSE(autoengine::ScanCardNumber("ab" + bad + "zz", table, number));
    EXPECT_EQ(number, "unchanged");

    // Too short for the table's length at that offset.
    EXPECT_FALSE(autoengine::ScanCardNumber(valid.substr(0, 17), table, number));
    // Texts under 14 bytes are never scanned.
    EXPECT_FALSE(autoengine::ScanCardNumber("4367420000000", table, number));

    // The first accepted offset gives the number.
    const std::string first = withLuhn("436700000000000");
    // The scan already succeeds at offset 0, so the trailing 6 never enters the result.
    const std::string text = first + "6";
    EXPECT_TRUE(autoengine::ScanCardNumber(text, table, number));
    EXPECT_EQ(number, first);
}

TEST(BankPost, ScanTakesRestOfTextWithoutKnownLength) {
    const BankTable table = fixtureTable();
    std::string number;
    // 628341 has no row: its length is unknown, so the candidate is the rest
    // of the text at every offset, also at offset 0.
    const std::string guizhou = withLuhn("628341000012345");
    EXPECT_TRUE(autoengine::ScanCardNumber(guizhou, table, number));
    EXPECT_EQ(number, guizhou);
    EXPECT_TRUE(autoengine::ScanCardNumber("x" + guizhou, table, number));
    EXPECT_EQ(number, guizhou);
    // A negative length in the file behaves the same.
    const std::string negative = withLuhn("955800001234567");
    EXPECT_TRUE(autoengine::ScanCardNumber("##" + negative, table, number));
    EXPECT_EQ(number, negative);
    // The "88888888" rule.
    EXPECT_TRUE(autoengine::ScanCardNumber("9558000888888888", table, number));
    EXPECT_EQ(number, "9558000888888888");
}

TEST(BankPost, ZeroLengthRowNeverGivesEmptyNumber) {
    test_support::TempDir dir;
    // A single row with prefix 77 and card length 0.
    ASSERT_TRUE(test_support::writeText(dir.file("bank.txt"), "77\t0\tZero\tZ\tZ\n"));
    BankTable table;
    table.initMap(dir.file("bank.txt").c_str());
    std::string number = "kept";
    // A zero length would cut an empty candidate, so the scan must report failure and keep number.
    EXPECT_FALSE(autoengine::ScanCardNumber("77000000000000000", table, number));
    EXPECT_EQ(number, "kept");
}

TEST(BankPost, WholeRecognitionPostProcess) {
    const BankTable table = fixtureTable();
    const std::string valid = withLuhn("622202123456789012");
    FieldResultMap fields;
    // The first text is short noise, and the second holds the valid number among letters and
    // punctuation, so the number must come from the second row.
    fields["num"] = field({"卡号 " + valid.substr(0, 4) + "x", "CARD" + valid + "!"}, {0.5f, 0.9f});
    // Both texts repair to 12/25, yet only one entry remains in the output.
    fields["VALIDTHRU"] = field({"12725", "1225"}, {0.9f, 0.4f});
    fields["VALIDFROM"] = field({"AB"}, {0.7f});
    fields["marriage_hkb"] = field({"x"}, {1.0f});
    fields["empty"] = FieldResult();
    fields["holder"] = field({"ZHANG SAN"}, {0.1f});

    BankResultMap result;
    // An entry that exists before the pass shows that the result map is added to, not cleared.
    result["stale"].texts.push_back("keep");
    autoengine::BankRecognizePostProcess(fields, result, &table);

    EXPECT_EQ(result.count("marriage_hkb"), 0u);
    EXPECT_EQ(result.count("empty"), 0u);
    EXPECT_EQ(result.count("VALIDFROM"), 0u); // its text became empty
    EXPECT_EQ(result.at("stale").texts[0], "keep");
    EXPECT_EQ(result.at("holder").texts[0], "ZHANG SAN");
    EXPECT_EQ(result.at("VALIDTHRU").texts, (std::vector<std::string>{"12/25"}));
    ASSERT_EQ(result.at("num").texts.size(), 1u);
    EXPECT_EQ(result.at("num").texts[0], valid);
    // (10,50) is the top-left of the second row, so the box travels with the chosen text.
    EXPECT_EQ(result.at("num").pts1[0], std::make_pair(10, 50));
    EXPECT_EQ(result.at("BankName").texts[0], "工商银行");
    EXPECT_EQ(result.at("CardName").texts[0], "牡丹灵通卡");
    EXPECT_EQ(result.at("CardType").texts[0], "借记卡");
    // The derived fields reuse the geometry of the number box.
    EXPECT_EQ(result.at("CardType").pts3, result.at("num").pts3);
}

TEST(BankPost, DerivedFieldsNeedMoreThanNineBytes) {
    const BankTable table = fixtureTable();
    struct Case {
        const char* text;
        bool derived;
        const char* bank;
    };
    const Case cases[] = {
        {"622202123", false, ""},
        {"6222021234", true, "工商银行"},
        // 13 bytes: not scanned, looked up raw.
        {"4367000000000", true, "建设银行"},
        {"9999999999", true, "unknown"},
    };
    for (const auto& c : cases) {
        BankResultMap result;
        FieldResultMap fields;
        fields["num"] = field({c.text}, {1.0f});
        autoengine::BankRecognizePostProcess(fields, result, &table);
        // The number itself is always reported as given; only whether the derived fields appear
        // depends on its byte length.
        EXPECT_EQ(result.at("num").texts[0], c.text);
        EXPECT_EQ(result.count("BankName") == 1, c.derived) << c.text;
        if (c.derived) {
            EXPECT_EQ(result.at("BankName").texts[0], c.bank) << c.text;
        }
    }
}

TEST(BankPost, FullWidthDigitsAreScannedAsAscii) {
    const BankTable table = fixtureTable();
    const std::string valid = withLuhn("622202123456789012");
    std::string wide;
    // Each '1' and '9' becomes its multi-byte full-width form, so ASCII and full-width digits are
    // mixed.
    for (char d : valid) wide += d == '1' ? "１" : d == '9' ? "９" : std::string(1, d);
    FieldResultMap fields;
    fields["num"] = field({"卡号" + wide}, {1.0f});
    BankResultMap result;
    autoengine::BankRecognizePostProcess(fields, result, &table);
    EXPECT_EQ(result.at("num").texts[0], valid);
    EXPECT_EQ(result.at("BankName").texts[0], "工商银行");
    // A number that fails the Luhn check is reported as read, in ASCII.
    std::string bad = valid;
    // Swapping the last digit between 0 and 1 breaks the Luhn sum, and the leading 6 is then
    // written full width.
    bad.back() = bad.back() == '0' ? '1' : '0';
    fields["num"] = field({"６" + bad.substr(1)}, {1.0f});
    result.clear();
    autoengine::BankRecognizePostProcess(fields, result, &table);
    EXPECT_EQ(result.at("num").texts[0], bad);
}

TEST(BankPost, NoTableAnswersUnknown) {
    FieldResultMap fields;
    fields["num"] = field({"6222021234567890"}, {1.0f});
    BankResultMap result;
    // Without a table no row can match, so the bank name is unknown while the number is still
    // reported.
    autoengine::BankRecognizePostProcess(fields, result, nullptr);
    EXPECT_EQ(result.at("BankName").texts[0], "unknown");
    EXPECT_EQ(result.at("num").texts[0], "6222021234567890");
}

TEST(BankPost, RaggedFieldListsAreSafe) {
    FieldResultMap fields;
    // Two texts with one score, and no fourth corners after the next line; num has no scores at
    // all. Both fields are left out, so the result stays empty.
    FieldResult ragged = field({"1225", "0101"}, {0.1f});
    ragged.pts4.clear();
    fields["VALIDTHRU"] = ragged;
    fields["num"] = field({"6222021234567890"}, {});
    BankResultMap result;
    autoengine::BankRecognizePostProcess(fields, result, nullptr);
    EXPECT_TRUE(result.empty());
}

} // namespace
