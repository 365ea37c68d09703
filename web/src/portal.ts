// What every page sees: the language and its texts, the public settings, the signed-in user, navigation.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Language, Settings, UserSession } from "./api";

export interface Portal {
  appName: string;
  langs: Language[];
  lang: Language;
  settings: Settings | null;
  user: UserSession | null;
  t: (key: string, values?: Record<string, string>) => string;
  // A path below the language: path("/sign-in") is "/en/sign-in".
  path: (page: string) => string;
  go: (href: string, notice?: string) => void;
  signedIn: (user: UserSession | null) => void;
  signOut: () => Promise<void>;
  // For restricted requests: the session could not be refreshed.
  sessionEnded: () => void;
  notice: string;
  clearNotice: () => void;
}

export const PortalContext = createContext<Portal | null>(null);

export function usePortal(): Portal {
  const portal = useContext(PortalContext);
  if (!portal) throw new Error("usePortal outside the portal");
  return portal;
}
