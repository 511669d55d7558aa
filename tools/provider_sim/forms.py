# SPDX-License-Identifier: GPL-2.0-only
"""The form of a request body: multipart/form-data (read by the email package's MIME parser) or
application/x-www-form-urlencoded."""

import email.parser
import email.policy
import email.utils
import urllib.parse


class RawHeaderValues(email.policy.Compat32):
    """Header values as sent: the parser reads header bytes as ASCII and keeps the others as
    surrogates, which this policy leaves in place (the default would mask them)."""

    def header_fetch_parse(self, name, value):
        return value


MIME_PARSER = email.parser.BytesParser(policy=RawHeaderValues())


def parse_form(content_type, body):
    """(encoding, [(name, text), ...]) of a body: encoding "multipart" or "urlencoded", the
    fields in the order sent, texts decoded as UTF-8 (bad bytes replaced); (None, []) when the
    body is no form."""
    if not content_type:
        return None, []
    media_type = content_type.split(";")[0].strip().lower()
    if media_type == "application/x-www-form-urlencoded":
        return "urlencoded", urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                                    keep_blank_values=True)
    if media_type != "multipart/form-data":
        return None, []
    head = b"Content-Type: " + content_type.encode("latin-1", "replace") + b"\r\n\r\n"
    message = MIME_PARSER.parsebytes(head + body)
    fields = []
    if message.is_multipart():
        for part in message.get_payload():
            payload = part.get_payload(decode=True) or b""
            fields.append((field_name(part), payload.decode("utf-8", "replace")))
    return "multipart", fields


def field_name(part):
    """The name parameter of a part's Content-Disposition, as text (RFC 2231 forms decoded,
    raw UTF-8 read as UTF-8), or None."""
    name = part.get_param("name", header="content-disposition")
    if name is None:
        return None
    if isinstance(name, tuple):  # name*=charset'language'text
        name = email.utils.collapse_rfc2231_value(name)
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
