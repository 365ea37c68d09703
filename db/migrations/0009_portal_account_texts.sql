SET NAMES utf8mb4;

-- The portal's texts for changing the e-mail address and deleting the account, scope "Portal", in English
-- and Polish: the same rows as db/seed.sql. As in 0006, rows that are there already are kept as they are,
-- ids are found by name, and a database without the portal's scope gets nothing.
INSERT IGNORE INTO kelt_translations (lang_id, scope_id, component_id, `key`, data)
SELECT l.id, s.id, c.id, t.text_key, t.text FROM (
    SELECT 'en' AS iso, 'account' AS component, 'change_email_title' AS text_key, 'Change the e-mail address' AS text
    UNION ALL SELECT 'pl', 'account', 'change_email_title', 'Zmiana adresu e-mail'
    UNION ALL SELECT 'en', 'account', 'change_email_intro', 'To use another address, enter it with your password. We will e-mail a confirmation link to the new address; the change takes effect once you open it.'
    UNION ALL SELECT 'pl', 'account', 'change_email_intro', 'Aby używać innego adresu, podaj go razem z hasłem. Wyślemy link potwierdzający na nowy adres; zmiana nastąpi po jego otwarciu.'
    UNION ALL SELECT 'en', 'account', 'change_email_new', 'New e-mail address'
    UNION ALL SELECT 'pl', 'account', 'change_email_new', 'Nowy adres e-mail'
    UNION ALL SELECT 'en', 'account', 'your_password', 'Your current password'
    UNION ALL SELECT 'pl', 'account', 'your_password', 'Twoje obecne hasło'
    UNION ALL SELECT 'en', 'account', 'change_email_submit', 'Send the confirmation link'
    UNION ALL SELECT 'pl', 'account', 'change_email_submit', 'Wyślij link potwierdzający'
    UNION ALL SELECT 'en', 'account', 'confirm_email_title', 'Confirming your new e-mail address'
    UNION ALL SELECT 'pl', 'account', 'confirm_email_title', 'Potwierdzanie nowego adresu e-mail'
    UNION ALL SELECT 'en', 'account', 'delete_title', 'Delete the account'
    UNION ALL SELECT 'pl', 'account', 'delete_title', 'Usuwanie konta'
    UNION ALL SELECT 'en', 'account', 'delete_intro', 'Deleting the account signs you out everywhere and cannot be undone. The e-mail address becomes free for a new registration.'
    UNION ALL SELECT 'pl', 'account', 'delete_intro', 'Usunięcie konta wylogowuje Cię wszędzie i nie można go cofnąć. Adres e-mail będzie można ponownie zarejestrować.'
    UNION ALL SELECT 'en', 'account', 'delete_start', 'Delete the account…'
    UNION ALL SELECT 'pl', 'account', 'delete_start', 'Usuń konto…'
    UNION ALL SELECT 'en', 'account', 'delete_warning', 'Are you sure? Enter your password and confirm to delete the account for good.'
    UNION ALL SELECT 'pl', 'account', 'delete_warning', 'Czy na pewno? Podaj hasło i potwierdź, aby trwale usunąć konto.'
    UNION ALL SELECT 'en', 'account', 'delete_google_hint', 'Signed in with Google? Leave the password empty: a sign-in from the last five minutes proves it is you.'
    UNION ALL SELECT 'pl', 'account', 'delete_google_hint', 'Logujesz się przez Google? Zostaw hasło puste: wystarczy logowanie z ostatnich pięciu minut.'
    UNION ALL SELECT 'en', 'account', 'delete_confirm', 'Delete my account permanently'
    UNION ALL SELECT 'pl', 'account', 'delete_confirm', 'Trwale usuń moje konto'
    UNION ALL SELECT 'en', 'account', 'delete_cancel', 'Cancel'
    UNION ALL SELECT 'pl', 'account', 'delete_cancel', 'Anuluj'
) AS t
JOIN kelt_language l ON l.iso_code = t.iso AND l.deleted_at IS NULL
JOIN kelt_scopes s ON s.name = 'Portal'
JOIN kelt_components c ON c.name = t.component;

-- Servers that watch the generation (I18N_RELOAD_POLL) load the new texts.
UPDATE kelt_translation_generation SET generation = generation + 1 WHERE id = 1;
