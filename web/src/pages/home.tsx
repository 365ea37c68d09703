import { usePortal } from "../portal";
import { Link, Page } from "../ui";

export function Home() {
  const p = usePortal();
  const { t, user } = p;
  if (user) {
    return (
      <Page title={t("common.hello", { name: user.first_name || user.email })}>
        <div class="card">
          <p>{t("common.home_signed_in")}</p>
          <p class="links">
            <Link href={p.path("/account")} class="button">{t("account.nav")}</Link>
            <Link href={p.path("/product")} class="button secondary">{t("product.nav")}</Link>
          </p>
        </div>
      </Page>
    );
  }
  return (
    <Page title={t("common.welcome", { app: p.appName })}>
      <div class="card">
        <p>{t("common.home_intro")}</p>
        <p class="links">
          <Link href={p.path("/sign-in")} class="button">{t("auth.sign_in")}</Link>
          <Link href={p.path("/register")} class="button secondary">{t("auth.register")}</Link>
        </p>
      </div>
    </Page>
  );
}

export function NotFound() {
  const p = usePortal();
  return (
    <Page title={p.t("common.not_found")}>
      <p class="card">
        <Link href={p.path("/")}>{p.t("common.back_home")}</Link>
      </p>
    </Page>
  );
}
