// Reader and writer of INI text: sections, key=value entries, the comment lines above each
// section or entry and the comment at the end of its line.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qmFaceDetTrack {
namespace inifile {

enum IniResult {
    RET_OK = 0,
    ERR_UNMATCHED_BRACKETS = 2,
    ERR_SECTION_EMPTY = 3,
    ERR_SECTION_ALREADY_EXISTS = 4,
    ERR_PARSE_KEY_VALUE_FAILED = 5,
    ERR_OPEN_FILE_FAILED = 6,
    ERR_NO_ENOUGH_MEMORY = 7,
    ERR_NOT_FOUND_KEY = 8,
    ERR_NOT_FOUND_SECTION = 9,
};

struct IniItem {
    std::string key;
    std::string value;
    std::string comment;      // lines above the entry, each with its "\n"
    std::string rightComment; // text after the delimiter on the entry's line
};

struct IniSection {
    std::string name; // empty for the entries before the first section line
    std::string comment;
    std::string rightComment;
    std::vector<IniItem> items;
};

class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Replaces the content with the file's (Load) or the text's (LoadFromString).
    // 0, or 2 / 3 / 4 for a broken section line (sections read before it stay), 6 when the file
    // cannot be opened. Entry lines without "=" are skipped and noted in GetErrMsg().
    int Load(const std::string& path);
    int LoadFromString(const std::string& text);

    // Writes the content to the loaded file's path or to path; 6 when it cannot be written.
    int Save();
    int SaveAs(const std::string& path);
    // The text Save would write.
    std::string SaveToString() const;

    int GetStringValue(const std::string& section, const std::string& key, std::string& value);
    int GetIntValue(const std::string& section, const std::string& key, int& value);
    int GetDoubleValue(const std::string& section, const std::string& key, double& value);
    int GetBoolValue(const std::string& section, const std::string& key, bool& value);
    int GetStringValueOrDefault(const std::string& section, const std::string& key, std::string& value,
                                const std::string& defaultValue);
    int GetIntValueOrDefault(const std::string& section, const std::string& key, int& value, int defaultValue);
    int GetDoubleValueOrDefault(const std::string& section, const std::string& key, double& value, double defaultValue);
    int GetBoolValueOrDefault(const std::string& section, const std::string& key, bool& value, bool defaultValue);
    int GetValues(const std::string& section, const std::string& key, std::vector<std::string>& values);
    int GetValues(const std::string& section, const std::string& key, std::vector<std::string>& values,
                  std::vector<std::string>& comments);
    int GetComment(const std::string& section, const std::string& key, std::string& comment);
    int GetRightComment(const std::string& section, const std::string& key, std::string& comment);
    bool HasSection(const std::string& section) const;
    bool HasKey(const std::string& section, const std::string& key) const;
    int GetSections(std::vector<std::string>& sections) const;
    int GetSectionNum() const;
    const std::string& GetErrMsg() const { return errMsg; }

    int SetStringValue(const std::string& section, const std::string& key, const std::string& value);
    int SetIntValue(const std::string& section, const std::string& key, int value);
    int SetDoubleValue(const std::string& section, const std::string& key, double value);
    int SetBoolValue(const std::string& section, const std::string& key, bool value);
    int SetComment(const std::string& section, const std::string& key, const std::string& comment);
    int SetRightComment(const std::string& section, const std::string& key, const std::string& rightComment);
    // An empty delimiter is ignored.
    void SetCommentDelimiter(const std::string& delimiter);
    void DeleteSection(const std::string& section);
    void DeleteKey(const std::string& section, const std::string& key);
    void print() const;

    static void trim(std::string& str);
    static void trimleft(std::string& str, char c);
    static void trimright(std::string& str, char c);
    static bool StartWith(const std::string& str, const std::string& prefix);
    static bool StringCmpIgnoreCase(const std::string& str1, const std::string& str2);
    bool IsCommentLine(const std::string& str) const;

private:
    void release();
    // Appends or puts first a new section and indexes it by name.
    void addSection(IniSection* sect, bool first);
    IniSection* getSection(const std::string& section) const;
    IniItem* getItem(IniSection* sect, const std::string& key) const;
    int findSection(const std::string& section, IniSection*& sect);
    int findItem(const std::string& section, const std::string& key, IniItem*& item);
    // The comment field of the section itself (empty key) or of its entry; noSection starts the message
    // for a missing section.
    int commentField(const std::string& section, const std::string& key, std::string IniSection::*ofSection,
                     std::string IniItem::*ofItem, const char* noSection, std::string*& field);
    int parse(const std::string& text);

    std::vector<std::unique_ptr<IniSection>> sections;
    // Each section by name (names are unique: a repeated section line ends a load, and
    // SetStringValue adds only a missing section), so that a lookup does not walk the sections.
    std::unordered_map<std::string, IniSection*> sectionIndex;
    std::string filePath;
    std::string commentDelimiter;
    std::string errMsg;
    // Comment and blank lines after the last entry or section line.
    std::string trailingComment;
};

} // namespace inifile
} // namespace qmFaceDetTrack
