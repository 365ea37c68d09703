// Signing in and the account flows that the mails lead to.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { AUTH, restricted, send, type AuthResponse, type Reply, type UserSession } from "../api";
import { usePortal } from "../portal";
import { Field, Link, Page, Status, focusFirstError } from "../ui";

type Errors = Record<string, string>;

// A form's state: the values, the field errors of the last check, the server's refusal, and whether a
// request is under way.
export function useForm<T extends Record<string, string>>(initial: T) {
  const { clearNotice } = usePortal();
  const [values, setValues] = useState(initial);
  const [errors, setErrors] = useState<Errors>({});
  const [failure, setFailure] = useState("");
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLFormElement>(null);
  const set = (name: keyof T) => (value: string) => setValues((v) => ({ ...v, [name]: value }));
  // Shows the errors and focuses the first field that has one; true when there is none.
  const check = (found: Errors) => {
    setErrors(found);
    setFailure("");
    clearNotice();
    const none = Object.keys(found).length === 0;
    if (!none) requestAnimationFrame(() => focusFirstError(ref.current));
    return none;
  };
  return { values, set, errors, check, failure, setFailure, busy, setBusy, ref };
}

export function missing(values: Record<string, string>, t: (k: string) => string, names: string[]): Errors {
  const found: Errors = {};
  for (const name of names) if (!values[name].trim()) found[name] = t("common.required");
  return found;
}

// The new password against the registration's rule and its repetition; `field` names the new password's
// field, "confirm_password" its repetition.
export function passwordErrors(
  password: string,
  confirm: string,
  rule: string,
  t: (k: string) => string,
  field = "password",
): Errors {
  const found: Errors = {};
  if (rule && password && !new RegExp(rule, "u").test(password)) found[field] = t("auth.password_rule");
  if (confirm && password !== confirm) found.confirm_password = t("auth.passwords_differ");
  return found;
}

// Only paths of this portal may follow a sign-in.
function nextPath(query: URLSearchParams, fallback: string): string {
  const next = query.get("next") ?? "";
  return /^\/[a-z]{2}(\/[\w-]*)*$/.test(next) ? next : fallback;
}

export function SignIn(props: { query: URLSearchParams }) {
  const p = usePortal();
  const { t } = p;
  const f = useForm({ email: "", password: "" });
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!f.check(missing(f.values, t, ["email", "password"]))) return;
    f.setBusy(true);
    const reply = await send<AuthResponse>("POST", AUTH + "/login", f.values);
    f.setBusy(false);
    if (!reply.ok || !reply.data) return f.setFailure(reply.error || t("common.failed"));
    p.signedIn(reply.data.user);
    p.go(nextPath(props.query, p.path("/account")), t("auth.signed_in"));
  };
  return (
    <Page title={t("auth.sign_in_title")}>
      <form ref={f.ref} onSubmit={submit} noValidate class="card">
        <Status kind="error" message={f.failure} />
        <Field id="email" type="email" autocomplete="email" label={t("auth.email")} value={f.values.email}
          onInput={f.set("email")} error={f.errors.email} />
        <Field id="password" type="password" autocomplete="current-password" label={t("auth.password")}
          value={f.values.password} onInput={f.set("password")} error={f.errors.password} />
        <button type="submit" class="button" disabled={f.busy}>
          {t("auth.sign_in")}
        </button>
        <p class="links">
          <Link href={p.path("/forgot-password")}>{t("auth.forgot_link")}</Link>
          <Link href={p.path("/register")}>{t("auth.register_link")}</Link>
        </p>
      </form>
      {p.settings?.features.oauth_google && (
        <p class="card alt">
          <a class="button secondary" href={AUTH + "/google"}>
            {t("auth.google")}
          </a>
        </p>
      )}
    </Page>
  );
}

export function Register() {
  const p = usePortal();
  const { t } = p;
  const f = useForm({ first_name: "", last_name: "", email: "", password: "", confirm_password: "" });
  const [done, setDone] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    const v = f.values;
    const found = {
      ...missing(v, t, ["first_name", "last_name", "email", "password", "confirm_password"]),
      ...passwordErrors(v.password, v.confirm_password, p.settings?.app.password_regex ?? "", t),
    };
    if (!f.check(found)) return;
    f.setBusy(true);
    const reply = await send<{ message: string }>("POST", AUTH + "/register", { ...v, lang: p.lang.iso_code });
    f.setBusy(false);
    if (!reply.ok) return f.setFailure(reply.error || t("common.failed"));
    setDone(reply.data?.message ?? "");
  };
  if (done) {
    return (
      <Page title={t("auth.register_title")}>
        <div class="card">
          <Status kind="ok" message={done} />
          <p>{t("auth.check_mail", { email: f.values.email })}</p>
        </div>
      </Page>
    );
  }
  return (
    <Page title={t("auth.register_title")}>
      <form ref={f.ref} onSubmit={submit} noValidate class="card">
        <Status kind="error" message={f.failure} />
        <div class="pair">
          <Field id="first_name" autocomplete="given-name" label={t("auth.first_name")} value={f.values.first_name}
            onInput={f.set("first_name")} error={f.errors.first_name} />
          <Field id="last_name" autocomplete="family-name" label={t("auth.last_name")} value={f.values.last_name}
            onInput={f.set("last_name")} error={f.errors.last_name} />
        </div>
        <Field id="email" type="email" autocomplete="email" label={t("auth.email")} value={f.values.email}
          onInput={f.set("email")} error={f.errors.email} />
        <Field id="password" type="password" autocomplete="new-password" label={t("auth.password")}
          hint={t("auth.password_rule")} value={f.values.password} onInput={f.set("password")}
          error={f.errors.password} />
        <Field id="confirm_password" type="password" autocomplete="new-password" label={t("auth.confirm_password")}
          value={f.values.confirm_password} onInput={f.set("confirm_password")} error={f.errors.confirm_password} />
        <button type="submit" class="button" disabled={f.busy}>
          {t("auth.register")}
        </button>
        <p class="links">
          <Link href={p.path("/sign-in")}>{t("auth.have_account")}</Link>
        </p>
      </form>
    </Page>
  );
}

// A mail's link: its token is sent once, at once, to `route`; `done` takes a success. The refusal (or a
// link without a token) is returned for the page to show.
function useTokenLink<T>(query: URLSearchParams, route: string, done: (reply: Reply<T>) => void): string {
  const { t } = usePortal();
  const [failure, setFailure] = useState("");
  const sent = useRef(false);
  useEffect(() => {
    if (sent.current) return;
    sent.current = true;
    const token = query.get("token") ?? "";
    if (!token) return setFailure(t("auth.token_missing"));
    send<T>("POST", AUTH + route, { token }).then((reply) => {
      if (!reply.ok || !reply.data) return setFailure(reply.error || t("common.failed"));
      done(reply);
    });
  }, []);
  return failure;
}

// The page of a mail's link: "one moment" while the token is on its way, else the refusal and where to go.
function TokenLinkPage(props: { title: string; failure: string; children: ComponentChildren }) {
  const { t } = usePortal();
  return (
    <Page title={props.title}>
      <div class="card">
        {props.failure ? (
          <>
            <Status kind="error" message={props.failure} />
            <p class="links">{props.children}</p>
          </>
        ) : (
          <p role="status">{t("auth.verifying")}</p>
        )}
      </div>
    </Page>
  );
}

// The confirmation link of the registration mail: the token is sent at once and the user lands signed in.
export function VerifyEmail(props: { query: URLSearchParams }) {
  const p = usePortal();
  const { t } = p;
  const failure = useTokenLink<AuthResponse>(props.query, "/complete-registration", (reply) => {
    p.signedIn(reply.data!.user);
    p.go(p.path("/account"), t("auth.email_confirmed"));
  });
  return (
    <TokenLinkPage title={t("auth.verify_title")} failure={failure}>
      <Link href={p.path("/sign-in")}>{t("auth.sign_in")}</Link>
      <Link href={p.path("/register")}>{t("auth.register")}</Link>
    </TokenLinkPage>
  );
}

// The link of the address-change mail. The server keeps this browser's session when it is one of the
// account's (every other one has ended), so /me says where to go next.
export function ConfirmEmail(props: { query: URLSearchParams }) {
  const p = usePortal();
  const { t } = p;
  const failure = useTokenLink<{ message: string }>(props.query, "/confirm-email", async (reply) => {
    const me = await restricted<{ user: UserSession }>("GET", AUTH + "/me", () => {});
    const user = me.ok ? me.data?.user ?? null : null;
    p.signedIn(user);
    p.go(p.path(user ? "/account" : "/sign-in"), reply.data!.message);
  });
  return (
    <TokenLinkPage title={t("account.confirm_email_title")} failure={failure}>
      {p.user ? (
        <Link href={p.path("/account")}>{t("account.nav")}</Link>
      ) : (
        <Link href={p.path("/sign-in")}>{t("auth.sign_in")}</Link>
      )}
    </TokenLinkPage>
  );
}

export function ForgotPassword() {
  const p = usePortal();
  const { t } = p;
  const f = useForm({ email: "" });
  const [done, setDone] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!f.check(missing(f.values, t, ["email"]))) return;
    f.setBusy(true);
    const reply = await send<{ message: string }>("POST", AUTH + "/forgot-password", f.values);
    f.setBusy(false);
    if (!reply.ok) return f.setFailure(reply.error || t("common.failed"));
    setDone(reply.data?.message ?? "");
  };
  return (
    <Page title={t("auth.forgot_title")}>
      <form ref={f.ref} onSubmit={submit} noValidate class="card">
        <Status kind="error" message={f.failure} />
        <Status kind="ok" message={done} />
        <p>{t("auth.forgot_intro")}</p>
        <Field id="email" type="email" autocomplete="email" label={t("auth.email")} value={f.values.email}
          onInput={f.set("email")} error={f.errors.email} />
        <button type="submit" class="button" disabled={f.busy}>
          {t("auth.send_link")}
        </button>
        <p class="links">
          <Link href={p.path("/sign-in")}>{t("auth.sign_in")}</Link>
        </p>
      </form>
    </Page>
  );
}

// The link of the reset mail: a new password for the token of the link.
export function ResetPassword(props: { query: URLSearchParams }) {
  const p = usePortal();
  const { t } = p;
  const token = props.query.get("token") ?? "";
  const f = useForm({ password: "", confirm_password: "" });
  const submit = async (e: Event) => {
    e.preventDefault();
    const v = f.values;
    const found = {
      ...missing(v, t, ["password", "confirm_password"]),
      ...passwordErrors(v.password, v.confirm_password, p.settings?.app.password_regex ?? "", t),
    };
    if (!f.check(found)) return;
    f.setBusy(true);
    const reply = await send<{ message: string }>("POST", AUTH + "/reset-password", { token, password: v.password });
    f.setBusy(false);
    if (!reply.ok) return f.setFailure(reply.error || t("common.failed"));
    p.go(p.path("/sign-in"), reply.data?.message ?? "");
  };
  if (!token) {
    return (
      <Page title={t("auth.reset_title")}>
        <div class="card">
          <Status kind="error" message={t("auth.token_missing")} />
          <p class="links">
            <Link href={p.path("/forgot-password")}>{t("auth.forgot_link")}</Link>
          </p>
        </div>
      </Page>
    );
  }
  return (
    <Page title={t("auth.reset_title")}>
      <form ref={f.ref} onSubmit={submit} noValidate class="card">
        <Status kind="error" message={f.failure} />
        <Field id="password" type="password" autocomplete="new-password" label={t("auth.new_password")}
          hint={t("auth.password_rule")} value={f.values.password} onInput={f.set("password")}
          error={f.errors.password} />
        <Field id="confirm_password" type="password" autocomplete="new-password" label={t("auth.confirm_password")}
          value={f.values.confirm_password} onInput={f.set("confirm_password")} error={f.errors.confirm_password} />
        <button type="submit" class="button" disabled={f.busy}>
          {t("auth.reset_submit")}
        </button>
      </form>
    </Page>
  );
}
