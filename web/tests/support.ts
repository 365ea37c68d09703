// Helpers of the browser tests: the mails of the test SMTP server, accessibility checks, screenshots and
// the texts the server holds for a language.
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { expect, type APIRequestContext, type Page } from "@playwright/test";

const mailDir = process.env.PORTAL_MAIL_DIR ?? "";
const shots = join(process.env.PORTAL_OUTPUT ?? "test-results", "screenshots");

export interface Mail {
  to: string;
  link: string;
}

// A mail as the catcher saved it: its recipient, and the first link of its body (HTML, possibly
// quoted-printable).
function readMail(file: string): Mail {
  const text = readFileSync(file, "latin1");
  const split = text.indexOf("\r\n\r\n");
  const head = text.slice(0, split);
  let body = text.slice(split + 4);
  if (/^Content-Transfer-Encoding:\s*quoted-printable/im.test(head)) {
    body = body.replace(/=\r?\n/g, "").replace(/=([0-9A-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
  }
  const to = /^To:\s*(.*)$/im.exec(head)?.[1].trim() ?? "";
  const href = /href="(https?:\/\/[^"]+)"/.exec(body)?.[1] ?? "";
  return { to, link: href.replace(/&amp;/g, "&") };
}

// The newest mail to this address whose link contains `path`, waiting for it to arrive.
export async function mailTo(address: string, path: string): Promise<Mail> {
  let found: Mail | undefined;
  await expect
    .poll(
      () => {
        const mails = readdirSync(mailDir)
          .filter((n) => n.endsWith(".eml"))
          .sort()
          .reverse()
          .map((n) => readMail(join(mailDir, n)));
        found = mails.find((m) => m.to.includes(address) && m.link.includes(path));
        return found !== undefined;
      },
      { message: `a mail to ${address} with a ${path} link`, timeout: 30_000 },
    )
    .toBe(true);
  return found!;
}

export function uniqueEmail(tag: string): string {
  return `${tag}.${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}@example.test`;
}

// No serious or critical WCAG 2.1 A/AA violation on the page as it is now.
export async function expectAccessible(page: Page, what: string) {
  const result = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  expect(
    bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`),
    what,
  ).toEqual([]);
}

// The page at a phone's and a desktop's size, kept as test output.
export async function screenshots(page: Page, name: string) {
  mkdirSync(shots, { recursive: true });
  for (const [width, height] of [
    [390, 844],
    [1280, 800],
  ]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(shots, `${name}-${width}x${height}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

export interface Language {
  id: number;
  iso_code: string;
}

// The texts of one scope for a language: component -> key -> text.
export async function texts(
  request: APIRequestContext,
  iso: string,
  scope: string,
): Promise<Record<string, Record<string, string>>> {
  const langs = (await (await request.get("/api/v1/langs")).json()).items as Language[];
  const id = langs.find((l) => l.iso_code === iso)!.id;
  const reply = await request.get(`/api/v1/translations?lang_id=${id}&scope=${scope}`);
  return (await reply.json()).items[String(id)][scope];
}
