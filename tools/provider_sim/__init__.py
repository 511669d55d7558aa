# SPDX-License-Identifier: GPL-2.0-only
"""Provider simulator: the provisioning and SMS servers of both providers, over HTTPS.

One TLS listener serves the four provider host names; the request's Host header (or, without
one, the TLS server name) picks the provider and the service. A plain-HTTP control listener on
loopback lets tests store documents, script faults, pick hosts that present an untrusted
certificate, leave names out of the hosts file, and read the journal of requests and the
connection events. With --workers N, N forked processes serve the TLS listener and the first
one keeps the state. tools/README.md documents the control protocol, the fault kinds and the
journal.

    endpoints  the hosts, the provisioning and SMS answers, large generated bodies
    forms      the form of a request body (multipart/form-data or urlencoded)
    rules      fault rules: checking, matching, and what a rule makes of an answer
    journal    journal entries and connection events, kept in memory and in a file
    state      what the control interface changes, and the answer to each request
    https      the TLS listener and the requests on its connections
    control    the control interface
    workers    serving from several processes
    main       the command line
"""
