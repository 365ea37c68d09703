#!/usr/bin/env python3
"""Writes TypeScript declarations for the component schemas of an OpenAPI 3.0 document, for a front end:
required properties are plain members, the others optional, nullable ones may be null.

    scripts/openapi_types.py [DOCUMENT] > api.ts     (default: app/api/openapi.server.json)"""

import json
import os
import re
import sys

SCALARS = {"string": "string", "integer": "number", "number": "number", "boolean": "boolean"}


def ts_type(schema, indent=""):
    if "$ref" in schema:
        return schema["$ref"].rsplit("/", 1)[-1]
    if "enum" in schema:
        text = " | ".join(json.dumps(value) for value in schema["enum"])
    elif schema.get("type") == "array":
        item = ts_type(schema.get("items", {}), indent)
        text = (f"({item})" if " | " in item else item) + "[]"
    elif schema.get("type") == "object" or "properties" in schema or "additionalProperties" in schema:
        text = ts_object(schema, indent)
    else:
        text = SCALARS.get(schema.get("type"), "unknown")
    return text + " | null" if schema.get("nullable") else text


def ts_object(schema, indent):
    inner = indent + "  "
    required = set(schema.get("required", []))
    lines = []
    for name, prop in schema.get("properties", {}).items():
        key = name if re.fullmatch(r"[A-Za-z_$][A-Za-z0-9_$]*", name) else json.dumps(name)
        lines.append(f"{inner}{key}{'' if name in required else '?'}: {ts_type(prop, inner)};")
    extra = schema.get("additionalProperties")
    if isinstance(extra, dict) or extra is True:
        lines.append(f"{inner}[key: string]: {ts_type(extra if isinstance(extra, dict) else {}, inner)};")
    if not lines:
        return "Record<string, never>" if extra is False else "Record<string, unknown>"
    return "{\n" + "\n".join(lines) + "\n" + indent + "}"


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app/api/openapi.server.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    out = [f"// Generated from {os.path.basename(path)} by openapi_types.py; edit the document instead.", ""]
    for name, schema in document.get("components", {}).get("schemas", {}).items():
        if "description" in schema:
            out.append("/** " + schema["description"].replace("*/", "* /") + " */")
        text = ts_type(schema)
        if text.startswith("{"):
            out.append(f"export interface {name} {text}")
        else:
            out.append(f"export type {name} = {text};")
        out.append("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
