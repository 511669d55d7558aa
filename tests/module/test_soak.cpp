/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The leak soak: a hundred cycles of loading (the module before res_pjsip, then after it, in
 * turn), reloading with changes (a key added or taken away in the file, a password rotated at the
 * provider) and unloading (res_pjsip first: an attached module refuses a soft unload). After every
 * cycle the platform's live allocations and objects, the open file descriptors and the resident
 * memory are where the first cycle left them; under the asan preset LeakSanitizer finds nothing
 * when the program ends.
 */
#include "asterisk.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "pbx/testing.h"
}

namespace
{

using pbxtest::make_trunk;
using pbxtest::module_name;
using pbxtest::TestTrunk;

constexpr int cycles = 100;

/* Resident memory may wander by this much once the first cycles have warmed the allocator. */
constexpr long resident_slack_bytes = 2L << 20;

long open_descriptors()
{
    long count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        return -1;
    }
    while (struct dirent *entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count - 1; /* the directory stream's own */
}

long resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6) * 1024L;
        }
    }
    return -1;
}

/*! What the process holds between two cycles. */
struct Holdings {
    long allocations;
    long ao2_objects;
    long descriptors;
    long resident;
};

Holdings holdings()
{
    return {.allocations = pbx_test_live_allocations(),
            .ao2_objects = pbx_test_live_ao2_objects(),
            .descriptors = open_descriptors(),
            .resident = resident_bytes()};
}

class LeakSoak : public pbxtest::ModuleTest
{
};

TEST_F(LeakSoak, LoadReloadUnloadCyclesLeaveNothingBehind)
{
    ASSERT_TRUE(start({.order = pbxtest::LoadOrder::none}));

    std::vector<Holdings> after;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        TestTrunk harbor = make_trunk("harbor", "callharbor", "chSoakKeycode000000h4rb",
                                      {"5555000001", "5555000002"});
        TestTrunk nexus = make_trunk("nexus", "nx", "nxSoakKeycode000000n3xs", {"5555000003"});
        serve({harbor, nexus});
        write_trunks({harbor, nexus});
        host.clear_log();

        const bool module_first = cycle % 2 == 0;
        for (const char *name :
             module_first
                 ? std::vector<const char *>{module_name, "res_pjsip", pbxtest::registration_module}
                 : std::vector<const char *>{"res_pjsip", pbxtest::registration_module,
                                             module_name}) {
            ASSERT_EQ(host.load(name), 0) << name;
        }
        ASSERT_EQ(objects_of("nexus"), 10u);

        /* Every other cycle adds a key, the others take one away; the provider rotates. */
        harbor.extra = cycle % 2 ? "endpoint/language = fr\n" : "";
        nexus.extra = cycle % 2 ? "" : "aor/qualify_frequency = 30\n";
        harbor.sip_password += "-" + std::to_string(cycle);
        serve({harbor});
        write_trunks({harbor, nexus});
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
        EXPECT_EQ(pbxtest::object_field("auth", "harbor-oauth", "password"), harbor.sip_password);

        ASSERT_EQ(host.unload(pbxtest::registration_module), 0);
        ASSERT_EQ(host.unload("res_pjsip"), 0);
        ASSERT_EQ(host.unload(module_name), 0);
        EXPECT_THAT(error_lines(), ::testing::IsEmpty());
        after.push_back(holdings());
    }

    const Holdings &first = after.front();
    long highest_resident = 0;
    for (size_t i = 1; i < after.size(); ++i) {
        SCOPED_TRACE("after cycle " + std::to_string(i + 1));
        EXPECT_EQ(after[i].allocations, first.allocations);
        EXPECT_EQ(after[i].ao2_objects, first.ao2_objects);
        EXPECT_EQ(after[i].descriptors, first.descriptors);
        highest_resident = std::max(highest_resident, after[i].resident);
    }
    RecordProperty("cycles", std::to_string(cycles));
    RecordProperty("resident_after_first", std::to_string(first.resident));
    RecordProperty("resident_highest", std::to_string(highest_resident));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* The sanitizers keep freed memory in quarantine: resident memory means nothing there. */
    EXPECT_LT(highest_resident - first.resident, resident_slack_bytes)
        << "resident memory grew from " << first.resident << " to " << highest_resident;
#endif
}

} // namespace
