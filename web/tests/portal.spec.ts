import { gzipSync } from "node:zlib";
import { expect, test, type Browser, type BrowserContext, type Page } from "@playwright/test";
import { expectAccessible, mailTo, screenshots, texts, uniqueEmail } from "./support";

const PASSWORD = "Portal-pass1";
const NEW_PASSWORD = "Changed-pass2";
const LOCALES: Record<string, string> = { en: "en-US", pl: "pl-PL" };

type Lookup = (key: string, values?: Record<string, string>) => string;

const containing = (text: string) => new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));

async function lookups(context: BrowserContext, iso: string) {
  const ui = await texts(context.request, iso, "Portal");
  const be = await texts(context.request, iso, "Backend");
  const from =
    (table: Record<string, Record<string, string>>): Lookup =>
    (key, values = {}) => {
      const [component, name] = key.split(".");
      const text = table[component]?.[name];
      expect(text, `text ${key} in ${iso}`).toBeTruthy();
      return Object.entries(values).reduce((s, [k, v]) => s.split(`{${k}}`).join(v), text);
    };
  return { t: from(ui), api: from(be), ui };
}

// In a language other than English no visible text may be an English text of the portal, nor a key.
async function expectNoEnglish(page: Page, iso: string, english: Record<string, Record<string, string>>, own: Record<string, Record<string, string>>) {
  if (iso === "en") return;
  const shown = await page.locator("body").innerText();
  for (const [component, keys] of Object.entries(english)) {
    for (const [key, text] of Object.entries(keys)) {
      if (text.includes("{") || text === own[component]?.[key]) continue;
      expect(shown, `English "${text}" on ${page.url()}`).not.toContain(text);
    }
  }
  expect(shown).not.toMatch(/\b(common|auth|account|product)\.[a-z_]+\b/);
}

// Checks and keeps the page as it is now: accessibility, screenshots, and no English in other languages.
async function visit(page: Page, iso: string, name: string, english: Record<string, Record<string, string>>, own: Record<string, Record<string, string>>) {
  await expect(page.locator("#page-title")).toBeVisible();
  await expectAccessible(page, `${iso} ${name}`);
  await expectNoEnglish(page, iso, english, own);
  await screenshots(page, `${iso}-${name}`);
}

for (const iso of ["en", "pl"]) {
  test(`register, confirm, sign out, reset the password and sign in (${iso})`, async ({ browser }) => {
    const context = await browser.newContext({ locale: LOCALES[iso] });
    const page = await context.newPage();
    const { t, api, ui } = await lookups(context, iso);
    const english = (await lookups(context, "en")).ui;
    const main = page.getByRole("main");
    const email = uniqueEmail(`journey-${iso}`);

    await page.goto("/");
    await expect(page).toHaveURL(new RegExp(`/${iso}$`));
    await expect(page.locator("html")).toHaveAttribute("lang", iso);
    await visit(page, iso, "home", english, ui);

    await main.getByRole("link", { name: t("auth.register") }).click();
    await expect(page).toHaveURL(new RegExp(`/${iso}/register$`));
    await expect(page.locator("#page-title")).toBeFocused();
    // A form sent empty: each field names its error, and the first one has the focus.
    await main.getByRole("button", { name: t("auth.register") }).click();
    const first = page.getByLabel(t("auth.first_name"), { exact: true });
    await expect(first).toHaveAttribute("aria-invalid", "true");
    await expect(first).toBeFocused();
    await expect(first).toHaveAccessibleDescription(t("common.required"));
    await visit(page, iso, "register-errors", english, ui);

    await first.fill("Ada");
    await page.getByLabel(t("auth.last_name"), { exact: true }).fill("Nowak");
    await page.getByLabel(t("auth.email"), { exact: true }).fill(email);
    await page.getByLabel(t("auth.password"), { exact: true }).fill(PASSWORD);
    await page.getByLabel(t("auth.confirm_password"), { exact: true }).fill(PASSWORD + "x");
    await main.getByRole("button", { name: t("auth.register") }).click();
    await expect(page.getByLabel(t("auth.confirm_password"), { exact: true })).toHaveAccessibleDescription(t("auth.passwords_differ"));
    await page.getByLabel(t("auth.confirm_password"), { exact: true }).fill(PASSWORD);
    await main.getByRole("button", { name: t("auth.register") }).click();
    await expect(main.getByRole("status")).toHaveText(api("auth.auth_registration_successful"));
    await visit(page, iso, "register-done", english, ui);

    // The link of the mail opens the portal, which confirms the address and signs the user in.
    const verification = await mailTo(email, `/${iso}/verify-email?token=`);
    expect(verification.link.startsWith(test.info().project.use.baseURL + `/${iso}/verify-email?token=`)).toBe(true);
    await page.goto(verification.link);
    await expect(page).toHaveURL(new RegExp(`/${iso}/account$`));
    await expect(main.getByRole("status")).toHaveText(t("auth.email_confirmed"));
    await expect(main.getByText(email)).toBeVisible();
    await visit(page, iso, "account", english, ui);

    // A link that was used once is refused, in the server's words.
    const again = await context.newPage();
    await again.goto(verification.link);
    await expect(again.getByRole("alert")).toHaveText(api("error.err_invalid_verification_token"));
    await visit(again, iso, "verify-email-spent", english, ui);
    await again.close();

    await page.getByRole("navigation").getByRole("link", { name: t("product.nav") }).click();
    await main.getByRole("button", { name: t("product.look_up") }).click();
    await expect(main.getByRole("heading", { level: 2 })).toHaveText("Steel mug");
    await visit(page, iso, "product", english, ui);

    await page.getByRole("button", { name: t("auth.sign_out") }).first().click();
    await expect(page).toHaveURL(new RegExp(`/${iso}$`));
    await expect(main.getByRole("status")).toHaveText(t("auth.signed_out"));
    await page.goto(`/${iso}/account`);
    await expect(page).toHaveURL(new RegExp(`/${iso}/sign-in\\?next=`));

    await page.getByLabel(t("auth.email"), { exact: true }).fill(email);
    await page.getByLabel(t("auth.password"), { exact: true }).fill("Wrong-pass9");
    await main.getByRole("button", { name: t("auth.sign_in") }).click();
    await expect(page.getByRole("alert")).toHaveText(api("error.err_invalid_credentials"));
    await visit(page, iso, "sign-in-refused", english, ui);

    await main.getByRole("link", { name: t("auth.forgot_link") }).click();
    await expect(page).toHaveURL(new RegExp(`/${iso}/forgot-password$`));
    await page.getByLabel(t("auth.email"), { exact: true }).fill(email);
    await main.getByRole("button", { name: t("auth.send_link") }).click();
    await expect(main.getByRole("status")).toHaveText(api("auth.auth_if_account_exists"));
    await visit(page, iso, "forgot-password", english, ui);

    const reset = await mailTo(email, `/${iso}/reset-password?token=`);
    await page.goto(reset.link);
    await visit(page, iso, "reset-password", english, ui);
    await page.getByLabel(t("auth.new_password"), { exact: true }).fill(NEW_PASSWORD);
    await page.getByLabel(t("auth.confirm_password"), { exact: true }).fill(NEW_PASSWORD);
    await main.getByRole("button", { name: t("auth.reset_submit") }).click();
    await expect(page).toHaveURL(new RegExp(`/${iso}/sign-in$`));
    await expect(main.getByRole("status")).toHaveText(api("auth.auth_password_reset_successfully"));

    await page.getByLabel(t("auth.email"), { exact: true }).fill(email);
    await page.getByLabel(t("auth.password"), { exact: true }).fill(NEW_PASSWORD);
    await main.getByRole("button", { name: t("auth.sign_in") }).click();
    await expect(page).toHaveURL(new RegExp(`/${iso}/account$`));
    await expect(main.getByText(email)).toBeVisible();
    await visit(page, iso, "signed-in", english, ui);
    await context.close();
  });
}

// A confirmed account, signed in within `context` (whose cookie jar the API requests share).
async function signedIn(browser: Browser, tag: string, iso = "en") {
  const context = await browser.newContext({ locale: LOCALES[iso] });
  const email = uniqueEmail(tag);
  const registered = await context.request.post("/api/v1/public/auth/register", {
    data: { email, password: PASSWORD, confirm_password: PASSWORD, first_name: "Ola", last_name: "Kowalska", lang: iso },
  });
  expect(registered.status()).toBe(201);
  const token = new URL((await mailTo(email, `/${iso}/verify-email?token=`)).link).searchParams.get("token");
  const confirmed = await context.request.post("/api/v1/public/auth/complete-registration", { data: { token } });
  expect(confirmed.status()).toBe(201);
  return { context, email };
}

function countRefreshes(page: Page) {
  const seen = { count: 0 };
  page.on("request", (r) => {
    if (r.url().endsWith("/api/v1/public/auth/refresh")) seen.count++;
  });
  return seen;
}

// What the browser does when the access token's lifetime ends: both cookies of that lifetime go.
async function dropAccessToken(context: BrowserContext) {
  await context.clearCookies({ name: "access_token" });
  await context.clearCookies({ name: "is_authenticated" });
}

for (const iso of ["en", "pl"]) {
  test(`change the e-mail address, sign in with it and delete the account (${iso})`, async ({ browser }) => {
    const { context, email } = await signedIn(browser, `account-${iso}`, iso);
    const page = await context.newPage();
    const { t, api, ui } = await lookups(context, iso);
    const english = (await lookups(context, "en")).ui;
    const main = page.getByRole("main");
    const newEmail = uniqueEmail(`moved-${iso}`);
    const signIn = async (address: string) => {
      await page.getByLabel(t("auth.email"), { exact: true }).fill(address);
      await page.getByLabel(t("auth.password"), { exact: true }).fill(PASSWORD);
      await main.getByRole("button", { name: t("auth.sign_in") }).click();
    };

    await page.goto(`/${iso}/account`);
    await expect(main.getByText(email)).toBeVisible();
    const change = main.getByRole("region", { name: t("account.change_email_title") });
    const newField = change.getByLabel(t("account.change_email_new"), { exact: true });
    const password = change.getByLabel(t("account.your_password"), { exact: true });
    await newField.fill(newEmail);
    await password.fill("Wrong-pass9");
    await change.getByRole("button", { name: t("account.change_email_submit") }).click();
    // The server's refusal, shown at the field it is about.
    await expect(password).toHaveAttribute("aria-invalid", "true");
    await expect(password).toHaveAccessibleDescription(api("error.err_wrong_password"));
    await expect(password).toBeFocused();
    await expect(newField).not.toHaveAttribute("aria-invalid", "true");
    await visit(page, iso, "account-email-refused", english, ui);

    await password.fill(PASSWORD);
    await change.getByRole("button", { name: t("account.change_email_submit") }).click();
    await expect(change.getByRole("status")).toHaveText(api("auth.auth_email_change_requested"));
    await expect(password).toHaveValue("");
    await visit(page, iso, "account-email-sent", english, ui);

    // The link goes to the new mailbox; opening it in this browser keeps the session.
    const link = (await mailTo(newEmail, `/${iso}/confirm-email?token=`)).link;
    expect(link.startsWith(test.info().project.use.baseURL + `/${iso}/confirm-email?token=`)).toBe(true);
    await page.goto(link);
    await expect(page).toHaveURL(new RegExp(`/${iso}/account$`));
    await expect(main.getByRole("status")).toHaveText(api("auth.auth_email_changed"));
    await expect(page.locator("#page-title")).toBeFocused();
    await expect(main.getByText(newEmail)).toBeVisible();
    await expect(main.getByText(email)).toHaveCount(0);

    const again = await context.newPage();
    await again.goto(link);
    await expect(again.getByRole("alert")).toHaveText(api("error.err_invalid_email_change_token"));
    await visit(again, iso, "confirm-email-spent", english, ui);
    await again.close();

    await page.getByRole("navigation").getByRole("button", { name: t("auth.sign_out") }).click();
    await page.goto(`/${iso}/sign-in`);
    await signIn(email);
    await expect(page.getByRole("alert")).toHaveText(api("error.err_invalid_credentials"));
    await signIn(newEmail);
    await expect(page).toHaveURL(new RegExp(`/${iso}/account$`));
    await expect(main.getByText(newEmail)).toBeVisible();

    // Deleting, by keyboard: the first button opens the confirmation, Cancel closes it again.
    const removal = main.getByRole("region", { name: t("account.delete_title") });
    const start = removal.getByRole("button", { name: t("account.delete_start") });
    const confirmPassword = removal.getByLabel(t("account.your_password"), { exact: true });
    await start.focus();
    await page.keyboard.press("Enter");
    await expect(confirmPassword).toBeFocused();
    await removal.getByRole("button", { name: t("account.delete_cancel") }).click();
    await expect(start).toBeFocused();
    await expect(confirmPassword).toHaveCount(0);
    await page.keyboard.press("Enter");
    await expect(confirmPassword).toBeFocused();
    await page.keyboard.type("Wrong-pass9");
    await page.keyboard.press("Enter");
    await expect(confirmPassword).toHaveAccessibleDescription(containing(api("error.err_wrong_password")));
    await expect(confirmPassword).toBeFocused();
    await expect(page).toHaveURL(new RegExp(`/${iso}/account$`));
    await visit(page, iso, "account-delete-confirm", english, ui);

    await confirmPassword.fill(PASSWORD);
    await page.keyboard.press("Tab");
    await expect(removal.getByRole("button", { name: t("account.delete_confirm") })).toBeFocused();
    await page.keyboard.press("Enter");
    await expect(page).toHaveURL(new RegExp(`/${iso}$`));
    await expect(main.getByRole("status")).toHaveText(api("auth.auth_account_deleted"));
    await expect(page.getByRole("navigation").getByRole("link", { name: t("auth.sign_in") })).toBeVisible();
    await visit(page, iso, "account-deleted", english, ui);

    await page.goto(`/${iso}/sign-in`);
    await signIn(newEmail);
    await expect(page.getByRole("alert")).toHaveText(api("error.err_invalid_credentials"));
    await context.close();
  });
}

for (const iso of ["en", "pl"]) {
  test(`see and end sessions, change the password and sign out everywhere (${iso})`, async ({ browser }) => {
    const { context, email } = await signedIn(browser, `sessions-${iso}`, iso);
    const page = await context.newPage();
    const { t, api, ui } = await lookups(context, iso);
    const english = (await lookups(context, "en")).ui;
    const main = page.getByRole("main");
    // A second browser, signed in through the form.
    const other = await browser.newContext({ locale: LOCALES[iso] });
    const otherPage = await other.newPage();
    const signIn = async (password: string) => {
      await otherPage.goto(`/${iso}/sign-in`);
      await otherPage.getByLabel(t("auth.email"), { exact: true }).fill(email);
      await otherPage.getByLabel(t("auth.password"), { exact: true }).fill(password);
      await otherPage.getByRole("main").getByRole("button", { name: t("auth.sign_in") }).click();
    };
    await signIn(PASSWORD);
    await expect(otherPage).toHaveURL(new RegExp(`/${iso}/account$`));

    await page.goto(`/${iso}/account`);
    const sessions = main.getByRole("region", { name: t("account.sessions_title") });
    const items = sessions.getByRole("listitem");
    await expect(items).toHaveCount(2);
    const current = items.filter({ hasText: t("account.session") });
    const second = items.filter({ hasNotText: t("account.session") });
    await expect(current).toHaveCount(1);
    await expect(current.getByRole("button")).toHaveCount(0);
    await expect(second.locator(".lead")).toHaveText(/^Chrome \d+ · Linux$/);
    // Times in the language's own format, not as the server sends them.
    for (const shown of await second.locator("dd").allInnerTexts()) expect(shown).not.toMatch(/\d{4}-\d\d-\d\dT/);
    await visit(page, iso, "account-sessions", english, ui);

    const end = second.getByRole("button", { name: t("account.session_end") });
    await expect(end).toHaveAccessibleDescription(/^Chrome/);
    await end.click();
    await expect(sessions.getByRole("status")).toHaveText(api("auth.auth_session_ended"));
    await expect(items).toHaveCount(1);
    await expect(sessions.getByRole("heading", { name: t("account.sessions_title") })).toBeFocused();
    // The ended session's access token lives out its lifetime; after it, no refresh brings the session back.
    await dropAccessToken(other);
    await otherPage.getByRole("navigation").getByRole("link", { name: t("product.nav") }).click();
    await otherPage.getByRole("main").getByRole("button", { name: t("product.look_up") }).click();
    await expect(otherPage).toHaveURL(new RegExp(`/${iso}/sign-in$`));
    await expect(otherPage.getByRole("main").getByRole("status")).toHaveText(t("auth.session_ended"));

    const change = main.getByRole("region", { name: t("account.password_title") });
    const currentPassword = change.getByLabel(t("account.your_password"), { exact: true });
    const newPassword = change.getByLabel(t("auth.new_password"), { exact: true });
    await currentPassword.fill("Wrong-pass9");
    await newPassword.fill(NEW_PASSWORD);
    await change.getByLabel(t("auth.confirm_password"), { exact: true }).fill(NEW_PASSWORD);
    await change.getByRole("button", { name: t("account.password_submit") }).click();
    await expect(currentPassword).toHaveAttribute("aria-invalid", "true");
    await expect(currentPassword).toHaveAccessibleDescription(containing(api("error.err_wrong_password")));
    await expect(currentPassword).toBeFocused();
    await expect(newPassword).not.toHaveAttribute("aria-invalid", "true");
    await visit(page, iso, "account-password-refused", english, ui);

    await currentPassword.fill(PASSWORD);
    await change.getByRole("button", { name: t("account.password_submit") }).click();
    await expect(change.getByRole("status")).toHaveText(api("auth.auth_password_changed"));
    await expect(currentPassword).toHaveValue("");
    await expect(newPassword).toHaveValue("");
    await visit(page, iso, "account-password-changed", english, ui);
    // This browser goes on with the new cookies.
    await page.reload();
    await expect(main.getByText(email)).toBeVisible();

    await signIn(PASSWORD);
    await expect(otherPage.getByRole("alert")).toHaveText(api("error.err_invalid_credentials"));
    await signIn(NEW_PASSWORD);
    await expect(otherPage).toHaveURL(new RegExp(`/${iso}/account$`));
    await page.reload();
    await expect(items).toHaveCount(2);

    await sessions.getByRole("button", { name: t("account.sign_out_others") }).click();
    await expect(sessions.getByRole("status")).toHaveText(api("auth.auth_other_sessions_ended"));
    await expect(items).toHaveCount(1);
    await expect(current).toHaveCount(1);
    expect((await other.request.post("/api/v1/public/auth/refresh")).status()).toBe(401);
    await visit(page, iso, "account-others-signed-out", english, ui);

    await sessions.getByRole("button", { name: t("account.sign_out_everywhere"), exact: true }).click();
    await expect(page).toHaveURL(new RegExp(`/${iso}$`));
    await expect(main.getByRole("status")).toHaveText(api("auth.auth_logged_out_everywhere"));
    await expect(page.getByRole("navigation").getByRole("link", { name: t("auth.sign_in") })).toBeVisible();
    await visit(page, iso, "account-signed-out-everywhere", english, ui);
    await page.goto(`/${iso}/account`);
    await expect(page).toHaveURL(new RegExp(`/${iso}/sign-in\\?next=`));
    await other.close();
    await context.close();
  });
}

test("an expired access token is refreshed on the next restricted request", async ({ browser }) => {
  const { context } = await signedIn(browser, "refresh");
  const page = await context.newPage();
  const refreshes = countRefreshes(page);
  await page.goto("/en/product");
  await expect(page.locator("#page-title")).toHaveText("Product description");

  await dropAccessToken(context);
  await page.getByRole("button", { name: "Look up" }).click();
  await expect(page.getByRole("main").getByRole("heading", { level: 2 })).toHaveText("Steel mug");
  expect(refreshes.count).toBe(1);

  // An access token the server refuses while the marker is still there: refreshed the same way.
  const url = test.info().project.use.baseURL!;
  await context.addCookies([{ name: "access_token", value: "not-a-token", url }]);
  await page.getByRole("button", { name: "Look up" }).click();
  await expect.poll(() => refreshes.count).toBe(2);
  await expect(page.getByRole("main").getByRole("heading", { level: 2 })).toHaveText("Steel mug");

  // Nothing to refresh with: the portal signs out and says why.
  await dropAccessToken(context);
  await context.clearCookies({ name: "refresh_token" });
  await page.getByRole("button", { name: "Look up" }).click();
  await expect(page).toHaveURL(/\/en\/sign-in$/);
  await expect(page.getByRole("main").getByRole("status")).toHaveText("Your session has ended. Please sign in again.");
  await expect(page.getByRole("navigation").getByRole("link", { name: "Sign in" })).toBeVisible();
  await context.close();
});

test("two tabs whose access token ran out refresh at once and both stay signed in", async ({ browser }) => {
  const { context, email } = await signedIn(browser, "tabs");
  const tabs = [await context.newPage(), await context.newPage()];
  const refreshes = tabs.map(countRefreshes);
  for (const tab of tabs) {
    await tab.goto("/en/account");
    await expect(tab.getByText(email)).toBeVisible();
  }
  for (let round = 0; round < 3; round++) {
    await dropAccessToken(context);
    await Promise.all(tabs.map((tab) => tab.reload()));
    for (const tab of tabs) {
      await expect(tab).toHaveURL(/\/en\/account$/);
      await expect(tab.getByText(email)).toBeVisible();
    }
  }
  // Each round one tab refreshed and the other used its new cookies.
  expect(refreshes[0].count + refreshes[1].count).toBe(3);
  const later = await context.newPage();
  await later.goto("/en/account");
  await expect(later.getByText(email)).toBeVisible();
  await context.close();
});

test("Google sign-in lands signed in", async ({ browser }) => {
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto("/en/sign-in");
  await page.getByRole("link", { name: "Sign in with Google" }).click();
  await expect(page).toHaveURL(/\/en$/);
  await expect(page.locator("#page-title")).toHaveText("Hello, Gabriela");
  await page.getByRole("navigation").getByRole("link", { name: "Account" }).click();
  await expect(page.getByText("google.person@example.test")).toBeVisible();
  await context.close();
});

test("signing in with the keyboard alone", async ({ browser }) => {
  const { context: other, email } = await signedIn(browser, "keyboard");
  await other.close();
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto("/en/sign-in");
  await expect(page.locator("#page-title")).toBeVisible();
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent || "");
  await page.keyboard.press("Tab");
  expect(await focused()).toBe("Skip to content");
  for (let i = 0; i < 15 && (await focused()) !== "email"; i++) await page.keyboard.press("Tab");
  expect(await focused()).toBe("email");
  await page.keyboard.type(email);
  await page.keyboard.press("Tab");
  expect(await focused()).toBe("password");
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/\/en\/account$/);
  await expect(page.locator("#page-title")).toBeFocused();
  await context.close();
});

test("the first page's JavaScript stays small", async ({ page }) => {
  const scripts: Promise<Buffer>[] = [];
  page.on("response", (r) => {
    if (r.request().resourceType() === "script") scripts.push(r.body());
  });
  await page.goto("/en");
  await expect(page.locator("#page-title")).toBeVisible();
  const compressed = (await Promise.all(scripts)).reduce((sum, body) => sum + gzipSync(body, { level: 9 }).length, 0);
  const shown = await page.evaluate(() => performance.now());
  console.log(`first page: ${scripts.length} script(s), ${compressed} bytes gzip; heading shown ${Math.round(shown)} ms after navigation start`);
  expect(compressed).toBeLessThanOrEqual(40 * 1024);
});
