/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Trunks as the module tests describe them: a provider's provisioning document, built with
 * jansson (so that every text is escaped as a provider would escape it) or read from
 * tests/data/, and the section of vantora.conf that declares the trunk.
 *
 *     pbxtest::TestTrunk harbor = pbxtest::make_trunk("harbor", "callharbor", "chKeycode0001");
 *     harbor.retries = 1;
 *     harbor.change("codecs.codec", R"(["G.711.U"])");
 *     sim.put_document(harbor.provider, harbor.keycode, harbor.document().text());
 *     host.write_file("vantora.conf", pbxtest::vantora_conf({harbor}));
 *
 * A Document holds jansson values, which the platform counts as its allocations: make and drop
 * them while the test's host lives (TestHost counts what is left when it goes), never in static
 * storage. TestTrunk holds text only and may live anywhere.
 */
#ifndef PBXTEST_TEST_TRUNK_H
#define PBXTEST_TEST_TRUNK_H

#include <optional>
#include <string>
#include <vector>

struct json_t;

namespace pbxtest
{

/*! A JSON document (an object, as providers send them) that tests build, change and send. */
class Document
{
  public:
    /*! An empty object. */
    Document();
    /*! Takes over the reference \a value (a new empty object when null). */
    explicit Document(json_t *value);
    Document(const Document &other);
    Document(Document &&other) noexcept;
    Document &operator=(Document other) noexcept;
    ~Document();

    /*! \a text parsed; a text that is no JSON fails the test and gives an empty object. */
    static Document parse(const std::string &text);
    /*! The simulator's sample document of \a provider ("callharbor" or "nx"). */
    static Document sample(const std::string &provider);
    /*! File \a name of tests/data/, parsed. */
    static Document data_file(const std::string &name);

    /*!
     * Sets member \a path (object members joined by dots: "sip_info.sip_password") to the JSON
     * value written as \a json; objects missing on the way are made. Fails the test when \a json
     * is no JSON or the way leads through a value that is no object.
     */
    Document &set(const std::string &path, const std::string &json);
    /*! Sets member \a path to the JSON string \a text. */
    Document &set_string(const std::string &path, const std::string &text);
    /*! Removes member \a path (nothing when it is missing). */
    Document &remove(const std::string &path);
    /*! Appends a copy of \a value to the array at member \a path (made when missing). */
    Document &append(const std::string &path, const Document &value);
    /*! The value of member \a path as compact JSON text, or "" when it is missing. */
    std::string get(const std::string &path) const;

    /*! The document as JSON text: members in the order they were set, two-space indentation. */
    std::string text() const;

  private:
    json_t *value_;
};

/*! \a text as a JSON string, quotes included, as jansson (and so the platform) writes it. */
std::string json_string_text(const std::string &text, bool escape_slash = false);

/*! The contents of file \a name of tests/data/ (empty, and the test failed, when unreadable). */
std::string data_file(const std::string &name);

/*! One change of a trunk's document. */
struct DocumentChange {
    std::string path; /*!< as Document::set takes it */
    std::optional<std::string>
        json; /*!< the new value as JSON text; unset: the member is removed */
};

/*! A change that sets member \a path to the JSON value \a json. */
DocumentChange set_member(const std::string &path, const std::string &json);
/*! A change that removes member \a path. */
DocumentChange remove_member(const std::string &path);

/*! What TestTrunk::document starts from. */
enum class DocumentBase {
    built, /*!< a complete document of the provider, made from the trunk's members */
    /*! the simulator's sample document of the provider (see sample_trunk); of the members only
     * the provider and the document changes shape it */
    sample,
};

/*!
 * One trunk: its section of vantora.conf and the document its provider serves for it. The
 * built document of a callharbor trunk has two gateways (sip1.callharbor.example,
 * sip2.callharbor.example:5060), codecs G.711.U and G.729.A and two peer settings; that of an
 * nx trunk six gateways (gw1.nx.example to gw6.nx.example:5060, every second with a port) and
 * the SIP host sip.nx.example. Both carry the credentials, numbers and SMS account below, as
 * they are (make_trunk fills them from the name).
 */
struct TestTrunk {
    std::string name;
    /*! Left out of the section when empty. */
    std::string provider = "callharbor";
    /*! Left out of the section when empty. */
    std::string keycode;
    /*! The document's "dids", in order. */
    std::vector<std::string> dids;
    std::string sip_username;
    std::string sip_password;
    std::string sms_user;
    std::string sms_password;
    /*! config_timeout_ms, config_retries and config_retry_wait_ms; unset: not in the section
     * (the module's defaults apply). */
    std::optional<long> timeout_ms;
    std::optional<int> retries;
    std::optional<int> retry_wait_ms;
    /*! Further lines of the section, each ending in a line feed. */
    std::string extra;
    DocumentBase base = DocumentBase::built;
    /*! Applied in order to the document. */
    std::vector<DocumentChange> document_changes;

    /*! Adds a change that sets member \a path of the document to the JSON value \a json. */
    TestTrunk &change(const std::string &path, const std::string &json);
    /*! Adds a change that removes member \a path of the document. */
    TestTrunk &remove(const std::string &path);

    /*! The provisioning document of the trunk. */
    Document document() const;
    /*! The section of vantora.conf that declares the trunk, followed by an empty line. */
    std::string section() const;
};

/*!
 * A trunk of \a provider whose credentials are made from its name: "NAME-user",
 * "NAME-sip-password", "NAME-sms", "NAME-sms-password"; a time-out of 5 s and no retries, so
 * that a fault costs one attempt.
 */
TestTrunk make_trunk(const std::string &name, const std::string &provider,
                     const std::string &keycode, const std::vector<std::string> &dids = {});

/*!
 * Trunk \a name on the simulator's sample keycode of \a provider, which the simulator serves
 * from its start (and after every reset): the section names no fetch setting, the document is
 * the sample, and the members hold the sample's credentials and numbers.
 */
TestTrunk sample_trunk(const std::string &name, const std::string &provider);

/*! The sections of \a trunks, in order. */
std::string vantora_conf(const std::vector<TestTrunk> &trunks);

/*!
 * The section declaring trunk \a name as tests that lay a file out line by line write it:
 * "[name]", "type = vantora", "provider = ...", "keycode = ..." (both written even when
 * empty), then \a extra; no empty line after it.
 */
std::string trunk_section(const std::string &name, const std::string &provider,
                          const std::string &keycode, const std::string &extra = "");

} // namespace pbxtest

#endif
