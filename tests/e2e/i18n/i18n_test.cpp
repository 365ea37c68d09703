// The language, translation and settings endpoints of the real binary over real sockets, on a seeded
// database. Texts come from db/seed.sql: language 1 English (default), 2 Polish.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What get() hands to the tests. A failed request leaves status at 0, and json stays empty unless
// the body parsed as an object. Looking up an absent member of json with operator[] inserts null,
// so a comparison with an expected text or number then fails instead of throwing.
struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
    boost::json::object json;
};

// The tests share one database and one server process, started once for the suite. The server
// answers translations from memory and reads other data from the tables, so a test that changes a
// table has to put it back, and has to reload if the server took the change into memory. Most
// changes are undone straight after the requests and before the expectations, so that a failed
// check cannot carry the change into the next test.
class I18nEndpoints : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto db = testdb::Create("e2e_i18n", true);
        // A failed ASSERT returns from this function at once, leaving server_ null;
        // TearDownTestSuite allows for that.
        ASSERT_TRUE(db) << db.error().Message();
        db_ = *db;
        auto env = testserver::DatabaseEnv(db_);
        // These four values come back in the Settings test: both feature flags true, a name with
        // characters that the JSON output escapes, and a jwt_expiration of 900.
        env.emplace_back("EMAIL_ENABLED", "true");
        env.emplace_back("OAUTH_GOOGLE_CLIENT_ID", "client-id.example");
        env.emplace_back("APP_NAME", "Kelt <Test> & Co");
        env.emplace_back("AUTH_JWT_EXPIRATION", "900");
        // The settings show the configured port, so it is named here rather than left to the kernel.
        env.emplace_back("SERVER_PORT", std::to_string(testserver::FreePort()));
        testserver::Options options;
        options.env = env;
        auto server = testserver::Process::Start(options);
        ASSERT_TRUE(server) << server.error().Message();
        server_ = std::move(*server);
    }
    static void TearDownTestSuite() {
        if (server_) server_->Stop();
        server_.reset();
    }

    // Requests target from the shared server and parses the reply. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value; a failed request therefore returns
    // an empty Reply after recording the failure.
    static Reply get(const std::string& target, Headers headers = {}) {
        auto r = testhttp::Request(server_->Port(), "GET", target, std::move(headers));
        EXPECT_TRUE(r) << r.error().Message();
        if (!r) return {};
        Reply reply{r->status, r->Header("Content-Type"), r->body, {}};
        boost::system::error_code ec;
        // Parsing with an error code keeps a body that is not JSON from throwing, so the failure
        // can name the target and show the body.
        auto parsed = boost::json::parse(r->body, ec);
        EXPECT_FALSE(ec) << target << ": " << r->body;
        if (!ec && parsed.is_object()) reply.json = parsed.as_object();
        return reply;
    }
    // Runs SQL directly on the suite's database, past the server. The ASSERT leaves only this
    // function: after a failed statement the test is marked as failed but carries on with its next
    // line.
    static void run(std::string_view statements) {
        auto s = testdb::Run(db_, statements);
        ASSERT_TRUE(s) << s.error().Message();
    }
    // The member names in the order they were received, as boost::json::object keeps insertion
    // order. Comparing the list with an expected one thus checks the order of the fields as well
    // as their presence. A value that is not an object throws.
    static std::vector<std::string> members(const boost::json::value& v) {
        std::vector<std::string> names;
        for (const auto& m : v.as_object()) names.emplace_back(m.key());
        return names;
    }

    // Kept after set-up because run() needs it, and because some tests start further servers on
    // the same database.
    static inline sql::Options db_;
    static inline std::unique_ptr<testserver::Process> server_;
};

TEST_F(I18nEndpoints, StartUpLoadsTheTranslations) {
    EXPECT_NE(server_->Stderr().find("Translations loaded successfully on startup"), std::string::npos)
        << server_->Stderr();
}

TEST_F(I18nEndpoints, Languages) {
    // The third language has active = 0, so the list must leave it out and count must stay at 2.
    run("INSERT INTO kelt_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, "
        "is_default, active, flag) VALUES (3, NOW(), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m', 0, 0, 'de')");
    auto r = get("/api/v1/langs");
    // Deleted before the checks, since the ASSERT below could end the test early.
    run("DELETE FROM kelt_language WHERE id = 3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(members(r.json), (std::vector<std::string>{"message", "items", "count"}));
    EXPECT_EQ(r.json["message"], "Success");
    EXPECT_EQ(r.json["count"], 2);
    auto& items = r.json["items"].as_array();
    // Fatal, because items[0] is read further down.
    ASSERT_EQ(items.size(), 2u);
    std::vector<std::string> codes;
    for (auto& l : items) codes.emplace_back(l.at("iso_code").as_string());
    // Sorted so that the test does not depend on the order in which the languages are listed.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "pl"}));
    EXPECT_EQ(members(items[0]),
              (std::vector<std::string>{"id", "created_at", "name", "iso_code", "lang_code", "date_format",
                                        "date_format_short", "rtl", "is_default", "active", "flag"}));
}

TEST_F(I18nEndpoints, LanguageOfTheMessage) {
    const std::string en = "Success", pl = "Operacja zakończona powodzeniem";
    struct Case {
        const char* name;
        std::string target;
        Headers headers;
        std::string message;
    };
    // The query wins over the cookie, and the cookie over Accept-Language: each of those cases
    // also sends a lower-ranking source that asks for English. The header matches whatever its
    // case, but only its first entry counts, so "fr;q=0.5, pl" gives the default and not Polish.
    // The bad id is 2^32 + 2, which cut to 32 bits would be 2, Polish; the English reply shows
    // that it is not wrapped.
    const Case cases[] = {
        {"default", "/api/v1/settings", {}, en},
        {"query", "/api/v1/settings?lang_id=2", {{"Cookie", "lang_id=1"}, {"Accept-Language", "en"}}, pl},
        {"cookie", "/api/v1/settings", {{"Cookie", "lang_id=2"}, {"Accept-Language", "en"}}, pl},
        {"header in capitals", "/api/v1/settings", {{"Accept-Language", "PL"}}, pl},
        {"header: first entry only", "/api/v1/settings", {{"Accept-Language", "fr;q=0.5, pl"}}, en},
        {"bad query id", "/api/v1/settings?lang_id=4294967298", {}, en},
        {"langs in Polish", "/api/v1/langs?lang_id=2", {}, pl},
    };
    for (const auto& c : cases) {
        auto r = get(c.target, c.headers);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.json["message"], c.message.c_str()) << c.name;
    }
}

TEST_F(I18nEndpoints, Translations) {
    auto all = get("/api/v1/translations");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(members(all.json), (std::vector<std::string>{"message", "items"}));
    EXPECT_EQ(all.json["message"], "Translations loaded");
    // The items nest by language id, scope, component and key. The ids are strings here because
    // JSON member names are.
    EXPECT_EQ(members(all.json["items"]), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(members(all.json["items"].at("2")), (std::vector<std::string>{"Backend", "Frontend", "Portal"}));
    EXPECT_EQ(all.json["items"].at("1").at("Backend").at("be").at("message_ok"), "Success");

    // A text that is not a number is language 0: every language, the scope ignored.
    auto notNumber = get("/api/v1/translations?lang_id=abc&scope=Frontend");
    EXPECT_EQ(notNumber.status, 200);
    // Object equality in boost::json ignores the order of members, so this compares the texts and
    // not the layout.
    EXPECT_EQ(notNumber.json["items"], all.json["items"]);

    auto scope = get("/api/v1/translations?lang_id=2&scope=Frontend");
    EXPECT_EQ(scope.status, 200);
    EXPECT_EQ(scope.json["message"], "Tłumaczenia zostały wczytane");  // lang_id also chose the language
    EXPECT_EQ(members(scope.json["items"]), (std::vector<std::string>{"2"}));
    EXPECT_EQ(members(scope.json["items"].at("2")), (std::vector<std::string>{"Frontend"}));
    EXPECT_EQ(members(scope.json["items"].at("2").at("Frontend")), (std::vector<std::string>{"common", "menu"}));

    auto component = get("/api/v1/translations?lang_id=2&scope=Frontend&components=menu");
    // The component narrows the reply further but keeps the nesting above it, so the result must
    // equal the menu part of the scope reply.
    EXPECT_EQ(component.status, 200);
    EXPECT_EQ(component.json["items"].at("2").at("Frontend"),
              (boost::json::object{{"menu", scope.json["items"].at("2").at("Frontend").at("menu")}}));
    EXPECT_EQ(component.json["items"].at("2").at("Frontend").at("menu").at("home"), "Strona główna");

    // An unknown language or scope is refused, and so is a list of components: "menu,common" fails
    // with the comma plain or percent-encoded, although each of the two names exists.
    for (const char* target : {"/api/v1/translations?lang_id=99", "/api/v1/translations?lang_id=2&scope=Nope",
                               "/api/v1/translations?lang_id=2&scope=Frontend&components=menu,common",
                               "/api/v1/translations?lang_id=2&scope=Frontend&components=menu%2Ccommon"}) {
        auto r = get(target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(members(r.json), (std::vector<std::string>{"message"})) << target;
    }
    EXPECT_EQ(get("/api/v1/translations?lang_id=99").json["message"], "Translations could not be loaded");
}

TEST_F(I18nEndpoints, ReloadPicksUpDeletedRowsAndKeepsTheTableOnFailure) {
    const std::string menu = "/api/v1/translations?lang_id=1&scope=Frontend&components=menu";
    // Shows that the text is there to begin with; without this, its absence after the reload would
    // prove nothing.
    ASSERT_TRUE(get(menu).json["items"].at("1").at("Frontend").at("menu").as_object().contains("sign_out"));

    run("DELETE FROM kelt_translations WHERE `key` = 'sign_out' AND lang_id = 1");
    // The row is gone from the database but its text is still served, because requests read the
    // table in memory, which the reload replaces.
    EXPECT_TRUE(get(menu).json["items"].at("1").at("Frontend").at("menu").as_object().contains("sign_out"));
    auto reload = get("/api/v1/translations/reload");
    EXPECT_EQ(reload.status, 200);
    EXPECT_EQ(reload.body, R"({"message":"Languages and translations reloaded","items":{"status":"success"}})");
    auto after = get(menu);
    EXPECT_FALSE(after.json["items"].at("1").at("Frontend").at("menu").as_object().contains("sign_out")) << after.body;
    // A neighbouring text must survive, so that an emptied menu does not pass for a deleted row.
    EXPECT_TRUE(after.json["items"].at("1").at("Frontend").at("menu").as_object().contains("home"));

    // The translations table cannot be read: 500, and the previous table stays in use.
    run("RENAME TABLE kelt_translations TO kelt_translations_away");
    auto failed = get("/api/v1/translations/reload");
    // Renamed back before the checks. The server has not reloaded since, so the comparison with
    // the earlier reply below still reads the table kept in memory.
    run("RENAME TABLE kelt_translations_away TO kelt_translations");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"message":"Languages and translations could not be reloaded"})");
    EXPECT_EQ(get(menu).json["items"], after.json["items"]);

    // Puts the deleted text back, finding the scope and component ids by name. The reload after it
    // is needed too: without it the server would keep serving the later tests a menu that lacks
    // sign_out.
    run("INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) "
        "SELECT 1, s.id, c.id, 'sign_out', 'Sign out' FROM kelt_scopes s, kelt_components c "
        "WHERE s.name = 'Frontend' AND c.name = 'menu'");
    EXPECT_EQ(get("/api/v1/translations/reload").status, 200);
}

TEST_F(I18nEndpoints, LanguagesFromAFailingDatabase) {
    // Without the language table neither the list nor the request's language can be read, so the
    // message is the key itself.
    run("RENAME TABLE kelt_language TO kelt_language_away");
    // With the table in place, lang_id=2 would give the Polish message.
    auto r = get("/api/v1/langs?lang_id=2");
    run("RENAME TABLE kelt_language_away TO kelt_language");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"message":"message_nok"})");
}

TEST_F(I18nEndpoints, WithoutADefaultLanguageMessagesAreKeys) {
    // Takes the default away from every language, so a request that names none has no language to
    // fall back on.
    run("UPDATE kelt_language SET is_default = 0");
    auto settings = get("/api/v1/settings");
    // "abc" is no number and so chooses no message language either; the texts still load, but the
    // message is the key.
    auto translations = get("/api/v1/translations?lang_id=abc");
    // A language found through the header needs no default. The full "pl-PL" finds Polish just as
    // the bare "PL" does in the test above.
    auto polish = get("/api/v1/settings", {{"Accept-Language", "pl-PL"}});
    // Only language 1 gets the flag back, as in the seed.
    run("UPDATE kelt_language SET is_default = 1 WHERE id = 1");
    EXPECT_EQ(settings.json["message"], "message_ok");
    EXPECT_EQ(translations.json["message"], "translations_loaded");
    EXPECT_EQ(polish.json["message"], "Operacja zakończona powodzeniem");
}

TEST_F(I18nEndpoints, Settings) {
    auto r = get("/api/v1/settings");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(members(r.json), (std::vector<std::string>{"message", "items", "count"}));
    EXPECT_EQ(r.json["count"], 0);
    auto& items = r.json["items"].as_object();
    EXPECT_EQ(members(items), (std::vector<std::string>{"app", "server", "auth", "features", "version"}));
    EXPECT_EQ(members(items["app"]), (std::vector<std::string>{"name", "environment", "base_url", "password_regex"}));
    const std::string pattern = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";
    // Guards the expected literal itself: 1 for the caret, 11 for each of the two letter groups, 8
    // for the digit group, 6 for the length part and 1 for the dollar sign make 38.
    ASSERT_EQ(pattern.size(), 38u);
    EXPECT_EQ(items["app"].at("password_regex").as_string(), pattern.c_str());
    // Searched in the raw body because parsing would hide the escaping: the pattern's single
    // backslash has to travel as two.
    EXPECT_NE(r.body.find(R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$")"), std::string::npos);
    EXPECT_EQ(items["app"].at("name"), "Kelt <Test> & Co");
    EXPECT_NE(r.body.find(R"("Kelt \u003cTest\u003e \u0026 Co")"), std::string::npos);
    EXPECT_EQ(items["server"].at("port"), server_->Port());
    EXPECT_EQ(members(items["server"]), (std::vector<std::string>{"port", "host"}));
    EXPECT_EQ(items["auth"].at("jwt_expiration"), 900);
    EXPECT_EQ(members(items["auth"]), (std::vector<std::string>{"jwt_expiration", "refresh_expiration"}));
    // Both flags follow from the environment set in SetUpTestSuite; I18nWithoutDatabase covers the
    // opposite case.
    EXPECT_EQ(items["features"], (boost::json::object{{"email_enabled", true}, {"oauth_google", true}}));
    EXPECT_EQ(members(items["version"]), (std::vector<std::string>{"version", "commit", "build_date"}));
}

// The whole table, one language and one scope are served as bytes made once per load, with an entity tag
// that If-None-Match turns into 304; the other selections and the failures as before, without one.
TEST_F(I18nEndpoints, PreparedTranslationsHaveATagUntilTheNextLoad) {
    // Returns the whole response, since these tests need its headers. get() would not do: it
    // expects JSON, and a 304 has an empty body.
    auto request = [](const std::string& target, Headers headers = {}) {
        auto r = testhttp::Request(server_->Port(), "GET", target, std::move(headers));
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r : testhttp::Response{};
    };
    // Header names in the order sent, without ETag. Values are left out because some, such as the
    // length, differ between the two replies compared.
    auto names = [](const testhttp::Response& r) {
        std::vector<std::string> list;
        for (const auto& [name, value] : r.headers)
            if (name != "ETag") list.push_back(name);
        return list;
    };
    const std::string scope = "/api/v1/translations?lang_id=2&scope=Frontend";
    auto first = request(scope);
    EXPECT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    ASSERT_FALSE(tag.empty());
    // The opening quote also rules out a weak tag, which would start with W/.
    EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
    // The same headers in the same order as a reply made each time, and ETag.
    auto made = request(scope + "&components=menu");
    EXPECT_EQ(made.Header("ETag"), "");
    EXPECT_EQ(names(first), names(made));

    auto again = request(scope, {{"Accept-Encoding", "gzip"}});  // compression is off by default
    EXPECT_EQ(again.Header("ETag"), tag);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("Content-Encoding"), "");
    EXPECT_EQ(again.Header("Vary"), "");

    struct Case {
        const char* name;
        std::string ifNoneMatch;
        int status;
    };
    // If-None-Match uses weak comparison, so the W/ prefix makes no difference, and a list matches
    // if one entry does, despite the uneven spaces. The last case strips the quotes, so "abc"
    // would become abc, which is no entity tag and must not match.
    const Case cases[] = {
        {"the tag", tag, 304},
        {"weak", "W/" + tag, 304},
        {"in a list", "\"other\", " + tag + " ,\"more\"", 304},
        {"any", "*", 304},
        {"another tag", "\"other\"", 200},
        {"unquoted", tag.substr(1, tag.size() - 2), 200},
    };
    for (const auto& c : cases) {
        auto r = request(scope, {{"If-None-Match", c.ifNoneMatch}});
        EXPECT_EQ(r.status, c.status) << c.name;
        // The 304 carries the tag as well, not only the full reply.
        EXPECT_EQ(r.Header("ETag"), tag) << c.name;
        EXPECT_EQ(r.body, c.status == 304 ? "" : first.body) << c.name;
    }

    // Another message language is another body, with another tag.
    auto all = request("/api/v1/translations");
    auto allPolish = request("/api/v1/translations", {{"Accept-Language", "pl"}});
    EXPECT_NE(all.Header("ETag"), allPolish.Header("ETag"));
    EXPECT_NE(all.body, allPolish.body);
    // The tag of the English body must not confirm the Polish one, or a client would keep showing
    // the message in the wrong language.
    EXPECT_EQ(
        request("/api/v1/translations", {{"If-None-Match", all.Header("ETag")}, {"Accept-Language", "pl"}}).status,
        200);

    for (const char* target :
         {"/api/v1/translations?lang_id=99", "/api/v1/translations?lang_id=2&scope=Nope", "/api/v1/langs"}) {
        // Even "*", which matches whatever tag there is, finds none here. The language list
        // belongs in this group because the shared server runs without the language cache.
        EXPECT_EQ(request(target, {{"If-None-Match", "*"}}).Header("ETag"), "") << target;
    }

    // A reload makes new bytes under a new tag, though the texts are the same.
    EXPECT_EQ(request("/api/v1/translations/reload").status, 200);
    // Sent with the old tag, so a 200 shows that the tag no longer matches even though the body is
    // equal.
    auto reloaded = request(scope, {{"If-None-Match", tag}});
    EXPECT_EQ(reloaded.status, 200);
    EXPECT_NE(reloaded.Header("ETag"), tag);
    EXPECT_EQ(reloaded.body, first.body);
}

// With the language cache the list of languages is made once per refresh of the cache, with the bytes of the
// list read from the database each time.
TEST_F(I18nEndpoints, PreparedLanguagesWithTheLanguageCache) {
    testserver::Options options;
    options.env = testserver::DatabaseEnv(db_);
    // Far longer than the test runs, so the cache cannot expire by itself and a change in the list
    // has to come from the reload.
    options.env.emplace_back("I18N_LANG_CACHE_TTL", "1h");
    auto cached = testserver::Process::Start(options);
    ASSERT_TRUE(cached) << cached.error().Message();
    auto request = [](uint16_t port, Headers headers = {}) {
        auto r = testhttp::Request(port, "GET", "/api/v1/langs", std::move(headers));
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r : testhttp::Response{};
    };
    // Once in the default language and once in Polish, as the message is part of the prepared
    // bytes. The shared server, which has no cache, supplies the expected body.
    for (Headers headers : {Headers{}, Headers{{"Accept-Language", "pl"}}}) {
        auto fromDatabase = request(server_->Port(), headers);
        auto prepared = request((*cached)->Port(), headers);
        EXPECT_EQ(prepared.status, 200);
        EXPECT_EQ(prepared.body, fromDatabase.body);
        // Fatal, because the tag is sent back in the next request.
        ASSERT_NE(prepared.Header("ETag"), "");
        headers.emplace_back("If-None-Match", prepared.Header("ETag"));
        EXPECT_EQ(request((*cached)->Port(), headers).status, 304);
    }
    // A reload refreshes the cache: a language switched off is gone from the list, under a new tag.
    auto before = request((*cached)->Port());
    run("UPDATE kelt_language SET active = 0 WHERE id = 2");
    // Only the caching server is reloaded. The shared one reads the table each time and needs no
    // reload to give the expected list.
    auto reload = testhttp::Request((*cached)->Port(), "GET", "/api/v1/translations/reload");
    auto after = request((*cached)->Port(), {{"If-None-Match", before.Header("ETag")}});
    // Has to be read before the language is switched on again, or it would show the list as it was
    // before.
    auto fromDatabase = request(server_->Port());
    run("UPDATE kelt_language SET active = 1 WHERE id = 2");
    // Checked only now, so that a failed reload cannot leave Polish switched off for the other
    // tests.
    ASSERT_TRUE(reload);
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.Header("ETag"), before.Header("ETag"));
    EXPECT_EQ(after.body, fromDatabase.body);
    EXPECT_NE(after.body, before.body);
    EXPECT_EQ((*cached)->Stop(), 0);
}

// With compression on, the prepared bytes go gzip-compressed to a client that takes it, under a weak tag that
// If-None-Match matches as well as the plain one.
TEST_F(I18nEndpoints, CompressedTranslations) {
    testserver::Options options;
    options.env = testserver::DatabaseEnv(db_);
    options.env.emplace_back("SERVER_COMPRESSION", "true");
    auto compressing = testserver::Process::Start(options);
    ASSERT_TRUE(compressing) << compressing.error().Message();
    auto request = [&](Headers headers) {
        auto r = testhttp::Request((*compressing)->Port(), "GET", "/api/v1/translations", std::move(headers));
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r : testhttp::Response{};
    };
    auto plain = request({});
    auto gzip = request({{"Accept-Encoding", "gzip, deflate"}});
    // The shared server runs without compression, so turning it on must not change what a client
    // that does not ask for gzip receives.
    EXPECT_EQ(plain.body, get("/api/v1/translations").body);
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    // Vary is there on the uncompressed reply too, because a cache must not hand that one to
    // clients with another Accept-Encoding.
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gzip.status, 200);
    EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(gzip.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gzip.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_LT(gzip.body.size(), plain.body.size());
    // The compressed form shares the plain tag and only marks it weak: "abc" becomes W/"abc".
    EXPECT_EQ(gzip.Header("ETag"), "W/" + plain.Header("ETag"));
    // Its first bytes are gzip's magic number; the test's own client does not inflate.
    ASSERT_GE(gzip.body.size(), 2u);
    EXPECT_EQ(gzip.body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(request({{"Accept-Encoding", "gzip"}}).body, gzip.body);
    // Both forms of the tag are sent with a request for gzip, so a client that stored the plain
    // body is also told that it is current.
    for (const std::string& tag : {gzip.Header("ETag"), plain.Header("ETag")}) {
        auto r = request({{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
        EXPECT_EQ(r.status, 304) << tag;
        EXPECT_EQ(r.body, "") << tag;
    }
    // A small reply stays as it was.
    auto health = testhttp::Request((*compressing)->Port(), "GET", "/health", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Header("Content-Encoding"), "");
    EXPECT_EQ(health->Header("Vary"), "");
    EXPECT_EQ((*compressing)->Stop(), 0);
}

// A server whose database is unreachable from the start: the store stays empty and the endpoints that
// need the database fail in their own way.
TEST(I18nWithoutDatabase, EndpointsFailAndMessagesAreKeys) {
    testserver::Options options;
    options.env = {{"DB_HOST", "127.0.0.1"},
                   {"DB_PORT", std::to_string(testserver::FreePort())},
                   {"DB_USER", "nobody"},
                   {"DB_NAME", "none"},
                   {"EMAIL_ENABLED", "false"}};
    auto server = testserver::Process::Start(options);
    // The server must start all the same; failing to load the translations is only a warning,
    // checked at the end.
    ASSERT_TRUE(server) << server.error().Message();
    auto port = (*server)->Port();
    auto langs = testhttp::Request(port, "GET", "/api/v1/langs");
    auto reload = testhttp::Request(port, "GET", "/api/v1/translations/reload");
    auto translations = testhttp::Request(port, "GET", "/api/v1/translations");
    auto settings = testhttp::Request(port, "GET", "/api/v1/settings");
    // Fatal, because each of the four results is dereferenced below.
    ASSERT_TRUE(langs && reload && translations && settings);
    EXPECT_EQ(langs->status, 400);
    EXPECT_EQ(langs->body, R"({"message":"message_nok"})");
    EXPECT_EQ(reload->status, 500);
    // Another message than the one for a missing translations table: here it is the languages that
    // could not be loaded, and with no texts in memory the key itself is sent.
    EXPECT_EQ(reload->body, R"({"message":"langs_not_loaded"})");
    // Unlike the other two, this endpoint answers from memory, so an empty table is a success with
    // no items.
    EXPECT_EQ(translations->status, 200);
    EXPECT_EQ(translations->body, R"({"message":"translations_loaded","items":{}})");
    EXPECT_NE(settings->body.find(R"("features":{"email_enabled":false,"oauth_google":false})"), std::string::npos)
        << settings->body;
    EXPECT_NE((*server)->Stderr().find("Warning: Failed to load translations on startup: "), std::string::npos)
        << (*server)->Stderr();
    EXPECT_EQ((*server)->Stop(), 0);
}

}  // namespace
