/*
 * What the reliability tests share: trunks described as data (their section of vantora.conf and
 * their provisioning document), snapshots of the objects in res_pjsip's store, and a few checks on
 * captured log lines, and the failure of one chosen allocation. Header only: each test program
 * includes it once.
 */
#ifndef VANTORA_TESTS_RELIABILITY_H
#define VANTORA_TESTS_RELIABILITY_H

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_host.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/config.h"
#include "pbx/host.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/testing.h"
}

namespace reliability
{

constexpr const char *module_name = "res_pjsip_config_vantora";

/*! The object types the module builds. */
inline const std::vector<std::string> &object_types()
{
    static const std::vector<std::string> types = {"auth", "aor", "endpoint", "identify",
                                                   "registration"};
    return types;
}

/*! \a text as a JSON string literal, quotes included. */
inline std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof(escape), "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

/*! One trunk: its section of vantora.conf and the document its provider serves for it. */
struct Trunk {
    std::string name;
    std::string provider = "callharbor";
    std::string keycode;
    std::string sip_username;
    std::string sip_password;
    std::vector<std::string> dids;
    std::string sms_user;
    std::string sms_password;
    long timeout_ms = 5000;
    int retries = 0;
    int retry_wait_ms = 0;
    /*! Further lines of the section, each ending in a line feed. */
    std::string extra;
};

/*! Two trunks, one per provider, as the allocation-failure tests attach them. */
inline Trunk harbor_trunk()
{
    Trunk trunk;
    trunk.name = "harbor";
    trunk.keycode = "chTortureKeycode00000h4rb";
    trunk.sip_username = "harbor-user";
    trunk.sip_password = "harbor-sip-password";
    trunk.dids = {"5551230001", "5551230002"};
    trunk.sms_user = "harbor-sms";
    trunk.sms_password = "harbor-sms-password";
    return trunk;
}

inline Trunk nexus_trunk()
{
    Trunk trunk;
    trunk.name = "nexus";
    trunk.provider = "nx";
    trunk.keycode = "nxTortureKeycode00000n3xs";
    trunk.sip_username = "nexus-user";
    trunk.sip_password = "nexus-sip-password";
    trunk.dids = {"5559870001"};
    trunk.sms_user = "nexus-sms";
    trunk.sms_password = "nexus-sms-password";
    return trunk;
}

/*! The provisioning document of \a trunk, complete for its provider. */
inline std::string document(const Trunk &trunk)
{
    std::string text = "{\"query_status\": \"SUCCESS\", \"sip_info\": {\"sip_username\": " +
                       json_quote(trunk.sip_username) +
                       ", \"sip_password\": " + json_quote(trunk.sip_password);
    if (trunk.provider == "nx") {
        text += ", \"sip_hostname\": \"sip.nx.example\"}, \"gateways\": {"
                "\"1\": \"gw1.nx.example\", \"2\": \"gw2.nx.example:5060\", "
                "\"3\": \"gw3.nx.example\", \"4\": \"gw4.nx.example:5060\", "
                "\"5\": \"gw5.nx.example\", \"6\": \"gw6.nx.example:5060\"}";
    } else {
        text += "}, \"gateways\": {\"1\": \"sip1.callharbor.example\", "
                "\"2\": \"sip2.callharbor.example:5060\"}, "
                "\"codecs\": {\"codec\": [\"G.711.U\", \"G.729.A\"]}, "
                "\"asterisk_settings\": {\"peer\": {\"settings\": [\"type=peer\", "
                "\"qualify=yes\"]}}";
    }
    text += ", \"dids\": [";
    for (size_t i = 0; i < trunk.dids.size(); ++i) {
        text += std::string(i ? ", " : "") + "{\"number\": " + json_quote(trunk.dids[i]) + "}";
    }
    text += "], \"sms_info\": {\"sms_api_user\": " + json_quote(trunk.sms_user) +
            ", \"sms_api_password\": " + json_quote(trunk.sms_password) + "}}";
    return text;
}

/*! The section of vantora.conf that declares \a trunk. */
inline std::string section(const Trunk &trunk)
{
    return "[" + trunk.name + "]\ntype = vantora\nprovider = " + trunk.provider +
           "\nkeycode = " + trunk.keycode +
           "\nconfig_timeout_ms = " + std::to_string(trunk.timeout_ms) +
           "\nconfig_retries = " + std::to_string(trunk.retries) +
           "\nconfig_retry_wait_ms = " + std::to_string(trunk.retry_wait_ms) + "\n" + trunk.extra +
           "\n";
}

inline std::string vantora_conf(const std::vector<Trunk> &trunks)
{
    std::string text;
    for (const Trunk &trunk : trunks) {
        text += section(trunk);
    }
    return text;
}

/*! The fields of one stored object, in object-set order, extended fields ("@name") included. */
using Fields = std::vector<std::pair<std::string, std::string>>;
/*! Every object of the module's types in res_pjsip's store, by "TYPE/ID". */
using Snapshot = std::map<std::string, Fields>;

/*! What res_pjsip's store holds now (empty while res_pjsip is not loaded). */
inline Snapshot snapshot_store()
{
    Snapshot snapshot;
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery) {
        return snapshot;
    }
    for (const std::string &type : object_types()) {
        auto *objects = static_cast<struct ao2_container *>(ast_sorcery_retrieve_by_fields(
            sorcery, type.c_str(), AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
        if (!objects) {
            continue;
        }
        struct ao2_iterator iter = ao2_iterator_init(objects, 0);
        void *object;
        while ((object = ao2_iterator_next(&iter))) {
            Fields fields;
            struct ast_variable *set =
                ast_sorcery_objectset_create2(sorcery, object, AST_HANDLER_ONLY_LIST);
            for (struct ast_variable *v = set; v; v = v->next) {
                fields.emplace_back(v->name, v->value);
            }
            ast_variables_destroy(set);
            snapshot[type + "/" + ast_sorcery_object_get_id(object)] = std::move(fields);
            ao2_ref(object, -1);
        }
        ao2_iterator_destroy(&iter);
        ao2_ref(objects, -1);
    }
    return snapshot;
}

/*! The keys of \a snapshot whose object carries "@vantora" = \a trunk. */
inline std::vector<std::string> trunk_keys(const Snapshot &snapshot, const std::string &trunk)
{
    std::vector<std::string> keys;
    for (const auto &[key, fields] : snapshot) {
        for (const auto &[name, value] : fields) {
            if (name == "@vantora" && value == trunk) {
                keys.push_back(key);
            }
        }
    }
    return keys;
}

/*! The part of \a snapshot that belongs to \a trunk. */
inline Snapshot trunk_part(const Snapshot &snapshot, const std::string &trunk)
{
    Snapshot part;
    for (const std::string &key : trunk_keys(snapshot, trunk)) {
        part[key] = snapshot.at(key);
    }
    return part;
}

inline std::string describe(const Fields &fields)
{
    std::string text;
    for (const auto &[name, value] : fields) {
        text += (text.empty() ? "" : ", ") + name + "=" + value;
    }
    return "{" + text + "}";
}

/*!
 * Why \a after is not made of whole objects of \a before and \a reference: each object must equal
 * its version in one of them, and no other object may exist. Empty when it is.
 */
inline std::vector<std::string> half_stored(const Snapshot &after, const Snapshot &before,
                                            const Snapshot &reference)
{
    std::vector<std::string> problems;
    for (const auto &[key, fields] : after) {
        auto old_version = before.find(key);
        auto new_version = reference.find(key);
        bool whole = (old_version != before.end() && old_version->second == fields) ||
                     (new_version != reference.end() && new_version->second == fields);
        if (!whole) {
            problems.push_back(key + " holds " + describe(fields));
        }
    }
    return problems;
}

/*!
 * How \a got differs from \a want, one line per object: missing, extra, or its fields as each
 * holds them. Empty when they are equal.
 */
inline std::vector<std::string> differences(const Snapshot &got, const Snapshot &want)
{
    std::vector<std::string> lines;
    for (const auto &[key, fields] : want) {
        auto found = got.find(key);
        if (found == got.end()) {
            lines.push_back("missing " + key);
        } else if (found->second != fields) {
            lines.push_back(key + " holds " + describe(found->second) + " instead of " +
                            describe(fields));
        }
    }
    for (const auto &[key, fields] : got) {
        if (!want.count(key)) {
            lines.push_back("extra " + key + " " + describe(fields));
        }
    }
    return lines;
}

/*! Captured lines of level ERROR. */
inline std::vector<std::string> error_lines(const pbxtest::TestHost &host)
{
    return host.log_lines_containing(" ERROR[");
}

/*! Arms the failure of allocation \a k for one scope (0: none) and notes whether it happened. */
class armed_failure
{
  public:
    explicit armed_failure(long k)
    {
        pbx_test_reset_allocation_count();
        pbx_test_fail_allocation(k);
    }
    armed_failure(const armed_failure &) = delete;
    armed_failure &operator=(const armed_failure &) = delete;
    ~armed_failure()
    {
        disarm();
    }
    /*! Ends the window. \retval whether the chosen allocation failed in it. */
    bool disarm()
    {
        if (armed_) {
            armed_ = false;
            failed_ = pbx_test_allocation_failed() != 0;
            pbx_test_fail_allocation(0); /* also clears the flag read above */
            allocations_ = pbx_test_allocation_count();
        }
        return failed_;
    }
    long allocations() const
    {
        return allocations_;
    }

  private:
    bool armed_ = true;
    bool failed_ = false;
    long allocations_ = 0;
};

} // namespace reliability

#endif
