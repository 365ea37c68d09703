import { useEffect } from "preact/hooks";
import { usePortal } from "../portal";

// Pages for signed-in users send everyone else to the sign-in page, and back here after it.
export function useSignedIn(): boolean {
  const p = usePortal();
  const signedIn = p.user !== null;
  useEffect(() => {
    if (!signedIn) {
      const next = window.location.pathname;
      p.go(p.path("/sign-in") + "?next=" + encodeURIComponent(next), p.t("auth.sign_in_first"));
    }
  }, [signedIn]);
  return signedIn;
}
