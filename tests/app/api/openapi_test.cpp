/*
 * Checks the two OpenAPI documents compiled into the program against three things: values written
 * out here, the routes that a server reports after its setup, and the JSON files in the source
 * tree. Each test parses or fetches its document afresh, so none depends on another having run.
 * Boost.JSON keeps object members in the order of the text, so the lists of operations, schemas
 * and properties pin their order too. The comparisons with the server's routes go through sorted
 * maps and sets and ignore it.
 */
#include "app/api/api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/delivery/web/init.hpp"
#include "platform/text/text.hpp"

namespace {

namespace js = boost::json;

// Parses the published document for one test. A parse error is recorded as a failure, but the
// caller still gets an empty object and goes on. The result is the caller's own copy, which the
// tests keep non-const because operator[] on a Boost.JSON object inserts a null for a key that is
// not there.
js::object document() {
    boost::system::error_code ec;
    js::value v = js::parse(api::ApenapiJson(), ec);
    EXPECT_FALSE(ec) << ec.message();
    return v.is_object() ? v.as_object() : js::object{};
}

// A value that is no string, such as the null of a missing key, reads as empty, so it shows up as
// a failed comparison with the expected text.
std::string text(const js::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

TEST(OpenAPI, Header) {
    js::object doc = document();
    EXPECT_EQ(text(doc["openapi"]), "3.0.3");
    js::object& info = doc["info"].as_object();
    EXPECT_EQ(text(info["title"]), "kelt API");
    EXPECT_EQ(text(info["description"]), "Authentication, user management, and repository time tracking API");
    EXPECT_EQ(text(info["version"]), "1.0.0");
    EXPECT_EQ(text(info["contact"].as_object()["name"]), "API Support");
    // Asserted, not just expected, because the next lines index the first element.
    ASSERT_EQ(doc["servers"].as_array().size(), 1u);
    EXPECT_EQ(text(doc["servers"].as_array()[0].as_object()["url"]), "http://localhost:3000");
    EXPECT_EQ(text(doc["servers"].as_array()[0].as_object()["description"]), "Development server");
    std::vector<std::string> tags;
    for (const auto& t : doc["tags"].as_array()) tags.push_back(text(t.as_object().at("name")));
    // Compared as vectors, so the order of the tags counts as well as their names.
    EXPECT_EQ(tags, (std::vector<std::string>{"Health", "Auth", "Languages", "Repo", "Admin", "Settings", "Products"}));
}

// Flattens the document into one row per operation and compares the rows with the table by
// position. Moving an operation within the document therefore fails the test even when its content
// is unchanged, and a new one needs its row at the same place in the table.
TEST(OpenAPI, OperationsInOrder) {
    struct Op {
        // responses holds the status codes in document order with one blank between them, as in
        // "200 400 401".
        std::string method, path, tag, summary, responses;
        bool guarded = false;  // behind the sign-in guard; every other operation is public
    };
    // Rows that leave out the last value keep guarded at false.
    const std::vector<Op> want = {
        {"get", "/health", "Health", "Health check", "200"},
        {"get", "/api/v1/langs", "Languages", "Get active languages", "200"},
        {"get", "/api/v1/translations", "Languages", "Get translations", "200 400"},
        {"get", "/api/v1/translations/reload", "Languages", "Reload translations", "200 500"},
        {"post", "/api/v1/public/auth/login", "Auth", "User login", "200 400 401 403 429"},
        {"post", "/api/v1/public/auth/register", "Auth", "User registration", "201 400 409 429"},
        {"post", "/api/v1/public/auth/complete-registration", "Auth", "Complete registration", "201 400 403 429"},
        {"post", "/api/v1/public/auth/forgot-password", "Auth", "Request password reset", "200 400 429"},
        {"post", "/api/v1/public/auth/reset-password", "Auth", "Reset password", "200 400 429"},
        {"post", "/api/v1/public/auth/logout", "Auth", "User logout", "200 403"},
        {"post", "/api/v1/public/auth/refresh", "Auth", "Refresh access token", "200 400 401 403 429"},
        {"get", "/api/v1/public/auth/me", "Auth", "Get current user", "200 401 403", true},
        {"get", "/api/v1/public/auth/google", "Auth", "Google OAuth2 login", "303 500"},
        {"get", "/api/v1/public/auth/google/callback", "Auth", "Google OAuth2 callback", "303 400 500"},
        {"get", "/api/v1/restricted/repo/get-repos", "Repo", "Get accessible repositories", "200 400 401", true},
        {"get", "/api/v1/restricted/repo/get-years", "Repo", "Get available years for a repository", "200 400 401",
         true},
        {"get", "/api/v1/restricted/repo/get-quarters", "Repo", "Get quarterly time data for a repository",
         "200 400 401", true},
        {"get", "/api/v1/restricted/repo/get-issues", "Repo", "Get issues with time summaries", "200 400 401", true},
        {"get", "/api/v1/restricted/product-description/get-product-description", "Products",
         "Get a product description", "200 400 401 403 500", true},
        {"get", "/api/v1/settings", "Settings", "Get application settings", "200"},
    };
    js::object doc = document();
    std::vector<Op> got;
    for (const auto& [path, item] : doc["paths"].as_object()) {
        // Each member of a path item is taken for an operation, so members that apply to the whole
        // path, such as shared parameters, would fail the test.
        for (const auto& [method, opValue] : item.as_object()) {
            const js::object& op = opValue.as_object();
            // The guard takes the token from the Authorization header or else from the cookie.
            ASSERT_TRUE(op.contains("security")) << path;
            // The serialized form compares the whole value at once. An empty array means that no
            // sign-in is needed; two separate objects mean that either scheme is enough, whereas
            // one object holding both names would demand both together.
            const std::string security = js::serialize(op.at("security"));
            EXPECT_TRUE(security == "[]" || security == R"([{"CookieAuth":[]},{"BearerAuth":[]}])") << path;
            // The tag stays empty here and is filled in once the next line has made sure that
            // there is exactly one.
            Op o{std::string(method), std::string(path), "", text(op.at("summary")), "", security != "[]"};
            ASSERT_EQ(op.at("tags").as_array().size(), 1u) << path;
            o.tag = text(op.at("tags").as_array()[0]);
            for (const auto& [status, _] : op.at("responses").as_object()) {
                // The blank goes in front of every code but the first, so the text matches the
                // table without a trailing one.
                o.responses += (o.responses.empty() ? "" : " ") + std::string(status);
            }
            got.push_back(o);
        }
    }
    // The loop indexes got by the positions of want, so different lengths must end the test here.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // Method and path report the row's number, since the path itself may be what differs; the
        // checks after them name the expected path.
        EXPECT_EQ(got[i].method, want[i].method) << i;
        EXPECT_EQ(got[i].path, want[i].path) << i;
        EXPECT_EQ(got[i].tag, want[i].tag) << want[i].path;
        EXPECT_EQ(got[i].summary, want[i].summary) << want[i].path;
        EXPECT_EQ(got[i].responses, want[i].responses) << want[i].path;
        EXPECT_EQ(got[i].guarded, want[i].guarded) << want[i].path;
    }

    // Query parameters that the operations name.
    auto params = [&](const char* path) {
        // Collects the names of the query parameters of the path's get operation in document
        // order, leaving out those carried elsewhere, such as in a header. Each name is followed
        // by a blank, which is why the expected texts end with one.
        std::string names;
        for (const auto& p : doc["paths"].as_object()[path].as_object()["get"].as_object()["parameters"].as_array()) {
            if (text(p.as_object().at("in")) == "query") names += text(p.as_object().at("name")) + " ";
        }
        return names;
    };
    EXPECT_EQ(params("/api/v1/translations"), "lang_id scope components ");
    EXPECT_EQ(params("/api/v1/public/auth/google/callback"), "code state ");
    EXPECT_EQ(params("/api/v1/restricted/repo/get-issues"), "repoID year quarter page_number elements_per_page ");
    EXPECT_EQ(params("/api/v1/restricted/product-description/get-product-description"),
              "productID productShopID productLangID ");
}

// Pins the names of all schemas and their order, the property names of eight of them, and the two
// ways to send the access token, by cookie or as a bearer header.
TEST(OpenAPI, SchemasAndSecurity) {
    js::object doc = document();
    js::object& components = doc["components"].as_object();
    std::vector<std::string> names;
    for (const auto& [name, _] : components["schemas"].as_object()) names.emplace_back(name);
    // The order is that of the document, so a new schema belongs at the matching place in this
    // list and not simply at its end.
    EXPECT_EQ(names, (std::vector<std::string>{"LoginRequest", "RegisterRequest", "CompleteRegistrationRequest",
                                               "ResetPasswordRequest", "AuthResponse", "UserSession", "Error",
                                               "Language", "QuarterData", "IssueTimeSummary", "PaginatedIssues",
                                               "SettingsResponse", "AppSettings", "ServerSettings", "AuthSettings",
                                               "FeatureFlags", "VersionInfo", "ProductDescription"}));
    auto properties = [&](const char* schema) {
        // Joins the property names in document order, each followed by a blank. Only names are
        // compared; types and required fields are not looked at.
        std::string keys;
        for (const auto& [k, _] : components["schemas"].as_object()[schema].as_object()["properties"].as_object()) {
            keys += std::string(k) + " ";
        }
        return keys;
    };
    EXPECT_EQ(properties("Error"), "error ");
    EXPECT_EQ(properties("UserSession"), "user_id email username role first_name last_name lang ");
    EXPECT_EQ(properties("AuthResponse"), "access_token token_type expires_in user ");
    EXPECT_EQ(properties("SettingsResponse"), "app server auth features version ");
    EXPECT_EQ(properties("AppSettings"), "name environment base_url password_regex ");
    EXPECT_EQ(properties("VersionInfo"), "version commit build_date ");
    EXPECT_EQ(properties("Language"),
              "id created_at updated_at deleted_at name iso_code lang_code date_format date_format_short rtl "
              "is_default active flag ");
    EXPECT_EQ(properties("ProductDescription"),
              "product_id shop_id lang_id description description_short link_rewrite meta_description "
              "meta_keywords meta_title name available_now available_later delivery_in_stock delivery_out_stock "
              "usage ");

    js::object& security = components["securitySchemes"].as_object();
    // js::serialize keeps the quotes of a JSON string, so the expected text has them too, unlike
    // the lines below that use text().
    EXPECT_EQ(js::serialize(security["CookieAuth"].as_object()["type"]), R"("apiKey")");
    EXPECT_EQ(text(security["CookieAuth"].as_object()["in"]), "cookie");
    EXPECT_EQ(text(security["CookieAuth"].as_object()["name"]), "access_token");
    EXPECT_EQ(text(security["BearerAuth"].as_object()["type"]), "http");
    EXPECT_EQ(text(security["BearerAuth"].as_object()["scheme"]), "bearer");
    EXPECT_EQ(text(security["BearerAuth"].as_object()["bearerFormat"]), "JWT");
}

// Compares routes and document in both directions: a served route that is not documented fails,
// and so does a documented operation that no route serves. The three sets hold the accepted
// exceptions, so a new route must either be documented or be entered in one of them.
TEST(OpenAPI, EveryApiRouteIsDocumentedWithItsMethods) {
    // The icon, the documentation itself, the front-end files and the operators' endpoints are served but
    // are not part of the API.
    const std::set<std::string> notApi = {"/favicon.ico",    "/openapi.json", "/swagger", "/swagger/index.html",
                                          "/swagger/assets", "/swagger-ui/*", "/*",       "/health/live",
                                          "/health/ready",   "/metrics"};
    // Documented for the front end, served by no route yet.
    const std::set<std::string> notServed = {"/api/v1/restricted/repo/get-repos", "/api/v1/restricted/repo/get-years",
                                             "/api/v1/restricted/repo/get-quarters",
                                             "/api/v1/restricted/repo/get-issues"};

    // Served beyond the published document; the server's own document lists them.
    const std::set<std::string> serverOnly = {
        "/api/v1/public/auth/resend-confirmation", "/api/v1/public/auth/confirm-email",
        "/api/v1/restricted/auth/change-password", "/api/v1/restricted/auth/sessions",
        "/api/v1/restricted/auth/sessions/*",      "/api/v1/restricted/auth/logout-all",
        "/api/v1/restricted/auth/change-email",    "/api/v1/restricted/auth/delete-account"};

    auto server = web::New();
    // A failed setup ends the test here, before its routes are compared.
    ASSERT_TRUE(server->Setup().ok());
    std::map<std::string, std::set<std::string>> served;
    for (const auto& route : server->App().Routes()) {
        if (!notApi.contains(route.path) && !serverOnly.contains(route.path)) {
            // The document writes methods in lower case, so the route's method is lowered to
            // match. Routes that share a path are merged into one set: GET and POST on the same
            // path give {"get", "post"}.
            served[route.path].insert(text::AsciiLower(route.method));
        }
    }

    std::map<std::string, std::set<std::string>> documented;
    js::object doc = document();
    for (const auto& [path, item] : doc["paths"].as_object()) {
        if (notServed.contains(path)) {
            // Keeps the exception list up to date: as soon as one of these paths gets a route, the
            // test fails until its entry is removed and the path is compared like the others.
            EXPECT_FALSE(served.contains(path)) << path << " is served now: drop it from notServed";
            continue;
        }
        for (const auto& [method, _] : item.as_object()) documented[std::string(path)].insert(std::string(method));
    }
    // One comparison of the maps covers the paths and the methods of each path.
    EXPECT_EQ(served, documented);
}

// The server's own document lists exactly the routes it registers, with their methods, and no other; the
// contract test holds their replies to it.
TEST(ServerOpenAPI, ListsExactlyTheRegisteredRoutes) {
    // Shorter than the set in the test above: the health and metrics endpoints are missing from it
    // because the server's own document has to list them.
    const std::set<std::string> notApi = {"/favicon.ico",    "/openapi.json", "/swagger", "/swagger/index.html",
                                          "/swagger/assets", "/swagger-ui/*", "/*"};
    auto server = web::New();
    ASSERT_TRUE(server->Setup().ok());
    std::map<std::string, std::set<std::string>> served;
    for (const auto& route : server->App().Routes()) {
        if (!notApi.contains(route.path)) served[route.path].insert(text::AsciiLower(route.method));
    }
    // Registered only with METRICS_ENABLED, which these settings leave off.
    EXPECT_FALSE(served.contains("/metrics"));
    // The document lists this endpoint whether or not it is switched on, so the entry is added by
    // hand. The check before it makes sure that no registered route is overwritten.
    served["/metrics"] = {"get"};

    boost::system::error_code ec;
    js::value doc = js::parse(api::ServerOpenAPIJson(), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::map<std::string, std::set<std::string>> documented;
    for (const auto& [path, item] : doc.at("paths").as_object()) {
        // A trailing path parameter ("/sessions/{id}") is a route of the prefix and everything below it.
        std::string route(path);
        if (route.ends_with('}') && route.rfind("/{") != std::string::npos)
            route.replace(route.rfind("/{"), std::string::npos, "/*");
        // Methods are added to the route's set and not assigned, since different document paths
        // can be rewritten to the same route.
        for (const auto& [method, _] : item.as_object()) documented[route].insert(std::string(method));
    }
    EXPECT_EQ(served, documented);
    // "Try it out" calls the server the page came from.
    EXPECT_EQ(js::serialize(doc.at("servers")), R"([{"url":"/","description":"This server"}])");
}

// Compares the compiled-in texts with the JSON files they should equal, so a difference of a
// single blank or line end fails. It reads the source tree at run time and is skipped, not failed,
// when the environment does not say where that is.
TEST(OpenAPI, CompiledInByteForByte) {
    const char* source = std::getenv("KELT_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "KELT_SOURCE_DIR is not set";
    // Binary mode, so that no platform translates line ends and hides or causes a difference.
    std::ifstream in(std::string(source) + "/app/api/openapi.json", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream file;
    // Copies the whole file through its buffer, including the white space that formatted reading
    // would skip.
    file << in.rdbuf();
    EXPECT_EQ(api::ApenapiJson(), file.str());
    std::ifstream server(std::string(source) + "/app/api/openapi.server.json", std::ios::binary);
    ASSERT_TRUE(server);
    std::stringstream serverFile;
    serverFile << server.rdbuf();
    EXPECT_EQ(api::ServerOpenAPIJson(), serverFile.str());
}

}  // namespace
