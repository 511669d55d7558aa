/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * A client of the provider simulator's control interface (plain JSON over HTTP on loopback), for
 * the module tests that run inside tools/sandbox: store provisioning documents, script faults,
 * and read the journal of the requests the providers received.
 *
 * Every call throws SimulatorError when the simulator cannot be reached or refuses the request,
 * so that a test fails at the line that needed it.
 */
#ifndef PBXTEST_SIMULATOR_CLIENT_H
#define PBXTEST_SIMULATOR_CLIENT_H

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pbxtest
{

class SimulatorError : public std::runtime_error
{
  public:
    SimulatorError(int status, const std::string &message)
        : std::runtime_error("simulator control: " + std::to_string(status) + " " + message),
          status(status)
    {
    }
    int status; /*!< HTTP status of the control answer (0: no answer) */
};

/*! One request as the simulator journaled it. Absent members are empty (numbers: -1). */
struct JournalEntry {
    long seq = -1;
    double time = 0;      /*!< seconds since the epoch, when the request line arrived */
    std::string host;     /*!< "provision.nx.example", ... */
    std::string provider; /*!< "callharbor" or "nx" */
    std::string service;  /*!< "provisioning" or "sms" */
    std::string method;   /*!< "GET", "POST" */
    std::string path;     /*!< percent-decoded */
    std::string raw_path; /*!< as sent */
    std::string query;
    std::map<std::string, std::string> headers;
    std::string keycode;
    std::string from;
    std::string to;
    std::map<std::string, std::string> form;
    std::vector<std::string> form_names; /*!< form fields in the order sent */
    std::string auth_user;
    std::string auth_password;
    std::string fault;      /*!< the fault applied, if any */
    std::string outcome;    /*!< "answered", "refused", "reset" */
    int status = -1;        /*!< HTTP status answered (-1 when refused) */
    std::string answer;     /*!< the body sent back */
    long connection = -1;   /*!< the simulator's number of the TLS connection */
    int request_index = -1; /*!< position of the request on its connection (1: the first) */

    /*! A header's value by name (any letter case), or empty. */
    std::string header(const std::string &name) const;
};

/*!
 * A scripted fault (see the simulator's README). Match members left empty match anything; the
 * rule applies to every matching request, or to the first \a first of them.
 */
struct FaultRule {
    std::string fault; /*!< refuse, reset, delay, status, trailing, large, none */
    std::string host;
    std::string provider;
    std::string service;
    std::string keycode;
    std::string from;
    std::string to;
    std::optional<int> first;
    std::optional<int> delay_ms;
    std::optional<int> status;
    std::optional<std::string> body; /*!< sent verbatim instead of the normal answer */
    std::optional<std::string> json; /*!< JSON text sent instead of the normal answer */
    std::optional<std::string> content_type;
    std::optional<std::string> trailing; /*!< appended to the answer */
    std::optional<int> bytes;            /*!< reset: bytes of the body sent first */
    std::optional<long long> size;       /*!< large: bytes of the body, made as it is sent */
    std::optional<bool> chunked;         /*!< large: sent chunked, without a Content-Length */
};

/*! A sample trunk the simulator starts with. */
struct SampleTrunk {
    std::string provider;
    std::string keycode;
    std::string document; /*!< JSON text */
};

class SimulatorClient
{
  public:
    /*! The simulator named by VANTORA_SIM_CONTROL (host:port), or \a control when given. */
    explicit SimulatorClient(const std::string &control = "");

    /*! True when a control address is known (the test runs inside the sandbox). */
    bool available() const
    {
        return !host_.empty();
    }

    /*! Back to the start-up state: sample documents only, no faults, empty journal. */
    void reset();

    void put_document(const std::string &provider, const std::string &keycode,
                      const std::string &document);
    /*! \retval false when there was no such document. */
    bool delete_document(const std::string &provider, const std::string &keycode);
    void clear_documents();

    /*! \return the rule's id. */
    int add_fault(const FaultRule &rule);
    void clear_faults();

    /*! Hosts that present a certificate the sandbox's CA did not sign. */
    void set_untrusted(const std::vector<std::string> &hosts);
    /*! Provider names left out of the hosts file. */
    void set_unresolved(const std::vector<std::string> &names);

    /*! Requests journaled after sequence number \a since whose members equal \a filters. */
    std::vector<JournalEntry> journal(const std::map<std::string, std::string> &filters = {},
                                      long since = 0);
    void clear_journal();
    /*!
     * Polls until at least \a count matching requests are journaled or \a timeout passes.
     * \return what was journaled then (fewer than \a count on a time-out).
     */
    std::vector<JournalEntry>
    wait_journal(size_t count, const std::map<std::string, std::string> &filters = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /*! The sample trunk of \a provider ("callharbor" or "nx"), read from the simulator's data. */
    static SampleTrunk sample(const std::string &provider);

  private:
    std::string call(const std::string &method, const std::string &path,
                     const std::string &body = "");

    std::string host_;
    int port_ = 0;
};

} // namespace pbxtest

#endif
