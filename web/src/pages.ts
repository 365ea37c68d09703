import type { FunctionComponent } from "preact";
import { Account } from "./pages/account";
import { ConfirmEmail, ForgotPassword, Register, ResetPassword, SignIn, VerifyEmail } from "./pages/auth";
import { Home, NotFound } from "./pages/home";
import { Product } from "./pages/product";

// The pages below the language code. The mails link to verify-email, reset-password and confirm-email
// (with ?token=).
const PAGES: Record<string, FunctionComponent<{ query: URLSearchParams }>> = {
  "/": Home,
  "/sign-in": SignIn,
  "/register": Register,
  "/verify-email": VerifyEmail,
  "/forgot-password": ForgotPassword,
  "/reset-password": ResetPassword,
  "/account": Account,
  "/confirm-email": ConfirmEmail,
  "/product": Product,
};

export function pageFor(page: string): FunctionComponent<{ query: URLSearchParams }> {
  return PAGES[page] ?? NotFound;
}
