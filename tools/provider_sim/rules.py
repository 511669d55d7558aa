# SPDX-License-Identifier: GPL-2.0-only
"""Fault rules: their checking, which one applies to a request, and what it makes of the normal
answer."""

import dataclasses
import json
from typing import Optional

from .endpoints import HOSTS, PROVIDERS, SERVICES, LargeBody, large_lead

FAULT_KINDS = ("refuse", "reset", "delay", "status", "trailing", "large", "none")
MATCH_KEYS = ("host", "provider", "service", "keycode", "from", "to")
OPTION_KEYS = ("fault", "first", "delay_ms", "status", "body", "json", "content_type",
               "trailing", "bytes", "size", "chunked")
RULE_KEYS = set(MATCH_KEYS) | set(OPTION_KEYS) | {"id", "used"}
COUNT_KEYS = ("first", "delay_ms", "bytes", "size")
DEFAULT_TRAILING = " \t\r\n \n"
OUTCOMES = {"refuse": "refused", "reset": "reset"}


class RuleError(ValueError):
    """A rule or a control request that is refused with status 400."""


def is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def check_rule(rule):
    """The rule without its id and use count; RuleError when it is not a valid rule."""
    if not isinstance(rule, dict):
        raise RuleError("a fault rule must be a JSON object")
    unknown = set(rule) - RULE_KEYS
    if unknown:
        raise RuleError("unknown fault rule member(s): %s" % ", ".join(sorted(unknown)))
    kind = rule.get("fault")
    if kind not in FAULT_KINDS:
        raise RuleError("fault must be one of %s" % ", ".join(FAULT_KINDS))
    for key in MATCH_KEYS:
        if key in rule and not isinstance(rule[key], str):
            raise RuleError("%s must be a string" % key)
    if "host" in rule and rule["host"] not in HOSTS:
        raise RuleError("unknown host %r" % rule["host"])
    if "provider" in rule and rule["provider"] not in PROVIDERS:
        raise RuleError("unknown provider %r" % rule["provider"])
    if "service" in rule and rule["service"] not in SERVICES:
        raise RuleError("service must be provisioning or sms")
    for key in COUNT_KEYS:
        if key in rule and not is_count(rule[key]):
            raise RuleError("%s must be a non-negative integer" % key)
    if "status" in rule and (not isinstance(rule["status"], int) or not 100 <= rule["status"] <= 999):
        raise RuleError("status must be an integer from 100 to 999")
    for key in ("body", "content_type", "trailing"):
        if key in rule and not isinstance(rule[key], str):
            raise RuleError("%s must be a string" % key)
    if "chunked" in rule and not isinstance(rule["chunked"], bool):
        raise RuleError("chunked must be true or false")
    if "body" in rule and "json" in rule:
        raise RuleError("give body or json, not both")
    if kind == "delay" and "delay_ms" not in rule:
        raise RuleError("fault delay needs delay_ms")
    if kind == "status" and "status" not in rule:
        raise RuleError("fault status needs status")
    if kind == "large":
        if "size" not in rule:
            raise RuleError("fault large needs size")
        given = [key for key in ("body", "json", "trailing") if key in rule]
        if given:
            raise RuleError("fault large makes its own body: no %s" % ", ".join(given))
    else:
        given = [key for key in ("size", "chunked") if key in rule]
        if given:
            raise RuleError("%s only for fault large" % " and ".join(given))
    return {k: v for k, v in rule.items() if k not in ("id", "used")}


def normalise_number(number):
    """A North American number written with its leading 1 counts as the 10-digit number."""
    if number is not None and len(number) == 11 and number.startswith("1"):
        return number[1:]
    return number


def rule_matches(key, wanted, actual):
    if actual is None:
        return False
    if key in ("from", "to"):
        return normalise_number(wanted) == normalise_number(actual)
    return wanted == actual


class RuleBook:
    """The rules in the order added, each with its id and use count. Not locked: the state
    calls it under its own lock."""

    def __init__(self):
        self.rules = []
        self.next_id = 1

    def add(self, rule):
        rule = dict(check_rule(rule), id=self.next_id, used=0)
        self.next_id += 1
        self.rules.append(rule)
        return dict(rule)

    def listing(self):
        return [dict(rule) for rule in self.rules]

    def clear(self):
        self.rules = []

    def remove(self, rule_id):
        """Whether a rule had that id (as text)."""
        before = len(self.rules)
        self.rules = [r for r in self.rules if str(r["id"]) != rule_id]
        return len(self.rules) != before

    def pick(self, attrs):
        """The narrowest live rule that matches (most match members), among equals the latest,
        counted as used; None when none matches. attrs: {match member: value}."""
        best = None
        for rule in self.rules:
            if "first" in rule and rule["used"] >= rule["first"]:
                continue
            if not all(key not in rule or rule_matches(key, rule[key], attrs.get(key))
                       for key in MATCH_KEYS):
                continue
            narrowness = sum(1 for key in MATCH_KEYS if key in rule)
            if best is None or narrowness >= best[0]:
                best = (narrowness, rule)
        if best is None:
            return None
        best[1]["used"] += 1
        return dict(best[1])


@dataclasses.dataclass
class Decision:
    """What to send for a request: the answer as a rule leaves it, and how to send it."""

    status: int
    content_type: str
    body: bytes                   # empty for a large body
    fault: Optional[str] = None
    rule: Optional[int] = None
    delay_ms: int = 0
    cut: Optional[int] = None     # reset: bytes of the body sent before the reset
    large: Optional[LargeBody] = None
    chunked: bool = False
    connection: Optional[int] = None  # the number of the request's connection

    @property
    def outcome(self):
        return OUTCOMES.get(self.fault, "answered")

    @property
    def size(self):
        return self.large.size if self.large else len(self.body)

    def journal_head(self, limit):
        """The first `limit` bytes of the body."""
        return self.large.head(limit) if self.large else self.body[:limit]


def apply(rule, answer, provider, service):
    """The decision for a normal answer (endpoints.Answer) and the rule chosen for it (or None)."""
    if rule is None:
        return Decision(answer.status, answer.content_type, answer.body)
    fault = rule["fault"]
    decision = Decision(rule.get("status", answer.status), answer.content_type, answer.body,
                        fault=fault, rule=rule["id"], delay_ms=rule.get("delay_ms", 0),
                        cut=rule.get("bytes"))
    if "json" in rule or "body" in rule:
        decision.body = (json.dumps(rule["json"]) if "json" in rule else rule["body"]).encode()
        decision.content_type = rule.get("content_type") or guess_content_type(decision.body)
    elif "content_type" in rule:
        decision.content_type = rule["content_type"]
    if fault == "large":
        decision.body = b""
        decision.large = LargeBody(rule["size"], large_lead(provider, service))
        decision.chunked = rule.get("chunked", False)
        decision.content_type = rule.get("content_type", "application/json")
    decision.body += rule.get("trailing", DEFAULT_TRAILING if fault == "trailing" else "").encode()
    return decision


def guess_content_type(payload):
    try:
        json.loads(payload)
        return "application/json"
    except ValueError:
        return "text/html"
