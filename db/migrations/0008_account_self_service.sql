SET NAMES utf8mb4;

-- A signed-in user changes the address (confirmed from the new mailbox through a one-time token, stored
-- hashed) and deletes the account; a deleted account gives its address up and keeps it in deleted_email.
ALTER TABLE kelt_customers
    ADD COLUMN pending_email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '' AFTER deleted_at,
    ADD COLUMN email_change_token_hash VARCHAR(64) NOT NULL DEFAULT '' AFTER pending_email,
    ADD COLUMN email_change_expires DATETIME(3) NULL AFTER email_change_token_hash,
    ADD COLUMN deleted_email VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL AFTER email_change_expires;

-- The texts of these flows; a database without the languages or components of the seed gets none.
INSERT IGNORE INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 1, 2, 'err_wrong_password', 'The current password is not correct.'),
    (2, 1, 2, 'err_wrong_password', 'Obecne hasło jest nieprawidłowe.'),
    (1, 1, 2, 'err_password_required', 'Please enter your password.'),
    (2, 1, 2, 'err_password_required', 'Podaj swoje hasło.'),
    (1, 1, 2, 'err_invalid_email_change_token', 'The confirmation link is invalid or has already been used.'),
    (2, 1, 2, 'err_invalid_email_change_token', 'Link potwierdzający jest nieprawidłowy lub został już użyty.'),
    (1, 1, 2, 'err_email_change_token_expired', 'The confirmation link has expired.'),
    (2, 1, 2, 'err_email_change_token_expired', 'Link potwierdzający wygasł.'),
    (1, 1, 2, 'err_google_only_account', 'This account signs in with Google and has no password.'),
    (2, 1, 2, 'err_google_only_account', 'To konto loguje się przez Google i nie ma hasła.'),
    (1, 1, 2, 'err_fresh_sign_in_required', 'Please sign in again, then repeat this step within five minutes.'),
    (2, 1, 2, 'err_fresh_sign_in_required', 'Zaloguj się ponownie i powtórz ten krok w ciągu pięciu minut.'),
    (1, 1, 3, 'auth_email_change_requested', 'We have sent a confirmation link to the new address. The change takes effect once you open it.'),
    (2, 1, 3, 'auth_email_change_requested', 'Wysłaliśmy link potwierdzający na nowy adres. Zmiana nastąpi po jego otwarciu.'),
    (1, 1, 3, 'auth_email_changed', 'Your e-mail address has been changed.'),
    (2, 1, 3, 'auth_email_changed', 'Adres e-mail został zmieniony.'),
    (1, 1, 3, 'auth_account_deleted', 'Your account has been deleted.'),
    (2, 1, 3, 'auth_account_deleted', 'Twoje konto zostało usunięte.'),
    (1, 1, 4, 'email_change_subject', 'Confirm your new e-mail address'),
    (2, 1, 4, 'email_change_subject', 'Potwierdź nowy adres e-mail'),
    (1, 1, 4, 'email_change_title', 'Confirm your new e-mail address'),
    (2, 1, 4, 'email_change_title', 'Potwierdź nowy adres e-mail'),
    (1, 1, 4, 'email_change_message1', 'You asked to use this address for your account. Click the button below to confirm it.'),
    (2, 1, 4, 'email_change_message1', 'Poprosiłeś o używanie tego adresu dla swojego konta. Kliknij poniższy przycisk, aby go potwierdzić.'),
    (1, 1, 4, 'email_change_button', 'Confirm new address'),
    (2, 1, 4, 'email_change_button', 'Potwierdź nowy adres'),
    (1, 1, 4, 'email_change_ignore', 'If you did not ask for this, ignore this message; your account keeps its address.'),
    (2, 1, 4, 'email_change_ignore', 'Jeśli to nie Ty, zignoruj tę wiadomość – konto zachowa dotychczasowy adres.'),
    (1, 1, 4, 'email_change_notice_subject', 'Your e-mail address is being changed'),
    (2, 1, 4, 'email_change_notice_subject', 'Twój adres e-mail jest zmieniany'),
    (1, 1, 4, 'email_change_notice_message', 'A change of the e-mail address of your account was requested. The new address must be confirmed before it takes effect. The new address is:'),
    (2, 1, 4, 'email_change_notice_message', 'Zlecono zmianę adresu e-mail Twojego konta. Nowy adres zacznie obowiązywać po potwierdzeniu. Nowy adres to:'),
    (1, 1, 4, 'email_change_notice_warning', 'if this was not you, reset your password now.'),
    (2, 1, 4, 'email_change_notice_warning', 'jeśli to nie Ty, natychmiast zresetuj hasło.'),
    (1, 1, 4, 'email_deleted_subject', 'Your account has been deleted'),
    (2, 1, 4, 'email_deleted_subject', 'Twoje konto zostało usunięte'),
    (1, 1, 4, 'email_deleted_message', 'Your account and its sessions have been removed. You can register again with this address at any time.'),
    (2, 1, 4, 'email_deleted_message', 'Twoje konto i jego sesje zostały usunięte. W każdej chwili możesz ponownie zarejestrować się tym adresem.');
