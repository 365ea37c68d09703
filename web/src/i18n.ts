// The interface's texts: scope "Portal" of the server's translations, one table per component.
import { send, type Envelope, type Language } from "./api";

export const SCOPE = "Portal";

export type Texts = Record<string, Record<string, string>>;

// "component.key" looked up in the texts; like the server, a missing text shows its key.
export function translate(texts: Texts, key: string, values?: Record<string, string>): string {
  const dot = key.indexOf(".");
  let text = texts[key.slice(0, dot)]?.[key.slice(dot + 1)] ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) text = text.split("{" + name + "}").join(value);
  }
  return text;
}

export async function loadLanguages(): Promise<Language[]> {
  const reply = await send<Envelope<Language[]>>("GET", "/api/v1/langs");
  return reply.data?.items ?? [];
}

// The texts of a scope (the portal's own unless told), or of one component of it.
export async function loadTexts(lang: Language, scope = SCOPE, component = ""): Promise<Texts> {
  const query = new URLSearchParams({ lang_id: String(lang.id), scope });
  if (component) query.set("components", component);
  const reply = await send<Envelope<Record<string, Record<string, Texts>>>>("GET", "/api/v1/translations?" + query);
  return reply.data?.items?.[String(lang.id)]?.[scope] ?? {};
}

// The server picks the language of its messages from the "lang_id" cookie (before Accept-Language), so
// setting it makes every API message come in the language shown.
export function rememberLanguage(lang: Language): void {
  document.cookie = `lang_id=${lang.id}; path=/; max-age=31536000; SameSite=Lax`;
}

// The language for "/": the browser's first preference the server has, else the server's default.
export function preferredLanguage(langs: Language[], wanted: readonly string[]): Language | undefined {
  for (const tag of wanted) {
    const found = langs.find((l) => l.iso_code === tag.split("-")[0].toLowerCase());
    if (found) return found;
  }
  return langs.find((l) => l.is_default) ?? langs[0];
}

// A language's name in the language `inIso` (the switcher names each language in its own), else the
// server's name for it.
export function languageName(iso: string, inIso: string, fallback: string): string {
  try {
    const name = new Intl.DisplayNames([inIso], { type: "language" }).of(iso) ?? "";
    return name ? name.charAt(0).toLocaleUpperCase(inIso) + name.slice(1) : fallback;
  } catch {
    return fallback;
  }
}
