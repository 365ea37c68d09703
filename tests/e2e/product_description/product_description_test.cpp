// The product description endpoint through the real binary, behind the guard of the restricted routes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

// Runs the real server binary against its own test database and checks the product description
// endpoint over HTTP. The suite's set-up inserts one customer and one product row, starts the
// server and logs in; the resulting server and token are shared by every test. Tests send queries
// through get() and compare status and body, while serviceLines() reads back what the service
// printed for that customer, which shows whether a request got past parameter checking.
constexpr const char* kPath = "/api/v1/restricted/product-description/get-product-description";

class ProductDescription : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto options = testdb::Create("e2e_product_description");
        ASSERT_TRUE(options.ok()) << options.error().Message();
        // Cost 4 is the lowest bcrypt allows, so hashing adds little time. The hash carries its
        // own cost and salt, and its alphabet has no quote, so it can be joined into the SQL text
        // below.
        auto hash = crypto::BcryptHash("Reader-password-1", 4);
        ASSERT_TRUE(hash.ok());
        // Customer id 31 is the prefix serviceLines() filters on. The product row has markup in
        // its name and a NULL description, and leaves out the other text columns, for the escaping
        // and null checks in RowWithNullColumns.
        const auto fixture = testdb::Run(
            *options,
            "INSERT INTO kelt_customers (id, email, password, provider, is_active, email_verified, lang, created_at, "
            "updated_at) VALUES (31, 'reader@example.test', '" +
                *hash +
                "', 'local', 1, 1, 'en', NOW(), NOW());"
                "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name, description) "
                "VALUES (5, 1, 2, 'Mug <b>', NULL)");
        ASSERT_TRUE(fixture.ok()) << fixture.error().Message();

        auto env = testserver::DatabaseEnv(*options);
        env.insert(env.end(), {{"AUTH_JWT_SECRET", "product-e2e-secret"},
                               {"AUTH_JWT_EXPIRATION", "900"},
                               {"AUTH_REFRESH_EXPIRATION", "86400"}});
        testserver::Options server_options;
        server_options.env = env;
        auto server = testserver::Process::Start(server_options);
        ASSERT_TRUE(server.ok()) << server.error().Message();
        // Ownership passes to the raw static pointer here; TearDownTestSuite deletes it.
        server_ = server.value().release();

        auto login = testhttp::Request(server_->Port(), "POST", "/api/v1/public/auth/login",
                                       {{"Content-Type", "application/json"}},
                                       R"({"email":"reader@example.test","password":"Reader-password-1"})");
        ASSERT_TRUE(login.ok());
        ASSERT_EQ(login->status, 200) << login->body;
        // Assigned last, so a non-null token means every earlier step succeeded.
        token_ = new std::string(boost::json::parse(login->body).at("access_token").as_string());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete token_;
    }
    // A failed ASSERT only leaves SetUpTestSuite, so this check stops a test body from
    // dereferencing null pointers.
    void SetUp() override { ASSERT_NE(token_, nullptr); }

    static testhttp::Response get(const std::string& query, bool with_token = true) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (with_token) headers.emplace_back("Authorization", "Bearer " + *token_);
        auto r = testhttp::Request(server_->Port(), "GET", std::string(kPath) + query, headers);
        EXPECT_TRUE(r.ok()) << query;
        // A transport failure is recorded above and yields a default response, so the caller's
        // checks run without reading an error as a value.
        return r.ok() ? *r : testhttp::Response{};
    }

    // Lines the service wrote to standard output for this user, for every request answered so far: their
    // lines come before the request-log line of a request made now to a path of its own.
    static std::vector<std::string> serviceLines() {
        static int marks = 0;
        // A new number per call keeps the wait from matching an earlier mark, and the blank after
        // the path keeps mark 1 from matching mark 10.
        const std::string mark = "/log-mark-" + std::to_string(++marks);
        EXPECT_TRUE(testhttp::Request(server_->Port(), "GET", mark).ok());
        EXPECT_TRUE(server_->WaitForStdout("| " + mark + " ")) << server_->Stdout();
        std::vector<std::string> lines;
        std::istringstream in(server_->Stdout());
        for (std::string line; std::getline(in, line);) {
            // Matches only at the start of the line; request-log lines begin with a time such as
            // 31:, never "31 ".
            if (line.rfind("31 ", 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    static inline testserver::Process* server_ = nullptr;
    static inline std::string* token_ = nullptr;
};

TEST_F(ProductDescription, RowWithNullColumns) {
    const auto r = get("?productID=5&productShopID=1&productLangID=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body,
              R"({"product_id":5,"shop_id":1,"lang_id":2,"description":"","description_short":"","link_rewrite":"",)"
              R"("meta_description":"","meta_keywords":"","meta_title":"","name":"Mug \u003cb\u003e",)"
              R"("available_now":"","available_later":"","delivery_in_stock":"","delivery_out_stock":"","usage":""})");
    EXPECT_EQ(serviceLines().back(), "31 5 1 2");
}

TEST_F(ProductDescription, MissingRowIsAnInternalError) {
    // Product 6 has no row. Language -1 passes parameter checking and is converted to unsigned 64
    // bits, so it is logged as 2^64 - 1 and finds no row either.
    for (const char* query :
         {"?productID=6&productShopID=1&productLangID=2", "?productID=5&productShopID=1&productLangID=-1"}) {
        const auto r = get(query);
        EXPECT_EQ(r.status, 500) << query;
        EXPECT_EQ(r.body, R"({"error":"error.err_internal_server_error"})") << query;
    }
    EXPECT_EQ(serviceLines().back(), "31 5 1 18446744073709551615");
}

TEST_F(ProductDescription, BadParametersNeverReachTheDatabase) {
    // The service prints a line per lookup, so an unchanged count after the loop shows that each
    // query was refused earlier.
    const size_t before = serviceLines().size();
    for (const char* query :
         {"", "?productID=5&productLangID=2", "?productID=&productShopID=1&productLangID=2",
          "?productID=%205&productShopID=1&productLangID=2", "?productID=5%20&productShopID=1&productLangID=2",
          "?productID=5.0&productShopID=1&productLangID=2",
          "?productID=5&productShopID=12345678901234567890&productLangID=2",
          "?productID=5&productShopID=1&productLangID=0x2", "?productid=5&productShopID=1&productLangID=2"}) {
        const auto r = get(query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body, R"({"error":"error.err_bad_attribute"})") << query;
    }
    EXPECT_EQ(serviceLines().size(), before);
}

TEST_F(ProductDescription, GuardAnswersWithoutToken) {
    // The query is the one that succeeds with a token, so the missing header alone accounts for
    // the 401.
    const auto r = get("?productID=5&productShopID=1&productLangID=2", false);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"authorization token required"})");
}

}  // namespace
