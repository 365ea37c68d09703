import { defineConfig } from "vite";

// The server serves the built files from assets/public/dist and answers every client-side route with its
// index.html, so the build goes straight there (the directory is not tracked).
export default defineConfig({
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "../assets/public/dist",
    emptyOutDir: true,
    target: "es2022",
    assetsDir: "assets",
  },
});
