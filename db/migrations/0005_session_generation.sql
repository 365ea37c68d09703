SET NAMES utf8mb4;

-- Signing an account out everywhere must hold against a refresh running at the same time: a password reset
-- counts the customer's generation up in the statement that changes the password, each refresh token keeps
-- the generation it was issued under, and a token works only while the two are equal.
ALTER TABLE kelt_customers
    ADD COLUMN sessions_generation BIGINT UNSIGNED NOT NULL DEFAULT 0 AFTER password;

ALTER TABLE kelt_refresh_tokens
    ADD COLUMN sessions_generation BIGINT UNSIGNED NOT NULL DEFAULT 0 AFTER customer_id;
