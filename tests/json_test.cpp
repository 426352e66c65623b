/*
 * Checks that JSON text comes out character by character as expected, first for single strings and
 * then for whole documents built by chained calls on a JsonWriter. The calls must follow the shape
 * of the document, with a key before each value in an object and an end for each begin; the writer
 * puts in the commas, colons and quotes. The last test covers bytes that are not UTF-8.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace trelk {
namespace {

TEST(JsonString, EscapesWhatJsonMustAndKeepsTheRest) {
    // Control characters below 0x20 are escaped, with short forms for line feed, carriage return
    // and tab, but 0x7F passes as it is. The zero byte is added as a counted string because a
    // plain literal would end there.
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\lab", "\"C:\\\\lab\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\"\\u0001\\u001f\\u0000\""},
        {"\x7f and caf\xc3\xa9", "\"\x7f and caf\xc3\xa9\""},
        {"\xe9", "\"\xe9\""},  // bytes taken as they are
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.json;
}

TEST(JsonWriter, PutsCommasAndColonsAtEveryDepth) {
    const struct {
        const char* name;
        std::function<void(JsonWriter&)> write;
        std::string json;
    } cases[] = {
        {"empty object", [](JsonWriter& w) { w.begin_object().end_object(); }, "{}"},
        {"empty array", [](JsonWriter& w) { w.begin_array().end_array(); }, "[]"},
        {"scalars",
         [](JsonWriter& w) {
             // The largest 64-bit integer has to appear digit for digit; going through a double
             // would round it.
             w.begin_array().number(0).number(-42).number(std::numeric_limits<std::int64_t>::max());
             w.boolean(true).boolean(false).null().string("x").end_array();
         },
         "[0, -42, 9223372036854775807, true, false, null, \"x\"]"},
        {"keys",
         [](JsonWriter& w) {
             w.begin_object().key("a").number(1).key("say \"b\"").string("two").key("c").null().end_object();
         },
         "{\"a\": 1, \"say \\\"b\\\"\": \"two\", \"c\": null}"},
        {"nested",
         [](JsonWriter& w) {
             // After an inner object ends, the writer must still know that the outer array has an
             // element, or the comma before the COM3 object would be missing.
             w.begin_object().key("ports").begin_array();
             w.begin_object().key("device").string("/dev/ttyACM0").key("by_id").begin_array().end_array();
             w.end_object();
             w.begin_object().key("device").string("COM3").end_object();
             w.end_array().key("empty").begin_object().end_object().key("status").number(2).end_object();
         },
         "{\"ports\": [{\"device\": \"/dev/ttyACM0\", \"by_id\": []}, {\"device\": \"COM3\"}], "
         "\"empty\": {}, \"status\": 2}"},
        {"arrays in arrays",
         [](JsonWriter& w) {
             w.begin_array().begin_array().number(1).end_array().begin_array().end_array().number(2);
             w.end_array();
         },
         "[[1], [], 2]"},
        {"optional texts and lists of texts",
         [](JsonWriter& w) {
             // An absent text becomes null and an empty list becomes [], so the key is written in
             // both cases.
             w.begin_object()
                 .key("some")
                 .string_or_null(std::string("x"))
                 .key("none")
                 .string_or_null(std::nullopt);
             w.key("list").strings({"a", "b\n"}).key("no list").strings({}).end_object();
         },
         "{\"some\": \"x\", \"none\": null, \"list\": [\"a\", \"b\\n\"], \"no list\": []}"},
    };
    for (const auto& c : cases) {
        // A new writer for each case, because its text grows with each call.
        JsonWriter writer;
        c.write(writer);
        EXPECT_EQ(writer.text(), c.json) << c.name;
    }
}

TEST(JsonWriter, TextThatIsNotUtf8IsKeptOrReadAsLatin1) {
    const std::string not_utf8 = "Pump \xe9\xff";
    const std::string utf8 = "caf\xc3\xa9";
    JsonWriter as_is;
    as_is.begin_array().string(not_utf8).string(utf8).end_array();
    EXPECT_EQ(as_is.text(), "[\"Pump \xe9\xff\", \"caf\xc3\xa9\"]");

    // The choice is made string by string: E9 and FF become C3 A9 and C3 BF, while the valid text
    // beside them is not encoded a second time. Lists of strings follow the same rule.
    JsonWriter as_latin1(JsonWriter::NotUtf8::AsLatin1);
    as_latin1.begin_object().key("product").string(not_utf8).key("name").string(utf8);
    as_latin1.key("list").strings({not_utf8}).end_object();
    EXPECT_EQ(as_latin1.text(),
              "{\"product\": \"Pump \xc3\xa9\xc3\xbf\", \"name\": \"caf\xc3\xa9\", \"list\": [\"Pump "
              "\xc3\xa9\xc3\xbf\"]}")
        << "valid UTF-8 stays as it is";
}

}  // namespace
}  // namespace trelk
