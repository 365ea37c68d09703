/*
 * Checks the steps beneath a configuration load: splitting a field's tag into key and default,
 * converting text into a typed field, walking a record described by a field table, and parsing
 * .env text. The record walk combines the first two, so the tag and conversion tests fix the rules
 * it relies on. Refused input is checked for its error text too, since that has to point to the
 * fault.
 */
#include "app/config/loader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An empty default differs from none: "KEY," yields an empty string and "KEY" yields nullopt.
// Later commas belong to the default, which lets "I18N_LANGS,en,pl" carry the list en,pl.
TEST(ParseEnvTag, SplitsAtTheFirstCommaOnly) {
    struct Case {
        std::string tag, key;
        std::optional<std::string> def;
    };
    const std::vector<Case> cases = {
        {"", "", std::nullopt},
        {"SERVER_PORT", "SERVER_PORT", std::nullopt},
        {"SERVER_PORT,3000", "SERVER_PORT", "3000"},
        {",disable", "", "disable"},
        {"KEY,", "KEY", ""},
        {"I18N_LANGS,en,pl", "I18N_LANGS", "en,pl"},
    };
    for (const auto& c : cases) {
        auto tag = config::parseEnvTag(c.tag);
        EXPECT_EQ(tag.key, c.key) << c.tag;
        EXPECT_EQ(tag.defaultValue, c.def) << c.tag;
    }
}

TEST(SetValue, Flags) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        // Starts at the opposite of the expected result, so a success that writes nothing would be
        // noticed.
        bool v = false;
        ASSERT_TRUE(config::setValue(v, t, "K").ok()) << t;
        EXPECT_TRUE(v) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        bool v = true;
        ASSERT_TRUE(config::setValue(v, f, "K").ok()) << f;
        EXPECT_FALSE(v) << f;
    }
    // Spelling must match exactly: mixed case such as tRUE, a leading blank, empty text and words
    // such as yes or on are refused.
    for (const char* bad : {"yes", "no", "tRUE", "on", "", " true", "2"}) {
        bool v = false;
        auto st = config::setValue(v, bad, "EMAIL_ENABLED");
        ASSERT_FALSE(st.ok()) << bad;
        EXPECT_EQ(st.error().Message().rfind("env EMAIL_ENABLED: ", 0), 0u) << st.error().Message();
        EXPECT_NE(st.error().Message().find("\"" + std::string(bad) + "\""), std::string::npos) << st.error().Message();
    }
}

TEST(SetValue, Integers) {
    const std::vector<std::pair<std::string, int64_t>> good = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-12", -12},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, want] : good) {
        int64_t v = 99;
        ASSERT_TRUE(config::setValue(v, text, "K").ok()) << text;
        EXPECT_EQ(v, want) << text;
    }
    // Blanks, digit separators, hex and fractions are refused. The two 19-digit values lie one
    // above INT64_MAX and one below INT64_MIN.
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1_000", "1,000", "0x10", "1.0", "1e3", "abc",
                            "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
        int64_t v = 5;
        auto st = config::setValue(v, bad, "DB_PORT");
        ASSERT_FALSE(st.ok()) << bad;
        // A refused value leaves the field as it was.
        EXPECT_EQ(v, 5) << bad;
        EXPECT_EQ(st.error().Message().rfind("env DB_PORT: ", 0), 0u) << st.error().Message();
        EXPECT_NE(st.error().Message().find("\"" + std::string(bad) + "\""), std::string::npos) << st.error().Message();
    }
    // A narrower field is held to its own range.
    int32_t narrow = 0;
    EXPECT_TRUE(config::setValue(narrow, "-2147483648", "K").ok());
    EXPECT_EQ(narrow, INT32_MIN);
    EXPECT_FALSE(config::setValue(narrow, "2147483648", "K").ok());
}

TEST(SetValue, Durations) {
    // Parts add up and may be fractions, so 0.5h30m is 30 + 30 minutes. Zero needs no unit, and
    // the bytes C2 B5 are the micro sign in UTF-8.
    const std::vector<std::pair<std::string, std::chrono::nanoseconds>> good = {
        {"1h", 1h},        {"60m", 1h},  {"0.5h30m", 1h},     {"0", 0ns},   {"-1.5s", -1500ms},
        {"+250ms", 250ms}, {"1us", 1us}, {"1\xC2\xB5s", 1us}, {"3ns", 3ns},
    };
    for (const auto& [text, want] : good) {
        std::chrono::nanoseconds v{7};
        ASSERT_TRUE(config::setValue(v, text, "K").ok()) << text;
        EXPECT_EQ(v, want) << text;
    }
    // 9999999h is about 3.6e19 ns, beyond the roughly 9.2e18 that a signed 64-bit nanosecond count
    // can hold.
    for (const char* bad : {"", "1", "3600", "1d", "h", "1h ", " 1h", "9999999h"}) {
        std::chrono::nanoseconds v{7};
        auto st = config::setValue(v, bad, "ConnMaxLifetime");
        ASSERT_FALSE(st.ok()) << bad;
        EXPECT_EQ(v.count(), 7) << bad;
        EXPECT_EQ(st.error().Message().rfind("env ConnMaxLifetime: ", 0), 0u) << st.error().Message();
    }
}

TEST(SetValue, ListsAndTexts) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"en,pl", {"en", "pl"}}, {" en , ,pl ,", {"en", "pl"}}, {"", {}}, {" , ,", {}},
        {"one", {"one"}},        {"a b,c", {"a b", "c"}},
    };
    for (const auto& [text, want] : lists) {
        // Starts non-empty to show that the result replaces the old list; an input without entries
        // clears it.
        std::vector<std::string> v = {"old"};
        ASSERT_TRUE(config::setValue(v, text, "K").ok()) << text;
        EXPECT_EQ(v, want) << text;
    }
    std::string s = "old";
    ASSERT_TRUE(config::setValue(s, "  kept as is  ", "K").ok());
    EXPECT_EQ(s, "  kept as is  ");
}

// The field's type decides, not the text: "80" would fit a uint16, but the type itself is refused.
// For a list, the message names the element type.
TEST(SetValue, UnsupportedKinds) {
    double d = 0;
    auto st = config::setValue(d, "1.5", "RATIO");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "unsupported type float64 for env RATIO");
    std::vector<int64_t> ints;
    st = config::setValue(ints, "1,2", "PORTS");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "unsupported slice type int64 for env PORTS");
    uint16_t port = 0;
    EXPECT_EQ(config::setValue(port, "80", "PORT").error().Message(), "unsupported type uint16 for env PORT");
}

struct Inner {
    int64_t A = 0;
    std::string B;
};
// Has a field on either side of the nested record to show how far loading gets.
struct Outer {
    std::string First;
    Inner In;
    std::string Last;
};

TEST(LoadStruct, NestedFailureEndsTheOuterRecord) {
    // With KELT_CFG_TEST_A unset, the default notanumber is converted and fails as a value from
    // the environment would. A tag that starts with a comma has no key and takes its default.
    static const config::Fields<Inner> inner{
        config::Setting(&Inner::A, "A", "KELT_CFG_TEST_A,notanumber"),
        config::Setting(&Inner::B, "B", ",b"),
    };
    static const config::Fields<Outer> outer{
        config::Setting(&Outer::First, "First", ",first"),
        config::Nested(&Outer::In, "In", inner),
        config::Setting(&Outer::Last, "Last", ",last"),
    };
    Outer o;
    auto st = config::loadEnv(&o, outer);
    ASSERT_FALSE(st.ok());
    // The inner error comes out without the outer field's name. First was already written and
    // stays, so a failed load can leave a partly filled record.
    EXPECT_EQ(st.error().Message(), "env KELT_CFG_TEST_A: invalid integer \"notanumber\"");
    EXPECT_EQ(o.First, "first");
    EXPECT_EQ(o.In.B, "");
    EXPECT_EQ(o.Last, "");
    EXPECT_EQ(config::loadEnv<Outer>(nullptr, outer).error().Message(), "dst must be pointer to struct");
}

TEST(ParseDotenv, Statements) {
    struct Case {
        const char* name;
        std::string text;
        config::EnvPairs want;
    };
    // In the expansion case A is 1, so B becomes 1-1-- and C, which sees the expanded B, becomes
    // [1-1--]. HOME must give empty text whatever the process environment holds: names are looked
    // up among the keys earlier in the text. The word export is a prefix when a blank and a key
    // follow it, and otherwise an ordinary key or part of one.
    const std::vector<Case> cases = {
        {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"no final line feed", "A=1", {{"A", "1"}}},
        {"blank lines and comments", "\n  # note\n\nA=1\n   # B=2\n", {{"A", "1"}}},
        {"inline comment", "A=value # the comment\nB=x\t# tab too\n", {{"A", "value"}, {"B", "x"}}},
        {"hash without blank", "A=a#b\nB=#c\n", {{"A", "a#b"}, {"B", "#c"}}},
        {"export and single quotes", "export A='x y'\n", {{"A", "x y"}}},
        {"export as a key", "export=1\nexportB=2\n", {{"export", "1"}, {"exportB", "2"}}},
        {"colon and blanks", "A: 1\nB  =   2  \n", {{"A", "1"}, {"B", "2"}}},
        {"key characters", "a.b_C9=x\n", {{"a.b_C9", "x"}}},
        {"empty values", "A=\nB=\"\"\nC=''\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
        {"single quotes are literal", "A=1\nB='$A \\n # x'\n", {{"A", "1"}, {"B", "$A \\n # x"}}},
        {"double quote escapes", "A=\"l1\\nl2\\r\\\"q\\\" \\t\\\\\"\n", {{"A", "l1\nl2\r\"q\" t\\"}}},
        {"double quotes span lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
        {"comment after quoted value", "A=\"x # y\" # z\nB='p' #q\n", {{"A", "x # y"}, {"B", "p"}}},
        {"expansion", "A=1\nB=$A-${A}-$MISSING-${HOME}\nC=\"[$B]\"\n", {{"A", "1"}, {"B", "1-1--"}, {"C", "[1-1--]"}}},
        {"later keys are not seen", "A=$B\nB=2\n", {{"A", ""}, {"B", "2"}}},
        {"escaped dollar",
         "A=1\nB=\\$A\nC=\"\\$A\"\nD=cost $ 5\n",
         {{"A", "1"}, {"B", "$A"}, {"C", "$A"}, {"D", "cost $ 5"}}},
        {"lower-case names are not expanded", "a=1\nB=$a\n", {{"a", "1"}, {"B", "$a"}}},
        {"repeated key keeps the last value", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
    };
    for (const auto& c : cases) {
        auto got = config::parseDotenv(c.text);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(ParseDotenv, FailuresNameTheFaultButNotTheValues) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"bad key character", "A=1\nMY-KEY=secret1\n", "line 2: unexpected character '-' in key"},
        {"blank inside key", "MY KEY=secret1\n", "line 1: blank inside key"},
        {"no separator", "A=1\nLONELY\nB=secret1\n", "line 2: key LONELY has no '=' or ':'"},
        {"missing key", "=secret1\n", "line 1: missing key"},
        {"unterminated double quote", "A=1\nB=\"secret1\nC=2\n", "line 2: unterminated quoted value"},
        {"unterminated single quote", "B='secret1", "line 1: unterminated quoted value"},
        {"escaped closing quote", "B=\"secret1\\\"", "line 1: unterminated quoted value"},
        // Each line doubles the value; it would reach gigabytes within a few hundred bytes of text.
        {"expansion past the bound",
         [] {
             std::string text = "A=secret1\n";
             for (int i = 0; i < 30; ++i) text += "A=$A$A\n";
             return text;
         }(),
         "line 15: expanded value longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto got = config::parseDotenv(c.text);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().Message(), c.reason) << c.name;
        // The message can end up in a log and values in a .env file may be passwords, so it may
        // name the key but must not quote the value.
        EXPECT_EQ(got.error().Message().find("secret1"), std::string::npos) << c.name;
    }
}

}  // namespace
