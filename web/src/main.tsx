import { render, type ComponentChildren } from "preact";
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { AUTH, restricted, send, type Envelope, type Language, type Settings, type UserSession } from "./api";
import { languageName, loadLanguages, loadTexts, preferredLanguage, rememberLanguage, translate, type Texts } from "./i18n";
import { PortalContext, usePortal, type Portal } from "./portal";
import { Link } from "./ui";
import { pageFor } from "./pages";
import "./style.css";

interface Boot {
  langs: Language[];
  settings: Settings | null;
  user: UserSession | null;
}

// "/pl/sign-in?x" is language "pl" and page "/sign-in".
function split(pathname: string): { iso: string; page: string } {
  const m = /^\/([a-z]{2})(\/.*)?$/.exec(pathname);
  return m ? { iso: m[1], page: (m[2] ?? "/").replace(/\/+$/, "") || "/" } : { iso: "", page: pathname };
}

function App(props: { boot: Boot }) {
  const { langs, settings } = props.boot;
  const [location, setLocation] = useState(window.location.pathname + window.location.search);
  const [user, setUser] = useState(props.boot.user);
  const [texts, setTexts] = useState<Texts | null>(null);
  const [notice, setNotice] = useState("");
  const [moved, setMoved] = useState(false);

  const url = new URL(location, window.location.origin);
  const { iso, page } = split(url.pathname);
  const lang = langs.find((l) => l.iso_code === iso);

  const go = useCallback((href: string, message = "") => {
    window.history.pushState(null, "", href);
    setNotice(message);
    setMoved(true);
    setLocation(href);
  }, []);

  useEffect(() => {
    const back = () => {
      setNotice("");
      setMoved(true);
      setLocation(window.location.pathname + window.location.search);
    };
    window.addEventListener("popstate", back);
    return () => window.removeEventListener("popstate", back);
  }, []);

  // An unknown or missing language code: the browser's language if the server has it, else the default.
  useEffect(() => {
    if (lang || langs.length === 0) return;
    const chosen = preferredLanguage(langs, navigator.languages ?? [navigator.language]);
    if (!chosen) return;
    const rest = iso ? page : url.pathname === "/" ? "" : url.pathname;
    const target = "/" + chosen.iso_code + (rest === "/" ? "" : rest) + url.search;
    window.history.replaceState(null, "", target);
    setLocation(target);
  }, [lang, langs, iso, page]);

  useEffect(() => {
    if (!lang) return;
    rememberLanguage(lang);
    document.documentElement.lang = lang.iso_code;
    document.documentElement.dir = lang.rtl ? "rtl" : "ltr";
    let current = true;
    loadTexts(lang).then((loaded) => current && setTexts(loaded));
    return () => {
      current = false;
    };
  }, [lang?.id]);

  // After a navigation the focus goes to the new page's heading, so that a screen reader reads it and
  // the keyboard starts from it.
  useEffect(() => {
    if (moved && texts) document.getElementById("page-title")?.focus();
  }, [location, moved, texts]);

  const portal = useMemo<Portal | null>(() => {
    if (!lang || !texts) return null;
    const path = (p: string) => "/" + lang.iso_code + (p === "/" ? "" : p);
    return {
      appName: settings?.app.name || "kelt",
      langs,
      lang,
      settings,
      user,
      t: (key, values) => translate(texts, key, values),
      path,
      go,
      signedIn: setUser,
      signOut: async () => {
        await send("POST", AUTH + "/logout");
        setUser(null);
        go(path("/"), translate(texts, "auth.signed_out"));
      },
      sessionEnded: () => {
        setUser(null);
        go(path("/sign-in"), translate(texts, "auth.session_ended"));
      },
      notice,
      clearNotice: () => setNotice(""),
    };
  }, [lang, texts, settings, user, notice, langs, go]);

  if (langs.length === 0) {
    return (
      <main class="page">
        <h1>Service unavailable</h1>
        <p>The server did not list any language. Try again in a moment.</p>
      </main>
    );
  }
  if (!portal) return null;
  const Current = pageFor(page);
  return (
    <PortalContext.Provider value={portal}>
      <Shell page={page} query={url.searchParams}>
        <Current query={url.searchParams} />
      </Shell>
    </PortalContext.Provider>
  );
}

function Shell(props: { page: string; query: URLSearchParams; children: ComponentChildren }) {
  const portal = usePortal();
  const { t, path, user, langs, lang } = portal;
  const switchTo = (iso: string) => {
    const search = props.query.toString();
    portal.go("/" + iso + (props.page === "/" ? "" : props.page) + (search ? "?" + search : ""));
  };
  return (
    <>
      <a class="skip" href="#main">
        {t("common.skip_to_content")}
      </a>
      <header class="bar">
        <Link href={path("/")} class="brand">
          {portal.appName}
        </Link>
        <nav aria-label={t("common.navigation")}>
          <ul>
            <li>
              <Link href={path("/product")}>{t("product.nav")}</Link>
            </li>
            {user ? (
              <>
                <li>
                  <Link href={path("/account")}>{t("account.nav")}</Link>
                </li>
                <li>
                  <button type="button" class="linklike" onClick={portal.signOut}>
                    {t("auth.sign_out")}
                  </button>
                </li>
              </>
            ) : (
              <>
                <li>
                  <Link href={path("/sign-in")}>{t("auth.sign_in")}</Link>
                </li>
                <li>
                  <Link href={path("/register")}>{t("auth.register")}</Link>
                </li>
              </>
            )}
          </ul>
        </nav>
        <div class="lang">
          <label for="lang-switch">{t("common.language")}</label>
          <select id="lang-switch" value={lang.iso_code} onChange={(e) => switchTo(e.currentTarget.value)}>
            {langs.map((l) => (
              <option value={l.iso_code} key={l.id} lang={l.iso_code}>
                {languageName(l.iso_code, l.iso_code, l.name)}
              </option>
            ))}
          </select>
        </div>
      </header>
      <main id="main">
        {portal.notice && (
          <div class="status status-ok" role="status">
            {portal.notice}
          </div>
        )}
        {props.children}
      </main>
    </>
  );
}

async function boot(): Promise<Boot> {
  const [langs, settings, user] = await Promise.all([
    loadLanguages(),
    send<Envelope<Settings>>("GET", "/api/v1/settings").then((r) => r.data?.items ?? null),
    // Signed in when /me answers, after one refresh if the access token has run out.
    restricted<{ user: UserSession }>("GET", AUTH + "/me", () => {}).then((r) => (r.ok ? r.data?.user ?? null : null)),
  ]);
  return { langs, settings, user };
}

boot().then((b) => render(<App boot={b} />, document.getElementById("app")!));
