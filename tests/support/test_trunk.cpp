/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Trunks and their documents for the module tests (see test_trunk.h).
 */
#include "asterisk.h"

#include "test_trunk.h"

#include "simulator_client.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <jansson.h>

#include <gtest/gtest.h>

#ifndef PBXTEST_DATA_DIR
#error "PBXTEST_DATA_DIR names tests/data/ (set by tests/CMakeLists.txt)"
#endif

namespace pbxtest
{

namespace
{

// The result holds at least one name, so callers can use names.back() unchecked:
// "sip_info.sip_password" gives two names, "dids" one, and an empty path a single empty name. A
// dot is not escapable, so a member whose own name contains one cannot be reached.
std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
        names.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    names.push_back(path.substr(start));
    return names;
}

/* Texts that jansson made go back through its own allocator (the platform sets one). */
void jansson_free(void *block)
{
    json_malloc_t malloc_fn;
    json_free_t free_fn;
    // Asked on each call, so the block goes to the functions in force now, not to plain free(),
    // which need not match them.
    json_get_alloc_funcs(&malloc_fn, &free_fn);
    free_fn(block);
}

std::string dump(const json_t *value, size_t flags)
{
    // JSON_ENCODE_ANY lets a bare string or number be written; without it jansson accepts only an
    // object or array at the top, and Document::get and json_string_text pass other values.
    char *text = json_dumps(value, flags | JSON_ENCODE_ANY);
    std::string out(text ? text : "");
    jansson_free(text);
    return out;
}

/*! \a json parsed (any value); null, and the test failed, when it is no JSON. */
json_t *parse_value(const std::string &json)
{
    json_error_t error;
    json_t *value = json_loadb(json.data(), json.size(), JSON_DECODE_ANY, &error);
    if (!value) {
        ADD_FAILURE() << "no JSON (" << error.text << "): " << json;
    }
    return value;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return std::string();
    }
    // Streaming the buffer in binary mode keeps line ends and every other byte as they are in the
    // file.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/*! The simulator's sample of \a provider into \a sample. \retval false (the test failed). */
bool sample_of(const std::string &provider, SampleTrunk &sample)
{
    // The exception ends here as a test failure, so callers need only the return value and must
    // not use the sample on false.
    try {
        sample = SimulatorClient::sample(provider);
        return true;
    } catch (const SimulatorError &error) {
        ADD_FAILURE() << error.what();
        return false;
    }
}

std::string string_member(const Document &document, const std::string &path)
{
    std::string json = document.get(path);
    // Document::get returns JSON text, so a string arrives with quotes and escapes; decoding it
    // again yields the plain text. A missing member or one that is no string ends as "", since
    // json_is_string and json_decref both accept null.
    json_t *value = json.empty() ? nullptr : json_loads(json.c_str(), JSON_DECODE_ANY, nullptr);
    std::string text = json_is_string(value) ? json_string_value(value) : std::string();
    json_decref(value);
    return text;
}

} // namespace

Document::Document() : value_(json_object()) {}

Document::Document(json_t *value) : value_(value ? value : json_object()) {}

// A deep copy is needed because set, remove and append change values in place; with a shared
// reference, a change to the copy would show in the original.
Document::Document(const Document &other) : value_(json_deep_copy(other.value_)) {}

// The source is left with null instead of an empty object, so afterwards it should only be
// destroyed or assigned to.
Document::Document(Document &&other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

// The by-value parameter is already a copy or a moved value, so this one operator serves both
// kinds of assignment. After the swap the parameter's destructor drops the old value, which also
// makes self-assignment work.
Document &Document::operator=(Document other) noexcept
{
    std::swap(value_, other.value_);
    return *this;
}

Document::~Document()
{
    json_decref(value_);
}

Document Document::parse(const std::string &text)
{
    return Document(parse_value(text));
}

Document Document::sample(const std::string &provider)
{
    SampleTrunk sample;
    if (!sample_of(provider, sample)) {
        return Document();
    }
    return parse(sample.document);
}

Document Document::data_file(const std::string &name)
{
    // The qualified name picks the free function that returns text; unqualified, the lookup would
    // find this static member first.
    return parse(pbxtest::data_file(name));
}

Document &Document::set(const std::string &path, const std::string &json)
{
    // Parsed before the document is touched, so bad JSON leaves it as it was.
    json_t *value = parse_value(json);
    if (!value) {
        return *this;
    }
    std::vector<std::string> names = split_path(path);
    json_t *parent = value_;
    // Walks to the object that is to hold the last name. For "sip_info.sip_password" on an empty
    // document it runs once and makes sip_info; for "dids" it does not run and the parent is the
    // document itself.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        json_t *next = json_object_get(parent, names[i].c_str());
        if (!next) {
            next = json_object();
            // The parent takes over the only reference, so next is borrowed from here on and must
            // not be released.
            json_object_set_new(parent, names[i].c_str(), next);
        }
        if (!json_is_object(next)) {
            ADD_FAILURE() << "cannot set '" << path << "': '" << names[i] << "' is no object";
            // The value has not been handed to a parent yet, so it is released here. A value that
            // is no object can only be met before the first missing object is made, so this
            // failure leaves the document unchanged.
            json_decref(value);
            return *this;
        }
        parent = next;
    }
    json_object_set_new(parent, names.back().c_str(), value);
    return *this;
}

Document &Document::set_string(const std::string &path, const std::string &text)
{
    return set(path, json_string_text(text));
}

Document &Document::remove(const std::string &path)
{
    std::vector<std::string> names = split_path(path);
    json_t *parent = value_;
    // A missing name turns parent into null and ends the walk; json_object_get also gives null for
    // a value that is no object. Unlike set, nothing is created on the way.
    for (size_t i = 0; parent && i + 1 < names.size(); ++i) {
        parent = json_object_get(parent, names[i].c_str());
    }
    if (json_is_object(parent)) {
        json_object_del(parent, names.back().c_str());
    }
    return *this;
}

Document &Document::append(const std::string &path, const Document &value)
{
    // An existing empty array reads as "[]", not as "", so only a missing member is created here.
    if (get(path).empty()) {
        set(path, "[]");
    }
    json_t *array = value_;
    for (const std::string &name : split_path(path)) {
        array = json_object_get(array, name.c_str());
    }
    if (!json_is_array(array)) {
        ADD_FAILURE() << "cannot append to '" << path << "': it is no array";
        return *this;
    }
    // The array owns the copy, so the caller may change or drop its document afterwards.
    json_array_append_new(array, json_deep_copy(value.value_));
    return *this;
}

std::string Document::get(const std::string &path) const
{
    json_t *value = value_;
    for (const std::string &name : split_path(path)) {
        value = json_object_get(value, name.c_str());
    }
    // A member holding JSON null gives the text "null", which keeps it apart from a missing one.
    return value ? dump(value, JSON_COMPACT) : std::string();
}

std::string Document::text() const
{
    return dump(value_, JSON_INDENT(2)) + "\n";
}

std::string json_string_text(const std::string &text, bool escape_slash)
{
    json_t *value = json_stringn(text.data(), text.size());
    if (!value) {
        ADD_FAILURE() << "jansson refuses the text as a string (not UTF-8?): " << text;
        // Still valid JSON, so set_string goes on and stores an empty string after the failure is
        // reported.
        return "\"\"";
    }
    std::string out = dump(value, escape_slash ? JSON_ESCAPE_SLASH : 0);
    json_decref(value);
    return out;
}

std::string data_file(const std::string &name)
{
    return read_text(std::string(PBXTEST_DATA_DIR) + "/" + name);
}

DocumentChange set_member(const std::string &path, const std::string &json)
{
    return DocumentChange{.path = path, .json = json};
}

DocumentChange remove_member(const std::string &path)
{
    return DocumentChange{.path = path, .json = std::nullopt};
}

TestTrunk &TestTrunk::change(const std::string &path, const std::string &json)
{
    // Only recorded here; the JSON is parsed, and a mistake reported, when document() applies it.
    document_changes.push_back(set_member(path, json));
    return *this;
}

TestTrunk &TestTrunk::remove(const std::string &path)
{
    document_changes.push_back(remove_member(path));
    return *this;
}

// Built anew on each call, so later edits to the members or the changes show in the next document.
Document TestTrunk::document() const
{
    Document document;
    if (base == DocumentBase::sample) {
        document = Document::sample(provider);
    } else {
        document.set_string("query_status", "SUCCESS");
        document.set_string("sip_info.sip_username", sip_username);
        document.set_string("sip_info.sip_password", sip_password);
        if (provider == "nx") {
            document.set_string("sip_info.sip_hostname", "sip.nx.example");
            // The names "1" to "6" are object members, not array positions: gateways.1 is
            // gw1.nx.example and gateways.2 is gw2.nx.example:5060.
            for (int i = 1; i <= 6; ++i) {
                /* Every second gateway with a port. */
                std::string gateway = "gw" + std::to_string(i) + ".nx.example";
                document.set_string("gateways." + std::to_string(i),
                                    i % 2 ? gateway : gateway + ":5060");
            }
        } else {
            document.set_string("gateways.1", "sip1.callharbor.example");
            document.set_string("gateways.2", "sip2.callharbor.example:5060");
            document.set("codecs.codec", R"(["G.711.U", "G.729.A"])");
            document.set("asterisk_settings.peer.settings", R"(["type=peer", "qualify=yes"])");
        }
        // Set even when the trunk has no numbers, so that the member is present as an empty array;
        // append alone would leave it out.
        document.set("dids", "[]");
        for (const std::string &did : dids) {
            Document entry;
            entry.set_string("number", did);
            document.append("dids", entry);
        }
        document.set_string("sms_info.sms_api_user", sms_user);
        document.set_string("sms_info.sms_api_password", sms_password);
    }
    // Applied last, so a change overrides what either base supplied, and of two changes to one
    // path the later wins.
    for (const DocumentChange &change : document_changes) {
        if (change.json) {
            document.set(change.path, *change.json);
        } else {
            document.remove(change.path);
        }
    }
    return document;
}

std::string TestTrunk::section() const
{
    std::string text = "[" + name + "]\ntype = vantora\n";
    if (!provider.empty()) {
        text += "provider = " + provider + "\n";
    }
    if (!keycode.empty()) {
        text += "keycode = " + keycode + "\n";
    }
    // Tests whether a value is set, not what it is: a retries of 0 is written as "config_retries =
    // 0", while an unset one leaves the line out.
    if (timeout_ms) {
        text += "config_timeout_ms = " + std::to_string(*timeout_ms) + "\n";
    }
    if (retries) {
        text += "config_retries = " + std::to_string(*retries) + "\n";
    }
    if (retry_wait_ms) {
        text += "config_retry_wait_ms = " + std::to_string(*retry_wait_ms) + "\n";
    }
    return text + extra + "\n";
}

TestTrunk make_trunk(const std::string &name, const std::string &provider,
                     const std::string &keycode, const std::vector<std::string> &dids)
{
    TestTrunk trunk;
    trunk.name = name;
    trunk.provider = provider;
    trunk.keycode = keycode;
    trunk.dids = dids;
    // Derived once: renaming the trunk later keeps the old credentials.
    trunk.sip_username = name + "-user";
    trunk.sip_password = name + "-sip-password";
    trunk.sms_user = name + "-sms";
    trunk.sms_password = name + "-sms-password";
    trunk.timeout_ms = 5000;
    trunk.retries = 0;
    trunk.retry_wait_ms = 0;
    return trunk;
}

TestTrunk sample_trunk(const std::string &name, const std::string &provider)
{
    TestTrunk trunk;
    trunk.name = name;
    trunk.provider = provider;
    trunk.base = DocumentBase::sample;
    SampleTrunk sample;
    if (!sample_of(provider, sample)) {
        // The test has failed by now; the trunk carries just its name, provider and base.
        return trunk;
    }
    trunk.keycode = sample.keycode;
    Document document = Document::parse(sample.document);
    trunk.sip_username = string_member(document, "sip_info.sip_username");
    trunk.sip_password = string_member(document, "sip_info.sip_password");
    trunk.sms_user = string_member(document, "sms_info.sms_api_user");
    trunk.sms_password = string_member(document, "sms_info.sms_api_password");
    // With "dids" missing the text is empty and the parse gives null, over which the loop runs
    // zero times and which json_decref ignores.
    json_t *dids = json_loads(document.get("dids").c_str(), 0, nullptr);
    size_t i;
    json_t *entry;
    json_array_foreach(dids, i, entry)
    {
        json_t *number = json_object_get(entry, "number");
        if (json_is_string(number)) {
            trunk.dids.push_back(json_string_value(number));
        }
    }
    json_decref(dids);
    return trunk;
}

std::string vantora_conf(const std::vector<TestTrunk> &trunks)
{
    std::string text;
    for (const TestTrunk &trunk : trunks) {
        text += trunk.section();
    }
    return text;
}

std::string trunk_section(const std::string &name, const std::string &provider,
                          const std::string &keycode, const std::string &extra)
{
    return "[" + name + "]\ntype = vantora\nprovider = " + provider + "\nkeycode = " + keycode +
           "\n" + extra;
}

} // namespace pbxtest
