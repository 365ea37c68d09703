SET NAMES utf8mb4;

-- Sessions an account can see and end. A refresh token descends from a sign-in (its family: the id of the
-- family's first row, NULL on that row itself); rotation copies the family, the sign-in time and the client
-- of the last use into the new row. A rotated row is kept, with rotated_at set, while reuse detection is on,
-- so that presenting it again is recognised. expires_at is indexed for the purge of expired rows.
ALTER TABLE kelt_refresh_tokens
    ADD COLUMN family_id BIGINT UNSIGNED NULL AFTER sessions_generation,
    ADD COLUMN signed_in_at DATETIME(3) NULL AFTER created_at,
    ADD COLUMN rotated_at DATETIME(3) NULL AFTER signed_in_at,
    ADD COLUMN user_agent VARCHAR(255) NULL AFTER rotated_at,
    ADD COLUMN client_address VARCHAR(45) NULL AFTER user_agent,
    ADD KEY idx_kelt_refresh_tokens_family_id (family_id),
    ADD KEY idx_kelt_refresh_tokens_expires_at (expires_at);

-- The texts of the account self-service routes and of the password-changed mail.
INSERT IGNORE INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 1, 2, 'err_password_fields_required', 'Enter your current password and the new password twice.'),
    (2, 1, 2, 'err_password_fields_required', 'Podaj obecne hasło i dwukrotnie nowe hasło.'),
    (1, 1, 2, 'err_session_not_found', 'The session was not found.'),
    (2, 1, 2, 'err_session_not_found', 'Nie znaleziono sesji.'),
    (1, 1, 3, 'auth_password_changed', 'Your password has been changed. Your other sessions have been signed out.'),
    (2, 1, 3, 'auth_password_changed', 'Hasło zostało zmienione. Pozostałe sesje zostały wylogowane.'),
    (1, 1, 3, 'auth_session_ended', 'The session has been ended.'),
    (2, 1, 3, 'auth_session_ended', 'Sesja została zakończona.'),
    (1, 1, 3, 'auth_other_sessions_ended', 'Your other sessions have been signed out.'),
    (2, 1, 3, 'auth_other_sessions_ended', 'Pozostałe sesje zostały wylogowane.'),
    (1, 1, 3, 'auth_logged_out_everywhere', 'You have been signed out on every device.'),
    (2, 1, 3, 'auth_logged_out_everywhere', 'Wylogowano na wszystkich urządzeniach.'),
    (1, 1, 3, 'auth_confirmation_resent', 'If an unconfirmed account with this e-mail address exists, we have sent a new confirmation link.'),
    (2, 1, 3, 'auth_confirmation_resent', 'Jeśli istnieje niepotwierdzone konto z tym adresem e-mail, wysłaliśmy na nie nowy link potwierdzający.'),
    (1, 1, 4, 'email_password_changed_subject', 'Your password was changed'),
    (2, 1, 4, 'email_password_changed_subject', 'Twoje hasło zostało zmienione'),
    (1, 1, 4, 'email_password_changed_title', 'Password changed'),
    (2, 1, 4, 'email_password_changed_title', 'Hasło zmienione'),
    (1, 1, 4, 'email_password_changed_message1', 'The password of your account was changed just now, and every other session of the account was signed out.'),
    (2, 1, 4, 'email_password_changed_message1', 'Hasło do Twojego konta zostało właśnie zmienione, a wszystkie pozostałe sesje konta zostały wylogowane.'),
    (1, 1, 4, 'email_password_changed_warning', 'if you did not change it, reset your password at once and tell us.'),
    (2, 1, 4, 'email_password_changed_warning', 'jeśli to nie Ty je zmieniłeś, natychmiast zresetuj hasło i daj nam znać.');
