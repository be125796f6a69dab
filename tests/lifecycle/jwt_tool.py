#!/usr/bin/env python3
"""Independent helpers for the claim tests, written with Python's standard library only.

  jwt_tool.py mint ALG KEY HEADER_JSON PAYLOAD_JSON   prints a compact token
      ALG HS256/HS512 sign with HMAC; RS256 gets 256 random signature bytes; none an empty one.
      HEADER_JSON "" means {"alg":ALG,"typ":"JWT"}. PAYLOAD_JSON is used byte for byte.
  jwt_tool.py mint-all < [[ALG, KEY, HEADER_JSON, PAYLOAD_JSON], ...]   one token per line
  jwt_tool.py hash MANIFEST_JSON                      prints the canonical encoding, a newline
                                                      and its SHA-256
  jwt_tool.py hash-all < [MANIFEST, ...]             the same for each
"""
import base64
import hashlib
import hmac
import json
import os
import sys


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def mint(alg, key, header, payload):
    if not header:
        header = json.dumps({"alg": alg, "typ": "JWT"}, separators=(",", ":"))
    signing_input = b64url(header.encode()) + "." + b64url(payload.encode())
    if alg == "HS256":
        sig = hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest()
    elif alg == "HS512":
        sig = hmac.new(key.encode(), signing_input.encode(), hashlib.sha512).digest()
    elif alg == "none":
        sig = b""
    else:
        sig = os.urandom(256)
    return signing_input + "." + b64url(sig)


# The record's fields in order: (key, kind, omitted when empty). A kind that is a list names a
# section record, ("list", rec) a list of records.
ENTRY = [("pattern", "str", False), ("source", "str", True)]
EXEC = [("security_mode", "str", False), ("allowlist", ("list", ENTRY), True)]
TELEGRAM = [("enabled", "bool", False), ("bot_token", "str", True), ("bot_id", "str", True),
            ("allowed_origins", "strlist", True)]
KITAPP = [("slug", "str", False), ("ai_token_seed", "str", True)]
BUNDLE = [("slug", "str", False), ("version", "str", True), ("tarball_url", "str", True),
          ("tarball_sha256", "str", True), ("kit_apps", ("list", KITAPP), True)]
AI = [("enabled", "bool", False), ("model_overrides", "strmap", True)]
TRANS = [("enabled", "bool", False), ("deepgram_key", "str", True)]
IDP = [("enabled", "bool", False), ("api_base_url", "str", True)]
WORKSPACE = [("user_md", "str", True)]
MANIFEST = [("version", "int", False), ("instance_id", "str", False), ("issued_at", "str", False),
            ("domain", "str", False), ("api_key", "str", False), ("gateway_token", "str", False),
            ("sso_secret", "str", False), ("base_url", "str", False),
            ("exec_approvals_security_mode", "str", True),
            ("exec_approvals", ("section", EXEC), True), ("telegram", ("section", TELEGRAM), True),
            ("bundle", ("section", BUNDLE), True), ("vandu_ai", ("section", AI), True),
            ("transcription", ("section", TRANS), True),
            ("dev_idp_drop_in", ("section", IDP), True), ("workspace", ("section", WORKSPACE), True)]


def quote(s: str) -> str:
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def encode_record(fields, obj):
    obj = obj or {}
    parts = []
    for key, kind, omit in fields:
        value = obj.get(key)
        if isinstance(kind, tuple) and kind[0] == "section":
            if value is None:
                continue
            parts.append(quote(key) + ":" + encode_record(kind[1], value))
            continue
        if isinstance(kind, tuple) and kind[0] == "list":
            items = value or []
            if omit and not items:
                continue
            parts.append(quote(key) + ":[" + ",".join(encode_record(kind[1], v) for v in items) + "]")
            continue
        if kind == "str":
            value = value or ""
            text = quote(value)
        elif kind == "bool":
            value = bool(value)
            text = "true" if value else "false"
        elif kind == "int":
            value = int(value or 0)
            text = str(value)
        elif kind == "strlist":
            value = value or []
            text = "[" + ",".join(quote(v) for v in value) + "]"
        elif kind == "strmap":
            value = value or {}
            keys = sorted(value, key=lambda k: k.encode("utf-8"))
            text = "{" + ",".join(quote(k) + ":" + quote(value[k] or "") for k in keys) + "}"
        if omit and not value:
            continue
        parts.append(quote(key) + ":" + text)
    return "{" + ",".join(parts) + "}"


def main():
    if sys.argv[1] == "mint":
        print(mint(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]))
    elif sys.argv[1] == "mint-all":
        for alg, key, header, payload in json.load(sys.stdin):
            print(mint(alg, key, header, payload))
    elif sys.argv[1] == "hash":
        canon = encode_record(MANIFEST, json.loads(sys.argv[2]))
        sys.stdout.write(canon + "\n" + hashlib.sha256(canon.encode("utf-8")).hexdigest() + "\n")
    elif sys.argv[1] == "hash-all":
        for manifest in json.load(sys.stdin):
            canon = encode_record(MANIFEST, manifest)
            sys.stdout.write(canon + "\n" + hashlib.sha256(canon.encode("utf-8")).hexdigest() + "\n")


if __name__ == "__main__":
    main()
