// Form pieces shared by the pages: labelled fields whose errors are tied to them, and status messages.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { usePortal } from "./portal";

export function Link(props: { href: string; class?: string; children: ComponentChildren }) {
  const { go } = usePortal();
  const follow = (e: MouseEvent) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    go(props.href);
  };
  return (
    <a
      href={props.href}
      class={props.class}
      onClick={follow}
      aria-current={props.href === window.location.pathname ? "page" : undefined}
    >
      {props.children}
    </a>
  );
}

export function Field(props: {
  id: string;
  label: string;
  value: string;
  onInput: (value: string) => void;
  error?: string;
  hint?: string;
  type?: string;
  autocomplete?: string;
  inputMode?: JSX.HTMLAttributes["inputMode"];
  optional?: boolean;
}) {
  const described = [props.hint ? props.id + "-hint" : "", props.error ? props.id + "-error" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      {props.hint && (
        <p class="hint" id={props.id + "-hint"}>
          {props.hint}
        </p>
      )}
      <input
        id={props.id}
        name={props.id}
        type={props.type ?? "text"}
        value={props.value}
        autocomplete={props.autocomplete}
        inputMode={props.inputMode}
        required={!props.optional}
        aria-invalid={props.error ? "true" : undefined}
        aria-describedby={described || undefined}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
      {props.error && (
        <p class="field-error" id={props.id + "-error"}>
          {props.error}
        </p>
      )}
    </div>
  );
}

// A message that a screen reader announces when it appears; an error takes the focus so that a
// keyboard user lands on it.
export function Status(props: { kind: "error" | "ok"; message: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (props.message && props.kind === "error") box.current?.focus();
  }, [props.message, props.kind]);
  if (!props.message) return null;
  return (
    <div
      ref={box}
      class={"status status-" + props.kind}
      role={props.kind === "error" ? "alert" : "status"}
      tabIndex={-1}
    >
      {props.message}
    </div>
  );
}

export function Page(props: { title: string; children: ComponentChildren }) {
  const { appName } = usePortal();
  useEffect(() => {
    document.title = props.title + " · " + appName;
  }, [props.title, appName]);
  return (
    <section class="page" aria-labelledby="page-title">
      <h1 id="page-title" tabIndex={-1}>
        {props.title}
      </h1>
      {props.children}
    </section>
  );
}

// The first field error to show, in field order: the page focuses that field when the form is refused.
export function focusFirstError(form: HTMLFormElement | null) {
  form?.querySelector<HTMLElement>("[aria-invalid='true']")?.focus();
}
