#include <gtest/gtest.h>

#include "bank_table.h"
#include "test_support/support.h"

namespace {

std::string fixture() {
    return test_support::sourceRoot() + "/AutoEngine/tests/data/bank.txt";
}

BankTable loadText(const std::string& text) {
    test_support::TempDir dir;
    const std::string path = dir.file("bank.txt");
    EXPECT_TRUE(test_support::writeText(path, text));
    BankTable table;
    table.initMap(path.c_str());
    return table;
}

TEST(BankTable, LooksUpRowsOfTheFixture) {
    BankTable table;
    table.initMap(fixture().c_str());
    EXPECT_EQ(table.size(), 8u);

    struct Case {
        const char *number, *bank, *card, *type;
        int len;
    };
    const Case cases[] = {
        // 4367 is found before 436742: the shortest prefix wins.
        {"4367420000000000000", "建设银行", "龙卡", "借记卡", 16},
        {"6222021234567890123", "工商银行", "牡丹灵通卡", "借记卡", 19},
        // Fixed bank name over a row; card name and type from the row.
        {"6223381234567890", "焦作中旅银行", "测试卡", "借记卡", 16},
        // Fixed card name over a row.
        {"6217791234567890123", "贵州测试银行", "贵州通", "借记卡", 19},
        // The first of two rows with one prefix counts.
        {"6225001234567890", "招商银行", "一卡通", "贷记卡", 16},
        // The fifth column keeps further tabs.
        {"5187001234567890", "民生银行", "信用卡", "贷记卡\textra", 16},
        {"9558001234567890", "长度未知银行", "未知卡", "借记卡", -1},
        {"1234567890123456", "unknown", "unknown", "unknown", -1},
        // 628341 without a row: fixed names, length -1.
        {"6283411234567890", "贵州农信", "信合公务卡", "贷记卡", -1},
        // Shorter than six bytes: no fixed answers.
        {"62834", "unknown", "unknown", "unknown", -1},
        {"", "unknown", "unknown", "unknown", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.getBankName(c.number), c.bank) << c.number;
        EXPECT_EQ(table.getCardName(c.number), c.card) << c.number;
        EXPECT_EQ(table.getCardType(c.number), c.type) << c.number;
        EXPECT_EQ(table.getCardLen(c.number), c.len) << c.number;
    }
    bank_info_t row;
    row.bankName = "stale";
    EXPECT_EQ(table.mapToBank("0000", row), -1);
    EXPECT_EQ(row.bankName, "stale");
    EXPECT_EQ(table.mapToBank("436799", row), 0);
    EXPECT_EQ(row.bankName, "建设银行");
    EXPECT_EQ(row.cardLen, 16);
}

TEST(BankTable, ShortestPrefixAndLengthCheck) {
    const BankTable table = loadText("62\t19\tA\tCA\tTA\n6222\t16\tB\tCB\tTB\n");
    const std::string n19 = "6222" + std::string(15, '0');
    EXPECT_EQ(table.getBankName(n19), "A");
    EXPECT_EQ(table.getCardLen(n19), 19);
    EXPECT_EQ(table.isValidCardNumLen("6222" + std::string(12, '0')), 0);
    EXPECT_EQ(table.isValidCardNumLen(n19), 0);
    EXPECT_EQ(table.isValidCardNumLen("62" + std::string(17, '1')), 1);
    EXPECT_EQ(table.isValidCardNumLen("99"), 1);
    EXPECT_EQ(table.getBankName("622338" + std::string(10, '0')), "焦作中旅银行");
    EXPECT_EQ(table.getBankName("628341" + std::string(10, '0')), "A");
}

TEST(BankTable, CrLfLineEndsGiveCleanValues) {
    const BankTable table = loadText("6222\t16\t工商银行\t牡丹卡\t借记卡\r\n9999\t 19x\tB\tC\tD\r\n");
    EXPECT_EQ(table.getCardType("6222000000000000"), "借记卡");
    EXPECT_EQ(table.getCardLen("9999000000000000"), 19);
    EXPECT_EQ(table.getCardType("9999000000000000"), "D");
}

TEST(BankTable, OddLinesFollowTheSplittingRules) {
    // A line without any tab: every column is the whole line.
    const BankTable noTab = loadText("12abc");
    EXPECT_EQ(noTab.getBankName("12abc"), "12abc");
    EXPECT_EQ(noTab.getCardType("12abc"), "12abc");
    EXPECT_EQ(noTab.getCardLen("12abc"), 12);

    // Two columns: the second also serves as the following ones.
    const BankTable twoCols = loadText("55\tbank\n");
    EXPECT_EQ(twoCols.getBankName("5500"), "bank");
    EXPECT_EQ(twoCols.getCardLen("5500"), 0);

    // An empty line gives the empty prefix, found only for an empty number.
    const BankTable empty = loadText("\n77\t8\tX\tY\tZ");
    EXPECT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty.getBankName(""), "");
    EXPECT_EQ(empty.getBankName("77"), "X");
    EXPECT_EQ(empty.getCardType("77"), "Z");

    // Out-of-range lengths saturate instead of overflowing.
    const BankTable huge = loadText("88\t99999999999999999999\tX\tY\tZ\n89\t-99999999999999999999\tX\tY\tZ\n");
    EXPECT_EQ(huge.getCardLen("88"), 2147483647);
    EXPECT_EQ(huge.getCardLen("89"), -2147483647 - 1);
}

TEST(BankTable, MissingFileLeavesTableEmpty) {
    BankTable table;
    table.initMap("/nonexistent/bank.txt");
    table.initMap(nullptr);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.getBankName("6222020000000000"), "unknown");
    EXPECT_EQ(table.getCardLen("6222020000000000"), -1);
    EXPECT_EQ(table.isValidCardNumLen("6222020000000000"), 1);
}

TEST(BankTable, RowsAlreadyPresentStay) {
    test_support::TempDir dir;
    const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    ASSERT_TRUE(test_support::writeText(a, "62\t19\tFirst\tC\tT\n"));
    ASSERT_TRUE(test_support::writeText(b, "62\t16\tSecond\tC\tT\n63\t16\tThird\tC\tT\n"));
    BankTable table;
    table.initMap(a.c_str());
    table.initMap(b.c_str());
    EXPECT_EQ(table.getBankName("6200"), "First");
    EXPECT_EQ(table.getBankName("6300"), "Third");
}

} // namespace
