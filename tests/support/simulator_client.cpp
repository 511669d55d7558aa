/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The provider simulator's control client: libcurl for the loopback HTTP exchange, jansson for
 * the JSON it carries.
 */
#include "asterisk.h"

#include "simulator_client.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <strings.h>

#include <curl/curl.h>
#include <jansson.h>

namespace pbxtest
{

namespace
{

// Turns each SimulatorClient method into one or more HTTP exchanges with the control interface,
// or, for sample(), into a file read. Requests go through call(), which builds the URL from the
// host_ and port_ set by the constructor and turns transport failures and statuses of 400 or more
// into SimulatorError. JSON answers pass through parse(), and entry_from() copies journal entries
// into plain structs, so no jansson reference leaves this code. The release structs let unique_ptr
// free jansson and curl objects when an exception is thrown.
struct json_release {
    void operator()(json_t *value) const noexcept
    {
        json_decref(value);
    }
};
using json_ptr = std::unique_ptr<json_t, json_release>;

struct curl_release {
    void operator()(CURL *handle) const noexcept
    {
        curl_easy_cleanup(handle);
    }
};

struct slist_release {
    void operator()(curl_slist *list) const noexcept
    {
        curl_slist_free_all(list);
    }
};

// The write callback for curl, which may run several times for one answer. It must return the full
// byte count, since curl aborts the transfer on any other value.
size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// The caller owns the returned value. JSON_DECODE_ANY also accepts a bare scalar such as 7 or "x"
// at the top level. Invalid text throws with status 0, as if there had been no answer.
json_ptr parse(const std::string &text)
{
    json_error_t error;
    /* The journal records answers byte for byte, NUL bytes included. */
    json_ptr value(
        json_loadb(text.data(), text.size(), JSON_DECODE_ANY | JSON_ALLOW_NUL, &error));
    if (!value) {
        throw SimulatorError(0, std::string("answer is not JSON: ") + error.text);
    }
    return value;
}

/* Texts that jansson made go back through its own allocator (the platform may have set one). */
void jansson_free(void *block)
{
    json_malloc_t malloc_fn;
    json_free_t free_fn;
    json_get_alloc_funcs(&malloc_fn, &free_fn);
    free_fn(block);
}

// Gives the text "null" when jansson cannot encode the value, which includes a null pointer. Flags
// without JSON_ENCODE_ANY limit it to objects and arrays.
std::string dump(json_t *value, size_t flags = JSON_COMPACT | JSON_ENCODE_ANY)
{
    char *text = json_dumps(value, flags);
    std::string out(text ? text : "null");
    jansson_free(text);
    return out;
}

// Makes text fit for one path segment or query value: "a/b" becomes "a%2Fb", so a slash in a
// keycode does not split the path.
std::string escape(const std::string &text)
{
    std::unique_ptr<CURL, curl_release> curl(curl_easy_init());
    char *escaped = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
    std::string out(escaped ? escaped : "");
    curl_free(escaped);
    return out;
}

/* The whole text of a JSON string, NUL bytes included. */
std::string whole_text(json_t *value)
{
    // The value must be a JSON string; both callers check that first.
    return std::string(json_string_value(value), json_string_length(value));
}

std::string text_member(json_t *object, const char *name)
{
    // The looked-up value is borrowed from the object and must not be released. A missing member
    // gives a null pointer, which json_is_string rejects, so the result is empty.
    json_t *value = json_object_get(object, name);
    return json_is_string(value) ? whole_text(value) : std::string();
}

std::map<std::string, std::string> text_map(json_t *object)
{
    std::map<std::string, std::string> out;
    const char *key;
    json_t *value;
    json_object_foreach(object, key, value)
    {
        // Values that are not strings are kept as compact JSON text: 5 becomes "5" and true
        // becomes "true".
        out[key] = json_is_string(value) ? whole_text(value) : dump(value);
    }
    return out;
}

// Tolerates missing or mistyped members: texts become empty, the numbers -1 and the time 0.
// Everything is copied, so the entry outlives the JSON it came from.
JournalEntry entry_from(json_t *object)
{
    JournalEntry entry;
    json_t *seq = json_object_get(object, "seq");
    entry.seq = json_is_integer(seq) ? static_cast<long>(json_integer_value(seq)) : -1;
    json_t *time = json_object_get(object, "time");
    entry.time = json_is_number(time) ? json_number_value(time) : 0;
    entry.host = text_member(object, "host");
    entry.provider = text_member(object, "provider");
    entry.service = text_member(object, "service");
    entry.method = text_member(object, "method");
    entry.path = text_member(object, "path");
    entry.raw_path = text_member(object, "raw_path");
    entry.query = text_member(object, "query");
    entry.headers = text_map(json_object_get(object, "headers"));
    entry.keycode = text_member(object, "keycode");
    entry.from = text_member(object, "from");
    entry.to = text_member(object, "to");
    entry.form = text_map(json_object_get(object, "form"));
    json_t *names = json_object_get(object, "form_names");
    size_t i;
    json_t *name;
    json_array_foreach(names, i, name)
    {
        // A name that is not a string still takes up an empty place, so the positions of the
        // others match the order sent.
        entry.form_names.push_back(json_is_string(name) ? json_string_value(name) : "");
    }
    entry.auth_user = text_member(object, "auth_user");
    entry.auth_password = text_member(object, "auth_password");
    entry.fault = text_member(object, "fault");
    entry.outcome = text_member(object, "outcome");
    json_t *status = json_object_get(object, "status");
    entry.status = json_is_integer(status) ? static_cast<int>(json_integer_value(status)) : -1;
    entry.answer = text_member(object, "answer");
    json_t *connection = json_object_get(object, "connection");
    entry.connection =
        json_is_integer(connection) ? static_cast<long>(json_integer_value(connection)) : -1;
    json_t *request_index = json_object_get(object, "request_index");
    entry.request_index =
        json_is_integer(request_index) ? static_cast<int>(json_integer_value(request_index)) : -1;
    return entry;
}

json_ptr string_array(const std::vector<std::string> &items)
{
    json_ptr array(json_array());
    for (const std::string &item : items) {
        // json_array_append_new takes over the new string's reference, so it is not released here.
        json_array_append_new(array.get(), json_string(item.c_str()));
    }
    return array;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw SimulatorError(0, "cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string JournalEntry::header(const std::string &name) const
{
    // Should two names differ only in case, the first in the map's byte order wins, so "X-Id"
    // comes before "x-id".
    for (const auto &[key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return std::string();
}

SimulatorClient::SimulatorClient(const std::string &control)
{
    std::string address = control;
    if (address.empty()) {
        const char *env = getenv("VANTORA_SIM_CONTROL");
        address = env ? env : "";
    }
    // With no address at all the constructor does not throw; host_ stays empty, available() is
    // false, and the first call() reports it.
    if (address.empty()) {
        return;
    }
    size_t colon = address.rfind(':');
    host_ = colon == std::string::npos || colon == 0 ? "127.0.0.1" : address.substr(0, colon);
    port_ = std::atoi(address.c_str() + (colon == std::string::npos ? 0 : colon + 1));
}

std::string SimulatorClient::call(const std::string &method, const std::string &path,
                                  const std::string &body)
{
    if (!available()) {
        throw SimulatorError(0, "no control address (VANTORA_SIM_CONTROL is not set; run inside "
                                "tools/sandbox)");
    }
    std::unique_ptr<CURL, curl_release> curl(curl_easy_init());
    if (!curl) {
        throw SimulatorError(0, "curl_easy_init failed");
    }
    std::string url = "http://" + host_ + ":" + std::to_string(port_) + path;
    std::string answer;
    // curl does not copy the header list, so it must stay alive until the transfer is done.
    std::unique_ptr<curl_slist, slist_release> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The "*" turns off proxies for every host, so proxy settings in the environment cannot divert
    // the loopback request.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for its timeouts, which would affect the whole test process
    // and its threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    if (method != "GET" && method != "DELETE") {
        // curl keeps only the pointer to the body, which outlives the transfer because the caller
        // holds it. The explicit size lets NUL bytes through and makes an empty body, as reset()
        // sends, a request of length 0.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        throw SimulatorError(0,
                             std::string(method + " " + path + ": ") + curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // curl reports success for an HTTP error answer too, so the status is checked separately.
    if (status >= 400) {
        std::string message = answer;
        json_error_t error;
        // Prefers the "error" text of a JSON answer; an answer that is not JSON, or has no such
        // text, is quoted whole.
        json_ptr value(json_loadb(answer.data(), answer.size(), 0, &error));
        if (value && json_is_string(json_object_get(value.get(), "error"))) {
            message = json_string_value(json_object_get(value.get(), "error"));
        }
        throw SimulatorError(static_cast<int>(status), method + " " + path + ": " + message);
    }
    return answer;
}

void SimulatorClient::reset()
{
    call("POST", "/reset");
}

void SimulatorClient::put_document(const std::string &provider, const std::string &keycode,
                                   const std::string &document)
{
    call("PUT", "/documents/" + escape(provider) + "/" + escape(keycode), document);
}

bool SimulatorClient::delete_document(const std::string &provider, const std::string &keycode)
{
    try {
        call("DELETE", "/documents/" + escape(provider) + "/" + escape(keycode));
        return true;
    } catch (const SimulatorError &error) {
        // Only 404 means the document was absent. Other errors, including status 0 for an
        // unreachable simulator, go on to the caller.
        if (error.status == 404) {
            return false;
        }
        throw;
    }
}

void SimulatorClient::clear_documents()
{
    call("DELETE", "/documents");
}

int SimulatorClient::add_fault(const FaultRule &rule)
{
    json_ptr object(json_object());
    json_object_set_new(object.get(), "fault", json_string(rule.fault.c_str()));
    const std::pair<const char *, const std::string *> matches[] = {
        {"host", &rule.host},       {"provider", &rule.provider}, {"service", &rule.service},
        {"keycode", &rule.keycode}, {"from", &rule.from},         {"to", &rule.to},
    };
    for (const auto &[name, value] : matches) {
        // Empty match members are left out of the request, which is how a rule says that it
        // matches anything.
        if (!value->empty()) {
            json_object_set_new(object.get(), name, json_string(value->c_str()));
        }
    }
    const std::pair<const char *, const std::optional<int> *> numbers[] = {
        {"first", &rule.first},
        {"delay_ms", &rule.delay_ms},
        {"status", &rule.status},
        {"bytes", &rule.bytes},
    };
    for (const auto &[name, value] : numbers) {
        // This tests whether the optional is set, not its number, so a delay_ms of 0 is still
        // sent.
        if (*value) {
            json_object_set_new(object.get(), name, json_integer(**value));
        }
    }
    if (rule.size) {
        json_object_set_new(object.get(), "size", json_integer(*rule.size));
    }
    if (rule.chunked) {
        json_object_set_new(object.get(), "chunked", json_boolean(*rule.chunked));
    }
    const std::pair<const char *, const std::optional<std::string> *> texts[] = {
        {"body", &rule.body},
        {"content_type", &rule.content_type},
        {"trailing", &rule.trailing},
    };
    for (const auto &[name, value] : texts) {
        // As with the numbers, a set but empty text is sent: body = "" asks for an empty body,
        // while an unset body adds no member.
        if (*value) {
            json_object_set_new(object.get(), name, json_string((*value)->c_str()));
        }
    }
    if (rule.json) {
        // The text is parsed so that it goes in as a JSON value, not as a quoted string. Invalid
        // JSON throws here, before anything is sent. release() hands the reference to the object.
        json_object_set_new(object.get(), "json", parse(*rule.json).release());
    }
    json_ptr answer = parse(call("POST", "/faults", dump(object.get())));
    return static_cast<int>(json_integer_value(json_object_get(answer.get(), "id")));
}

void SimulatorClient::clear_faults()
{
    call("DELETE", "/faults");
}

void SimulatorClient::set_untrusted(const std::vector<std::string> &hosts)
{
    json_ptr object(json_object());
    // The array's reference passes to the object, which frees both. An empty vector sends an empty
    // array rather than leaving the member out.
    json_object_set_new(object.get(), "untrusted", string_array(hosts).release());
    call("PUT", "/tls", dump(object.get()));
}

void SimulatorClient::set_unresolved(const std::vector<std::string> &names)
{
    json_ptr object(json_object());
    json_object_set_new(object.get(), "unresolved", string_array(names).release());
    call("PUT", "/hosts", dump(object.get()));
}

std::vector<JournalEntry>
SimulatorClient::journal(const std::map<std::string, std::string> &filters, long since)
{
    // Filters are appended to the sequence bound: {"service": "sms"} with since 0 gives
    // "since=0&service=sms". Escaping keeps a "&" or "+" inside a value from being read as query
    // syntax.
    std::string query = "since=" + std::to_string(since);
    for (const auto &[name, value] : filters) {
        query += "&" + escape(name) + "=" + escape(value);
    }
    json_ptr entries = parse(call("GET", "/journal?" + query));
    std::vector<JournalEntry> out;
    size_t i;
    json_t *entry;
    // The entries are borrowed from the array, which must live through the loop. An answer that is
    // not an array gives an empty result.
    json_array_foreach(entries.get(), i, entry)
    {
        out.push_back(entry_from(entry));
    }
    return out;
}

void SimulatorClient::clear_journal()
{
    call("DELETE", "/journal");
}

std::vector<JournalEntry>
SimulatorClient::wait_journal(size_t count, const std::map<std::string, std::string> &filters,
                              std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::vector<JournalEntry> entries = journal(filters);
        // The deadline is checked after fetching, so even a zero timeout asks the journal once,
        // and a time-out returns the entries just read. Each round reads from the start of the
        // journal, so count covers all matching entries, not just new ones.
        if (entries.size() >= count || std::chrono::steady_clock::now() >= deadline) {
            return entries;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SampleTrunk SimulatorClient::sample(const std::string &provider)
{
    const char *data = getenv("VANTORA_SIM_DATA");
    const char *tools = getenv("VANTORA_TOOLS");
    if (!data && !tools) {
        throw SimulatorError(0, "no sample data (VANTORA_SIM_DATA is not set; run inside "
                                "tools/sandbox)");
    }
    // VANTORA_SIM_DATA takes precedence; otherwise the directory is sim-data under VANTORA_TOOLS.
    // For "nx" the file read is nx-sample.json there. No control address is needed.
    std::string dir = data ? data : std::string(tools) + "/sim-data";
    std::string path = dir + "/" + provider + "-sample.json";
    json_ptr sample = parse(read_file(path));
    SampleTrunk trunk;
    trunk.provider = text_member(sample.get(), "provider");
    trunk.keycode = text_member(sample.get(), "keycode");
    // The document is written back as indented text with its members in file order, ready for
    // put_document(). A file without a "document" member gives the text "null".
    trunk.document =
        dump(json_object_get(sample.get(), "document"), JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    return trunk;
}

} // namespace pbxtest
