# SPDX-License-Identifier: GPL-2.0-only
"""The four provider hosts and what each answers: the provisioning document of a keycode, the
callharbor and nx SMS interfaces, and the generated bodies of the `large` fault."""

import dataclasses
import http
import json
import os
import urllib.parse

HOSTS = {
    "provision.callharbor.example": ("callharbor", "provisioning"),
    "provision.nx.example": ("nx", "provisioning"),
    "sms.callharbor.example": ("callharbor", "sms"),
    "sms.nx.example": ("nx", "sms"),
}
PROVIDERS = ("callharbor", "nx")
SERVICES = ("provisioning", "sms")
PROVISIONING_PREFIX = "/callharbor/2/full/"
CALLHARBOR_SMS_PREFIX = "/sms/1/send/"
NX_SMS_PATH = "/sms/out/"

ANSWER_SENT = {
    "callharbor": {"status": True, "message": "Message sent"},
    "nx": {"status": "success", "message": "Message sent"},
}
NX_BAD_CREDENTIALS = {"status": "failure", "message": "Invalid credentials"}


@dataclasses.dataclass
class Answer:
    """The normal answer to a request."""

    status: int
    content_type: str
    body: bytes


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def html_page(status, text):
    title = "%d %s" % (status, reason_phrase(status))
    return ("<!DOCTYPE html>\n<html><head><title>%s</title></head>"
            "<body><h1>%s</h1><p>%s</p></body></html>\n" % (title, title, text)).encode()


def html_answer(status, text):
    return Answer(status, "text/html", html_page(status, text))


def json_answer(value, status=200):
    return Answer(status, "application/json", json.dumps(value).encode())


def load_samples(directory):
    """{(provider, keycode): document bytes} of the sample files in a directory."""
    documents = {}
    if not directory or not os.path.isdir(directory):
        return documents
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            sample = json.load(f)
        key = (sample["provider"], sample["keycode"])
        documents[key] = (json.dumps(sample["document"], indent=2) + "\n").encode()
    return documents


def nx_accounts(documents):
    """(user, password, keycode) of every nx document that names SMS credentials."""
    accounts = []
    for (provider, keycode), raw in sorted(documents.items()):
        if provider != "nx":
            continue
        try:
            info = json.loads(raw).get("sms_info")
            user, password = info.get("sms_api_user"), info.get("sms_api_password")
        except (ValueError, AttributeError):
            continue
        if isinstance(user, str) and user:
            accounts.append((user, password if isinstance(password, str) else "", keycode))
    return accounts


def route(entry, documents):
    """The normal answer to a request read into a journal entry, given the stored documents;
    fills the entry's keycode, from and to."""
    service, provider, method = entry.service, entry.provider, entry.method
    path_part = entry.raw_path.partition("?")[0]
    if service is None:
        return html_answer(404, "Unknown host.")
    if service == "provisioning":
        return provisioning(entry, documents, path_part, provider, method)
    if provider == "callharbor":
        return callharbor_sms(entry, path_part, method)
    return nx_sms(entry, documents, path_part, method)


def provisioning(entry, documents, path_part, provider, method):
    if not path_part.startswith(PROVISIONING_PREFIX):
        return html_answer(404, "No such page.")
    keycode = urllib.parse.unquote(path_part[len(PROVISIONING_PREFIX):])
    entry.keycode = keycode
    if method not in ("GET", "HEAD"):
        return html_answer(405, "Use GET.")
    document = documents.get((provider, keycode))
    if document is None:
        return html_answer(404, "No configuration for this keycode.")
    return Answer(200, "application/json", document)


def callharbor_sms(entry, path_part, method):
    if not path_part.startswith(CALLHARBOR_SMS_PREFIX):
        return html_answer(404, "No such page.")
    # Split on the raw path, then decoded: %2F inside a segment does not make a new one.
    segments = path_part[len(CALLHARBOR_SMS_PREFIX):].split("/")
    if len(segments) != 3 or not all(segments):
        return html_answer(404, "No such page.")
    entry.keycode, entry.from_, entry.to = (urllib.parse.unquote(s) for s in segments)
    if method != "POST":
        return html_answer(405, "Use POST.")
    if not (entry.form or {}).get("text"):
        return json_answer({"status": False, "message": "Text is required"})
    return json_answer(ANSWER_SENT["callharbor"])


def nx_sms(entry, documents, path_part, method):
    if path_part != NX_SMS_PATH:
        return html_answer(404, "No such page.")
    form = entry.form or {}
    entry.from_, entry.to = form.get("from"), form.get("to")
    accounts = nx_accounts(documents)
    user, password = entry.auth_user, entry.auth_password
    for account_user, _, keycode in accounts:
        if account_user == user:
            entry.keycode = keycode
            break
    if method != "POST":
        return html_answer(405, "Use POST.")
    if accounts and (user, password) not in [(u, p) for u, p, _ in accounts]:
        return json_answer(NX_BAD_CREDENTIALS, status=401)
    missing = [name for name in ("text", "from", "to") if not form.get(name)]
    if missing:
        return json_answer({"status": "failure", "message": "Missing %s" % ", ".join(missing)})
    return json_answer(ANSWER_SENT["nx"])


# --- large generated bodies ------------------------------------------------------------------

FILLER_BLOCK = 1 << 16
FILLER = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_" * (FILLER_BLOCK // 64)


def large_lead(provider, service):
    """How a large body begins: like the service's JSON document, up to an open string that the
    filler continues."""
    if service == "sms":
        fields = json.dumps(ANSWER_SENT[provider])[1:-1] + ", "
    else:
        fields = '"query_status": "SUCCESS", '
    return ('{%s"padding": "' % fields).encode()


@dataclasses.dataclass
class LargeBody:
    """A body of `size` bytes made as it is sent: the lead, filler, and `"}` at the end (so the
    whole is a JSON document when it is long enough to hold both). Never held whole."""

    size: int
    lead: bytes
    end: bytes = b'"}'

    def parts(self):
        """(lead, filler length, end) cut to the size."""
        lead = self.lead[:self.size]
        end = self.end[:max(self.size - len(lead), 0)]
        return lead, self.size - len(lead) - len(end), end

    def blocks(self, block_size=FILLER_BLOCK):
        """The body in pieces of block_size bytes (at most 64 KiB; the last may be shorter)."""
        lead, filler, end = self.parts()
        pending = lead
        while filler > 0:
            take = min(filler, block_size - len(pending))
            pending += FILLER[:take]
            filler -= take
            if len(pending) >= block_size:
                yield pending
                pending = b""
        pending += end
        if pending:
            yield pending

    def head(self, limit):
        """The first `limit` bytes of the body."""
        start = b""
        for block in self.blocks():
            start += block
            if len(start) >= limit:
                break
        return start[:limit]
