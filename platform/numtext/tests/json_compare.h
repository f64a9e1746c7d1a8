// Comparing what ParseJson and jsoncpp itself give, for the tests and the fuzzer.
#pragma once

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <json/reader.h>

#include "platform_numtext/numtext.h"

namespace platform_numtext {
namespace jsoncheck {

// The value as short text with its types: i/u/r for jsoncpp's int, uint and real ("%.17g").
inline std::string Shown(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
            return "i" + std::to_string(v.asLargestInt());
        case Json::uintValue:
            return "u" + std::to_string(v.asLargestUInt());
        case Json::realValue:
            return "r" + platform_numtext::Format("%.17g", v.asDouble());
        case Json::stringValue:
            return "'" + v.asString() + "'";
        case Json::booleanValue:
            return v.asBool() ? "true" : "false";
        case Json::arrayValue:
        case Json::objectValue: {
            std::string out = v.isArray() ? "[" : "{";
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (m != v.begin()) out += ",";
                if (v.isObject()) out += m.name() + ":";
                out += Shown(*m);
            }
            return out + (v.isArray() ? "]" : "}");
        }
    }
    return "?";
}

// The first difference of a from b (type, value to the bit, source offsets, comments), or "".
inline std::string Difference(const Json::Value& a, const Json::Value& b, const std::string& where) {
    if (a.type() != b.type()) return where + ": type " + Shown(a) + " / " + Shown(b);
    if (a.isDouble()) {
        const double x = a.asDouble(), y = b.asDouble();
        if (std::memcmp(&x, &y, sizeof(x)) != 0) return where + ": " + Shown(a) + " / " + Shown(b);
    } else if (!a.isArray() && !a.isObject() && a != b) {
        return where + ": " + Shown(a) + " / " + Shown(b);
    }
    if (a.getOffsetStart() != b.getOffsetStart() || a.getOffsetLimit() != b.getOffsetLimit()) {
        return where + ": offsets";
    }
    for (const Json::CommentPlacement p : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
        if (a.getComment(p) != b.getComment(p)) return where + ": comment " + a.getComment(p) + " / " + b.getComment(p);
    }
    if (a.size() != b.size() || (a.isObject() && a.getMemberNames() != b.getMemberNames())) return where + ": members";
    for (auto m = a.begin(), n = b.begin(); m != a.end(); ++m, ++n) {
        const std::string d = Difference(*m, *n, where + "/" + (a.isObject() ? m.name() : std::to_string(m.index())));
        if (!d.empty()) return d;
    }
    return "";
}

// jsoncpp's own answer (under the global locale of the moment).
inline bool JsoncppParse(const std::string& text, Json::Value& root) {
    try {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace jsoncheck
} // namespace platform_numtext
