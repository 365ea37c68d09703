// The account console: the profile from /me, and the session of this browser. Further sections (the
// password, the e-mail address, the sessions, deleting the account) are entries of SECTIONS.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { AUTH, restricted, type UserSession } from "../api";
import { languageName } from "../i18n";
import { usePortal } from "../portal";
import { Page, Status } from "../ui";
import { useSignedIn } from "./guard";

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

const SECTIONS: FunctionComponent[] = [Profile, ThisSession];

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
