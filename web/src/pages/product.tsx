// A product's texts as the shop stores them, through the restricted lookup.
import { useRef, useState } from "preact/hooks";
import { restricted, type ProductDescription } from "../api";
import { usePortal } from "../portal";
import { Field, Page, Status, focusFirstError } from "../ui";
import { useSignedIn } from "./guard";

// The shop's texts are HTML: shown as plain text, so that no markup of the shop runs in the portal.
function plain(html: string): string {
  return new DOMParser().parseFromString(html, "text/html").body.textContent?.trim() ?? "";
}

const FIELDS = ["productID", "productShopID", "productLangID"] as const;
type Ids = Record<(typeof FIELDS)[number], string>;

export function Product() {
  const p = usePortal();
  const { t } = p;
  const [ids, setIds] = useState<Ids>({ productID: "1", productShopID: "1", productLangID: "1" });
  const [errors, setErrors] = useState<Partial<Ids>>({});
  const [failure, setFailure] = useState("");
  const [found, setFound] = useState<ProductDescription | null>(null);
  const [busy, setBusy] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  if (!useSignedIn()) return null;

  const submit = async (e: Event) => {
    e.preventDefault();
    const wrong: Partial<Ids> = {};
    for (const name of FIELDS) if (!/^\d+$/.test(ids[name].trim())) wrong[name] = t("product.number_required");
    setErrors(wrong);
    setFailure("");
    if (Object.keys(wrong).length) return requestAnimationFrame(() => focusFirstError(form.current));
    setBusy(true);
    const query = new URLSearchParams(Object.fromEntries(FIELDS.map((n) => [n, ids[n].trim()])));
    const reply = await restricted<ProductDescription>(
      "GET", "/api/v1/restricted/product-description/get-product-description?" + query, p.sessionEnded);
    setBusy(false);
    setFound(reply.ok ? reply.data : null);
    if (!reply.ok && reply.status !== 401) setFailure(reply.error || t("common.failed"));
  };
  const field = (name: (typeof FIELDS)[number], label: string) => (
    <Field id={name} label={label} inputMode="numeric" value={ids[name]} error={errors[name]}
      onInput={(v) => setIds((old) => ({ ...old, [name]: v }))} />
  );
  return (
    <Page title={t("product.title")}>
      <form ref={form} onSubmit={submit} noValidate class="card">
        <p>{t("product.intro")}</p>
        <Status kind="error" message={failure} />
        <div class="triple">
          {field("productID", t("product.product_id"))}
          {field("productShopID", t("product.shop_id"))}
          {field("productLangID", t("product.shop_lang_id"))}
        </div>
        <button type="submit" class="button" disabled={busy}>
          {t("product.look_up")}
        </button>
      </form>
      {found && (
        <article class="card" aria-labelledby="product-name" aria-live="polite">
          <h2 id="product-name">{found.name || found.meta_title}</h2>
          <p class="lead">{plain(found.description_short)}</p>
          <p>{plain(found.description)}</p>
          <dl class="facts">
            <dt>{t("product.available_now")}</dt>
            <dd>{found.available_now || "—"}</dd>
            <dt>{t("product.delivery_in_stock")}</dt>
            <dd>{found.delivery_in_stock || "—"}</dd>
          </dl>
        </article>
      )}
    </Page>
  );
}
