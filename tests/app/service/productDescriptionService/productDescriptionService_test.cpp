/*
 * Reads product descriptions through ProductDescriptionService from a test database that is
 * created and filled once for the suite. The tests share that connection and only read, so their
 * order does not matter. They cover a full row, NULL columns, a missing row and a service without
 * a database, including the line of arguments that a call prints to standard output.
 */
#include "app/service/productDescriptionService/productDescriptionService.hpp"

#include <gtest/gtest.h>

#include "app/db/db.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

class ProductDescriptionServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto options = testdb::Create("product_description_service");
        ASSERT_TRUE(options.ok()) << options.error().Message();
        // Every text column of the first row has its own value, so two swapped columns would show.
        // The third row differs from the first in shop and name, which proves that the shop is
        // part of the lookup. The column usage is quoted because it is a reserved word in MySQL.
        auto fixture = testdb::Run(*options, R"(
            INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, link_rewrite,
                meta_description, meta_keywords, meta_title, name, available_now, available_later,
                delivery_in_stock, delivery_out_stock, `usage`)
            VALUES (7, 1, 2, 'd', 'ds', 'lr', 'md', 'mk', 'mt', 'n', 'an', 'al', 'dis', 'dos', 'u');
            INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name) VALUES (8, 1, 2, 'only a name');
            INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name) VALUES (7, 2, 2, 'other shop'))");
        ASSERT_TRUE(fixture.ok()) << fixture.error().Message();
        auto opened = sql::DB::Open(*options);
        ASSERT_TRUE(opened.ok()) << opened.error().Message();
        database = *opened;
    }
    // Releases the connection when the suite ends instead of leaving it to static destruction at
    // process exit.
    static void TearDownTestSuite() { database.reset(); }
    static inline std::shared_ptr<sql::DB> database;
};

TEST_F(ProductDescriptionServiceTest, ReadsTheRowOfTheThreeKeys) {
    productDescriptionService::ProductDescriptionService service(database);
    // The capture ends before the first assertion, since a failing ASSERT returns at once and
    // would leave standard output captured.
    testing::internal::CaptureStdout();
    // The first argument, 42, is printed but selects nothing: the row is found by product 7, shop
    // 1 and language 2.
    auto p = service.GetProductDescription(42, 7, 1, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(out, "42 7 1 2\n");
    EXPECT_EQ(p->ProductID, 7u);
    EXPECT_EQ(p->ShopID, 1u);
    EXPECT_EQ(p->LangID, 2u);
    const std::vector<std::string> texts = {
        p->Description, p->DescriptionShort, p->LinkRewrite,    p->MetaDescription, p->MetaKeywords,     p->MetaTitle,
        p->Name,        p->AvailableNow,     p->AvailableLater, p->DeliveryInStock, p->DeliveryOutStock, p->Usage};
    EXPECT_EQ(texts, (std::vector<std::string>{"d", "ds", "lr", "md", "mk", "mt", "n", "an", "al", "dis", "dos", "u"}));

    auto other = service.GetProductDescription(42, 7, 2, 2);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->Name, "other shop");
}

TEST_F(ProductDescriptionServiceTest, NullColumnsReadAsEmptyTexts) {
    productDescriptionService::ProductDescriptionService service(database);
    auto p = service.GetProductDescription(1, 8, 1, 2);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->Name, "only a name");
    // The insert left these columns out. They read as empty strings, so a caller cannot tell NULL
    // from an empty text.
    EXPECT_EQ(p->Description, "");
    EXPECT_EQ(p->Usage, "");
    EXPECT_EQ(p->DeliveryOutStock, "");
}

TEST_F(ProductDescriptionServiceTest, MissingRowIsAWrappedDatabaseError) {
    productDescriptionService::ProductDescriptionService service(database);
    // -1 taken as unsigned matches nothing rather than failing.
    for (const uint64_t lang : {uint64_t{3}, ~uint64_t{0}}) {
        testing::internal::CaptureStdout();
        auto p = service.GetProductDescription(5, 7, 1, lang);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().Message(), "database error: record not found");
        // The added prefix must not hide the cause: callers can still recognise a missing row by
        // its named error.
        EXPECT_TRUE(p.error().Is(sql::ErrRecordNotFound()));
        // Only the start is compared, so further output after the argument line is accepted.
        EXPECT_EQ(out.rfind("5 7 1 " + std::to_string(lang) + "\n", 0), 0u) << out;
    }
}

TEST_F(ProductDescriptionServiceTest, AbsentDatabaseFailsWithoutQuerying) {
    productDescriptionService::ProductDescriptionService service(nullptr);
    auto p = service.GetProductDescription(1, 7, 1, 2);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().Is(db::ErrNoDatabase()));
    EXPECT_EQ(p.error().Message(), "database error: " + db::ErrNoDatabase().Message());
}

}  // namespace
