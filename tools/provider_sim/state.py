# SPDX-License-Identifier: GPL-2.0-only
"""Everything the control interface changes, behind one lock, and the answer to each request.

The serving side (one process's TLS connections, or the workers through workers.StateClient)
uses four calls: is_untrusted during a handshake, tls_error when one fails, tls_handshake when
one succeeds, and answer for each request. Where the calls cost a round trip (defers_handshakes)
a successful handshake goes with the connection's first request instead, and tls_handshake
is called only for a connection that ends without one."""

import threading
import time

from . import endpoints, rules
from .endpoints import HOSTS
from .journal import Journal, TlsError, select


class State:  # pylint: disable=too-many-instance-attributes
    defers_handshakes = False

    def __init__(self, args):
        self.lock = threading.Lock()
        self.hosts_file = args.hosts_file
        self.initial_documents = {} if args.no_samples else endpoints.load_samples(args.data)
        self.initial_untrusted = set(args.untrusted)
        self.initial_unresolved = set(args.unresolved)
        self.journal = Journal(args.journal)
        self.connections = 0
        self.documents = {}
        self.rules = rules.RuleBook()
        self.untrusted = set()
        self.shared_untrusted = None  # with workers: the flags they read at each handshake
        self.unresolved = set()
        self.hosts_base = None
        if self.hosts_file:
            with open(self.hosts_file, encoding="utf-8") as f:
                self.hosts_base = [line for line in f.read().splitlines()
                                   if not any(name in line.split() for name in HOSTS)]
        self.reset()

    def share_untrusted(self, flags):
        """From now on also keeps the untrusted names in flags (workers.SharedHostFlags)."""
        with self.lock:
            self.shared_untrusted = flags
            flags.store(self.untrusted)

    # --- as a whole ------------------------------------------------------------------------
    def reset(self):
        with self.lock:
            self.documents = dict(self.initial_documents)
            self.rules.clear()
            self._set_untrusted(self.initial_untrusted)
            self.unresolved = set(self.initial_unresolved)
            self.journal.clear()
            self._write_hosts()

    def close(self):
        with self.lock:
            self.journal.close()

    # --- documents -------------------------------------------------------------------------
    def document_list(self):
        with self.lock:
            return [{"provider": p, "keycode": k, "size": len(d)}
                    for (p, k), d in sorted(self.documents.items())]

    def document(self, provider, keycode):
        with self.lock:
            return self.documents.get((provider, keycode))

    def put_document(self, provider, keycode, document):
        with self.lock:
            self.documents[(provider, keycode)] = document

    def delete_document(self, provider, keycode):
        """Whether there was such a document."""
        with self.lock:
            return self.documents.pop((provider, keycode), None) is not None

    def clear_documents(self):
        with self.lock:
            self.documents.clear()

    # --- fault rules -----------------------------------------------------------------------
    def rule_list(self):
        with self.lock:
            return self.rules.listing()

    def add_rule(self, rule):
        with self.lock:
            return self.rules.add(rule)

    def replace_rules(self, new_rules):
        """Every rule replaced; nothing changes when one of them is refused."""
        for rule in new_rules:
            rules.check_rule(rule)
        with self.lock:
            self.rules.clear()
            return [self.rules.add(rule) for rule in new_rules]

    def remove_rule(self, rule_id):
        with self.lock:
            return self.rules.remove(rule_id)

    def clear_rules(self):
        with self.lock:
            self.rules.clear()

    # --- TLS and name resolution -----------------------------------------------------------
    def untrusted_names(self):
        with self.lock:
            return sorted(self.untrusted)

    def is_untrusted(self, server_name):
        with self.lock:
            return server_name in self.untrusted

    def set_untrusted(self, names):
        with self.lock:
            self._set_untrusted(names)

    def _set_untrusted(self, names):
        self.untrusted = set(names)
        if self.shared_untrusted is not None:
            self.shared_untrusted.store(self.untrusted)

    def unresolved_names(self):
        with self.lock:
            return sorted(self.unresolved)

    @property
    def manages_hosts(self):
        return self.hosts_base is not None

    def set_unresolved(self, names):
        with self.lock:
            self.unresolved = set(names)
            self._write_hosts()

    def _write_hosts(self):
        if self.hosts_base is None:
            return
        lines = list(self.hosts_base)
        lines += ["127.0.0.1\t%s" % name for name in HOSTS if name not in self.unresolved]
        # Rewritten in place: the file is bind-mounted, so its inode must stay the same.
        with open(self.hosts_file, "r+", encoding="utf-8") as f:
            f.truncate()
            f.write("\n".join(lines) + "\n")

    # --- journal and events ----------------------------------------------------------------
    def select(self, what, since=0, filters=None):
        """Journal entries ("journal") or events with seq > since matching the filters."""
        with self.lock:
            items = self.journal.items(what)
        return select(items, since, filters or {})

    def clear_journal(self):
        with self.lock:
            self.journal.clear()

    # --- the serving side's calls ----------------------------------------------------------
    def tls_error(self, sni, error, client_port):
        event = TlsError(sni=sni, error=error, client_port=client_port)
        event.stamp(time.time())
        with self.lock:
            event.untrusted_certificate = sni in self.untrusted
            self.journal.record_event(event)

    def tls_handshake(self, event):
        """Records a successful handshake (journal.TlsHandshake), numbering its connection;
        returns the number."""
        with self.lock:
            return self._record_handshake(event)

    def _record_handshake(self, event):
        self.connections += 1
        event.connection = self.connections
        self.journal.record_event(event)
        return event.connection

    def answer(self, entry, handshake=None):
        """What to send for a request read into a journal entry (journal.Entry): the normal
        answer with the rule that applies, if any (rules.Decision, with the connection's
        number). The entry is completed and journaled before this returns, after the handshake
        of its connection when it comes with the entry."""
        with self.lock:
            if handshake is not None:
                entry.connection = self._record_handshake(handshake)
            answer = endpoints.route(entry, self.documents)
            rule = self.rules.pick(entry.match_attrs())
            decision = rules.apply(rule, answer, entry.provider, entry.service)
            entry.complete(decision)
            self.journal.record(entry)
        decision.connection = entry.connection
        return decision
