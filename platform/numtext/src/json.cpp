#include "platform_numtext/json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include <json/reader.h>

#include "platform_numtext/numtext.h"

// jsoncpp reads an integer token itself and any other number token ('+' first, a point, an
// exponent, more than 64 bits) through a stream, which takes the global locale. Each such token is
// read here in the C locale and replaced, before jsoncpp sees the text, by a number token of the
// same length that jsoncpp reads alike in every locale, so the text keeps its tokens and offsets
// and jsoncpp reads the stand-in wherever it would read the token (a value, a member name, after
// the first value): zeros for a token the C locale's stream takes, a token without a digit before
// its exponent ("-e-0...") for one it refuses. After parsing, the value at the token's offset takes
// the number back; offsets identify the values, so no text of the input can pass for a stand-in.
// Neither neighbour may join a stand-in: a signed token's stand-in starts with '-', and where the
// next character would join the zeros ('.', 'e', 'E') the stand-in is a string, as there jsoncpp
// refuses the text unless the token is the whole value.

namespace platform_numtext {

namespace {

// A number token jsoncpp reads through a stream.
struct StreamToken {
    std::size_t start = 0;
    std::size_t size = 0;
    double value = 0.0;    // the C locale's stream's
    bool readable = false; // that stream takes it
    bool string = false;   // its stand-in is a string
};

const char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// End of jsoncpp's number token starting at `at` ('-', '+' or a digit): digits, a point and digits,
// an exponent mark with a sign and digits, each part optional.
std::size_t NumberEnd(const std::string& text, std::size_t at) {
    const std::size_t n = text.size();
    std::size_t p = at + 1;
    while (p < n && IsDigit(text[p])) ++p;
    if (p < n && text[p] == '.') {
        ++p;
        while (p < n && IsDigit(text[p])) ++p;
    }
    if (p < n && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
        while (p < n && IsDigit(text[p])) ++p;
    }
    return p;
}

// Whether the digits are an integer above the limit (digits without leading zeros).
bool Above(const char* digits, std::size_t size, const char* limit) {
    while (size > 0 && *digits == '0') {
        ++digits;
        --size;
    }
    const std::size_t limitSize = std::strlen(limit);
    if (size != limitSize) return size > limitSize;
    return std::memcmp(digits, limit, size) > 0;
}

// Whether jsoncpp reads the token through a stream: anything but '-' and digits, or an integer
// beyond its 64-bit range.
bool ReadThroughStream(const char* token, std::size_t size) {
    const bool negative = token[0] == '-';
    const char* digits = token + (negative ? 1 : 0);
    const std::size_t count = size - (negative ? 1 : 0);
    if (!std::all_of(digits, digits + count, IsDigit)) return true;
    return Above(digits, count, negative ? "9223372036854775808" : "18446744073709551615");
}

// The token's value from jsoncpp's stream in the C locale, which takes the whole token or refuses
// it, and refuses an overflow.
void ReadValue(const std::string& text, StreamToken& token) {
    const std::string word = text.substr(token.start, token.size);
    char* end = nullptr;
    token.value = ParseDouble(word.c_str(), &end);
    token.readable = end == word.c_str() + word.size() && !std::isinf(token.value);
}

// The stream-read number tokens in text order, found as jsoncpp's tokenizer finds them: strings (a
// backslash takes the next character along) and comments ("/* */", "//" to a line end) skipped. A
// lone '+' stays as it is: every stream refuses it.
std::vector<StreamToken> FindStreamTokens(const std::string& text) {
    std::vector<StreamToken> tokens;
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
        const char c = text[p];
        if (c == '"') {
            ++p;
            while (p < n) {
                const char s = text[p++];
                if (s == '\\') {
                    if (p < n) ++p;
                } else if (s == '"') {
                    break;
                }
            }
        } else if (c == '/' && p + 1 < n && text[p + 1] == '*') {
            p += 2;
            while (p + 1 < n) {
                const char s = text[p++];
                if (s == '*' && text[p] == '/') break;
            }
            if (p < n) ++p;
        } else if (c == '/' && p + 1 < n && text[p + 1] == '/') {
            p += 2;
            while (p < n) {
                const char s = text[p++];
                if (s == '\n') break;
                if (s == '\r') {
                    if (p < n && text[p] == '\n') ++p;
                    break;
                }
            }
        } else if (c == '-' || c == '+' || IsDigit(c)) {
            const std::size_t end = NumberEnd(text, p);
            if (end - p >= 2 && ReadThroughStream(text.data() + p, end - p)) {
                StreamToken token;
                token.start = p;
                token.size = end - p;
                ReadValue(text, token);
                token.string = token.readable && end < n && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
                tokens.push_back(token);
            }
            p = end;
        } else {
            ++p;
        }
    }
    return tokens;
}

// Writes the token's stand-in over it; next: the character after the token in the input.
void PutStandIn(const StreamToken& token, char next, char* at) {
    const char first = at[0];
    std::fill(at, at + token.size, '0');
    if (!token.readable) {
        // "-e-0...", or for two characters "-e" or "-." (whichever next does not join)
        at[0] = '-';
        at[1] = token.size > 2 || next == 'e' || next == 'E' ? 'e' : '.';
        if (token.size > 2) at[2] = '-';
    } else if (token.string) {
        at[0] = at[token.size - 1] = '"';
    } else if (first == '-' || first == '+') {
        at[0] = '-';
    }
}

// Each stand-in found as a value takes its token's number (its comments and offsets stay).
// offsetBase: where jsoncpp's offsets start in the text.
void PutBack(Json::Value& root, const std::vector<StreamToken>& tokens, std::size_t offsetBase) {
    std::vector<Json::Value*> pending{&root};
    while (!pending.empty()) {
        Json::Value* v = pending.back();
        pending.pop_back();
        if (v->isArray() || v->isObject()) {
            for (Json::Value& member : *v) pending.push_back(&member);
            continue;
        }
        if (v->type() != Json::intValue && v->type() != Json::stringValue) continue;
        const std::size_t start = offsetBase + static_cast<std::size_t>(v->getOffsetStart());
        const auto t = std::lower_bound(tokens.begin(), tokens.end(), start,
                                        [](const StreamToken& k, std::size_t s) { return k.start < s; });
        if (t == tokens.end() || t->start != start || !t->readable || t->string != v->isString()) continue;
        Json::Value number(t->value);
        v->swapPayload(number);
    }
}

} // namespace

bool ParseJson(const std::string& text, Json::Value& root) noexcept {
    try {
        const std::vector<StreamToken> tokens = FindStreamTokens(text);
        std::string replaced;
        if (!tokens.empty()) {
            replaced = text;
            for (const StreamToken& t : tokens) {
                const std::size_t after = t.start + t.size;
                PutStandIn(t, after < text.size() ? text[after] : '\0', &replaced[t.start]);
            }
        }
        const std::string& input = tokens.empty() ? text : replaced;
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        if (!reader->parse(input.data(), input.data() + input.size(), &parsed, &errors)) return false;
        // jsoncpp skips one byte order mark and counts its offsets after it
        if (!tokens.empty()) PutBack(parsed, tokens, text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0);
        root.swap(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace platform_numtext
