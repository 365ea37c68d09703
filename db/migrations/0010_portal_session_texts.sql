SET NAMES utf8mb4;

-- The portal's texts for changing the password and for the account's sessions, scope "Portal", in English
-- and Polish: the same rows as db/seed.sql. As in 0009, rows that are there already are kept as they are,
-- ids are found by name, and a database without the portal's scope gets nothing.
INSERT IGNORE INTO kelt_translations (lang_id, scope_id, component_id, `key`, data)
SELECT l.id, s.id, c.id, t.text_key, t.text FROM (
    SELECT 'en' AS iso, 'account' AS component, 'password_title' AS text_key, 'Change the password' AS text
    UNION ALL SELECT 'pl', 'account', 'password_title', 'Zmiana hasła'
    UNION ALL SELECT 'en', 'account', 'password_intro', 'Changing the password signs out your other sessions; this browser stays signed in, and we e-mail you a notice.'
    UNION ALL SELECT 'pl', 'account', 'password_intro', 'Zmiana hasła wylogowuje pozostałe sesje; ta przeglądarka pozostaje zalogowana, a my wyślemy Ci powiadomienie e-mailem.'
    UNION ALL SELECT 'en', 'account', 'password_google_hint', 'Signed in with Google and no password yet? Leave this empty: a sign-in from the last five minutes proves it is you.'
    UNION ALL SELECT 'pl', 'account', 'password_google_hint', 'Logujesz się przez Google i nie masz jeszcze hasła? Zostaw to pole puste: wystarczy logowanie z ostatnich pięciu minut.'
    UNION ALL SELECT 'en', 'account', 'password_submit', 'Change the password'
    UNION ALL SELECT 'pl', 'account', 'password_submit', 'Zmień hasło'
    UNION ALL SELECT 'en', 'account', 'sessions_title', 'Your sessions'
    UNION ALL SELECT 'pl', 'account', 'sessions_title', 'Twoje sesje'
    UNION ALL SELECT 'en', 'account', 'sessions_intro', 'Each browser or device signed in to your account. End any session you do not recognise.'
    UNION ALL SELECT 'pl', 'account', 'sessions_intro', 'Każda przeglądarka lub urządzenie zalogowane na Twoje konto. Zakończ każdą sesję, której nie rozpoznajesz.'
    UNION ALL SELECT 'en', 'account', 'session_unknown_device', 'Unknown device'
    UNION ALL SELECT 'pl', 'account', 'session_unknown_device', 'Nieznane urządzenie'
    UNION ALL SELECT 'en', 'account', 'session_signed_in', 'Signed in'
    UNION ALL SELECT 'pl', 'account', 'session_signed_in', 'Zalogowano'
    UNION ALL SELECT 'en', 'account', 'session_last_used', 'Last used'
    UNION ALL SELECT 'pl', 'account', 'session_last_used', 'Ostatnio używana'
    UNION ALL SELECT 'en', 'account', 'session_address', 'Network address'
    UNION ALL SELECT 'pl', 'account', 'session_address', 'Adres sieciowy'
    UNION ALL SELECT 'en', 'account', 'session_end', 'End this session'
    UNION ALL SELECT 'pl', 'account', 'session_end', 'Zakończ tę sesję'
    UNION ALL SELECT 'en', 'account', 'sign_out_others', 'Sign out everywhere else'
    UNION ALL SELECT 'pl', 'account', 'sign_out_others', 'Wyloguj wszędzie indziej'
    UNION ALL SELECT 'en', 'account', 'sign_out_everywhere', 'Sign out everywhere'
    UNION ALL SELECT 'pl', 'account', 'sign_out_everywhere', 'Wyloguj wszędzie'
) AS t
JOIN kelt_language l ON l.iso_code = t.iso AND l.deleted_at IS NULL
JOIN kelt_scopes s ON s.name = 'Portal'
JOIN kelt_components c ON c.name = t.component;

-- Servers that watch the generation (I18N_RELOAD_POLL) load the new texts.
UPDATE kelt_translation_generation SET generation = generation + 1 WHERE id = 1;
