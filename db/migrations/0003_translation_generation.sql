SET NAMES utf8mb4;

-- One row (id 1): the generation of the translations. A reload through one instance counts it up;
-- instances that look for reloads elsewhere (I18N_RELOAD_POLL) reload their texts when it changes.
CREATE TABLE kelt_translation_generation (
    id TINYINT UNSIGNED NOT NULL,
    generation BIGINT UNSIGNED NOT NULL DEFAULT 0,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT INTO kelt_translation_generation (id, generation) VALUES (1, 0);
