// The server's JSON API. Sessions live in the server's cookies only: the access and refresh tokens are
// HTTP-only, and "is_authenticated" is the readable marker that a fresh access token is in place.

export interface Reply<T> {
  ok: boolean;
  status: number;
  data: T | null;
  // The server's own message (already translated for the chosen language), or "" on success.
  error: string;
}

export interface UserSession {
  user_id: number;
  email: string;
  role: string;
  first_name: string;
  last_name: string;
  lang: string;
}

export interface AuthResponse {
  access_token: string;
  token_type: string;
  expires_in: number;
  user: UserSession | null;
}

export interface Envelope<T> {
  message?: string;
  items?: T;
  count?: number;
}

export interface Language {
  id: number;
  name: string;
  iso_code: string;
  lang_code: string;
  is_default: boolean;
  rtl: boolean;
}

export interface Settings {
  app: { name: string; password_regex: string; base_url: string };
  features: { email_enabled: boolean; oauth_google: boolean };
}

export interface ProductDescription {
  product_id: number;
  shop_id: number;
  lang_id: number;
  name: string;
  description: string;
  description_short: string;
  meta_title: string;
  available_now: string;
  available_later: string;
  delivery_in_stock: string;
  delivery_out_stock: string;
}

export const AUTH = "/api/v1/public/auth";
// The account routes behind the authentication guard.
export const ACCOUNT = "/api/v1/restricted/auth";

export function hasCookie(name: string): boolean {
  return document.cookie.split(";").some((c) => c.trim().startsWith(name + "="));
}

export async function send<T>(method: string, path: string, body?: unknown): Promise<Reply<T>> {
  const init: RequestInit = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.headers = { ...init.headers, "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, data: null, error: "" };
  }
  let data: unknown = null;
  if ((response.headers.get("Content-Type") ?? "").includes("json")) {
    data = await response.json().catch(() => null);
  }
  const fields = (data ?? {}) as { error?: unknown; message?: unknown };
  const error = response.ok ? "" : String(fields.error ?? fields.message ?? "");
  return { ok: response.ok, status: response.status, data: data as T | null, error };
}

let refreshing: Promise<boolean> | null = null;

// One refresh at a time, in this tab and across tabs: the server rotates the refresh token, so a second
// refresh that presented the token the first one spent would fail and sign the user out. A tab that
// waited for another tab's refresh finds the marker cookie back and uses the new cookies as they are.
export function refresh(markerBefore: boolean): Promise<boolean> {
  if (!refreshing) {
    const run = async (): Promise<boolean> => {
      if (!markerBefore && hasCookie("is_authenticated")) return true;
      return (await send<AuthResponse>("POST", AUTH + "/refresh")).ok;
    };
    // Web Locks exist in secure contexts only (HTTPS or loopback); elsewhere tabs refresh unordered.
    const locks = navigator.locks as LockManager | undefined;
    const once = locks
      ? new Promise<boolean>((done, fail) => locks.request("kelt-refresh", () => run().then(done, fail)))
      : run();
    refreshing = once.finally(() => {
      refreshing = null;
    });
    return refreshing;
  }
  return refreshing;
}

// A request to a route behind the authentication guard: on a 401 the session is refreshed once and the
// request repeated; when that fails too, onEnded is told that the session is over.
export async function restricted<T>(
  method: string,
  path: string,
  onEnded: () => void,
  body?: unknown,
): Promise<Reply<T>> {
  const marker = hasCookie("is_authenticated");
  const first = await send<T>(method, path, body);
  if (first.status !== 401) return first;
  if (!(await refresh(marker))) {
    onEnded();
    return first;
  }
  const again = await send<T>(method, path, body);
  if (again.status === 401) onEnded();
  return again;
}
