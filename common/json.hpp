#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

// The text as a JSON string, quotes included. Bytes are taken as they are:
// callers hand in UTF-8.
std::string json_string(std::string_view text);

// Builds one JSON document on one line, laid out as {"key": [1, "two"], "k": null}.
// The writer puts the commas and colons; keys and values go in the order
// given, a key before each value of an object.
class JsonWriter {
public:
    // What becomes of text that is not UTF-8: kept as it is, or read as
    // Latin-1 so that the document stays JSON whatever a device calls itself.
    enum class NotUtf8 { AsIs, AsLatin1 };
    explicit JsonWriter(NotUtf8 not_utf8 = NotUtf8::AsIs) : not_utf8_(not_utf8) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& string_or_null(const std::optional<std::string>& text);
    JsonWriter& strings(const std::vector<std::string>& texts);
    JsonWriter& number(std::int64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

    // The document so far; whole once every object and array is ended.
    const std::string& text() const { return text_; }

private:
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);
    void before_value();

    NotUtf8 not_utf8_;
    std::string text_;
    std::vector<bool> first_;  // per open object or array: nothing in it yet
    bool after_key_ = false;
};

}  // namespace trelk
