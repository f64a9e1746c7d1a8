/*
 * Parses INI text into an ordered list of sections, each holding its entries in file order, and
 * writes it back out with its comments and blank lines. Load and LoadFromString both clear the
 * content and then run parse, which always puts an unnamed section first so that entries before
 * any section line have a home. The getters and setters find a section through the name index and
 * then walk its entries. SaveToString rebuilds the text from the same structures, and Save and
 * SaveAs hand that text to the file layer.
 */
#include "common/inifile.h"

#include "platform_files/files.h"
#include "platform_numtext/numtext.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace qmFaceDetTrack {
namespace inifile {

namespace {

// Empty or non-numeric text gives 0, and digits are read up to the first other character, so
// "12px" gives 12. A value outside the int range is clamped to INT_MAX or INT_MIN instead of being
// narrowed.
int toInt(const std::string& s) {
    errno = 0;
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

IniFile::IniFile() : commentDelimiter("#") {}

IniFile::~IniFile() {
    release();
}

// Each section is owned by its unique_ptr in sections, so clearing that vector frees them, while
// sectionIndex holds only borrowed pointers. The index is cleared first so that it never points at
// a freed section.
void IniFile::release() {
    sectionIndex.clear();
    sections.clear();
    trailingComment.clear();
}

int IniFile::Load(const std::string& path) {
    // The old content is dropped even when the read then fails, which leaves the object empty.
    release();
    filePath = path;
    // Only a regular file of bounded size: a device or pipe is refused at once.
    std::string text, error;
    if (!platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes)) {
        errMsg = "open" + path + " file failed";
        return ERR_OPEN_FILE_FAILED;
    }
    return parse(text);
}

int IniFile::LoadFromString(const std::string& text) {
    release();
    filePath.clear();
    return parse(text);
}

// The unnamed section is added before any line is read, so current is never null when an entry
// line is met. A parse that fails part way keeps every section and entry added so far.
int IniFile::parse(const std::string& text) {
    IniSection* current = new (std::nothrow) IniSection();
    if (current == nullptr) {
        errMsg = "no enough memory!";
        return ERR_NO_ENOUGH_MEMORY;
    }
    addSection(current, false);

    // Comment and blank lines build up here until the next section or entry line takes them as its
    // comment. Whatever is still pending at the end of the text becomes trailingComment.
    std::string comment;
    std::string rightComment;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;

        // The trim also strips a "\r" left by CRLF line ends.
        trim(line);
        if (line.empty()) {
            // A blank line is kept as a bare "\n" inside the pending comment, so the blank lines
            // between blocks come back on save.
            comment += "\n";
            continue;
        }
        if (IsCommentLine(line)) {
            comment += line + "\n";
            continue;
        }

        std::string clean = line;
        rightComment.clear();
        // The delimiter is searched anywhere on the line, so a value cannot contain it. For
        // example, "a = 1 # x" gives key "a", value "1" and right comment "x", and it is saved as
        // "a=1 #x".
        size_t d = line.find(commentDelimiter);
        if (d != std::string::npos) {
            clean = line.substr(0, d);
            trim(clean);
            rightComment = line.substr(d + commentDelimiter.size());
            trim(rightComment);
        }

        if (!clean.empty() && clean[0] == '[') {
            // Anything after the first "]" is ignored, apart from a right comment that was already
            // split off.
            size_t close = clean.find(']');
            if (close == std::string::npos) {
                errMsg = "no matched ] found";
                return ERR_UNMATCHED_BRACKETS;
            }
            std::string name = clean.substr(1, close - 1);
            trim(name);
            if (name.empty()) {
                errMsg = "section name is empty";
                return ERR_SECTION_EMPTY;
            }
            // A repeated name stops the load, which keeps the rule that names in sectionIndex are
            // unique.
            if (getSection(name) != nullptr) {
                errMsg = "section " + name + "already exist";
                return ERR_SECTION_ALREADY_EXISTS;
            }
            IniSection* sect = new (std::nothrow) IniSection();
            if (sect == nullptr) {
                errMsg = "no enough memory!";
                return ERR_NO_ENOUGH_MEMORY;
            }
            sect->name = name;
            sect->comment = comment;
            sect->rightComment = rightComment;
            addSection(sect, false);
            current = sect;
        } else {
            size_t eq = clean.find('=');
            if (eq == std::string::npos) {
                // Skipped; the comment above it goes to the next entry.
                errMsg = "parse line failed:" + line;
                rightComment.clear();
                continue;
            }
            IniItem item;
            item.key = clean.substr(0, eq);
            item.value = clean.substr(eq + 1);
            trim(item.key);
            trim(item.value);
            item.comment = comment;
            item.rightComment = rightComment;
            // Keys are not checked for repeats here. A repeated key becomes a second entry that
            // GetValues returns, while the single-value getters see only the first.
            current->items.push_back(std::move(item));
        }
        comment.clear();
        rightComment.clear();
    }
    trailingComment = comment;
    return RET_OK;
}

std::string IniFile::SaveToString() const {
    std::string out;
    // Closes the current line when a comment set through SetComment has no final "\n", so that the
    // next header or entry starts on a line of its own.
    auto endLine = [&out]() {
        if (!out.empty() && out.back() != '\n') out += '\n';
    };
    for (const auto& sect : sections) {
        out += sect->comment;
        // The unnamed section gets no header line, so its entries come out at the top of the file.
        if (!sect->name.empty()) {
            endLine();
            out += "[" + sect->name + "]";
            if (!sect->rightComment.empty()) out += " " + commentDelimiter + sect->rightComment;
            out += "\n";
        }
        for (const IniItem& item : sect->items) {
            out += item.comment;
            endLine();
            out += item.key + "=" + item.value;
            if (!item.rightComment.empty()) out += " " + commentDelimiter + item.rightComment;
            out += "\n";
        }
    }
    if (!trailingComment.empty()) {
        endLine();
        out += trailingComment;
    }
    return out;
}

int IniFile::Save() {
    return SaveAs(filePath);
}

int IniFile::SaveAs(const std::string& path) {
    std::string text = SaveToString();
    // Written beside the file and renamed into place: a failed save leaves the old file.
    std::string error;
    if (!platform_files::ReplaceFile(path, text, error)) {
        errMsg = "open" + path + " file failed";
        return ERR_OPEN_FILE_FAILED;
    }
    return RET_OK;
}

void IniFile::addSection(IniSection* sect, bool first) {
    if (first) {
        // Putting a section first is used for a new unnamed section, so that its entries are
        // written before any header.
        sections.emplace(sections.begin(), sect);
    } else {
        sections.emplace_back(sect);
    }
    // Assignment overwrites an existing entry, which relies on callers adding only names that are
    // not indexed yet.
    sectionIndex[sect->name] = sect;
}

IniSection* IniFile::getSection(const std::string& section) const {
    const auto it = sectionIndex.find(section);
    return it != sectionIndex.end() ? it->second : nullptr;
}

IniItem* IniFile::getItem(IniSection* sect, const std::string& key) const {
    // Returns the first entry whose key matches exactly, with case counted.
    for (IniItem& item : sect->items) {
        if (item.key == key) return &item;
    }
    return nullptr;
}

int IniFile::findSection(const std::string& section, IniSection*& sect) {
    sect = getSection(section);
    if (sect == nullptr) {
        errMsg = "not find the section " + section;
        return ERR_NOT_FOUND_SECTION;
    }
    return RET_OK;
}

int IniFile::findItem(const std::string& section, const std::string& key, IniItem*& item) {
    IniSection* sect = nullptr;
    item = nullptr;
    int ret = findSection(section, sect);
    if (ret != RET_OK) return ret;
    item = getItem(sect, key);
    if (item == nullptr) {
        errMsg = "not find the key " + key;
        return ERR_NOT_FOUND_KEY;
    }
    return RET_OK;
}

int IniFile::GetStringValue(const std::string& section, const std::string& key, std::string& value) {
    IniItem* item = nullptr;
    int ret = findItem(section, key, item);
    // value is left untouched when the section or key is missing.
    if (ret == RET_OK) value = item->value;
    return ret;
}

int IniFile::GetIntValue(const std::string& section, const std::string& key, int& value) {
    std::string text;
    int ret = GetStringValue(section, key, text);
    // The text is converted even when the lookup failed, so value becomes 0 from the empty text in
    // that case.
    value = toInt(text);
    return ret;
}

int IniFile::GetDoubleValue(const std::string& section, const std::string& key, double& value) {
    std::string text;
    int ret = GetStringValue(section, key, text);
    value = platform_numtext::ParseDouble(text.c_str(), nullptr);
    return ret;
}

int IniFile::GetBoolValue(const std::string& section, const std::string& key, bool& value) {
    std::string text;
    int ret = GetStringValue(section, key, text);
    if (ret == RET_OK) {
        // Text other than "true", "false", "1" or "0" (case ignored for the words) still returns
        // RET_OK and leaves value as it was.
        if (StringCmpIgnoreCase(text, "true") || text == "1") {
            value = true;
        } else if (StringCmpIgnoreCase(text, "false") || text == "0") {
            value = false;
        }
    }
    return ret;
}

int IniFile::GetStringValueOrDefault(const std::string& section, const std::string& key, std::string& value,
                                     const std::string& defaultValue) {
    int ret = GetStringValue(section, key, value);
    if (ret != RET_OK) value = defaultValue;
    return ret;
}

int IniFile::GetIntValueOrDefault(const std::string& section, const std::string& key, int& value, int defaultValue) {
    // On failure GetIntValue has already written 0, and that value is replaced here by
    // defaultValue.
    int ret = GetIntValue(section, key, value);
    if (ret != RET_OK) value = defaultValue;
    return ret;
}

int IniFile::GetDoubleValueOrDefault(const std::string& section, const std::string& key, double& value,
                                     double defaultValue) {
    int ret = GetDoubleValue(section, key, value);
    if (ret != RET_OK) value = defaultValue;
    return ret;
}

int IniFile::GetBoolValueOrDefault(const std::string& section, const std::string& key, bool& value, bool defaultValue) {
    int ret = GetBoolValue(section, key, value);
    if (ret != RET_OK) value = defaultValue;
    return ret;
}

int IniFile::GetValues(const std::string& section, const std::string& key, std::vector<std::string>& values) {
    std::vector<std::string> comments;
    return GetValues(section, key, values, comments);
}

int IniFile::GetValues(const std::string& section, const std::string& key, std::vector<std::string>& values,
                       std::vector<std::string>& comments) {
    // Both vectors are cleared first, so they hold only this call's matches, in file order, and
    // comments[i] belongs to values[i].
    values.clear();
    comments.clear();
    IniSection* sect = nullptr;
    int ret = findSection(section, sect);
    if (ret != RET_OK) return ret;
    for (const IniItem& item : sect->items) {
        if (item.key == key) {
            values.push_back(item.value);
            comments.push_back(item.comment);
        }
    }
    if (values.empty()) {
        errMsg = "not find the key " + key;
        return ERR_NOT_FOUND_KEY;
    }
    return RET_OK;
}

// The member pointers choose which field to return, the comment above or the comment at the end of
// the line. The same walk then serves all four comment getters and setters.
int IniFile::commentField(const std::string& section, const std::string& key, std::string IniSection::*ofSection,
                          std::string IniItem::*ofItem, const char* noSection, std::string*& field) {
    IniSection* sect = getSection(section);
    if (sect == nullptr) {
        errMsg = noSection + section;
        return ERR_NOT_FOUND_SECTION;
    }
    // An empty key selects the section's own comment instead of one of its entries.
    if (key.empty()) {
        field = &(sect->*ofSection);
        return RET_OK;
    }
    IniItem* item = getItem(sect, key);
    if (item == nullptr) {
        errMsg = "not find the key " + key;
        return ERR_NOT_FOUND_KEY;
    }
    field = &(item->*ofItem);
    return RET_OK;
}

int IniFile::GetComment(const std::string& section, const std::string& key, std::string& comment) {
    std::string* field = nullptr;
    int ret = commentField(section, key, &IniSection::comment, &IniItem::comment, "not find the section ", field);
    if (ret == RET_OK) comment = *field;
    return ret;
}

int IniFile::GetRightComment(const std::string& section, const std::string& key, std::string& comment) {
    std::string* field = nullptr;
    int ret =
        commentField(section, key, &IniSection::rightComment, &IniItem::rightComment, "not find the section ", field);
    if (ret == RET_OK) comment = *field;
    return ret;
}

bool IniFile::HasSection(const std::string& section) const {
    return getSection(section) != nullptr;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
    IniSection* sect = getSection(section);
    return sect != nullptr && getItem(sect, key) != nullptr;
}

int IniFile::GetSections(std::vector<std::string>& names) const {
    // names is appended to, not cleared, and the count returned is its whole size. The unnamed
    // section is listed as an empty string.
    for (const auto& sect : sections) names.push_back(sect->name);
    return static_cast<int>(names.size());
}

// The unnamed section counts too, so a file that has just been loaded reports at least 1.
int IniFile::GetSectionNum() const {
    return static_cast<int>(sections.size());
}

int IniFile::SetStringValue(const std::string& section, const std::string& key, const std::string& value) {
    IniSection* sect = getSection(section);
    if (sect == nullptr) {
        sect = new (std::nothrow) IniSection();
        if (sect == nullptr) {
            errMsg = "no enough memory!";
            return ERR_NO_ENOUGH_MEMORY;
        }
        sect->name = section;
        // Only a missing section is created, which keeps names unique. An empty name goes to the
        // front, any other name goes to the end.
        addSection(sect, section.empty());
    }
    IniItem* item = getItem(sect, key);
    if (item != nullptr) {
        // When the key occurs more than once, only its first entry changes.
        item->value = value;
        return RET_OK;
    }
    IniItem added;
    added.key = key;
    added.value = value;
    sect->items.push_back(std::move(added));
    return RET_OK;
}

int IniFile::SetIntValue(const std::string& section, const std::string& key, int value) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d", value);
    return SetStringValue(section, key, buf);
}

int IniFile::SetDoubleValue(const std::string& section, const std::string& key, double value) {
    char buf[512];
    // "%f" writes six decimals, so 0.5 is stored as "0.500000".
    platform_numtext::FormatTo(buf, sizeof(buf), "%f", value);
    return SetStringValue(section, key, buf);
}

int IniFile::SetBoolValue(const std::string& section, const std::string& key, bool value) {
    return SetStringValue(section, key, value ? "true" : "false");
}

int IniFile::SetComment(const std::string& section, const std::string& key, const std::string& comment) {
    std::string* field = nullptr;
    int ret = commentField(section, key, &IniSection::comment, &IniItem::comment, "Not find the section ", field);
    if (ret == RET_OK) *field = comment;
    return ret;
}

int IniFile::SetRightComment(const std::string& section, const std::string& key, const std::string& rightComment) {
    std::string* field = nullptr;
    int ret =
        commentField(section, key, &IniSection::rightComment, &IniItem::rightComment, "Not find the section ", field);
    if (ret == RET_OK) *field = rightComment;
    return ret;
}

void IniFile::SetCommentDelimiter(const std::string& delimiter) {
    // The new delimiter is used by later parses, by IsCommentLine and by SaveToString. It does not
    // change comment text that is already stored.
    if (!delimiter.empty()) commentDelimiter = delimiter;
}

void IniFile::DeleteSection(const std::string& section) {
    IniSection* sect = getSection(section);
    if (sect == nullptr) return;
    // The index entry is removed while sect is still alive. Erasing the vector element then
    // destroys the section through its unique_ptr.
    sectionIndex.erase(section);
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        if (it->get() == sect) {
            sections.erase(it);
            return;
        }
    }
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
    IniSection* sect = getSection(section);
    if (sect == nullptr) return;
    // Only the first entry with the key is removed, and any duplicates stay.
    for (auto it = sect->items.begin(); it != sect->items.end(); ++it) {
        if (it->key == key) {
            sect->items.erase(it);
            return;
        }
    }
}

void IniFile::print() const {
    std::printf("############ print start ############\n");
    std::printf("filePath:[%s]\n", filePath.c_str());
    std::printf("commentDelimiter:[%s]\n", commentDelimiter.c_str());
    for (const auto& sect : sections) {
        std::printf("comment :[\n%s]\n", sect->comment.c_str());
        std::printf("section :\n[%s]\n", sect->name.c_str());
        if (!sect->rightComment.empty()) std::printf("rightComment:\n%s", sect->rightComment.c_str());
        for (const IniItem& item : sect->items) {
            std::printf("    comment :[\n%s]\n", item.comment.c_str());
            std::printf("    parm    :%s=%s\n", item.key.c_str(), item.value.c_str());
            if (!item.rightComment.empty()) std::printf("    rcomment:[\n%s]\n", item.rightComment.c_str());
        }
    }
    std::printf("############ print end ############\n");
}

void IniFile::trim(std::string& str) {
    size_t b = 0;
    while (b < str.size() && std::isspace(static_cast<unsigned char>(str[b]))) ++b;
    size_t e = str.size();
    while (e > b && std::isspace(static_cast<unsigned char>(str[e - 1]))) --e;
    str = str.substr(b, e - b);
}

void IniFile::trimleft(std::string& str, char c) {
    size_t b = str.find_first_not_of(c);
    // A string made only of c is emptied.
    str.erase(0, b == std::string::npos ? str.size() : b);
}

void IniFile::trimright(std::string& str, char c) {
    size_t e = str.find_last_not_of(c);
    str.erase(e == std::string::npos ? 0 : e + 1);
}

bool IniFile::StartWith(const std::string& str, const std::string& prefix) {
    // compare reads at most prefix.size() characters, so the size check is what rejects a str
    // shorter than the prefix. An empty prefix always matches.
    return str.compare(0, prefix.size(), prefix) == 0 && str.size() >= prefix.size();
}

bool IniFile::StringCmpIgnoreCase(const std::string& str1, const std::string& str2) {
    // Returns true when the strings are equal with case ignored, and false otherwise, so it is not
    // a three-way compare.
    if (str1.size() != str2.size()) return false;
    for (size_t i = 0; i < str1.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(str1[i])) != std::toupper(static_cast<unsigned char>(str2[i])))
            return false;
    }
    return true;
}

bool IniFile::IsCommentLine(const std::string& str) const {
    // Called on a trimmed line, so leading blanks before the delimiter do not stop a line from
    // counting as a comment.
    return StartWith(str, commentDelimiter);
}

} // namespace inifile
} // namespace qmFaceDetTrack
