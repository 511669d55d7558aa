# SPDX-License-Identifier: GPL-2.0-only
"""The journal of requests and the connection events: what they hold, and where they are kept
(memory, and the journal file as JSON lines)."""

import dataclasses
import datetime
import json
from typing import Optional

BODY_LIMIT = 65536  # bodies and answers are journaled up to 64 KiB, with their full size


def timestamp(t):
    """{"time": epoch seconds with milliseconds, "time_iso": the same in ISO 8601 UTC}."""
    ms = int(round(t * 1000))
    moment = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    return {
        "time": ms / 1000.0,
        "time_iso": moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d+00:00" % (ms % 1000),
    }


class Record:
    """A journal entry or an event: serialised under its members' JSON names; members that
    exist only in some set-ups (OPTIONAL) are left out while None."""

    RENAMED = {"from_": "from"}
    OPTIONAL = ("worker",)

    @classmethod
    def members(cls):
        """(attribute, JSON name, whether left out while None) of each member, in order."""
        if "_members" not in cls.__dict__:
            cls._members = [(f.name, cls.RENAMED.get(f.name, f.name), f.name in cls.OPTIONAL)
                            for f in dataclasses.fields(cls)]
        return cls._members

    def to_json(self):
        data = {}
        for name, member, optional in self.members():
            value = getattr(self, name)
            if value is not None or not optional:
                data[member] = value
        return data

    def stamp(self, moment):
        """Sets time and time_iso from epoch seconds."""
        stamped = timestamp(moment)
        self.time, self.time_iso = stamped["time"], stamped["time_iso"]


@dataclasses.dataclass
class Entry(Record):  # pylint: disable=too-many-instance-attributes
    """One request as it was received and answered. Filled in three steps: by the connection
    that read the request, by the routing (keycode, from, to) and by the answer."""

    seq: Optional[int] = None
    time: Optional[float] = None
    time_iso: Optional[str] = None
    host: Optional[str] = None
    sni: Optional[str] = None
    provider: Optional[str] = None
    service: Optional[str] = None
    method: Optional[str] = None
    path: Optional[str] = None
    raw_path: Optional[str] = None
    query: Optional[str] = None
    http_version: Optional[str] = None
    headers: dict = dataclasses.field(default_factory=dict)
    keycode: Optional[str] = None
    from_: Optional[str] = None
    to: Optional[str] = None
    form: Optional[dict] = None
    form_names: Optional[list] = None
    form_encoding: Optional[str] = None
    body: Optional[str] = None
    body_size: int = 0
    auth_user: Optional[str] = None
    auth_password: Optional[str] = None
    connection: Optional[int] = None
    request_index: Optional[int] = None
    client_port: Optional[int] = None
    tls_resumed: Optional[bool] = None
    worker: Optional[int] = None
    fault: Optional[str] = None
    rule: Optional[int] = None
    delay_ms: int = 0
    outcome: Optional[str] = None
    status: Optional[int] = None
    answer: Optional[str] = None
    answer_size: Optional[int] = None

    def match_attrs(self):
        """The members fault rules match on."""
        return {"host": self.host, "provider": self.provider, "service": self.service,
                "keycode": self.keycode, "from": self.from_, "to": self.to}

    def complete(self, decision):
        """The answer's part of the entry, from the decision (rules.Decision)."""
        self.fault, self.rule, self.delay_ms = decision.fault, decision.rule, decision.delay_ms
        self.outcome = decision.outcome
        if decision.fault == "refuse":
            self.status = self.answer = self.answer_size = None
            return
        self.status = decision.status
        self.answer = decision.journal_head(BODY_LIMIT).decode("utf-8", "replace")
        self.answer_size = decision.size


@dataclasses.dataclass
class TlsError(Record):
    """A TLS handshake that failed: such a connection never reaches the journal."""

    kind: str = "tls_error"
    sni: Optional[str] = None
    error: Optional[str] = None
    untrusted_certificate: bool = False
    client_port: Optional[int] = None
    time: Optional[float] = None
    time_iso: Optional[str] = None
    seq: Optional[int] = None


@dataclasses.dataclass
class TlsHandshake(Record):
    """A TLS handshake that succeeded: a new connection, which it numbers."""

    kind: str = "tls_handshake"
    resumed: bool = False
    sni: Optional[str] = None
    version: Optional[str] = None
    untrusted_certificate: bool = False
    connection: Optional[int] = None
    client_port: Optional[int] = None
    worker: Optional[int] = None
    time: Optional[float] = None
    time_iso: Optional[str] = None
    seq: Optional[int] = None


def as_text(value):
    """A member as a query filter writes it: null, true, false, numbers and text."""
    if value is None or isinstance(value, bool):
        return json.dumps(value)
    return str(value)


def select(items, since, filters):
    """The items with seq > since whose members equal the filters ({member: text})."""
    return [item for item in items if item["seq"] > since
            and all(as_text(item.get(k)) == v for k, v in filters.items())]


class Journal:
    """Entries and events with one sequence, increasing across clears; entries also go to the
    journal file, one whole line each. Not locked: the state calls it under its own lock."""

    def __init__(self, path=None):
        self.file = open(path, "a", encoding="utf-8") if path else None  # pylint: disable=consider-using-with
        self.seq = 0
        self.entries = []
        self.events = []

    def record(self, entry):
        self.seq += 1
        entry.seq = self.seq
        data = entry.to_json()
        self.entries.append(data)
        if self.file:
            self.file.write(json.dumps(data, sort_keys=True) + "\n")
            self.file.flush()

    def record_event(self, event):
        self.seq += 1
        event.seq = self.seq
        self.events.append(event.to_json())

    def clear(self):
        self.entries = []
        self.events = []
        if self.file:
            self.file.seek(0)
            self.file.truncate()
            self.file.flush()

    def items(self, what):
        """A copy of the entries ("journal") or of the events, oldest first."""
        return list(self.entries if what == "journal" else self.events)

    def close(self):
        if self.file:
            self.file.close()
