import { defineConfig } from "@playwright/test";

// Run by tests/browser/portal_test.py, which starts the server, its database, the SMTP server and the
// Google stand-in and passes their addresses. The browser is Debian's chromium: Playwright's own builds
// are never downloaded.
const output = process.env.PORTAL_OUTPUT ?? "test-results";

export default defineConfig({
  testDir: "tests",
  outputDir: output + "/results",
  workers: 1,
  retries: 0,
  timeout: 90_000,
  expect: { timeout: 15_000 },
  reporter: [["list"]],
  use: {
    baseURL: process.env.PORTAL_URL,
    launchOptions: { executablePath: process.env.CHROMIUM },
    locale: "en-US",
    viewport: { width: 1280, height: 800 },
    trace: "retain-on-failure",
    screenshot: "only-on-failure",
  },
});
