#include "app/utils/responseErrors/responseErrors.hpp"

#include <gtest/gtest.h>

#include "app/db/db.hpp"
#include "app/service/langsService/langsService.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"
#include "tests/support/testdb/testdb.hpp"

// Every translated message of the error table has its text in the seed, in English (1) and Polish (2): a
// missing one reaches the client as its bare key.
namespace {

TEST(ResponseErrorsSeed, EveryTranslatedErrorHasBothTexts) {
    auto options = testdb::Create("response_errors_seed", /*with_seed=*/true);
    ASSERT_TRUE(options.ok()) << options.error().Message();
    auto handle = sql::DB::Open(*options);
    ASSERT_TRUE(handle.ok()) << handle.error().Message();
    db::SetDB(*handle);
    auto loaded = langsService::LangSrv().LoadTranslations();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();

    const errors::Error other = errors::Error::New("connection refused");
    for (uint64_t langID : {uint64_t{1}, uint64_t{2}}) {
        testctx::FakeCtx c;
        c.SetLocal("langID", langID);
        EXPECT_NE(responseErrors::GetErrorCode(c, other), "error.err_internal_server_error") << langID;
        for (const auto& entry : responseErrors::kErrors) {
            if (entry.key.empty()) continue;  // a fixed English reply
            EXPECT_NE(responseErrors::GetErrorCode(c, *entry.error), entry.key) << "language " << langID;
        }
    }
    db::SetDB(nullptr);
}

}  // namespace
