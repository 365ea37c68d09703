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

-- Translations. Scope "Backend" holds every text the server looks up itself (component "be" for keys
-- without a dot); the server formats them printf-style, so a literal percent sign is written "%%".
INSERT INTO kelt_scopes (id, name) VALUES (2, 'Frontend');
INSERT INTO kelt_components (id, name) VALUES
    (1, 'be'),
    (2, 'error'),
    (3, 'auth'),
    (4, 'email'),
    (5, 'common'),
    (6, 'menu');

INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 1, 1, 'message_ok', 'Success'),
    (2, 1, 1, 'message_ok', 'Operacja zakończona powodzeniem'),
    (1, 1, 1, 'message_nok', 'Something went wrong'),
    (2, 1, 1, 'message_nok', 'Coś poszło nie tak'),
    (1, 1, 1, 'translations_loaded', 'Translations loaded'),
    (2, 1, 1, 'translations_loaded', 'Tłumaczenia zostały wczytane'),
    (1, 1, 1, 'translations_not_loaded', 'Translations could not be loaded'),
    (2, 1, 1, 'translations_not_loaded', 'Nie udało się wczytać tłumaczeń'),
    (1, 1, 1, 'langs_loaded', 'Languages and translations reloaded'),
    (2, 1, 1, 'langs_loaded', 'Języki i tłumaczenia zostały wczytane ponownie'),
    (1, 1, 1, 'langs_not_loaded', 'Languages and translations could not be reloaded'),
    (2, 1, 1, 'langs_not_loaded', 'Nie udało się ponownie wczytać języków i tłumaczeń');

INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 1, 2, 'err_invalid_body', 'The request is invalid.'),
    (2, 1, 2, 'err_invalid_body', 'Nieprawidłowe żądanie.'),
    (1, 1, 2, 'err_invalid_credentials', 'Invalid e-mail address or password.'),
    (2, 1, 2, 'err_invalid_credentials', 'Nieprawidłowy adres e-mail lub hasło.'),
    (1, 1, 2, 'err_not_authenticated', 'You are not signed in.'),
    (2, 1, 2, 'err_not_authenticated', 'Nie jesteś zalogowany.'),
    (1, 1, 2, 'err_user_not_found', 'User not found.'),
    (2, 1, 2, 'err_user_not_found', 'Nie znaleziono użytkownika.'),
    (1, 1, 2, 'err_user_inactive', 'This account is inactive.'),
    (2, 1, 2, 'err_user_inactive', 'To konto jest nieaktywne.'),
    (1, 1, 2, 'err_email_not_verified', 'Your e-mail address has not been confirmed yet.'),
    (2, 1, 2, 'err_email_not_verified', 'Adres e-mail nie został jeszcze potwierdzony.'),
    (1, 1, 2, 'err_email_exists', 'An account with this e-mail address already exists.'),
    (2, 1, 2, 'err_email_exists', 'Konto z tym adresem e-mail już istnieje.'),
    (1, 1, 2, 'err_invalid_token', 'The token is invalid.'),
    (2, 1, 2, 'err_invalid_token', 'Token jest nieprawidłowy.'),
    (1, 1, 2, 'err_token_expired', 'The token has expired.'),
    (2, 1, 2, 'err_token_expired', 'Token wygasł.'),
    (1, 1, 2, 'err_first_last_name_required', 'First and last name are required.'),
    (2, 1, 2, 'err_first_last_name_required', 'Imię i nazwisko są wymagane.'),
    (1, 1, 2, 'err_email_required', 'E-mail address is required.'),
    (2, 1, 2, 'err_email_required', 'Adres e-mail jest wymagany.'),
    (1, 1, 2, 'err_email_password_required', 'E-mail address and password are required.'),
    (2, 1, 2, 'err_email_password_required', 'Adres e-mail i hasło są wymagane.'),
    (1, 1, 2, 'err_token_required', 'Token is required.'),
    (2, 1, 2, 'err_token_required', 'Token jest wymagany.'),
    (1, 1, 2, 'err_refresh_token_required', 'Refresh token is required.'),
    (2, 1, 2, 'err_refresh_token_required', 'Token odświeżania jest wymagany.'),
    (1, 1, 2, 'err_invalid_reset_token', 'The password reset link is invalid.'),
    (2, 1, 2, 'err_invalid_reset_token', 'Link do resetowania hasła jest nieprawidłowy.'),
    (1, 1, 2, 'err_reset_token_expired', 'The password reset link has expired.'),
    (2, 1, 2, 'err_reset_token_expired', 'Link do resetowania hasła wygasł.'),
    (1, 1, 2, 'err_passwords_do_not_match', 'Passwords do not match.'),
    (2, 1, 2, 'err_passwords_do_not_match', 'Hasła nie są zgodne.'),
    (1, 1, 2, 'err_invalid_password', 'The password must be at least 10 characters long and contain at least one lowercase letter, one uppercase letter and one digit.'),
    (2, 1, 2, 'err_invalid_password', 'Hasło musi mieć co najmniej 10 znaków i zawierać co najmniej jedną małą literę, jedną wielką literę i jedną cyfrę.'),
    (1, 1, 2, 'err_token_password_required', 'Token and password are required.'),
    (2, 1, 2, 'err_token_password_required', 'Token i hasło są wymagane.'),
    (1, 1, 2, 'err_invalid_verification_token', 'The verification link is invalid.'),
    (2, 1, 2, 'err_invalid_verification_token', 'Link weryfikacyjny jest nieprawidłowy.'),
    (1, 1, 2, 'err_verification_token_expired', 'The verification link has expired.'),
    (2, 1, 2, 'err_verification_token_expired', 'Link weryfikacyjny wygasł.'),
    (1, 1, 2, 'err_bad_attribute', 'Invalid attribute.'),
    (2, 1, 2, 'err_bad_attribute', 'Nieprawidłowy atrybut.'),
    (1, 1, 2, 'err_invalid_email', 'This is not a valid e-mail address.'),
    (2, 1, 2, 'err_invalid_email', 'To nie jest prawidłowy adres e-mail.'),
    (1, 1, 2, 'err_too_many_requests', 'Too many attempts. Please wait a moment and try again.'),
    (2, 1, 2, 'err_too_many_requests', 'Zbyt wiele prób. Odczekaj chwilę i spróbuj ponownie.'),
    (1, 1, 2, 'err_forbidden', 'This request is not allowed.'),
    (2, 1, 2, 'err_forbidden', 'To żądanie jest niedozwolone.'),
    (1, 1, 2, 'err_internal_server_error', 'An internal server error occurred. Please try again later.'),
    (2, 1, 2, 'err_internal_server_error', 'Wystąpił wewnętrzny błąd serwera. Spróbuj ponownie później.');

INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 1, 3, 'auth_registration_successful', 'Registration successful. Check your inbox to confirm your e-mail address.'),
    (2, 1, 3, 'auth_registration_successful', 'Rejestracja zakończona pomyślnie. Sprawdź skrzynkę pocztową, aby potwierdzić adres e-mail.'),
    (1, 1, 3, 'auth_if_account_exists', 'If an account with this e-mail address exists, we have sent a link to reset the password.'),
    (2, 1, 3, 'auth_if_account_exists', 'Jeśli konto z tym adresem e-mail istnieje, wysłaliśmy na nie link do zresetowania hasła.'),
    (1, 1, 3, 'auth_password_reset_successfully', 'Your password has been changed. You can now sign in with the new password.'),
    (2, 1, 3, 'auth_password_reset_successfully', 'Hasło zostało zmienione. Możesz teraz zalogować się nowym hasłem.'),
    (1, 1, 3, 'auth_logged_out_successfully', 'You have been signed out.'),
    (2, 1, 3, 'auth_logged_out_successfully', 'Wylogowano pomyślnie.');

INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 1, 4, 'email_verification_subject', 'Confirm your e-mail address'),
    (2, 1, 4, 'email_verification_subject', 'Potwierdź swój adres e-mail'),
    (1, 1, 4, 'email_verification_title', 'Confirm your e-mail address'),
    (2, 1, 4, 'email_verification_title', 'Potwierdź swój adres e-mail'),
    (1, 1, 4, 'email_greeting', 'Hello!'),
    (2, 1, 4, 'email_greeting', 'Dzień dobry!'),
    (1, 1, 4, 'email_verification_message1', 'Thank you for signing up. To finish your registration, please confirm your e-mail address by clicking the button below.'),
    (2, 1, 4, 'email_verification_message1', 'Dziękujemy za rejestrację. Aby ją dokończyć, potwierdź swój adres e-mail, klikając poniższy przycisk.'),
    (1, 1, 4, 'email_verify_button', 'Confirm e-mail address'),
    (2, 1, 4, 'email_verify_button', 'Potwierdź adres e-mail'),
    (1, 1, 4, 'email_or_copy', 'If the button does not work, copy this link into your browser:'),
    (2, 1, 4, 'email_or_copy', 'Jeśli przycisk nie działa, skopiuj ten link do przeglądarki:'),
    (1, 1, 4, 'email_verification_note', 'The link is valid for 24 hours.'),
    (2, 1, 4, 'email_verification_note', 'Link jest ważny przez 24 godziny.'),
    (1, 1, 4, 'email_ignore', 'If you did not create an account, you can safely ignore this message.'),
    (2, 1, 4, 'email_ignore', 'Jeśli nie zakładałeś konta, możesz zignorować tę wiadomość.'),
    (1, 1, 4, 'email_footer', 'This message was sent automatically; please do not reply to it.'),
    (2, 1, 4, 'email_footer', 'Ta wiadomość została wysłana automatycznie, prosimy na nią nie odpowiadać.'),
    (1, 1, 4, 'email_password_reset_subject', 'Reset your password'),
    (2, 1, 4, 'email_password_reset_subject', 'Zresetuj hasło'),
    (1, 1, 4, 'email_password_reset_title', 'Password reset'),
    (2, 1, 4, 'email_password_reset_title', 'Resetowanie hasła'),
    (1, 1, 4, 'email_password_reset_message1', 'We received a request to reset the password of your account. Click the button below to choose a new one.'),
    (2, 1, 4, 'email_password_reset_message1', 'Otrzymaliśmy prośbę o zresetowanie hasła do Twojego konta. Kliknij poniższy przycisk, aby ustawić nowe hasło.'),
    (1, 1, 4, 'email_reset_button', 'Choose a new password'),
    (2, 1, 4, 'email_reset_button', 'Ustaw nowe hasło'),
    (1, 1, 4, 'email_warning_title', 'Important:'),
    (2, 1, 4, 'email_warning_title', 'Uwaga:'),
    (1, 1, 4, 'email_password_reset_warning', 'the link is valid for one hour and works only once.'),
    (2, 1, 4, 'email_password_reset_warning', 'link jest ważny przez godzinę i działa tylko raz.'),
    (1, 1, 4, 'email_ignore_reset', 'If you did not ask for a new password, ignore this message; your password stays as it is.'),
    (2, 1, 4, 'email_ignore_reset', 'Jeśli nie prosiłeś o nowe hasło, zignoruj tę wiadomość – Twoje hasło pozostanie bez zmian.'),
    (1, 1, 4, 'email_admin_notification_title', 'New user registration'),
    (2, 1, 4, 'email_admin_notification_title', 'Rejestracja nowego użytkownika');

-- Changing the address and deleting the account.
INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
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

-- A few texts of the browser front end (served as they are stored).

INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 2, 5, 'save', 'Save'),
    (2, 2, 5, 'save', 'Zapisz'),
    (1, 2, 5, 'cancel', 'Cancel'),
    (2, 2, 5, 'cancel', 'Anuluj'),
    (1, 2, 5, 'loading', 'Loading…'),
    (2, 2, 5, 'loading', 'Ładowanie…'),
    (1, 2, 5, 'no_results', 'Nothing found'),
    (2, 2, 5, 'no_results', 'Nic nie znaleziono');

INSERT INTO kelt_translations (lang_id, scope_id, component_id, `key`, data) VALUES
    (1, 2, 6, 'home', 'Home'),
    (2, 2, 6, 'home', 'Strona główna'),
    (1, 2, 6, 'settings', 'Settings'),
    (2, 2, 6, 'settings', 'Ustawienia'),
    (1, 2, 6, 'sign_out', 'Sign out'),
    (2, 2, 6, 'sign_out', 'Wyloguj się');
