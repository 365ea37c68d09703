// The account console: the profile from /me, changing the e-mail address (its link leads to ConfirmEmail
// of ./auth), the session of this browser and deleting the account. Further sections (the password, the
// sessions) are entries of SECTIONS.
import type { FunctionComponent } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ACCOUNT, AUTH, restricted, type Language, type UserSession } from "../api";
import { languageName, loadTexts } from "../i18n";
import { usePortal } from "../portal";
import { Field, Page, Status } from "../ui";
import { missing, useForm } from "./auth";
import { useSignedIn } from "./guard";

// The server's refusals carry only their translated text; its error texts (scope "Backend") tell which
// refusal it was, so that a refusal about a field is shown at that field.
async function refusalKey(lang: Language, message: string): Promise<string> {
  const table = (await loadTexts(lang, "Backend", "error")).error ?? {};
  return Object.keys(table).find((key) => table[key] === message) ?? "";
}

type Refusal = { error: string };

// Shows a refusal at the field it concerns (by the key of its text), else above the form.
async function showRefusal(
  f: { check: (found: Record<string, string>) => boolean; setFailure: (message: string) => void },
  lang: Language,
  reply: Refusal,
  fields: Record<string, string[]>,
  fallback: string,
): Promise<string> {
  const message = reply.error || fallback;
  const key = reply.error ? await refusalKey(lang, reply.error) : "";
  const field = Object.keys(fields).find((name) => fields[name].includes(key));
  if (field) f.check({ [field]: message });
  else f.setFailure(message);
  return key;
}

function Profile() {
  const p = usePortal();
  const { t } = p;
  const [user, setUser] = useState<UserSession | null>(p.user);
  const [failure, setFailure] = useState("");
  useEffect(() => {
    restricted<{ user: UserSession }>("GET", AUTH + "/me", p.sessionEnded).then((reply) => {
      if (reply.ok && reply.data) setUser(reply.data.user);
      else if (reply.status !== 401) setFailure(reply.error || t("common.failed"));
    });
  }, []);
  const known = p.langs.find((l) => l.iso_code === user?.lang);
  const language = user ? languageName(user.lang, p.lang.iso_code, known?.name ?? user.lang) : "";
  const role = user ? (user.role === "user" || user.role === "admin" ? t("account.role_" + user.role) : user.role) : "";
  return (
    <section class="card" aria-labelledby="profile-title">
      <h2 id="profile-title">{t("account.profile")}</h2>
      <Status kind="error" message={failure} />
      {user && (
        <dl class="facts">
          <dt>{t("account.name")}</dt>
          <dd>{`${user.first_name} ${user.last_name}`.trim() || "—"}</dd>
          <dt>{t("auth.email")}</dt>
          <dd>{user.email}</dd>
          <dt>{t("common.language")}</dt>
          <dd>{language}</dd>
          <dt>{t("account.role")}</dt>
          <dd>{role}</dd>
        </dl>
      )}
    </section>
  );
}

function ThisSession() {
  const p = usePortal();
  const { t } = p;
  return (
    <section class="card" aria-labelledby="session-title">
      <h2 id="session-title">{t("account.session")}</h2>
      <p>{t("account.session_intro")}</p>
      <button type="button" class="button secondary" onClick={p.signOut}>
        {t("auth.sign_out")}
      </button>
    </section>
  );
}

function ChangeEmail() {
  const p = usePortal();
  const { t } = p;
  const f = useForm({ new_email: "", email_password: "" });
  const [done, setDone] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    setDone("");
    if (!f.check(missing(f.values, t, ["new_email", "email_password"]))) return;
    f.setBusy(true);
    const body = { new_email: f.values.new_email.trim(), password: f.values.email_password };
    const reply = await restricted<{ message: string }>("POST", ACCOUNT + "/change-email", p.sessionEnded, body);
    f.setBusy(false);
    if (reply.status === 401) return;
    if (!reply.ok) {
      await showRefusal(f, p.lang, reply, {
        new_email: ["err_email_required", "err_invalid_email", "err_email_exists"],
        email_password: ["err_password_required", "err_wrong_password"],
      }, t("common.failed"));
      return;
    }
    f.set("email_password")("");
    setDone(reply.data?.message ?? "");
  };
  return (
    <section class="card" aria-labelledby="change-email-title">
      <h2 id="change-email-title">{t("account.change_email_title")}</h2>
      <form ref={f.ref} onSubmit={submit} noValidate>
        <Status kind="error" message={f.failure} />
        <Status kind="ok" message={done} />
        <p>{t("account.change_email_intro")}</p>
        <Field id="new_email" type="email" autocomplete="email" label={t("account.change_email_new")}
          value={f.values.new_email} onInput={f.set("new_email")} error={f.errors.new_email} />
        <Field id="email_password" type="password" autocomplete="current-password"
          label={t("account.your_password")} value={f.values.email_password} onInput={f.set("email_password")}
          error={f.errors.email_password} />
        <button type="submit" class="button" disabled={f.busy}>
          {t("account.change_email_submit")}
        </button>
      </form>
    </section>
  );
}

// Deleting takes two steps: the first button opens the confirmation (the password and a button that
// says what it does), which the second one sends.
function DeleteAccount() {
  const p = usePortal();
  const { t } = p;
  const f = useForm({ delete_password: "" });
  const [confirming, setConfirming] = useState(false);
  const [fresh, setFresh] = useState(false);
  const start = useRef<HTMLButtonElement>(null);
  const moved = useRef(false);
  // A Google account has no password: a recent sign-in proves the request instead.
  const google = p.settings?.features.oauth_google ?? false;
  useEffect(() => {
    if (!moved.current) return;
    if (confirming) document.getElementById("delete_password")?.focus();
    else start.current?.focus();
  }, [confirming]);
  const toggle = (on: boolean) => {
    moved.current = true;
    f.check({});
    setFresh(false);
    f.set("delete_password")("");
    setConfirming(on);
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    setFresh(false);
    if (!f.check(google ? {} : missing(f.values, t, ["delete_password"]))) return;
    f.setBusy(true);
    const body = { password: f.values.delete_password };
    const reply = await restricted<{ message: string }>("POST", ACCOUNT + "/delete-account", p.sessionEnded, body);
    f.setBusy(false);
    if (reply.status === 401) return;
    if (!reply.ok) {
      const key = await showRefusal(f, p.lang, reply, {
        delete_password: ["err_password_required", "err_wrong_password"],
      }, t("common.failed"));
      setFresh(key === "err_fresh_sign_in_required" && google);
      return;
    }
    p.signedIn(null);
    p.go(p.path("/"), reply.data?.message ?? "");
  };
  return (
    <section class="card danger-zone" aria-labelledby="delete-title">
      <h2 id="delete-title">{t("account.delete_title")}</h2>
      <p>{t("account.delete_intro")}</p>
      {confirming ? (
        <form ref={f.ref} onSubmit={submit} noValidate aria-describedby="delete-warning">
          <Status kind="error" message={f.failure} />
          {fresh && (
            <p>
              <a class="button secondary" href={AUTH + "/google"}>
                {t("auth.google")}
              </a>
            </p>
          )}
          <p id="delete-warning" class="lead">
            {t("account.delete_warning")}
          </p>
          <Field id="delete_password" type="password" autocomplete="current-password"
            label={t("account.your_password")} hint={google ? t("account.delete_google_hint") : undefined}
            optional={google} value={f.values.delete_password} onInput={f.set("delete_password")}
            error={f.errors.delete_password} />
          <div class="actions">
            <button type="submit" class="button danger" disabled={f.busy}>
              {t("account.delete_confirm")}
            </button>
            <button type="button" class="button secondary" onClick={() => toggle(false)}>
              {t("account.delete_cancel")}
            </button>
          </div>
        </form>
      ) : (
        <button ref={start} type="button" class="button secondary" onClick={() => toggle(true)}>
          {t("account.delete_start")}
        </button>
      )}
    </section>
  );
}

// The order on the page; the password and the sessions of the account go between the address and this
// browser's session.
const SECTIONS: FunctionComponent[] = [Profile, ChangeEmail, ThisSession, DeleteAccount];

export function Account() {
  const p = usePortal();
  if (!useSignedIn()) return null;
  return (
    <Page title={p.t("account.title")}>
      {SECTIONS.map((Section, i) => (
        <Section key={i} />
      ))}
    </Page>
  );
}

