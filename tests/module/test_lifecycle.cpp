/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The module's life in the host: its declaration, both start-up orders, the hooks into
 * res_pjsip's object store, reload and unload.
 */
#include "asterisk.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"
#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
// The sorcery header names a struct member "delete", which is a C++ keyword, so the word is
// renamed for that include alone. The #undef must follow at once, or later C++ code that uses the
// real keyword would be renamed too.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/testing.h"
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using pbxtest::has_object;
using pbxtest::LoadOrder;
using pbxtest::module_name;

namespace
{

/*! The object types named by the "Wizard mapped" debug lines, in the order logged. */
std::vector<std::string> mapped_types(const pbxtest::TestHost &host)
{
    // Works only on a host started with debug level 1 or higher, since the marker comes from debug
    // lines; at a lower level the result would be empty whatever the module did.
    std::vector<std::string> types;
    const std::string marker = "Wizard mapped for object_type '";
    for (const std::string &line : host.log_lines_containing(marker)) {
        // The type is the text between the quote that ends the marker and the next quote:
        // "...object_type 'aor'" gives "aor". Should the closing quote be absent, substr takes the
        // rest of the line.
        size_t start = line.find(marker) + marker.size();
        types.push_back(line.substr(start, line.find('\'', start) - start));
    }
    return types;
}

/* One trunk, the simulator's callharbor sample. */
class LifecycleTest : public pbxtest::ModuleTest
{
  protected:
    void SetUp() override
    {
        // A fatal failure in the base set-up ends this one too, so that no file is written through
        // a host that was not prepared. The configuration has to be in place before a test calls
        // start().
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        host.write_file("vantora.conf", trunk1.section());
    }

    /*! Every object the sample trunk becomes, present or not. */
    void expect_trunk_objects(bool present)
    {
        // Each has_object result is compared with the flag, so a single leftover or missing object
        // fails the check. The sample has two gateways, hence the two registrations: gateway 1
        // becomes trunk1-reg-0 and gateway 2 becomes trunk1-reg-1.
        EXPECT_EQ(has_object("auth", "trunk1-oauth"), present);
        EXPECT_EQ(has_object("aor", "trunk1"), present);
        EXPECT_EQ(has_object("endpoint", "trunk1"), present);
        EXPECT_EQ(has_object("identify", "trunk1-identify"), present);
        EXPECT_EQ(has_object("registration", "trunk1-reg-0"), present);
        EXPECT_EQ(has_object("registration", "trunk1-reg-1"), present);
    }

    const pbxtest::TestTrunk trunk1 = pbxtest::sample_trunk("trunk1", "callharbor");
};

TEST(ModuleDeclaration, ManifestSectionHoldsNameAndVersions)
{
    std::string module = std::string(PBX_MODULE_DIR) + "/" + module_name + ".so";
    std::string out = ::testing::TempDir() + "manifest.bin";
    std::string copy = ::testing::TempDir() + "module-copy.so";
    // The explicit output file matters: with only an input name, objcopy would rewrite the module
    // under test in place.
    pbxtest::ProcessResult result = pbxtest::run_process(
        {"/usr/bin/objcopy", "--dump-section", ".ast_manifest=" + out, module, copy});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    pbxtest::ProcessResult cat = pbxtest::run_process({"/bin/cat", out});
    EXPECT_EQ(cat.out, "res_pjsip_config_vantora,,21.0_1.0.1\n");
    // The program headers list which sections fall into each segment, so a section missing from
    // this output takes no memory at run time.
    pbxtest::ProcessResult headers = pbxtest::run_process({"/usr/bin/readelf", "-lW", module});
    EXPECT_THAT(headers.out, Not(HasSubstr(".ast_manifest"))) << "the section is never loaded";
}

TEST(ModuleDeclaration, HoldsNoGnuUniqueSymbolSoThatItCanBeClosed)
{
    std::string module = std::string(PBX_MODULE_DIR) + "/" + module_name + ".so";
    // In nm's output a lower-case "u" in the type column marks a GNU unique symbol, while an
    // undefined one is an upper-case "U". The match is case-sensitive and includes the surrounding
    // spaces, so letters inside symbol names do not count.
    pbxtest::ProcessResult symbols =
        pbxtest::run_process({"/usr/bin/nm", "-D", "--defined-only", module});
    ASSERT_EQ(symbols.exit_status, 0) << symbols.err;
    EXPECT_THAT(symbols.out, Not(HasSubstr(" u "))) << "STB_GNU_UNIQUE keeps a library loaded";
}

TEST_F(LifecycleTest, LoadAfterResPjsipMapsTypesInListOrderAndBuildsTrunk)
{
    ASSERT_TRUE(start({.debug_level = 1}));

    // With the object store already up, the order is the module's own, registration first. In the
    // opposite start-up order the types arrive as res_pjsip registers them, which puts auth first
    // and registration last.
    EXPECT_THAT(mapped_types(host),
                ElementsAre("registration", "endpoint", "aor", "auth", "identify"));
    expect_trunk_objects(true);
    EXPECT_EQ(host.use_count(module_name), 1) << "one reference while attached";
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, LoadBeforeResPjsipMapsEachTypeAsItIsRegistered)
{
    // With no res_pjsip there is no instance to attach to: the module loads, maps nothing and
    // holds no reference on itself. A use count of 0 means loaded but unattached, whereas -1 is
    // expected for a module that is not loaded.
    ASSERT_TRUE(start({.order = LoadOrder::module_alone, .debug_level = 1}));
    EXPECT_TRUE(mapped_types(host).empty());
    EXPECT_EQ(host.use_count(module_name), 0);

    ASSERT_EQ(load_res_pjsip(), 0);
    /* res_pjsip registers transport and contact too: those get no wizard. */
    EXPECT_THAT(mapped_types(host),
                ElementsAre("auth", "aor", "endpoint", "identify", "registration"));
    expect_trunk_objects(true);
    EXPECT_EQ(host.use_count(module_name), 1);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, InstanceOfAnotherNameIsIgnored)
{
    ASSERT_TRUE(start({.order = LoadOrder::module_alone, .debug_level = 1}));

    struct ast_sorcery *other = ast_sorcery_open();
    ASSERT_NE(other, nullptr);
    // Precondition of the test: the instance must carry another module's name. The type registered
    // below is called "endpoint", like one the module does map, so only the instance's name can
    // tell the two apart.
    ASSERT_STRNE(ast_sorcery_get_module(other), "res_pjsip");
    // The type needs a wizard before it can be registered, so this default mapping has to come
    // first.
    ASSERT_EQ(ast_sorcery_apply_default(other, "endpoint", "memory", nullptr),
              AST_SORCERY_APPLY_SUCCESS);
    EXPECT_EQ(ast_sorcery_object_register(other, "endpoint", nullptr, nullptr, nullptr), 0);
    ast_sorcery_load(other);
    EXPECT_EQ(host.use_count(module_name), 0);
    // Dropping the reference before the last checks lets them cover the teardown of the foreign
    // instance as well as its registration and load.
    ast_sorcery_unref(other);

    EXPECT_TRUE(mapped_types(host).empty());
    EXPECT_EQ(host.use_count(module_name), 0);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, RestartedResPjsipGetsTheTrunkInItsNewInstance)
{
    ASSERT_TRUE(start());
    expect_trunk_objects(true);

    // Unloading res_pjsip destroys the instance the module was attached to. The module itself
    // stays loaded and must let go of its reference, then attach afresh when a new instance
    // appears. The log is cleared in between so that the counts below concern the second instance
    // only.
    ASSERT_EQ(unload_res_pjsip(), 0);
    EXPECT_EQ(host.use_count(module_name), 0) << "detached with its instance";
    host.clear_log();
    ASSERT_EQ(load_res_pjsip(), 0);

    expect_trunk_objects(true);
    EXPECT_EQ(host.use_count(module_name), 1);
    EXPECT_EQ(host.log_count("There was no wizard"), 0u);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, AttachedModuleRefusesSoftUnload)
{
    ASSERT_TRUE(start());

    // The reference held while attached is what blocks the unload. The refusal must also be free
    // of side effects, so the objects are checked again before res_pjsip goes, which releases the
    // reference and lets the same call succeed.
    EXPECT_EQ(host.unload(module_name), -1);
    EXPECT_EQ(host.log_count("Soft unload failed, 'res_pjsip_config_vantora' has use count 1"), 1u);
    expect_trunk_objects(true);

    ASSERT_EQ(host.unload("res_pjsip"), 0);
    EXPECT_EQ(host.unload(module_name), 0);
}

TEST_F(LifecycleTest, UnloadedModuleLoadsAgainAndBuildsTheTrunk)
{
    ASSERT_TRUE(start());
    // res_pjsip goes first because the module's use count would otherwise refuse the plain unload
    // that follows.
    ASSERT_EQ(unload_res_pjsip(), 0);
    EXPECT_EQ(host.command("module unload res_pjsip_config_vantora"),
              "Unloaded module 'res_pjsip_config_vantora'\n");

    /* Opened twice by the loader (global symbols): the second open must register it again. */
    host.clear_log();
    EXPECT_EQ(host.command("module load res_pjsip_config_vantora"),
              "Loaded module 'res_pjsip_config_vantora'\n");
    EXPECT_EQ(host.log_count("did not register itself"), 0u);
    ASSERT_EQ(load_res_pjsip(), 0);
    expect_trunk_objects(true);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, ForcedUnloadLeavesNoCallbackBehind)
{
    ASSERT_TRUE(start());

    // The second argument forces the unload despite the use count of 1. A callback still
    // registered afterwards would point into a library that is no longer mapped, and the reload
    // and unload below would run into it.
    ASSERT_EQ(host.unload(module_name, true), 0);
    /* res_pjsip reloads its types without the module's library in the process. */
    EXPECT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.unload("res_pjsip"), 0);
}

TEST_F(LifecycleTest, ForcedUnloadTakesTheWizardsAndTheirObjectsAlong)
{
    pbxtest::TestTrunk trunk2 = pbxtest::make_trunk("trunk2", "nx", "nxKeycodeForced02");
    // Both documents must be served before start(), since the trunks are fetched while the module
    // loads.
    serve({trunk1, trunk2});
    host.write_file("vantora.conf", trunk1.section() + trunk2.section());
    ASSERT_TRUE(start());
    ASSERT_TRUE(has_object("endpoint", "trunk2"));

    ASSERT_EQ(host.unload(module_name, true), 0);
    // The counts are unsigned, so the sum is zero only if both trunks have no objects left.
    EXPECT_EQ(objects_of("trunk1") + objects_of("trunk2"), 0u)
        << "the objects go with the wizards the module inserted";

    /* Loaded again: a rotated password takes effect, and a trunk taken out leaves nothing. */
    pbxtest::TestTrunk rotated = trunk1;
    rotated.change("sip_info.sip_password", "\"rotated-after-forced-unload\"");
    serve({rotated});
    host.write_file("vantora.conf", rotated.section());
    host.clear_log();
    // res_pjsip has been running all along, so this load attaches to the same instance as before.
    // Anything left from the first load would show up as the old password or as objects of trunk2.
    ASSERT_EQ(host.load(module_name), 0);
    EXPECT_EQ(pbxtest::object_field("auth", "trunk1-oauth", "password"),
              "rotated-after-forced-unload");
    EXPECT_FALSE(has_object("endpoint", "trunk2"));
    EXPECT_FALSE(has_object("auth", "trunk2-oauth"));
    EXPECT_EQ(objects_of("trunk2"), 0u);
    // The listing goes through the command line rather than a lookup by id, so it checks a second
    // way of reading the store.
    EXPECT_THAT(host.command("pjsip show objects auth"), HasSubstr("[trunk1-oauth]"));
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, RegistrationTypeThatGoesAndComesBackGetsTheRegistrationsAgain)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(has_object("registration", "trunk1-reg-0"));

    /* A module restart or a package upgrade: the type is unregistered without a word. */
    ASSERT_EQ(host.unload("res_pjsip_outbound_registration"), 0);
    EXPECT_FALSE(has_object("registration", "trunk1-reg-0"));
    /* Passes over the other types, and the listing, while the type is gone. */
    pbxtest::TestTrunk rotated = trunk1;
    rotated.change("sip_info.sip_password", "\"rotated-while-the-type-was-gone\"");
    reload_with({rotated});
    EXPECT_THAT(host.command("pjsip show vantora trunks"), HasSubstr("Trunk: trunk1"));

    host.clear_log();
    // The log was cleared just before, so the single "registered again" message must come from
    // this load. Both registrations have to return without a reload of the module.
    ASSERT_EQ(host.load("res_pjsip_outbound_registration"), 0);
    expect_trunk_objects(true);
    EXPECT_EQ(host.log_count("registered again"), 1u);

    /* The next reload works on the new type's wizard, not on the one that went with the old. */
    pbxtest::TestTrunk fewer = rotated;
    // The values given to change() are JSON text, quotes included, so this sets an empty string.
    // An empty gateway yields no registration: trunk1-reg-1 must vanish while trunk1-reg-0 stays,
    // which a pass over the stale wizard could not bring about.
    fewer.change("gateways.2", "\"\"");
    reload_with({fewer});
    EXPECT_TRUE(has_object("registration", "trunk1-reg-0"));
    EXPECT_FALSE(has_object("registration", "trunk1-reg-1"));
    EXPECT_EQ(pbxtest::object_field("registration", "trunk1-reg-0", "outbound_auth"),
              "trunk1-oauth");
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(LifecycleTest, RegistrationWithoutATransportForItsGatewaySaysWhy)
{
    struct Case {
        const char *name;
        const char *gateway;
        const char *transports; /*!< pjsip.conf */
        const char *reason;     /*!< empty: applied */
    };
    // Both cases use the same IPv6 gateway and differ only in the address family of the bound
    // transport, so the transport alone decides the outcome.
    const Case cases[] = {
        {"ipv6_gateway_ipv4_transport", "2001:db8::10",
         "[udp4]\ntype = transport\nprotocol = udp\nbind = 0.0.0.0\n",
         "the PBX has no transport bound to an IPv6 address"},
        {"ipv6_gateway_ipv6_transport", "2001:db8::10",
         "[udp6]\ntype = transport\nprotocol = udp\nbind = [::]\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.write_file("pjsip.conf", c.transports);
        pbxtest::TestTrunk v6 = pbxtest::make_trunk("v6", "callharbor", "chKeycodeIpv6Gw01");
        v6.change("gateways.1", "\"" + std::string(c.gateway) + "\"");
        // With the second gateway emptied, v6-reg-0 is the only registration, and exactly one log
        // line can be expected.
        v6.change("gateways.2", "\"\"");
        ASSERT_TRUE(start_with({v6}));
        std::vector<std::string> why = host.log_lines_containing("cannot be applied");
        // An empty reason marks the case that must succeed. The failing case also checks that the
        // message shows the gateway as a URI, so 2001:db8::10 appears as 'sip:[2001:db8::10]'.
        if (*c.reason) {
            ASSERT_EQ(why.size(), 1u) << ::testing::PrintToString(host.log_lines());
            EXPECT_THAT(why[0], HasSubstr("Registration 'v6-reg-0' to gateway 'sip:[" +
                                          std::string(c.gateway) + "]'"));
            EXPECT_THAT(why[0], HasSubstr(c.reason));
            EXPECT_FALSE(has_object("registration", "v6-reg-0"));
        } else {
            EXPECT_THAT(why, ::testing::IsEmpty());
            EXPECT_TRUE(has_object("registration", "v6-reg-0"));
        }
        // Each case starts a new host with its own transports, so the old one must be stopped and
        // its log emptied, or the first case's message would be found again in the second.
        host.stop();
        host.clear_log();
    }
}

struct BadFileCase {
    const char *name;
    // Unset differs from an empty string: an empty vantora.conf is a valid file with no trunks,
    // and the module loads with it.
    std::optional<std::string> contents; /*!< unset: no vantora.conf */
    const char *message;
};

TEST_F(LifecycleTest, MissingOrUnparsableFileDeclinesLoad)
{
    const BadFileCase cases[] = {
        {.name = "missing", .message = "Unable to load config file 'vantora.conf'"},
        {.name = "unparsable",
         .contents = "[trunk1\ntype = vantora\n",
         .message = "Contents of config file 'vantora.conf' are invalid and cannot be parsed"},
    };
    // Only res_pjsip is started, so that each case can load the module itself and see the return
    // value.
    ASSERT_TRUE(start({.order = LoadOrder::res_pjsip_alone, .debug_level = 1}));
    for (const BadFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        if (c.contents) {
            host.write_file("vantora.conf", *c.contents);
        } else {
            host.remove_file("vantora.conf");
        }
        // 1 is the loader's "declined" result. The use count of -1 below shows that the module did
        // not stay loaded, so the next case can try again.
        EXPECT_EQ(host.load(module_name), 1);
        EXPECT_EQ(count_logged("ERROR", std::string(" ") + c.message), 1u);
        EXPECT_EQ(count_logged("DEBUG", std::string("  ") + c.message), 1u);
        EXPECT_EQ(host.use_count(module_name), -1);
    }
    // Neither case may have sent a request: the file is read before any document is fetched.
    EXPECT_TRUE(sim.journal().empty());
}

TEST_F(LifecycleTest, ReloadWithoutFileFailsAndKeepsEverything)
{
    ASSERT_TRUE(start());
    // The baseline is taken after the first load. The failed reload must leave it unchanged, and
    // the good reload must add exactly one fetch for the one trunk.
    size_t fetched = fetches().size();

    host.remove_file("vantora.conf");
    EXPECT_NE(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(count_logged("ERROR", " Unable to load config file 'vantora.conf'"), 1u);
    expect_trunk_objects(true);
    EXPECT_EQ(fetches().size(), fetched);

    host.write_file("vantora.conf", trunk1.section());
    EXPECT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(fetches().size(), fetched + 1);
    expect_trunk_objects(true);
}

} // namespace

namespace
{

TEST_F(LifecycleTest, SmsSideThatCannotStartIsReportedAndTheTrunksStillComeUp)
{
    /* No trunk: the load makes few allocations, so every one of them can be failed in turn
     * until the SMS side is the one that cannot start. */
    host.write_file("vantora.conf", "");
    ASSERT_TRUE(start({.order = LoadOrder::res_pjsip_alone}));
    const std::string error = "Unable to start SMS sending for Vantora trunks";
    bool reported = false;
    // Each round fails the k-th allocation of one load: k = 1 fails the first, k = 2 the second,
    // and so on. The upper bound only keeps the loop finite.
    for (long k = 1; k < 2000 && !reported; ++k) {
        host.clear_log();
        pbx_test_fail_allocation(k);
        int loaded = host.load(module_name);
        // The flag is read before the call with 0 disarms the failure, which must happen before
        // anything else allocates.
        bool failed = pbx_test_allocation_failed();
        pbx_test_fail_allocation(0);
        // The load finished in fewer than k allocations, so larger values of k cannot fail
        // anything either. The loop ends with "reported" still false, and the assertion after it
        // fails the test.
        if (!failed) {
            host.unload(module_name);
            break;
        }
        // On the round that hits the SMS side the module is left loaded, because the rest of the
        // test needs it in that state. After any other round that loaded, it is unloaded so that
        // the next round starts afresh; a declined load leaves nothing to unload.
        reported = count_logged("ERROR", error) == 1;
        if (reported) {
            EXPECT_EQ(loaded, 0) << "the module loads without its SMS side";
        } else if (loaded == 0) {
            host.unload(module_name);
        }
    }
    ASSERT_TRUE(reported) << "no failed allocation stopped the SMS side";

    /* The trunks of the next reload come up; their numbers cannot send. */
    host.write_file("vantora.conf", trunk1.section());
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    expect_trunk_objects(true);
    // Emptied after the reload so that only requests caused by the send command can be found.
    sim.clear_journal();
    host.command("message send to vantora:5550001111 from 5551230001 body hello");
    EXPECT_THAT(sim.journal({{"service", "sms"}}), ::testing::IsEmpty());
}

} // namespace
