/*
 * Checks that an error is turned into one message and one HTTP status: GetErrorCode takes the
 * request context as well, since its text depends on the language, while GetErrorStatus needs the
 * error alone. The cases go from table errors, bare and wrapped, over fixed texts to unlisted
 * errors, which end as 500. The translation store outlives a single test, so the test that loads a
 * row also loads an empty list at its end, and the others count on getting bare keys back.
 */
#include "app/utils/responseErrors/responseErrors.hpp"

#include <gtest/gtest.h>

#include "app/utils/i18n/store.hpp"
#include "tests/support/fake_ctx/fake_ctx.hpp"

namespace {

using namespace responseErrors;

// The error is held by pointer so that the table's own object is looked up, not a copy with the
// same text. key is the exact text expected from GetErrorCode, which for the fixed replies is a
// sentence and not a translation key.
struct Case {
    const errors::Error* error;
    std::string key;
    int status;
};

const Case kVocabulary[] = {
    {&ErrInvalidBody, "error.err_invalid_body", 400},
    {&ErrInvalidCredentials, "error.err_invalid_credentials", 401},
    {&ErrNotAuthenticated, "error.err_not_authenticated", 401},
    {&ErrUserNotFound, "error.err_user_not_found", 400},
    {&ErrUserInactive, "error.err_user_inactive", 400},
    {&ErrEmailNotVerified, "error.err_email_not_verified", 400},
    {&ErrEmailExists, "error.err_email_exists", 409},
    {&ErrInvalidToken, "error.err_invalid_token", 401},
    {&ErrTokenExpired, "error.err_token_expired", 401},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required", 400},
    {&ErrEmailRequired, "error.err_email_required", 400},
    {&ErrEmailPasswordRequired, "error.err_email_password_required", 400},
    {&ErrTokenRequired, "error.err_token_required", 400},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required", 400},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token", 400},
    {&ErrResetTokenExpired, "error.err_reset_token_expired", 400},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match", 400},
    {&ErrInvalidPassword, "error.err_invalid_password", 400},
    {&ErrTokenPasswordRequired, "error.err_token_password_required", 400},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token", 400},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired", 400},
    {&ErrBadAttribute, "error.err_bad_attribute", 400},
    {&ErrInvalidEmail, "error.err_invalid_email", 400},
    {&ErrTooManyRequests, "error.err_too_many_requests", 429},
    {&ErrForbidden, "error.err_forbidden", 403},
};

TEST(ResponseErrors, EveryNamedErrorBareAndWrapped) {
    testctx::FakeCtx c;  // no language: messages are their keys
    for (const auto& v : kVocabulary) {
        SCOPED_TRACE(v.key);
        // Two layers lie around the table error, so a lookup that looked only at the outer error
        // or one step below it would miss the match.
        const auto wrapped = errors::Error::Wrap("outer: %w", errors::Error::Wrap("database error: %w", *v.error));
        for (const auto* err : {v.error, &wrapped}) {
            EXPECT_EQ(GetErrorCode(c, *err), v.key);
            EXPECT_EQ(GetErrorStatus(*err), v.status);
        }
    }
}

// The guard's refusals are fixed English texts, whatever the language; the Google state has its own status.
TEST(ResponseErrors, FixedRepliesAndTheirStatus) {
    testctx::FakeCtx c;
    c.SetLocal("langID", uint64_t{2});
    // ErrOAuthState shares its key with ErrInvalidToken but answers 400 where that one answers
    // 401, so the status has to follow the error and cannot be derived from the key.
    const Case fixed[] = {
        {&ErrAuthHeaderFormat, "invalid authorization header format", 401},
        {&ErrAuthTokenRequired, "authorization token required", 401},
        {&ErrAuthTokenRefused, "invalid or expired token", 401},
        {&ErrAuthUserUnknown, "user not found", 401},
        {&ErrAuthUserInactive, "user account is inactive", 403},
        {&ErrOAuthState, "error.err_invalid_token", 400},
    };
    for (const auto& v : fixed) {
        EXPECT_EQ(GetErrorCode(c, *v.error), v.key);
        EXPECT_EQ(GetErrorStatus(*v.error), v.status) << v.key;
    }
}

TEST(ResponseErrors, OtherErrorsAreInternal) {
    testctx::FakeCtx c;
    auto lower = errors::Error::Wrap("database error: %w", errors::Error::New("connection refused"));
    // The code 404 carried by the third error does not reach the client either: an error outside
    // the table gives 500 whatever it holds.
    for (const auto& err : {lower, errors::Error::New("boom"), errors::Error::WithCode(404, "Not Found"),
                            errors::Error::Named("invalid request body")}) {  // same text, other identity
        EXPECT_EQ(GetErrorCode(c, err), "error.err_internal_server_error") << err.Message();
        EXPECT_EQ(GetErrorStatus(err), 500) << err.Message();
    }
}

TEST(ResponseErrors, MessageIsTranslatedInTheRequestLanguage) {
    model::Translation t;
    t.LangID = 2;
    t.Scope.Name = "Backend";
    t.Component.Name = "error";
    // The lookup key is the component and this key joined by a dot, here error.err_token_expired.
    t.Key = "err_token_expired";
    t.Data = "Token wygasł";
    ASSERT_TRUE(i18n::TransStore().LoadTranslations({t}));
    testctx::FakeCtx c;
    c.SetLocal("langID", uint64_t{2});
    EXPECT_EQ(GetErrorCode(c, errors::Error::Wrap("refresh: %w", ErrTokenExpired)), "Token wygasł");
    // No row was loaded for this error, so its key comes back although the language is set.
    EXPECT_EQ(GetErrorCode(c, ErrEmailExists), "error.err_email_exists");
    ASSERT_TRUE(i18n::TransStore().LoadTranslations({}));
}

}  // namespace
