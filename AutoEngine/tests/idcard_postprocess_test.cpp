/*
 * Checks the ID card post-processing in autoengine: splitting UTF-8 into characters, the region
 * name table, splitting an address into province and city, merging address lines, cleaning names,
 * genders, races, dates and ID numbers, splitting one field in two, and the whole
 * IdcardRecognizePostProcess run over a FieldResultMap. The helpers build FieldResult records
 * whose four corner lists, texts and scores run in step, one entry per line. Most tests are tables
 * of input and expected output, with each failure printed next to its input.
 */
#include <gtest/gtest.h>

#include "idcard_postprocess.h"

namespace {

// One recognized line: its box starts at x1,y1, is 300 wide and height tall.
struct Line {
    std::string text;
    float score;
    int x1, y1, height;
};

// Corners go top-left, top-right, bottom-right, bottom-left in pts1..pts4; all six vectors get one
// entry per line, so they keep the same length.
FieldResult lines(const std::vector<Line>& ls) {
    FieldResult f;
    for (const auto& l : ls) {
        f.pts1.emplace_back(l.x1, l.y1);
        f.pts2.emplace_back(l.x1 + 300, l.y1);
        f.pts3.emplace_back(l.x1 + 300, l.y1 + l.height);
        f.pts4.emplace_back(l.x1, l.y1 + l.height);
        f.texts.push_back(l.text);
        f.scores.push_back(l.score);
    }
    return f;
}

// A single line at (10, 10), 30 high.
FieldResult one(const std::string& text, float score = 0.9f) {
    return lines({{text, score, 10, 10, 30}});
}

TEST(IdcardPost, Utf8ToCharset) {
    std::vector<std::string> out{"pre"};
    // Entries are appended after "pre", and the return counts only the new ones; the 4-byte emoji
    // is one entry.
    EXPECT_EQ(autoengine::utf8_to_charset("a中é\xF0\x9F\x98\x80z", out), 6);
    EXPECT_EQ(out, (std::vector<std::string>{"pre", "a", "中", "é", "\xF0\x9F\x98\x80", "z"}));

    std::vector<std::string> stray;
    // Each stray continuation byte is an entry of its own, so two bytes give 2.
    EXPECT_EQ(autoengine::utf8_to_charset("\x80\xBF", stray), 2);
    // A lead byte that announces more bytes than remain ends the walk.
    std::vector<std::string> cut;
    // E4 announces three bytes but only two remain, so the cut piece is kept as the last entry.
    EXPECT_EQ(autoengine::utf8_to_charset("x\xE4\xB8", cut), 2);
    EXPECT_EQ(cut[1], "\xE4\xB8");
    std::vector<std::string> six;
    // An FC lead takes six bytes as one character, and the lone FD that follows becomes the second
    // entry.
    EXPECT_EQ(autoengine::utf8_to_charset("\xFC\x80\x80\x80\x80\x80\xFD", six), 2);
    EXPECT_EQ(six[0].size(), 6u);
    std::vector<std::string> none;
    EXPECT_EQ(autoengine::utf8_to_charset("", none), 0);
}

// Keys are vectors of single characters, as utf8_to_charset yields; both the full "内蒙古自治区" and the
// short "广西" are keys, while an ordinary province such as 广东 is not.
TEST(IdcardPost, RegionNameTableHoldsSixNames) {
    const auto& table = autoengine::RegionNameTable();
    EXPECT_EQ(table.size(), 6u);
    EXPECT_EQ(table.count({"内", "蒙", "古", "自", "治", "区"}), 1u);
    EXPECT_EQ(table.count({"广", "西"}), 1u);
    EXPECT_EQ(table.count({"广", "东"}), 0u);
}

struct AddressCase {
    const char *address, *province, *city;
};

void ExpectSplits(std::initializer_list<AddressCase> cases) {
    for (const auto& c : cases) {
        // Preset to "x" so that each case shows SplitAddress overwrites both outputs, even with
        // empty strings.
        std::string province = "x", city = "x";
        autoengine::SplitAddress(c.address, province, city);
        EXPECT_EQ(province, c.province) << c.address;
        EXPECT_EQ(city, c.city) << c.address;
    }
}

// Some autonomous regions come back shortened (广西, 宁夏, 新疆, 西藏) while 内蒙古自治区 stays whole. A county
// counts as the city. Text with no province mark gives two empty strings, and a bare "广西" gives a
// province with no city.
TEST(IdcardPost, AddressSplitTable) {
    ExpectSplits({
        {"内蒙古自治区呼和浩特市新城区", "内蒙古自治区", "呼和浩特市"},
        {"广西壮族自治区南宁市青秀区", "广西", "南宁市"},
        {"宁夏回族自治区银川市兴庆区", "宁夏", "银川市"},
        {"新疆维吾尔自治区乌鲁木齐市天山区", "新疆", "乌鲁木齐市"},
        {"西藏自治区拉萨市城关区", "西藏", "拉萨市"},
        {"新疆乌鲁木齐市天山区", "新疆", "乌鲁木齐市"},
        {"内蒙古包头市昆都仑区", "内蒙古", "包头市"},
        {"北京市东城区景山前街", "北京市", "东城区"},
        {"广东省深圳市南山区", "广东省", "深圳市"},
        {"浙江省杭州县", "浙江省", "杭州县"},
        // Autonomous prefectures and leagues are the city.
        {"内蒙古自治区锡林郭勒盟锡林浩特市额尔敦路7号", "内蒙古自治区", "锡林郭勒盟"},
        {"四川省凉山彝族自治州西昌市航天大道三段6号", "四川省", "凉山彝族自治州"},
        {"吉林省延边朝鲜族自治州延吉市光明街31号", "吉林省", "延边朝鲜族自治州"},
        {"内蒙古自治区阿拉善盟阿拉善左旗巴彦浩特镇", "内蒙古自治区", "阿拉善盟"},
        {"内蒙古兴安盟乌兰浩特市", "内蒙古", "兴安盟"},
        {"某地某街道", "", ""},
        {"", "", ""},
        {"广西", "广西", ""},
    });
}

// For municipalities the city slot holds the district or autonomous county; 地区 and 自治州 also end
// the city.
TEST(IdcardPost, AddressSplitAcrossTheCountry) {
    ExpectSplits({
        {"北京市海淀区中关村大街27号", "北京市", "海淀区"},
        {"上海市浦东新区世纪大道100号", "上海市", "浦东新区"},
        {"天津市和平区南京路189号", "天津市", "和平区"},
        {"重庆市石柱土家族自治县南宾镇", "重庆市", "石柱土家族自治县"},
        {"河北省石家庄市长安区中山东路", "河北省", "石家庄市"},
        {"黑龙江省大兴安岭地区加格达奇区", "黑龙江省", "大兴安岭地区"},
        {"湖北省恩施土家族苗族自治州恩施市舞阳大街", "湖北省", "恩施土家族苗族自治州"},
        {"云南省大理白族自治州大理市下关镇", "云南省", "大理白族自治州"},
        {"海南省三亚市吉阳区", "海南省", "三亚市"},
        {"广西壮族自治区桂林市秀峰区", "广西", "桂林市"},
        {"新疆维吾尔自治区阿克苏地区阿克苏市", "新疆", "阿克苏地区"},
        {"新疆维吾尔自治区伊犁哈萨克自治州伊宁市", "新疆", "伊犁哈萨克自治州"},
        {"西藏自治区阿里地区噶尔县", "西藏", "阿里地区"},
        {"宁夏回族自治区固原市原州区", "宁夏", "固原市"},
    });
}

// The best-scored line (C段, 0.9, y 300) seeds the merge. Nearby lines are joined in order of y,
// top to bottom. 远处 at y 500 lies 200/40 = five heights below and is left out. The merged box
// spans the joined boxes: x from 90 to 110+300 = 410, y from 200 to 300+40 = 340.
TEST(IdcardPost, AddressMergeJoinsNearbyLinesTopToBottom) {
    FieldResult f = lines({
        {"C段", 0.9f, 100, 300, 40},
        {"A段", 0.5f, 110, 200, 40},
        {"B段", 0.6f, 90, 250, 40},
        {"远处", 0.1f, 100, 500, 40}, // five line heights below the best line
    });
    const QmIdcardResult merged = autoengine::MergeAddressLines(f);
    ASSERT_EQ(merged.texts.size(), 1u);
    EXPECT_EQ(merged.texts[0], "A段B段C段");
    EXPECT_EQ(merged.pts1[0], std::make_pair(90, 200));
    EXPECT_EQ(merged.pts2[0], std::make_pair(410, 200));
    EXPECT_EQ(merged.pts3[0], std::make_pair(410, 340));
    EXPECT_EQ(merged.pts4[0], std::make_pair(90, 340));

    // No line above -1: an empty record.
    const QmIdcardResult none = autoengine::MergeAddressLines(lines({{"x", -1.0f, 0, 0, 10}, {"y", -2.0f, 0, 0, 10}}));
    EXPECT_TRUE(none.texts.empty());
    EXPECT_TRUE(none.pts1.empty());

    // A zero-size best line still keeps its own text.
    const QmIdcardResult flat = autoengine::MergeAddressLines(lines({{"扁", 0.5f, 5, 5, 0}}));
    ASSERT_EQ(flat.texts.size(), 1u);
    EXPECT_EQ(flat.texts[0], "扁");
}

// '-', '。' and '，' between name parts become the middle dot '·', and a trailing full- or
// half-width colon is dropped; plain Chinese names pass through unchanged.
TEST(IdcardPost, NameCleaning) {
    const std::pair<const char*, const char*> cases[] = {
        {"阿卜杜-热合曼", "阿卜杜·热合曼"},
        {"张三：", "张三"},
        {"张三:", "张三"},
        {"阿卜杜-热", "阿卜杜-热"}, // '-' followed by one character keeps it
        {"a-b", "a·b"},             // shorter than 6 bytes
        {"买买提。艾力", "买买提·艾力"},
        {"买买提，艾力，江", "买买提·艾力·江"},
        {"李四", "李四"},
        {"朴成哲", "朴成哲"},
        {"陈国华", "陈国华"},
        {"曹雨欣", "曹雨欣"},
        {"艾力·买买提", "艾力·买买提"},
        {"蒋文涛", "蒋文涛"},
        {"关雪峰", "关雪峰"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(autoengine::CleanIdName(c.first), c.second) << c.first;
}

// A text that holds 男 or 女 is returned whole, even "性别男". Otherwise the gender comes from the ID
// character at index 16: even ('2', '4') gives 女 and odd ('7') gives 男. A missing ID, or one
// shorter than 17 characters, gives 男.
TEST(IdcardPost, GenderFromTextOrIdNumber) {
    const std::string female = "11010519491231002X"; // index 16 is '2'
    const std::string male = "110105194912310070";   // index 16 is '7'
    const std::string id4 = "110105194912310040";
    EXPECT_EQ(autoengine::CleanIdGender("女", &male), "女");
    EXPECT_EQ(autoengine::CleanIdGender("性别男", &female), "性别男");
    EXPECT_EQ(autoengine::CleanIdGender("", &female), "女");
    EXPECT_EQ(autoengine::CleanIdGender("X", &id4), "女");
    EXPECT_EQ(autoengine::CleanIdGender("X", &male), "男");
    EXPECT_EQ(autoengine::CleanIdGender("X", nullptr), "男");
    const std::string shortId = "1101051949123100";
    EXPECT_EQ(autoengine::CleanIdGender("X", &shortId), "男");
}

// 族 and a leading 民族 are stripped. Empty text, a lone 族 and misread characters such as 汊, 液, 涼 or
// 又族 all become 汉, while longer names like 维吾尔 are kept.
TEST(IdcardPost, RaceCleaning) {
    const std::pair<const char*, const char*> cases[] = {
        {"汉族", "汉"}, {"回族", "回"}, {"回", "回"},   {"民族汉", "汉"}, {"民族", "汉"},       {"族", "汉"},
        {"汊", "汉"},   {"液", "汉"},   {"又族", "汉"}, {"涼", "汉"},     {"维吾尔", "维吾尔"}, {"", "汉"},
    };
    for (const auto& c : cases) EXPECT_EQ(autoengine::CleanIdRace(c.first), c.second) << c.first;
}

// 年 and 月 become '.' and 日 is dropped. A second date written as 2035.0301 gets its missing dot.
// Texts that are plain digits, a single date, three dash-separated parts or have no dash come back
// unchanged.
TEST(IdcardPost, ValidDateCleaning) {
    const std::pair<const char*, const char*> cases[] = {
        {"2015年03月01日-2035年03月01日", "2015.03.01-2035.03.01"},
        {"2015.03.01-长期", "2015.03.01-长期"},
        {"20150301-20350301", "20150301-20350301"},
        {"2015-03-01", "2015-03-01"},
        {"2015.03.01-2035.0301", "2015.03.01-2035.03.01"},
        {"2015.03.01-2035.03.01-1", "2015.03.01-2035.03.01-1"},
        {"no dash here", "no dash here"},
    };
    for (const auto& c : cases) EXPECT_EQ(autoengine::CleanIdValidDate(c.first), c.second) << c.first;
}

TEST(IdcardPost, WholeRecognitionPostProcess) {
    FieldResultMap fields;
    // Field keys are case-sensitive: "Address" is not merged or split, it only passes through.
    fields["address"] = lines({{"广西壮族自治区南宁市", 0.8f, 100, 200, 40}, {"青秀区某路1号", 0.7f, 100, 250, 40}});
    fields["Address"] = one("其他地址");
    fields["name"] = lines({{"阿卜杜-热合曼", 0.5f, 0, 0, 30}, {"错的", 0.2f, 0, 0, 30}});
    fields["gender"] = one("X");
    // The first line is the worse one; gender follows the exported best line.
    fields["id"] = lines({{"110105194912310070", 0.3f, 0, 0, 30}, {"11010519491231002X", 0.9f, 0, 0, 30}});
    fields["race"] = one("回族");
    fields["date"] = one("2015年03月01日-2035年03月01日");
    fields["birth"] = one("1949年12月31日");
    fields["authority"] = one("");
    fields["empty"] = FieldResult();

    IdcardResultMap result;
    autoengine::IdcardRecognizePostProcess(fields, result);

    EXPECT_EQ(result.at("address").texts[0], "广西壮族自治区南宁市青秀区某路1号");
    EXPECT_EQ(result.at("province").texts[0], "广西");
    EXPECT_EQ(result.at("city").texts[0], "南宁市");
    // The city record takes its box from the merged address, as the shared bottom-right corner
    // shows.
    EXPECT_EQ(result.at("city").pts3, result.at("address").pts3);
    EXPECT_EQ(result.at("Address").texts[0], "其他地址");
    EXPECT_EQ(result.at("name").texts[0], "阿卜杜·热合曼");
    EXPECT_EQ(result.at("id").texts[0], "11010519491231002X");
    EXPECT_EQ(result.at("gender").texts[0], "女");
    EXPECT_EQ(result.at("race").texts[0], "回");
    EXPECT_EQ(result.at("date").texts[0], "2015.03.01-2035.03.01");
    EXPECT_EQ(result.at("birth").texts[0], "1949年12月31日");
    // A field whose text is empty is still exported, while a field with no lines at all ("empty")
    // is dropped.
    ASSERT_EQ(result.count("authority"), 1u);
    EXPECT_EQ(result.at("authority").texts[0], "");
    EXPECT_EQ(result.count("empty"), 0u);
}

// Full-width digits, ×, lowercase x, Cyrillic Х and full-width Ｘ all become ASCII before gender is
// read, so the female cases read '2' at index 16. A wrong check digit and a 16-character ID are
// kept as read, and the short one falls back to 男.
TEST(IdcardPost, IdNumberInAsciiBeforeGender) {
    struct Case {
        const char *id, *want, *gender;
    };
    const Case cases[] = {
        {"210１021９800528１694", "210102198005281694", "男"},
        {"１１０１０５１９４９１２３１００２×", "11010519491231002X", "女"},
        {"11010519491231002x", "11010519491231002X", "女"},
        {"11010519491231002Х", "11010519491231002X", "女"}, // Cyrillic Ха
        {"11010519491231002Ｘ", "11010519491231002X", "女"},
        {"51340119880109931×", "51340119880109931X", "男"},
        // A wrong check digit is kept as it was read.
        {"210102198005281695", "210102198005281695", "男"},
        {"1101051949123100", "1101051949123100", "男"},
    };
    for (const auto& c : cases) {
        FieldResultMap fields;
        fields["id"] = one(c.id);
        fields["gender"] = one("");
        IdcardResultMap result;
        autoengine::IdcardRecognizePostProcess(fields, result);
        EXPECT_EQ(result.at("id").texts[0], c.want) << c.id;
        EXPECT_EQ(result.at("gender").texts[0], c.gender) << c.id;
    }
}

// An engine-read city replaces the one split from the address, while the province still comes from
// the split.
TEST(IdcardPost, EngineCityAndProvinceReplaceSplitOnes) {
    FieldResultMap fields;
    fields["address"] = one("广东省深圳市南山区");
    fields["city"] = one("广州市");
    IdcardResultMap result;
    autoengine::IdcardRecognizePostProcess(fields, result);
    EXPECT_EQ(result.at("city").texts[0], "广州市");
    EXPECT_EQ(result.at("province").texts[0], "广东省");

    // An address without a usable line: empty record, no split.
    FieldResultMap bad;
    // A line scoring -1 is never used, so the address record is empty and no province key is made.
    bad["address"] = lines({{"x", -1.0f, 0, 0, 10}});
    IdcardResultMap r2;
    autoengine::IdcardRecognizePostProcess(bad, r2);
    EXPECT_TRUE(r2.at("address").texts.empty());
    EXPECT_EQ(r2.count("province"), 0u);
    // An address without province or city marks gives empty fields.
    FieldResultMap plain;
    plain["address"] = one("某地某街道");
    IdcardResultMap r3;
    autoengine::IdcardRecognizePostProcess(plain, r3);
    // With no marks, province and city are still exported, with empty text.
    EXPECT_EQ(r3.at("province").texts[0], "");
    EXPECT_EQ(r3.at("city").texts[0], "");
}

// With position -1 the text is cut where digits meet other characters: date marks are removed
// ("1949年12月31日" becomes "19491231") and a trailing 男 is lost. A position of 0 or more puts that
// many characters in a and the rest after the character at the position in b ("abcdef" at 2 gives
// "ab" and "def"). A position past the end puts everything in a; any other negative value puts
// everything in b. Both halves keep the source box and score.
TEST(IdcardPost, SplitFieldRes1) {
    struct Case {
        const char* text;
        int position;
        const char *a, *b;
    };
    const Case cases[] = {
        {"1949年12月31日男", -1, "19491231", ""},
        {"19491231汉", -1, "19491231", "汉"},
        {"汉19491231", -1, "汉", "19491231"},
        {"回族19491231", -1, "回族", "19491231"},
        {"1949123", -1, "1949123", ""},
        {"abcdef", 2, "ab", "def"},
        {"abcdef", 0, "", "bcdef"},
        {"abcdef", 5, "abcde", ""},
        {"abc", 10, "abc", ""},
        {"abc", -5, "", "abc"},
    };
    for (const auto& c : cases) {
        FieldResult src = one(c.text, 0.7f);
        FieldResult a, b;
        autoengine::SplitFieldRes1(src, a, b, c.position);
        ASSERT_EQ(a.texts.size(), 1u);
        ASSERT_EQ(b.texts.size(), 1u);
        EXPECT_EQ(a.texts[0], c.a) << c.text << " " << c.position;
        EXPECT_EQ(b.texts[0], c.b) << c.text << " " << c.position;
        EXPECT_EQ(a.pts3, src.pts3);
        EXPECT_FLOAT_EQ(b.scores[0], 0.7f);
    }
    FieldResult a, b;
    // An empty source leaves a empty as well.
    autoengine::SplitFieldRes1(FieldResult(), a, b, -1);
    EXPECT_TRUE(a.texts.empty());
}

} // namespace
