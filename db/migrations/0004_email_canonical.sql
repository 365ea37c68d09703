-- One mailbox, one account. Addresses were compared by the column's collation, which takes "ß" for "ss",
-- accented for plain letters and ignores zero-width characters, so different mailboxes met in one account.
-- Now email_canonical, the canonical form the server computes (trimmed, ASCII letters lower-cased, NFC, the
-- domain in IDNA form), names the account and compares byte for byte; email itself stays unique byte for
-- byte. The server fills email_canonical for the existing rows after these statements (a row whose address
-- has no canonical form, or shares it with another row, is reported and left without one).

SET NAMES utf8mb4;

ALTER TABLE kelt_customers
    MODIFY COLUMN email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    ADD COLUMN email_canonical VARBINARY(254) NULL AFTER email,
    ADD UNIQUE KEY idx_kelt_customers_email_canonical (email_canonical);
