-- Every table the installation needs. Loaded into an empty database (scripts/run.sh, tests);
-- "IF NOT EXISTS" (and "INSERT IGNORE") keeps a second load harmless, also on a database in use.

SET NAMES utf8mb4;

-- Accounts; rows are soft-deleted through deleted_at.
CREATE TABLE IF NOT EXISTS kelt_customers (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    -- The address's canonical form (the server computes it): one mailbox, one account. NULL for a row
    -- written by other means until kelt-server -migrate fills it.
    email_canonical VARBINARY(254) NULL,
    password VARCHAR(255) NOT NULL DEFAULT '',
    sessions_generation BIGINT UNSIGNED NOT NULL DEFAULT 0,
    first_name VARCHAR(100) NOT NULL DEFAULT '',
    last_name VARCHAR(100) NOT NULL DEFAULT '',
    role VARCHAR(20) NOT NULL DEFAULT 'user',
    provider VARCHAR(20) NOT NULL DEFAULT 'local',
    provider_id VARCHAR(255) NOT NULL DEFAULT '',
    avatar_url VARCHAR(500) NOT NULL DEFAULT '',
    is_active TINYINT(1) NOT NULL DEFAULT 1,
    email_verified TINYINT(1) NOT NULL DEFAULT 0,
    email_verification_token VARCHAR(255) NOT NULL DEFAULT '',
    email_verification_expires DATETIME(3) NULL,
    password_reset_token VARCHAR(255) NOT NULL DEFAULT '',
    password_reset_expires DATETIME(3) NULL,
    last_password_reset_request DATETIME(3) NULL,
    last_login_at DATETIME(3) NULL,
    lang VARCHAR(10) NOT NULL DEFAULT 'en',
    created_at DATETIME(3) NULL,
    updated_at DATETIME(3) NULL,
    deleted_at DATETIME(3) NULL,
    -- A change of address waiting for its confirmation from the new mailbox: the address and the SHA-256 of
    -- its one-time token.
    pending_email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    email_change_token_hash VARCHAR(64) NOT NULL DEFAULT '',
    email_change_expires DATETIME(3) NULL,
    -- The address a deleted account had; email then holds a placeholder, so the address is free again.
    deleted_email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
    PRIMARY KEY (id),
    UNIQUE KEY idx_kelt_customers_email (email),
    UNIQUE KEY idx_kelt_customers_email_canonical (email_canonical),
    KEY idx_kelt_customers_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Issued refresh tokens, stored as SHA-256 hashes; rows are really deleted (a rotated one is kept as a spent
-- marker while reuse detection is on). A session is a family: the sign-in a token descends from.
CREATE TABLE IF NOT EXISTS kelt_refresh_tokens (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    customer_id BIGINT UNSIGNED NOT NULL,
    sessions_generation BIGINT UNSIGNED NOT NULL DEFAULT 0,
    family_id BIGINT UNSIGNED NULL,
    token_hash VARCHAR(64) NOT NULL,
    expires_at DATETIME(3) NOT NULL,
    created_at DATETIME(3) NULL,
    signed_in_at DATETIME(3) NULL,
    rotated_at DATETIME(3) NULL,
    user_agent VARCHAR(255) NULL,
    client_address VARCHAR(45) NULL,
    PRIMARY KEY (id),
    KEY idx_kelt_refresh_tokens_customer_id (customer_id),
    UNIQUE KEY idx_kelt_refresh_tokens_token_hash (token_hash),
    KEY idx_kelt_refresh_tokens_family_id (family_id),
    KEY idx_kelt_refresh_tokens_expires_at (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Languages; soft-deleted through deleted_at.
CREATE TABLE IF NOT EXISTS kelt_language (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
    updated_at DATETIME(3) NULL,
    deleted_at DATETIME(3) NULL,
    name VARCHAR(128) NOT NULL,
    iso_code VARCHAR(2) NOT NULL,
    lang_code VARCHAR(5) NOT NULL,
    date_format VARCHAR(32) NOT NULL,
    date_format_short VARCHAR(32) NOT NULL,
    rtl TINYINT(1) NOT NULL DEFAULT 0,
    is_default TINYINT(1) NOT NULL DEFAULT 0 COMMENT 'there should be only one default language',
    active TINYINT(1) NOT NULL DEFAULT 1,
    flag VARCHAR(16) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_language_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS kelt_scopes (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    name VARCHAR(255) NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uk_scopes_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS kelt_components (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    name VARCHAR(255) NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uk_components_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One text per (language, scope, component, key). Languages, scopes and components cannot be removed
-- or renumbered while texts point to them.
CREATE TABLE IF NOT EXISTS kelt_translations (
    lang_id BIGINT UNSIGNED NOT NULL,
    scope_id BIGINT UNSIGNED NOT NULL,
    component_id BIGINT UNSIGNED NOT NULL,
    `key` VARCHAR(255) NOT NULL,
    data TEXT NULL,
    PRIMARY KEY (lang_id, scope_id, component_id, `key`),
    KEY idx_translations_scope_id (scope_id),
    KEY idx_translations_component_id (component_id),
    CONSTRAINT fk_translations_language FOREIGN KEY (lang_id) REFERENCES kelt_language (id)
        ON UPDATE RESTRICT ON DELETE RESTRICT,
    CONSTRAINT fk_translations_scope FOREIGN KEY (scope_id) REFERENCES kelt_scopes (id)
        ON UPDATE RESTRICT ON DELETE RESTRICT,
    CONSTRAINT fk_translations_component FOREIGN KEY (component_id) REFERENCES kelt_components (id)
        ON UPDATE RESTRICT ON DELETE RESTRICT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row (id 1): the generation of the translations. A reload through one instance counts it up;
-- instances that look for reloads elsewhere (I18N_RELOAD_POLL) reload their texts when it changes.
CREATE TABLE IF NOT EXISTS kelt_translation_generation (
    id TINYINT UNSIGNED NOT NULL,
    generation BIGINT UNSIGNED NOT NULL DEFAULT 0,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT IGNORE INTO kelt_translation_generation (id, generation) VALUES (1, 0);

-- The shop's language-dependent product texts (read only by the server).
CREATE TABLE IF NOT EXISTS ps_product_lang (
    id_product INT UNSIGNED NOT NULL,
    id_shop INT UNSIGNED NOT NULL DEFAULT 1,
    id_lang INT UNSIGNED NOT NULL,
    description TEXT NULL,
    description_short TEXT NULL,
    link_rewrite VARCHAR(128) NULL,
    meta_description VARCHAR(512) NULL,
    meta_keywords VARCHAR(255) NULL,
    meta_title VARCHAR(128) NULL,
    name VARCHAR(128) NULL,
    available_now VARCHAR(255) NULL,
    available_later VARCHAR(255) NULL,
    delivery_in_stock VARCHAR(255) NULL,
    delivery_out_stock VARCHAR(255) NULL,
    `usage` TEXT NULL,
    PRIMARY KEY (id_product, id_shop, id_lang)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
