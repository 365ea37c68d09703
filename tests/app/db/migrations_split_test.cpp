/*
 * Checks how a migration's text is cut into statements: a table of texts goes through Split, and
 * each statement is compared together with the line it starts on. Quotes, comments, blank
 * statements and line counting each have their cases.
 */
#include "app/db/migrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using db::migrations::Split;

struct SplitCase {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, int>> statements;  // text and the line it starts on
};

TEST(MigrationSplit, EndsStatementsOnlyAtSemicolonsOutsideQuotesAndComments) {
    const SplitCase cases[] = {
        {"two statements",
         "CREATE TABLE a (id INT);\nCREATE TABLE b (id INT);\n",
         {{"CREATE TABLE a (id INT)", 1}, {"CREATE TABLE b (id INT)", 2}}},
        {"comments dropped, lines counted",
         "-- a comment; with a semicolon\n\n# another;\nSELECT 1;\n/* x;\ny */ SELECT 2",
         {{"SELECT 1", 4}, {"SELECT 2", 6}}},
        {"semicolons in quotes stay",
         "INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`);",
         {{"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`)", 1}}},
        {"escaped and doubled quotes",
         "INSERT INTO t VALUES ('it''s;', 'a\\';b');SELECT 3;",
         {{"INSERT INTO t VALUES ('it''s;', 'a\\';b')", 1}, {"SELECT 3", 1}}},
        {"a comment inside a statement",
         "CREATE TABLE t (\n    id INT -- the key; see below\n);",
         {{"CREATE TABLE t (\n    id INT \n)", 1}}},
        {"double dash without a blank is an operator", "SELECT 1--1;", {{"SELECT 1--1", 1}}},
        {"blank statements dropped", " ; ;\n\n", {}},
        {"multi-line statement starts at its first word", "\n\n  SELECT\n  4;", {{"SELECT\n  4", 3}}},
    };
    for (const auto& c : cases) {
        auto got = Split(c.text);
        std::vector<std::pair<std::string, int>> seen;
        // Collected as pairs so that one comparison covers the number, order, text and line of the
        // statements.
        for (const auto& s : got) seen.emplace_back(s.text, s.line);
        EXPECT_EQ(seen, c.statements) << c.name;
    }
}

}  // namespace
