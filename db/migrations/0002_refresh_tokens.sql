-- Created by the server itself before migrations existed; a database that has it is recognised as at
-- this version.

SET NAMES utf8mb4;

-- Issued refresh tokens, stored as SHA-256 hashes; rows are really deleted.
CREATE TABLE kelt_refresh_tokens (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    customer_id BIGINT UNSIGNED NOT NULL,
    token_hash VARCHAR(64) NOT NULL,
    expires_at DATETIME(3) NOT NULL,
    created_at DATETIME(3) NULL,
    PRIMARY KEY (id),
    KEY idx_kelt_refresh_tokens_customer_id (customer_id),
    UNIQUE KEY idx_kelt_refresh_tokens_token_hash (token_hash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
