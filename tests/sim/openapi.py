"""A small validator of answers against the vSphere OpenAPI (Swagger 2.0) files.

It knows the part of JSON Schema that those files use: $ref, type, format,
enum, properties, required, additionalProperties, items, uniqueItems. It is
stricter than JSON Schema in one point: an object whose schema lists
properties and says nothing of additional ones may not carry undeclared
members, so a misspelt member of an answer is caught.
"""

import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC_FILES = ("vcenter.json", "session.json", "appliance.json", "cis.json")
_DATE_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def spec_dir():
    default = os.path.join(HERE, "..", "..", "..", "shared", "vsphere-api", "7.0.3")
    return os.path.abspath(os.environ.get("KX_VSPHERE_API_DIR", default))


class Validator:
    def __init__(self, definitions):
        self.definitions = definitions

    def errors(self, schema, value, where="$"):
        out = []
        self._check(schema, value, where, out)
        return out

    def _check(self, schema, value, where, out):
        if "$ref" in schema:
            name = schema["$ref"].split("/")[-1]
            if name not in self.definitions:
                out.append("%s: unknown definition %s" % (where, name))
                return
            schema = self.definitions[name]
            if "$ref" in schema:
                return self._check(schema, value, where, out)
        if "enum" in schema and value not in schema["enum"]:
            out.append("%s: %r is not one of %s" % (where, value, schema["enum"][:8]))
            return
        kind = schema.get("type")
        if kind is None and "properties" in schema:
            kind = "object"
        checks = {"object": lambda v: isinstance(v, dict),
                  "array": lambda v: isinstance(v, list),
                  "string": lambda v: isinstance(v, str),
                  "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
                  "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
                  "boolean": lambda v: isinstance(v, bool)}
        if kind is not None and not checks[kind](value):
            out.append("%s: expected %s, got %s" % (where, kind, type(value).__name__))
            return
        fmt = schema.get("format")
        if kind == "integer" and fmt in ("int32", "int64"):
            bits = 31 if fmt == "int32" else 63
            if not -(1 << bits) <= value < (1 << bits):
                out.append("%s: %d does not fit %s" % (where, value, fmt))
        if kind == "string" and fmt == "date-time" and not _DATE_TIME.match(value):
            out.append("%s: %r is not a date-time" % (where, value))
        if kind == "object":
            self._object(schema, value, where, out)
        elif kind == "array":
            for i, item in enumerate(value):
                if "items" in schema:
                    self._check(schema["items"], item, "%s[%d]" % (where, i), out)
            if schema.get("uniqueItems"):
                seen = [json.dumps(v, sort_keys=True) for v in value]
                if len(seen) != len(set(seen)):
                    out.append("%s: items are not unique" % where)

    def _object(self, schema, value, where, out):
        props = schema.get("properties", {})
        for name in schema.get("required", []):
            if name not in value:
                out.append("%s: missing required member '%s'" % (where, name))
        extra = schema.get("additionalProperties")
        for name, member in value.items():
            sub = "%s.%s" % (where, name)
            if name in props:
                self._check(props[name], member, sub, out)
            elif isinstance(extra, dict):
                self._check(extra, member, sub, out)
            elif extra is False or (extra is None and props):
                out.append("%s: member not in the schema" % sub)


_API_ERROR = re.compile(r"^VapiStdErrors([A-Za-z]+)$")
_REST_ERROR = re.compile(r"^vapi\.std\.errors\.([a-z_]+)_error$")
REST_ERROR_PREFIX = "com.vmware.vapi.std.errors."


def error_type_of(definition):
    """("api", "NOT_FOUND") or ("rest", "com.vmware.vapi.std.errors.not_found") of a
    standard error definition's name; None for other definitions."""
    m = _API_ERROR.match(definition)
    if m:
        return "api", re.sub(r"(?<!^)(?=[A-Z])", "_", m.group(1)).upper()
    m = _REST_ERROR.match(definition)
    if m:
        return "rest", REST_ERROR_PREFIX + m.group(1)
    return None


class Api:
    """The four description files; finds the operation of a request and checks its answer."""

    def __init__(self, directory=None):
        directory = directory or spec_dir()
        self.docs = []
        for name in SPEC_FILES:
            with open(os.path.join(directory, name)) as f:
                self.docs.append(json.load(f))
        self.templates = []
        # The status that each standard error takes in each generation, as the
        # description's answers give it (the two generations differ).
        self.error_statuses = {}
        for doc in self.docs:
            validator = Validator(doc["definitions"])
            for template, ops in doc["paths"].items():
                tpath, _, tquery = template.partition("?")
                regex = re.compile(re.sub(r"\\{[^}]+\\}", "[^/]+", re.escape(tpath)))
                pairs = [tuple(p.split("=", 1)) for p in tquery.split("&") if p]
                for method, op in ops.items():
                    self.templates.append((method.upper(), regex, pairs, template, op, validator))
                    for status, response in op["responses"].items():
                        kind = error_type_of(response.get("schema", {}).get("$ref", "").split("/")[-1])
                        if kind:
                            self.error_statuses.setdefault(kind, set()).add(int(status))

    def operation(self, method, path, query_pairs):
        """(template, operation, validator) of a request, or None."""
        best = None
        for m, regex, pairs, template, op, validator in self.templates:
            if m == method and regex.fullmatch(path) and all(p in query_pairs for p in pairs):
                if best is None or len(pairs) > best[0]:
                    best = (len(pairs), template, op, validator)
        return best[1:] if best else None

    def check(self, method, path, query_pairs, status, body):
        """Problems of one answer: an empty list when it conforms."""
        found = self.operation(method, path, query_pairs)
        if found is None:
            return ["%s %s: no operation in the description" % (method, path)]
        template, op, validator = found
        response = op["responses"].get(str(status))
        if response is None and status == 401 and "VapiStdErrorsUnauthenticated" in validator.definitions:
            # A few operations (the appliance version among them) do not list
            # 401 although the server refuses them without a session; the
            # refusal is held to the standard form of that error.
            response = {"schema": {"$ref": "#/definitions/VapiStdErrorsUnauthenticated"}}
        if response is None:
            return ["%s %s: status %d is not declared" % (method, template, status)]
        schema = response.get("schema")
        if schema is None:
            return [] if not body else ["%s %s: status %d has no body, got %r"
                                        % (method, template, status, body[:80])]
        try:
            value = json.loads(body)
        except ValueError:
            return ["%s %s: answer is not JSON: %r" % (method, template, body[:80])]
        problems = validator.errors(schema, value)
        if not problems and error_type_of(schema.get("$ref", "").split("/")[-1]):
            problems = self._error_kind(path, status, value)
        return ["%s %s %d: %s" % (method, template, status, e) for e in problems]

    def _error_kind(self, path, status, value):
        """An error answer names its error in its generation's form, and that
        error goes with the answer's status wherever the description uses it."""
        if path.startswith("/rest/"):
            kind = value.get("type")
            if not isinstance(kind, str) or not kind.startswith(REST_ERROR_PREFIX) \
                    or not isinstance(value.get("value"), dict):
                return ["$: not a /rest error: %r" % (value,)]
            inner = value["value"].get("error_type")
            if inner is not None and REST_ERROR_PREFIX + inner.lower() != kind:
                return ["$.value.error_type %r does not match the type %r" % (inner, kind)]
            key = ("rest", kind)
        else:
            if "error_type" not in value:
                return ["$: error answer without error_type"]
            key = ("api", value["error_type"])
        expected = self.error_statuses.get(key)
        if expected is not None and status not in expected:
            return ["%s goes with status %s, not %d" % (key[1], sorted(expected), status)]
        return []
