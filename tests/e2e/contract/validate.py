"""Holds recorded replies to an OpenAPI 3.0 document: each reply's operation and status must be documented,
its content type listed, its body valid against the documented schema and its required headers present; and
every documented reply must have been recorded, except the ones named as out of reach.

    validate.py DOCUMENT RECORDS [METHOD PATH STATUS]...

RECORDS holds one JSON object per line: method, path (the document's path template), status, content_type,
body (text) and headers (name -> value, names in lower case). Exits 0 when everything holds, 1 with one line
per fault, 77 when no JSON Schema validator is installed."""

import copy
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)


def resolve(node, document):
    """The schema with every $ref replaced by its target, nullable written as JSON Schema's null type, and
    the keywords JSON Schema lacks left out; the document has no cycles."""
    if isinstance(node, list):
        return [resolve(item, document) for item in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        return resolve(target, document)
    out = {}
    for key, value in node.items():
        if key in ("nullable", "example", "discriminator", "xml", "externalDocs", "deprecated", "readOnly",
                   "writeOnly"):
            continue
        out[key] = value if key in ("enum", "required") else resolve(value, document)
    if node.get("nullable") and "type" in out:
        out["type"] = [out["type"], "null"]
        if "enum" in out:
            out["enum"] = list(out["enum"]) + [None]
    return out


def template_of(path, paths):
    """The documented path the recorded one is an instance of: itself, or a template whose {parameter}
    segments each stand for one segment."""
    if path in paths:
        return path
    parts = path.split("/")
    for template in paths:
        pieces = template.split("/")
        if len(pieces) == len(parts) and all(
                piece == part or (piece.startswith("{") and piece.endswith("}") and part)
                for piece, part in zip(pieces, parts)):
            return template
    return path


def main():
    document_path, records_path, *unreachable = sys.argv[1:]
    with open(document_path, encoding="utf-8") as f:
        document = json.load(f)
    faults = []
    seen = set()
    with open(records_path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    for record in records:
        method, path, status = record["method"].lower(), record["path"], str(record["status"])
        path = template_of(path, document["paths"])
        what = f"{method.upper()} {path} {status}"
        seen.add((method, path, status))
        operation = document["paths"].get(path, {}).get(method)
        if operation is None:
            faults.append(f"{what}: operation not documented")
            continue
        reply = operation["responses"].get(status)
        if reply is None:
            faults.append(f"{what}: status not documented; body {record['body'][:200]}")
            continue
        if "$ref" in reply:
            reply = resolve(reply, document)
        for name, header in reply.get("headers", {}).items():
            if header.get("required") and name.lower() not in record["headers"]:
                faults.append(f"{what}: header {name} missing")
        content = reply.get("content")
        if not content:
            if record["body"]:
                faults.append(f"{what}: body where none is documented: {record['body'][:200]}")
            continue
        media = record["content_type"].split(";")[0].strip().lower()
        if media not in content:
            faults.append(f"{what}: content type {record['content_type']!r}, documented {sorted(content)}")
            continue
        schema = resolve(content[media].get("schema", {}), document)
        if media == "application/json":
            try:
                body = json.loads(record["body"])
            except ValueError as e:
                faults.append(f"{what}: body is no JSON ({e}): {record['body'][:200]}")
                continue
        else:
            body = record["body"]
        validator = jsonschema.Draft7Validator(schema)
        for error in validator.iter_errors(body):
            location = "/".join(str(p) for p in error.absolute_path)
            faults.append(f"{what}: body at '{location}': {error.message}")
    out_of_reach = {(unreachable[i].lower(), unreachable[i + 1], unreachable[i + 2])
                    for i in range(0, len(unreachable) - 2, 3)}
    for path, item in document["paths"].items():
        for method, operation in item.items():
            for status in operation["responses"]:
                key = (method, path, status)
                if key not in seen and key not in out_of_reach:
                    faults.append(f"{method.upper()} {path} {status}: documented, never called")
    for fault in faults:
        print(fault)
    print(f"{len(records)} replies checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
