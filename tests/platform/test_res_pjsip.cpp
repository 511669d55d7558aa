/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The res_pjsip stand-in loaded into an in-process host: pjsip.conf to objects, the checks of
 * its object types, "pjsip show objects", reload (on the SIP worker thread) and unload; and
 * res_pjsip_outbound_registration: the type "registration" coming and going with it, the
 * REGISTER each applied registration sends, the transports a registrar needs.
 */
#include "asterisk.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "asterisk/sorcery.h"
#include "pbx/host.h"
#include "pbx/testing.h"
#include "asterisk/utils.h"
}

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace
{

// Mixes sections that load with sections that are refused. zeta stands before alpha to show
// sorting, and is used for both an endpoint and an aor, since ids need to be unique only within a
// type. Upper case, blanks after commas and "no" test how values are normalised. Changing an entry
// changes the exact outputs expected below.
const char *const pjsip_conf = R"(
[zeta]
type = endpoint
context = from-trunk
allow = ulaw, ALAW
aors = zeta
direct_media = no

[alpha]
type = endpoint
identify_by = ip, username

[bad-option]
type = endpoint
colour = red

[bad-value]
type = endpoint
dtmf_mode = loud

[zeta]
type = aor
contact = sip:one@example.net, sip:two@example.net
max_contacts = 2

[trunk]
type = auth
username = user
password = secret

[no-user]
type = auth
password = secret

[ip-match]
type = identify
endpoint = zeta
match = 192.0.2.0/24, 2001:db8::1, sbc.example.net

[bad-match]
type = identify
endpoint = zeta
match = 192.0.2.300/99

[line-without-endpoint]
type = registration
server_uri = sip:registrar.example.net
client_uri = sip:user@registrar.example.net
line = yes
)";

class ResPjsipTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host_.write_file("pjsip.conf", pjsip_conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", "res_pjsip_outbound_registration"};
        ASSERT_TRUE(host_.start(options));
    }

    pbxtest::TestHost host_;
};

TEST_F(ResPjsipTest, ShowObjectsPrintsEachObjectSortedByIdWithTheFieldsThatHaveValues)
{
    // alpha shows "context = default" although its section sets none, because defaults are
    // printed, while fields without a value, such as its aors, are left out. Values appear in
    // normal form: "ip, username" loses its blank, "ALAW" becomes "alaw" and "no" becomes "false".
    EXPECT_EQ(host_.command("pjsip show objects endpoint"), "\n[alpha]\n"
                                                            "type = endpoint\n"
                                                            "context = default\n"
                                                            "identify_by = ip,username\n"
                                                            "\n[zeta]\n"
                                                            "type = endpoint\n"
                                                            "context = from-trunk\n"
                                                            "allow = ulaw,alaw\n"
                                                            "aors = zeta\n"
                                                            "direct_media = false\n");
    // A contact list is printed as one line per entry, unlike the comma-joined allow list of an
    // endpoint. The fields from qualify_frequency on are defaults.
    EXPECT_EQ(host_.command("pjsip show objects aor"), "\n[zeta]\n"
                                                       "type = aor\n"
                                                       "contact = sip:one@example.net\n"
                                                       "contact = sip:two@example.net\n"
                                                       "max_contacts = 2\n"
                                                       "qualify_frequency = 0\n"
                                                       "qualify_timeout = 3.0\n"
                                                       "minimum_expiration = 60\n"
                                                       "maximum_expiration = 7200\n"
                                                       "default_expiration = 3600\n");
    // Matches keep the order of the file, and networks, single addresses and host names may be
    // mixed. The refused 'bad-match' object is absent.
    EXPECT_EQ(host_.command("pjsip show objects identify"), "\n[ip-match]\n"
                                                            "type = identify\n"
                                                            "endpoint = zeta\n"
                                                            "match = 192.0.2.0/24\n"
                                                            "match = 2001:db8::1\n"
                                                            "match = sbc.example.net\n");
}

TEST_F(ResPjsipTest, ASectionTheStoreRefusesIsLoggedOnceAndTheRestLoads)
{
    struct Case {
        const char *section;
        // Texts that must stand together in the one log line about the section, so that the line
        // names the option, its bad value where there is one, and the consequence.
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"'bad-option'", {"'colour'", "'endpoint'", "left out"}},
        {"'bad-value'", {"'dtmf_mode'", "'loud'", "left out"}},
        {"'bad-match'", {"'match'", "'192.0.2.300/99'", "left out"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        std::vector<std::string> lines = host_.log_lines_containing(c.section);
        // ASSERT, because front() needs at least one line; more than one would mean the same
        // refusal was logged twice.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines.front(), HasSubstr("ERROR["));
        for (const std::string &text : c.texts) {
            EXPECT_THAT(lines.front(), HasSubstr(text));
        }
    }
    // Objects refused by their type's checks say why.
    EXPECT_THAT(host_.log_lines_containing("'no-user'"), Contains(HasSubstr("'username'")));
    // Both names must be in the same line: the option that was set and the one it requires.
    EXPECT_THAT(host_.log_lines_containing("'line-without-endpoint'"),
                Contains(AllOf(HasSubstr("'line'"), HasSubstr("'endpoint'"))));
    // 'no-user' is missing while 'trunk' is present, so one refused object does not hold back
    // others of its type.
    EXPECT_EQ(host_.command("pjsip show objects auth"), "\n[trunk]\n"
                                                        "type = auth\n"
                                                        "auth_type = userpass\n"
                                                        "username = user\n"
                                                        "password = secret\n"
                                                        "nonce_lifetime = 32\n");
    // The file's one registration was refused. A known type without objects prints nothing, not
    // even a notice.
    EXPECT_EQ(host_.command("pjsip show objects registration"), "");
}

TEST_F(ResPjsipTest, ShowObjectsNeedsAKnownTypeAndCompletesTypeNames)
{
    struct Case {
        const char *line;
        // An unknown type is still a successful command that prints a notice; a missing or surplus
        // word gives the usage result. "contact" is a known type without objects.
        int result;
        const char *printed; /* null: not checked */
    };
    const Case cases[] = {
        {"pjsip show objects nonesuch", RESULT_SUCCESS, "No such object type 'nonesuch'\n"},
        {"pjsip show objects", RESULT_SHOWUSAGE, nullptr},
        {"pjsip show objects aor extra", RESULT_SHOWUSAGE, nullptr},
        {"pjsip show objects contact", RESULT_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int result = -1;
        std::string printed = host_.command(c.line, &result);
        EXPECT_EQ(result, c.result);
        if (c.printed) {
            EXPECT_EQ(printed, c.printed);
        }
    }
    char **matches = ast_cli_completion_matches("pjsip show objects re", "re");
    ASSERT_NE(matches, nullptr);
    std::vector<std::string> words;
    // The list ends with a null entry. Each word is copied before it is freed, and the array is
    // freed separately afterwards.
    for (char **m = matches; *m; ++m) {
        words.emplace_back(*m);
        ast_free(*m);
    }
    ast_free(matches);
    // Contains rather than an exact list, because the result also carries the common beginning and
    // may hold other types that start with "re".
    EXPECT_THAT(words, Contains("registration"));
}

TEST_F(ResPjsipTest, ReloadReadsTheChangedFileAndUnloadReleasesTheInstance)
{
    ASSERT_NE(ast_sip_get_sorcery(), nullptr);
    // Replaces the whole file, so the reload has to drop the old objects as well as add the new
    // one.
    host_.write_file("pjsip.conf", "[only]\ntype = endpoint\nlanguage = fr\n");
    EXPECT_EQ(host_.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    // alpha and zeta are gone, and the auth check below shows the same for a type the new file
    // does not mention.
    EXPECT_EQ(host_.command("pjsip show objects endpoint"),
              "\n[only]\ntype = endpoint\ncontext = default\nlanguage = fr\n");
    EXPECT_THAT(host_.command("pjsip show objects auth"), IsEmpty());

    EXPECT_EQ(host_.unload("res_pjsip"), 0);
    // Unloading must clear both ways to reach the instance, the module's own getter and the lookup
    // by module name, or callers could be given a released object.
    EXPECT_EQ(ast_sip_get_sorcery(), nullptr);
    EXPECT_EQ(ast_sorcery_retrieve_by_module_name("res_pjsip"), nullptr);
    // The console command goes with the module, so it is now unknown rather than printing an empty
    // result.
    EXPECT_THAT(host_.command("pjsip show objects endpoint"), HasSubstr("No such command"));
}

/* --- what an instance observer of res_pjsip's store sees, and on which thread ---------------
 */

struct observed {
    std::string event;
    std::thread::id thread;
};

std::mutex observed_lock;
std::vector<observed> observed_events;
/* Set by a test once the reload it asked for has returned: no observer may run after it. */
std::atomic<bool> reload_returned{false};
std::atomic<bool> observer_ran_after_return{false};

void note(std::string event)
{
    if (reload_returned.load()) {
        observer_ran_after_return.store(true);
    }
    std::lock_guard<std::mutex> guard(observed_lock);
    observed_events.push_back({std::move(event), std::this_thread::get_id()});
}

std::vector<observed> take_events()
{
    std::lock_guard<std::mutex> guard(observed_lock);
    return std::exchange(observed_events, {});
}

std::vector<std::string> event_names(const std::vector<observed> &events)
{
    std::vector<std::string> names;
    for (const observed &e : events) {
        names.push_back(e.event);
    }
    return names;
}

const struct ast_sorcery_instance_observer recording_observer = {
    [](const char *name, const struct ast_sorcery *, int reloaded) {
        note(std::string("instance_loading ") + name + " " + std::to_string(reloaded));
    },
    [](const char *name, const struct ast_sorcery *, int reloaded) {
        note(std::string("instance_loaded ") + name + " " + std::to_string(reloaded));
    },
    [](const char *, struct ast_sorcery *, const char *type, struct ast_sorcery_wizard *wizard,
       const char *, void *) { note(std::string("wizard_mapped ") + type + " " + wizard->name); },
    [](const char *, struct ast_sorcery *, const char *type) {
        note(std::string("object_type_registered ") + type);
    },
    [](const char *, const struct ast_sorcery *, const char *type, int reloaded) {
        note(std::string("object_type_loading ") + type + " " + std::to_string(reloaded));
    },
    [](const char *, const struct ast_sorcery *, const char *type, int reloaded) {
        note(std::string("object_type_loaded ") + type + " " + std::to_string(reloaded));
    },
};

/* Observes res_pjsip's instance for its lifetime (which must end before the instance's). */
class observing
{
  public:
    observing() : sorcery_(ast_sip_get_sorcery())
    {
        take_events();
        reload_returned = false;
        observer_ran_after_return = false;
        EXPECT_EQ(ast_sorcery_instance_observer_add(sorcery_, &recording_observer), 0);
    }
    ~observing()
    {
        ast_sorcery_instance_observer_remove(sorcery_, &recording_observer);
    }
    observing(const observing &) = delete;
    observing &operator=(const observing &) = delete;

  private:
    struct ast_sorcery *sorcery_;
};

size_t thread_count()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST_F(ResPjsipTest, ReloadRunsConcurrentlyOnTheSipWorkerAndReturnsWhenItIsDone)
{
    {
        observing watch;
        std::thread::id worker;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("reload " + std::to_string(round + 1));
            reload_returned = false;
            ASSERT_EQ(host_.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
            reload_returned = true;
            std::vector<observed> seen = take_events();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front().event, "instance_loading res_pjsip 1");
            EXPECT_EQ(seen.back().event, "instance_loaded res_pjsip 1");
            EXPECT_THAT(event_names(seen), Contains("object_type_loaded registration 1"));
            EXPECT_FALSE(observer_ran_after_return.load());
            // One thread from load to unload, and never the caller's.
            if (round == 0) {
                worker = seen.front().thread;
            }
            EXPECT_NE(worker, std::this_thread::get_id());
            for (const observed &e : seen) {
                EXPECT_EQ(e.thread, worker) << e.event;
            }
        }
    }
    // The worker ends with res_pjsip's unload and starts again with its load.
    size_t with_worker = thread_count();
    ASSERT_EQ(host_.unload("res_pjsip"), 0);
    EXPECT_TRUE(pbxtest::TestHost::wait_for([&] { return thread_count() == with_worker - 1; }));
    ASSERT_EQ(host_.load("res_pjsip"), 0);
    EXPECT_EQ(thread_count(), with_worker);
}

/* --- res_pjsip_outbound_registration ------------------------------------------------------------
 */

const char *const registration_conf = R"(
[udp4]
type = transport
protocol = udp
bind = 0.0.0.0:5060

[udp6]
type = transport
protocol = udp
bind = [::]:5060

[tls4]
type = transport
protocol = tls
bind = 0.0.0.0:5061

[trunk]
type = auth
username = user

[provider]
type = registration
server_uri = sip:registrar.example.net
client_uri = sip:user@registrar.example.net
outbound_auth = trunk

[half]
type = registration
server_uri = sip:registrar.example.net
)";

const char *const provider_listing = "\n[provider]\n"
                                     "type = registration\n"
                                     "server_uri = sip:registrar.example.net\n"
                                     "client_uri = sip:user@registrar.example.net\n"
                                     "outbound_auth = trunk\n"
                                     "expiration = 3600\n"
                                     "retry_interval = 60\n"
                                     "max_retries = 10\n"
                                     "max_random_initial_delay = 10\n";

using field_list = std::vector<std::pair<const char *, const char *>>;

class OutboundRegistrationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pbx_test_reset_registers();
        host_.write_file("pjsip.conf", registration_conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", "res_pjsip_outbound_registration"};
        ASSERT_TRUE(host_.start(options));
    }

    /* The REGISTERs of the journal, each as "SERVER CLIENT auth=AUTH". */
    static std::vector<std::string> sent()
    {
        std::vector<std::string> lines;
        size_t count = pbx_test_register_count();
        for (size_t i = 0; i < count; ++i) {
            struct pbx_test_register r;
            if (pbx_test_register_get(i, &r) != 0) {
                ADD_FAILURE() << "REGISTER " << i << " of " << count << " has no details";
                break;
            }
            lines.push_back(std::string(r.server_uri) + " " + r.client_uri +
                            " auth=" + r.outbound_auth);
        }
        struct pbx_test_register beyond;
        EXPECT_EQ(pbx_test_register_get(count, &beyond), -1);
        return lines;
    }

    /* Apply \a fields to a new registration that is never stored: the apply's result. */
    static int apply(const field_list &fields)
    {
        struct ast_sorcery *sorcery = ast_sip_get_sorcery();
        void *object = ast_sorcery_alloc(sorcery, "registration", "probe");
        if (!object) {
            ADD_FAILURE() << "no registration allocated";
            return -2;
        }
        struct ast_variable *set = nullptr;
        struct ast_variable *tail = nullptr;
        for (const auto &[name, value] : fields) {
            tail = ast_variable_list_append_hint(&set, tail, ast_variable_new(name, value, ""));
        }
        int result = ast_sorcery_objectset_apply(sorcery, object, set);
        ast_variables_destroy(set);
        ao2_ref(object, -1);
        return result;
    }

    pbxtest::TestHost host_;
};

struct object_type_ref {
    struct ast_sorcery_object_type *type;
    ~object_type_ref()
    {
        if (type) {
            ao2_ref(type, -1);
        }
    }
};

bool has_registration_type()
{
    return object_type_ref{ast_sorcery_get_object_type(ast_sip_get_sorcery(), "registration")}
               .type != nullptr;
}

TEST_F(OutboundRegistrationTest, TypeLeavesWithItsModuleUntoldAndComesBackWithItsObjects)
{
    ASSERT_EQ(host_.command("pjsip show objects registration"), provider_listing);
    observing watch;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("cycle " + std::to_string(round + 1));
        ASSERT_EQ(host_.unload("res_pjsip_outbound_registration"), 0);
        EXPECT_THAT(event_names(take_events()), IsEmpty());
        EXPECT_FALSE(has_registration_type());
        EXPECT_EQ(host_.command("pjsip show objects registration"),
                  "No such object type 'registration'\n");
        EXPECT_THAT(pbxtest::TestHost::completions("pjsip show objects re", "re"),
                    Not(Contains("registration")));

        pbx_test_reset_registers();
        ASSERT_EQ(host_.load("res_pjsip_outbound_registration"), 0);
        EXPECT_THAT(event_names(take_events()), ElementsAre("wizard_mapped registration config",
                                                            "object_type_registered registration",
                                                            "object_type_loading registration 0",
                                                            "object_type_loaded registration 0"));
        EXPECT_EQ(host_.command("pjsip show objects registration"), provider_listing);
        EXPECT_THAT(sent(), ElementsAre("sip:registrar.example.net sip:user@registrar.example.net "
                                        "auth=trunk"));
    }
}

TEST_F(OutboundRegistrationTest, DeclinesWithoutResPjsipAndUnloadsAfterItsInstanceIsGone)
{
    ASSERT_EQ(host_.unload("res_pjsip"), 0);
    struct ast_sorcery *gone = ast_sorcery_retrieve_by_module_name("res_pjsip");
    EXPECT_EQ(gone, nullptr);
    ast_sorcery_unref(gone);
    EXPECT_EQ(host_.unload("res_pjsip_outbound_registration"), 0);
    EXPECT_EQ(host_.load("res_pjsip_outbound_registration"), 1);

    ASSERT_EQ(host_.load("res_pjsip"), 0);
    EXPECT_FALSE(has_registration_type());
    ASSERT_EQ(host_.load("res_pjsip_outbound_registration"), 0);
    EXPECT_EQ(host_.command("pjsip show objects registration"), provider_listing);
}

TEST_F(OutboundRegistrationTest, EachAppliedRegistrationSendsOneRegisterStoredOrNot)
{
    // From pjsip.conf: "provider" sends; "half" (no client_uri) is refused and sends nothing.
    EXPECT_THAT(sent(),
                ElementsAre("sip:registrar.example.net sip:user@registrar.example.net auth=trunk"));
    EXPECT_THAT(host_.log_lines_containing("'half'"), Contains(HasSubstr("'client_uri'")));

    const field_list uris = {{"server_uri", "sip:a.example"}, {"client_uri", "sip:u@a.example"}};
    auto with = [&uris](field_list more) {
        field_list all = uris;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char *name;
        field_list fields;
        const char *register_sent; /* null: refused, nothing sent */
    };
    const Case cases[] = {
        {"server and client", uris, "sip:a.example sip:u@a.example auth="},
        {"with outbound auth", with({{"outbound_auth", "trunk"}}),
         "sip:a.example sip:u@a.example auth=trunk"},
        {"line with endpoint", with({{"line", "yes"}, {"endpoint", "zeta"}}),
         "sip:a.example sip:u@a.example auth="},
        {"no server_uri", {{"client_uri", "sip:u@a.example"}}, nullptr},
        {"line without endpoint", with({{"line", "yes"}}), nullptr},
        {"refused value", with({{"expiration", "soon"}}), nullptr},
        {"unknown option", with({{"colour", "red"}}), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pbx_test_reset_registers();
        EXPECT_EQ(apply(c.fields), c.register_sent ? 0 : -1);
        if (c.register_sent) {
            EXPECT_THAT(sent(), ElementsAre(c.register_sent));
        } else {
            EXPECT_THAT(sent(), IsEmpty());
        }
    }

    // A reload that finds pjsip.conf unchanged applies nothing again.
    pbx_test_reset_registers();
    ASSERT_EQ(host_.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(pbx_test_register_count(), 0u);
}

TEST_F(OutboundRegistrationTest, RegistrarNeedsATransportThatReachesItOrTheApplyFailsSilently)
{
    struct Case {
        const char *name;
        const char *server_uri;
        const char *transport; /* null: none named */
        bool applies;
    };
    const Case cases[] = {
        {"host name", "sip:registrar.example.net", nullptr, true},
        {"IPv4 address", "sip:192.0.2.1:5060", nullptr, true},
        {"IPv4 address, an IPv6 transport named", "sip:192.0.2.1", "udp6", true},
        {"IPv6 address", "sip:[2001:db8::1]:5060", nullptr, true},
        {"IPv6 address after a user, with parameters", "sip:u@[2001:db8::1];transport=udp", nullptr,
         true},
        {"IPv6 address, the IPv6 transport named", "sip:[2001:db8::1]", "udp6", true},
        {"IPv6 address, an IPv4 transport named", "sip:[2001:db8::1]", "udp4", false},
        {"sips", "sips:registrar.example.net", nullptr, true},
        {"sips, the TLS transport named", "sips:registrar.example.net", "tls4", true},
        {"sips, a UDP transport named", "sips:registrar.example.net", "udp4", false},
        {"sips to an IPv6 address: no TLS transport on IPv6", "sips:[2001:db8::1]", nullptr, false},
        {"sips, a transport named that does not exist", "sips:registrar.example.net", "nonesuch",
         false},
    };
    auto check = [this](const Case &c) {
        SCOPED_TRACE(c.name);
        field_list fields = {{"server_uri", c.server_uri}, {"client_uri", "sip:u@example.net"}};
        if (c.transport) {
            fields.emplace_back("transport", c.transport);
        }
        pbx_test_reset_registers();
        size_t logged = host_.log().size();
        EXPECT_EQ(apply(fields), c.applies ? 0 : -1);
        EXPECT_EQ(pbx_test_register_count(), c.applies ? 1u : 0u);
        EXPECT_EQ(host_.log().size(), logged);
    };
    for (const Case &c : cases) {
        check(c);
    }

    // Without any transport only a registrar that needs neither IPv6 nor TLS is reached.
    host_.write_file("pjsip.conf", "");
    ASSERT_EQ(host_.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    const Case bare[] = {
        {"no transport: host name", "sip:registrar.example.net", nullptr, true},
        {"no transport: IPv6 address", "sip:[2001:db8::1]", nullptr, false},
        {"no transport: sips", "sips:registrar.example.net", nullptr, false},
    };
    for (const Case &c : bare) {
        check(c);
    }
}

} // namespace
