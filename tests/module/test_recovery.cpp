/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * A pass that fails half-way for want of memory leaves work undone; the next pass that reads
 * vantora.conf does it, whether or not the file changed in between:
 *   - a trunk whose objects of one type could not be built is built again;
 *   - the objects of one type of a trunk that left the file and could not be deleted are deleted.
 * Each case brings every object type but one to the new file, fails one allocation of that type's
 * own pass (the k-th: the first k of a bounded scan whose pass logs the error named), then runs
 * the second pass, a res_pjsip reload after an edit of a comment or a reload of the module.
 * Afterwards the store must equal that of the same steps with nothing failing, and the second
 * pass must have touched nothing but what the failed one left undone.
 */
#include "asterisk.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
}

namespace
{

using pbxtest::ArmedAllocationFailure;
using pbxtest::module_name;
using pbxtest::object_types;
using pbxtest::Snapshot;
using pbxtest::snapshot_store;
using pbxtest::TestTrunk;
using pbxtest::trunk_keys;
using pbxtest::trunk_part;
using pbxtest::vantora_conf;

/* The build and deletion lines are written at this level. */
constexpr int debug_level = 3;
/* Every error sought below comes within this many allocations of its pass. */
constexpr long scan_limit = 2000;

/* One trunk per provider. */
TestTrunk harbor_trunk()
{
    return pbxtest::make_trunk("harbor", "callharbor", "chRecoveryKeycode000h4rb",
                               {"5551230001", "5551230002"});
}

TestTrunk nexus_trunk()
{
    return pbxtest::make_trunk("nexus", "nx", "nxRecoveryKeycode000n3xs", {"5559870001"});
}

/*! Harbor as the administrator edits it: one option more for every object type. */
TestTrunk edited_harbor()
{
    TestTrunk trunk = harbor_trunk();
    trunk.extra = "endpoint/language = fr\n"
                  "aor/qualify_frequency = 30\n"
                  "outbound_auth/realm = harbor.example\n"
                  "identify/srv_lookups = yes\n"
                  "registration/retry_interval = 30\n";
    return trunk;
}

/*! How the pass after the failed one comes about. */
enum class SecondPass {
    /*! res_pjsip reloads after an edit of a comment of vantora.conf. */
    res_pjsip_after_comment,
    /*! The module reloads: every trunk is fetched again and every type reads the file. */
    module_reload,
};

const char *pass_name(SecondPass pass)
{
    return pass == SecondPass::module_reload ? "ModuleReload" : "ResPjsipReloadAfterComment";
}

/*! A host with both trunks attached, and the simulator serving them. */
struct Bench : pbxtest::ModuleBench {
    Bench()
    {
        started = start_with({harbor_trunk(), nexus_trunk()}, {.debug_level = debug_level});
    }

    /*! One pass of object type \a type alone, as res_pjsip runs it on a reload. */
    static void reload_type(const std::string &type)
    {
        ast_sorcery_reload_object(ast_sip_get_sorcery(), type.c_str());
    }

    /*! Writes \a conf, then every object type but \a type reads it. */
    void bring_others_to(const std::string &conf, const std::string &type)
    {
        host.write_file("vantora.conf", conf);
        for (const std::string &other : object_types()) {
            if (other != type) {
                reload_type(other);
            }
        }
    }

    /*! The pass after the failed one, with \a conf (which \a type read last) in the file. */
    void second_pass(SecondPass pass, const std::string &conf)
    {
        if (pass == SecondPass::module_reload) {
            EXPECT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
        } else {
            host.write_file("vantora.conf", "; edited by the administrator\n" + conf);
            EXPECT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
        }
    }

    /*!
     * Runs \a fail_pass with allocation k = 1, 2, ... failing until its log has the error line
     * \a error; after each pass that did not log it, \a undo puts the bench back. The log then
     * holds the failed pass only. \return the k, or 0 when no k up to scan_limit logged it.
     */
    long fail_until_logged(const std::function<void()> &fail_pass,
                           const std::function<void()> &undo, const std::string &error)
    {
        for (long k = 1; k <= scan_limit; ++k) {
            host.clear_log();
            ArmedAllocationFailure failure(k);
            fail_pass();
            if (!failure.disarm()) {
                return 0; /* the pass made fewer than k allocations */
            }
            for (const std::string &line : host.log_lines()) {
                if (line.find(" ERROR[") != std::string::npos &&
                    line.find(": " + error) != std::string::npos) {
                    return k;
                }
            }
            undo();
        }
        return 0;
    }

    /*! The messages of the build and deletion lines logged since the log was cleared. */
    std::vector<std::string> touched() const
    {
        std::vector<std::string> messages;
        for (const std::string &line : host.log_lines()) {
            for (const char *mark : {"Load: ", "Reload: ", "Delete on "}) {
                size_t at = line.find(std::string(": ") + mark);
                if (at != std::string::npos && line.find(" for wizard") != std::string::npos) {
                    messages.push_back(line.substr(at + 2));
                }
            }
        }
        return messages;
    }

    bool started = false;
};

/* A fresh bench per run: the fixture itself holds no host. */
class Recovery : public pbxtest::SandboxedTest
{
};

/* --- a build that failed ------------------------------------------------------------------- */

struct BuildCase {
    std::string type;
    SecondPass pass;
};

void PrintTo(const BuildCase &c, std::ostream *out)
{
    *out << c.type << ", " << pass_name(c.pass);
}

class FailedBuildIsRetried : public Recovery, public ::testing::WithParamInterface<BuildCase>
{
  protected:
    /*!
     * Both trunks attached, harbor edited and read by every type but the case's; then that
     * type's pass, with the first allocation that fails harbor's build failing when \a failing,
     * and the second pass. \return the store afterwards.
     */
    Snapshot run(bool failing, std::vector<std::string> &touched)
    {
        const BuildCase &c = GetParam();
        const std::string original = vantora_conf({harbor_trunk(), nexus_trunk()});
        const std::string edited = vantora_conf({edited_harbor(), nexus_trunk()});
        Bench bench;
        if (!bench.started) {
            ADD_FAILURE() << "the bench did not come up";
            return {};
        }
        bench.bring_others_to(edited, c.type);
        if (!failing) {
            Bench::reload_type(c.type);
        } else {
            const std::string error = "Unable to create objects for wizard 'harbor'";
            long found =
                bench.fail_until_logged([&] { Bench::reload_type(c.type); },
                                        [&] {
                                            bench.host.write_file("vantora.conf", original);
                                            Bench::reload_type(c.type);
                                            bench.host.write_file("vantora.conf", edited);
                                        },
                                        error);
            if (found == 0) {
                ADD_FAILURE() << "no allocation up to " << scan_limit << " made the " << c.type
                              << " pass log \"" << error << "\"";
                return {};
            }
            EXPECT_EQ(bench.touched(),
                      std::vector<std::string>{"Reload: " + c.type + "(s) for wizard 'harbor'"})
                << "allocation " << found << " failed the build of harbor's " << c.type
                << " objects, which the pass tried alone";
        }
        bench.host.clear_log();
        bench.second_pass(c.pass, edited);
        touched = bench.touched();
        EXPECT_THAT(bench.error_lines(), ::testing::IsEmpty());
        return snapshot_store();
    }
};

TEST_P(FailedBuildIsRetried, NextPassBuildsTheUnchangedSectionAgain)
{
    std::vector<std::string> clean_touched, touched;
    const Snapshot clean = run(false, clean_touched);
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(clean_touched, ::testing::IsEmpty()) << "nothing is left to do after a clean pass";
    ASSERT_FALSE(trunk_part(clean, "harbor").empty());

    const Snapshot recovered = run(true, touched);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(touched,
              std::vector<std::string>{"Reload: " + GetParam().type + "(s) for wizard 'harbor'"})
        << "the second pass rebuilds what failed, and nothing else";
    EXPECT_THAT(pbxtest::differences(recovered, clean), ::testing::IsEmpty());
}

std::vector<BuildCase> build_cases()
{
    std::vector<BuildCase> cases;
    for (SecondPass pass : {SecondPass::res_pjsip_after_comment, SecondPass::module_reload}) {
        for (const std::string &type : object_types()) {
            cases.push_back({.type = type, .pass = pass});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Recovery, FailedBuildIsRetried, ::testing::ValuesIn(build_cases()),
                         [](const ::testing::TestParamInfo<BuildCase> &info) {
                             return info.param.type + "_" + pass_name(info.param.pass);
                         });

/* --- a removal that failed ----------------------------------------------------------------- */

struct RemovalCase {
    std::string type;
    /*! The error line of the allocation that fails. */
    const char *error;
    const char *error_name;
    SecondPass pass;
};

void PrintTo(const RemovalCase &c, std::ostream *out)
{
    *out << c.type << ", \"" << c.error << "\", " << pass_name(c.pass);
}

class FailedRemovalIsRetried : public Recovery, public ::testing::WithParamInterface<RemovalCase>
{
  protected:
    /*!
     * Both trunks attached, nexus removed from the file and read so by every type but the
     * case's; then that type's pass, with the first allocation whose failure logs the case's
     * error failing when \a failing, and the second pass. \return the store afterwards.
     */
    Snapshot run(bool failing, std::vector<std::string> &touched)
    {
        const RemovalCase &c = GetParam();
        const std::string original = vantora_conf({harbor_trunk(), nexus_trunk()});
        const std::string removed = vantora_conf({harbor_trunk()});
        Bench bench;
        if (!bench.started) {
            ADD_FAILURE() << "the bench did not come up";
            return {};
        }
        if (trunk_part(snapshot_store(), "nexus").empty()) {
            ADD_FAILURE() << "nexus has no objects to remove";
            return {};
        }
        bench.bring_others_to(removed, c.type);
        if (!failing) {
            Bench::reload_type(c.type);
        } else {
            long found =
                bench.fail_until_logged([&] { Bench::reload_type(c.type); },
                                        [&] {
                                            bench.host.write_file("vantora.conf", original);
                                            Bench::reload_type(c.type);
                                            bench.host.write_file("vantora.conf", removed);
                                        },
                                        c.error);
            if (found == 0) {
                ADD_FAILURE() << "no allocation up to " << scan_limit << " made the " << c.type
                              << " pass log \"" << c.error << "\"";
                return {};
            }
            EXPECT_THAT(bench.touched(), ::testing::IsEmpty())
                << "allocation " << found << " failed the removal before it deleted anything";
            /* What is left of nexus: its objects of the case's type, all of them. */
            std::vector<std::string> left = trunk_keys(snapshot_store(), "nexus");
            EXPECT_THAT(left, ::testing::Not(::testing::IsEmpty()));
            EXPECT_THAT(left, ::testing::Each(::testing::StartsWith(c.type + "/")));
        }
        bench.host.clear_log();
        bench.second_pass(c.pass, removed);
        touched = bench.touched();
        EXPECT_THAT(bench.error_lines(), ::testing::IsEmpty());
        return snapshot_store();
    }
};

TEST_P(FailedRemovalIsRetried, NextPassDeletesTheObjectsOfTheRemovedTrunk)
{
    const RemovalCase &c = GetParam();
    std::vector<std::string> clean_touched, touched;
    const Snapshot clean = run(false, clean_touched);
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(clean_touched, ::testing::IsEmpty()) << "nothing is left to do after a clean pass";
    ASSERT_THAT(trunk_keys(clean, "nexus"), ::testing::IsEmpty());

    const Snapshot recovered = run(true, touched);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_THAT(trunk_keys(recovered, "nexus"), ::testing::IsEmpty());
    ASSERT_EQ(touched.size(), 1u) << ::testing::PrintToString(touched);
    EXPECT_THAT(touched[0], ::testing::StartsWith("Delete on Reload: "));
    EXPECT_THAT(touched[0], ::testing::EndsWith(" " + c.type + "(s) for wizard: nexus"));
    EXPECT_THAT(pbxtest::differences(recovered, clean), ::testing::IsEmpty());
}

std::vector<RemovalCase> removal_cases()
{
    std::vector<RemovalCase> cases;
    for (SecondPass pass : {SecondPass::res_pjsip_after_comment, SecondPass::module_reload}) {
        for (const std::string &type : object_types()) {
            cases.push_back({.type = type,
                             .error = "Unable to allocate temporary container.",
                             .error_name = "Container",
                             .pass = pass});
            /* The look-up of the trunk's objects by their ids cut short. */
            cases.push_back({.type = type,
                             .error = "Unable to allocate memory to find the",
                             .error_name = "IdLookup",
                             .pass = pass});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Recovery, FailedRemovalIsRetried, ::testing::ValuesIn(removal_cases()),
                         [](const ::testing::TestParamInfo<RemovalCase> &info) {
                             return info.param.type + "_" + info.param.error_name + "_" +
                                    pass_name(info.param.pass);
                         });

} // namespace
