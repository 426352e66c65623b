/*
 * Writes JSON straight into one string, without building a tree first. Keys and values pass
 * through before_value, which decides on the comma from the stack of open brackets and the flag
 * that key() sets. Nesting is not checked, so callers must pair each begin with its matching end.
 */
#include "common/json.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace trelk {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// In [1, 2] the first value finds true on the stack and clears it, so the second writes a comma. A
// value after a key only consumes the flag, and at top level nothing is written.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) text_ += ", ";
    first_.back() = false;
}

JsonWriter& JsonWriter::open(char bracket) {
    // Must run before the push: it marks the enclosing level as filled, not the new one.
    before_value();
    text_ += bracket;
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    text_ += bracket;
    if (!first_.empty()) first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_object() { return open('{'); }
JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::begin_array() { return open('['); }
JsonWriter& JsonWriter::end_array() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    text_ += json_string(name);
    text_ += ": ";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    // Applies to string values only; key() writes its name without this check.
    if (not_utf8_ == NotUtf8::AsLatin1 && !is_valid_utf8(text))
        text_ += json_string(latin1_to_utf8(text));
    else
        text_ += json_string(text);
    return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::strings(const std::vector<std::string>& texts) {
    begin_array();
    // An empty list leaves the loop unused and gives [].
    for (const auto& text : texts) string(text);
    return end_array();
}

JsonWriter& JsonWriter::number(std::int64_t value) {
    before_value();
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    text_ += "null";
    return *this;
}

}  // namespace trelk
