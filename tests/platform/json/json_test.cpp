/*
 * Compares serialised JSON with exact expected text, first for the escaping of strings and then
 * for the spelling of numbers. String cases go through both Serialize and the pair AppendString
 * and WebSafe, which must agree.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Serialize, EscapesTheWebUnsafeCharactersInsideStringsOnly) {
    struct Case {
        std::string text, json;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"<", R"("\u003c")"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
        {"\xE2\x80\xA8\xE2\x80\xA8", R"("\u2028\u2028")"},
        {"\xE2\x82\xAC euro, \xE2\x80\x94 dash", "\"\xE2\x82\xAC euro, \xE2\x80\x94 dash\""},  // other E2 80 xx
        {"quote \" and \\ and \n\x1f", R"("quote \" and \\ and \n\u001f")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::Serialize(boost::json::value(c.text)), c.json) << c.json;
        // The surrounding brackets show that AppendString adds to existing text and that WebSafe
        // leaves the structure alone.
        std::string appended = "[";
        json::AppendString(appended, c.text);
        EXPECT_EQ(json::WebSafe(appended + "]"), "[" + c.json + "]") << c.json;
    }
    // The explicit length 3 keeps the characters after the NUL, where a plain literal would end.
    EXPECT_EQ(json::Serialize(boost::json::value(std::string("a\0<", 3))), R"("a\u0000\u003c")");
    // 13 bytes: the NUL and two escapes of six characters.
    EXPECT_EQ(json::WebSafe(std::string("\0<&", 3)), std::string("\0\\u003c\\u0026", 13));  // past a raw NUL
    boost::json::object o;
    // Member names need the same escaping as values.
    o["a<b"] = "x&y";
    o["n"] = 1;
    EXPECT_EQ(json::Serialize(o), R"({"a\u003cb":"x\u0026y","n":1})");
}

TEST(Serialize, NumbersWithAFractionArePlainDecimals) {
    // The rows fix where exponents begin: 1e-6 and 1e20 are still written out, 2.5e-7 and 1e21 are
    // not.
    struct Case {
        double value;
        const char* json;
    } cases[] = {
        {0.024676, "0.024676"},
        {12.5, "12.5"},
        {-3.25, "-3.25"},
        {100.0, "100"},
        {0.0, "0"},
        {1e-6, "0.000001"},
        {2.5e-7, "2.5e-7"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::Serialize(boost::json::value(c.value)), c.json) << c.json;
    }
    boost::json::object o;
    o["a<b"] = boost::json::array{1, 0.5, "x&y", nullptr, true};
    o["nested"] = boost::json::object{{"ms", 2.4676e-2}};
    EXPECT_EQ(json::Serialize(o), R"({"a\u003cb":[1,0.5,"x\u0026y",null,true],"nested":{"ms":0.024676}})");
}

}  // namespace
