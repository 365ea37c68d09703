-- Demo data of a fresh installation: the languages, the server's scope, its texts and one product.
-- A plain list of INSERTs; translation texts are added below the scope and component rows.

SET NAMES utf8mb4;

INSERT INTO kelt_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, rtl, is_default, active, flag)
VALUES (1, NOW(3), 'English', 'en', 'en-US', 'm/d/Y H:i:s', 'm/d/Y', 0, 1, 1, 'gb');
INSERT INTO kelt_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, rtl, is_default, active, flag)
VALUES (2, NOW(3), 'Polish', 'pl', 'pl-PL', 'd.m.Y H:i:s', 'd.m.Y', 0, 0, 1, 'pl');

INSERT INTO kelt_scopes (id, name) VALUES (1, 'Backend');

INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, link_rewrite, meta_description,
                             meta_keywords, meta_title, name, available_now, available_later, delivery_in_stock,
                             delivery_out_stock, `usage`)
VALUES (1, 1, 1, '<p>A sturdy steel mug that keeps drinks hot for hours.</p>', '<p>Steel mug, 350 ml.</p>',
        'steel-mug', 'A sturdy steel mug.', 'mug, steel', 'Steel mug', 'Steel mug', 'In stock',
        'Back soon', '1-2 days', '7-10 days', NULL);
