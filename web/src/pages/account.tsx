// The account console: the profile from /me, changing the e-mail address (its link leads to ConfirmEmail
// of ./auth) and the password, the account's sessions, the session of this browser and deleting the
// account. Each section is an entry of SECTIONS.
import type { FunctionComponent } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ACCOUNT, AUTH, restricted, type Language, type UserSession } from "../api";
import { languageName, loadTexts } from "../i18n";
import { usePortal } from "../portal";
import { Field, Page, Status } from "../ui";
import { missing, passwordErrors, useForm } from "./auth";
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

// Shown when the server asks an account without a password for a recent sign-in.
function FreshSignIn() {
  const { t } = usePortal();
  return (
    <p>
      <a class="button secondary" href={AUTH + "/google"}>
        {t("auth.google")}
      </a>
    </p>
  );
}

// A Google account may have no password: then the current one is left out, and a recent sign-in proves
// the request instead (the server asks for one with err_fresh_sign_in_required).
function ChangePassword() {
  const p = usePortal();
  const { t } = p;
  const f = useForm({ current_password: "", new_password: "", confirm_password: "" });
  const [done, setDone] = useState("");
  const [fresh, setFresh] = useState(false);
  const google = p.settings?.features.oauth_google ?? false;
  const submit = async (e: Event) => {
    e.preventDefault();
    setDone("");
    setFresh(false);
    const v = f.values;
    const fields = ["current_password", "new_password", "confirm_password"];
    const required = google ? fields.slice(1) : fields;
    const found = {
      ...missing(v, t, required),
      ...passwordErrors(v.new_password, v.confirm_password, p.settings?.app.password_regex ?? "", t, "new_password"),
    };
    if (!f.check(found)) return;
    f.setBusy(true);
    const body = {
      ...(v.current_password ? { current_password: v.current_password } : {}),
      new_password: v.new_password,
      confirm_password: v.confirm_password,
    };
    const reply = await restricted<{ message: string }>("POST", ACCOUNT + "/change-password", p.sessionEnded, body);
    f.setBusy(false);
    if (reply.status === 401) return;
    if (!reply.ok) {
      const key = await showRefusal(f, p.lang, reply, {
        current_password: ["err_password_required", "err_wrong_password"],
        new_password: ["err_invalid_password"],
        confirm_password: ["err_passwords_do_not_match"],
      }, t("common.failed"));
      setFresh(key === "err_fresh_sign_in_required" && google);
      return;
    }
    for (const name of fields) f.set(name as keyof typeof v)("");
    setDone(reply.data?.message ?? "");
  };
  return (
    <section class="card" aria-labelledby="password-title">
      <h2 id="password-title">{t("account.password_title")}</h2>
      <form ref={f.ref} onSubmit={submit} noValidate>
        <Status kind="error" message={f.failure} />
        <Status kind="ok" message={done} />
        {fresh && <FreshSignIn />}
        <p>{t("account.password_intro")}</p>
        <Field id="current_password" type="password" autocomplete="current-password"
          label={t("account.your_password")} hint={google ? t("account.password_google_hint") : undefined}
          optional={google} value={f.values.current_password} onInput={f.set("current_password")}
          error={f.errors.current_password} />
        <Field id="new_password" type="password" autocomplete="new-password" label={t("auth.new_password")}
          hint={t("auth.password_rule")} value={f.values.new_password} onInput={f.set("new_password")}
          error={f.errors.new_password} />
        <Field id="confirm_password" type="password" autocomplete="new-password" label={t("auth.confirm_password")}
          value={f.values.confirm_password} onInput={f.set("confirm_password")} error={f.errors.confirm_password} />
        <button type="submit" class="button" disabled={f.busy}>
          {t("account.password_submit")}
        </button>
      </form>
    </section>
  );
}

interface AccountSession {
  id: number;
  created_at: string;
  last_used_at: string;
  expires_at: string;
  user_agent: string;
  client_address: string;
  current: boolean;
}

// A user agent in a short form: the browser with its major version, and the system ("Chrome 120 ·
// Linux"); "" when neither is recognised.
function deviceName(agent: string): string {
  const browsers: [RegExp, string][] = [
    [/Edg(?:e|A|iOS)?\/(\d+)/, "Edge"],
    [/OPR\/(\d+)/, "Opera"],
    [/(?:Firefox|FxiOS)\/(\d+)/, "Firefox"],
    [/(?:Chrome|CriOS)\/(\d+)/, "Chrome"],
    [/Version\/(\d+)[.\d]* (?:Mobile\/\S+ )?Safari\//, "Safari"],
  ];
  const systems: [RegExp, string][] = [
    [/Windows/, "Windows"],
    [/Android/, "Android"],
    [/iPhone|iPad|iPod/, "iOS"],
    [/CrOS/, "ChromeOS"],
    [/Mac OS X|Macintosh/, "macOS"],
    [/Linux/, "Linux"],
  ];
  let browser = "";
  for (const [pattern, name] of browsers) {
    const found = pattern.exec(agent);
    if (found) {
      browser = `${name} ${found[1]}`;
      break;
    }
  }
  const system = systems.find(([pattern]) => pattern.test(agent))?.[1] ?? "";
  return [browser, system].filter(Boolean).join(" · ");
}

// The list of the account's sessions, each but this browser's with a button that ends it, and signing out
// of all the others or of all of them.
function Sessions() {
  const p = usePortal();
  const { t } = p;
  const [sessions, setSessions] = useState<AccountSession[] | null>(null);
  const [failure, setFailure] = useState("");
  const [done, setDone] = useState("");
  const [busy, setBusy] = useState(false);
  const title = useRef<HTMLHeadingElement>(null);
  const when = new Intl.DateTimeFormat(p.lang.iso_code, { dateStyle: "medium", timeStyle: "short" });
  const shown = (time: string) => {
    const date = new Date(time);
    return Number.isNaN(date.getTime()) ? time : when.format(date);
  };
  const load = async () => {
    const reply = await restricted<{ sessions: AccountSession[] }>("GET", ACCOUNT + "/sessions", p.sessionEnded);
    if (reply.ok && reply.data) setSessions(reply.data.sessions);
    else if (reply.status !== 401) setFailure(reply.error || t("common.failed"));
  };
  useEffect(() => {
    load();
  }, []);
  // Runs one request; a success shows the server's message and the list as it is now.
  const act = async (method: string, path: string, body?: unknown): Promise<string | null> => {
    setBusy(true);
    setFailure("");
    setDone("");
    p.clearNotice();
    const reply = await restricted<{ message: string }>(method, path, p.sessionEnded, body);
    setBusy(false);
    if (reply.status === 401) return null;
    if (!reply.ok) {
      setFailure(reply.error || t("common.failed"));
      return null;
    }
    return reply.data?.message ?? "";
  };
  const end = async (id: number) => {
    const message = await act("DELETE", `${ACCOUNT}/sessions/${id}`);
    if (message === null) return;
    setDone(message);
    // The button that had the focus is gone with its session.
    title.current?.focus();
    await load();
  };
  const signOutOthers = async () => {
    const message = await act("POST", ACCOUNT + "/logout-all", { include_current: false });
    if (message === null) return;
    setDone(message);
    await load();
  };
  const signOutEverywhere = async () => {
    const message = await act("POST", ACCOUNT + "/logout-all", { include_current: true });
    if (message === null) return;
    p.signedIn(null);
    p.go(p.path("/"), message);
  };
  return (
    <section class="card" aria-labelledby="sessions-title">
      <h2 id="sessions-title" ref={title} tabIndex={-1}>
        {t("account.sessions_title")}
      </h2>
      <Status kind="error" message={failure} />
      <Status kind="ok" message={done} />
      <p>{t("account.sessions_intro")}</p>
      {sessions && (
        <ul class="sessions">
          {sessions.map((s) => (
            <li key={s.id} class={s.current ? "session current" : "session"}>
              <p class="lead" id={`session-${s.id}`}>
                {deviceName(s.user_agent) || t("account.session_unknown_device")}
                {s.current && <span class="badge">{t("account.session")}</span>}
              </p>
              <dl class="facts">
                <dt>{t("account.session_signed_in")}</dt>
                <dd>{shown(s.created_at)}</dd>
                <dt>{t("account.session_last_used")}</dt>
                <dd>{shown(s.last_used_at)}</dd>
                <dt>{t("account.session_address")}</dt>
                <dd>{s.client_address || "—"}</dd>
              </dl>
              {!s.current && (
                <button type="button" class="button secondary" disabled={busy}
                  aria-describedby={`session-${s.id}`} onClick={() => end(s.id)}>
                  {t("account.session_end")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <button type="button" class="button secondary" disabled={busy} onClick={signOutOthers}>
          {t("account.sign_out_others")}
        </button>
        <button type="button" class="button danger" disabled={busy} onClick={signOutEverywhere}>
          {t("account.sign_out_everywhere")}
        </button>
      </div>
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
          {fresh && <FreshSignIn />}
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

// The order on the page.
const SECTIONS: FunctionComponent[] = [Profile, ChangeEmail, ChangePassword, Sessions, ThisSession, DeleteAccount];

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

