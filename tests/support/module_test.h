/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What every module test starts from: the simulator reset, a host whose configuration directory
 * holds an empty pjsip.conf, and the helpers the tests share (serving trunks, starting the host
 * with the module, reloading, sending an SMS, reading the log).
 *
 *     class SmsTest : public pbxtest::ModuleTest {};
 *
 *     TEST_F(SmsTest, ...)
 *     {
 *         ASSERT_TRUE(start_with({harbor}));   // documents served, vantora.conf written
 *         EXPECT_EQ(send_sms("vantora:5559990000", "5551230001"), 0);
 *         EXPECT_EQ(sms_requests().size(), 1u);
 *     }
 *
 * ModuleTest is for a test with one host; a test that needs a fresh host per run (the
 * allocation-failure sweeps) derives from SandboxedTest and makes one ModuleBench per run.
 */
#ifndef PBXTEST_MODULE_TEST_H
#define PBXTEST_MODULE_TEST_H

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator_client.h"
#include "test_trunk.h"
/* Last: it includes the platform's headers, after which no standard header may come. */
#include "test_host.h"

namespace pbxtest
{

constexpr const char module_name[] = "res_pjsip_config_vantora";
/*! The module of res_pjsip's type "registration", as on the PBX. */
constexpr const char registration_module[] = "res_pjsip_outbound_registration";

/*! The transports of the pjsip.conf every module test starts from: UDP and TLS, IPv4 and IPv6. */
constexpr const char pjsip_transports[] = "[transport-udp]\ntype = transport\nprotocol = udp\n"
                                          "bind = 0.0.0.0\n\n"
                                          "[transport-udp6]\ntype = transport\nprotocol = udp\n"
                                          "bind = [::]\n\n"
                                          "[transport-tls]\ntype = transport\nprotocol = tls\n"
                                          "bind = 0.0.0.0:5061\n\n"
                                          "[transport-tls6]\ntype = transport\nprotocol = tls\n"
                                          "bind = [::]:5061\n";

/*! \a shown with every time the trunk listing writes ("2026-12-18 10:21:07") as "<time>". */
std::string times_shown(const std::string &shown);

/*! Trunk \a name's block of listing \a shown, from its "Trunk:" line to its last line (the
 * newline included, not the empty line after it); empty when it has none. */
std::string block_of(const std::string &shown, const std::string &name);

/*! The fetch line of trunk \a name in listing \a shown ("fetched", "cached (...)", ...). */
std::string fetch_line(const std::string &shown, const std::string &name);

/*! The log lines of \a host that trunk \a name's own fetch wrote, in the order they were
 * logged. */
std::vector<std::string> own_lines(const TestHost &host, const std::string &name);

/*! The object types the module builds. */
const std::vector<std::string> &object_types();

/*! Which modules the host loads at start-up, in which order. */
enum class LoadOrder {
    res_pjsip_first, /*!< res_pjsip and its registration module, then the module */
    module_first,    /*!< the module, then res_pjsip and its registration module */
    module_alone,    /*!< the module without res_pjsip */
    res_pjsip_alone, /*!< res_pjsip and its registration module: the test loads the module */
    none,            /*!< the platform only */
};

struct StartOptions {
    LoadOrder order = LoadOrder::res_pjsip_first;
    int debug_level = 0;
};

/*! One host and the simulator, set up as every module test needs them. */
class ModuleBench
{
  public:
    /*! Resets the simulator (the test fails when it is out of reach) and writes pjsip.conf. */
    ModuleBench();
    ModuleBench(const ModuleBench &) = delete;
    ModuleBench &operator=(const ModuleBench &) = delete;

    /*! Has the simulator serve each trunk's document. */
    void serve(const std::vector<TestTrunk> &trunks);
    /*! Writes vantora.conf declaring \a trunks, in order. */
    void write_trunks(const std::vector<TestTrunk> &trunks);
    /*! Loads res_pjsip, then its registration module, as the PBX starts them. \retval 0 when
     * both loaded (else the first failure's pbx_module_load result). */
    int load_res_pjsip();
    /*! Unloads res_pjsip's registration module, then res_pjsip. \retval 0, -1. */
    int unload_res_pjsip();
    /*! Starts the host. \retval whether the platform and the modules came up. */
    bool start(const StartOptions &options = StartOptions());
    /*! Writes vantora.conf as \a conf, then starts the host. */
    bool start_with(const std::string &conf, const StartOptions &options = StartOptions());
    /*! Serves \a trunks, writes vantora.conf declaring them, then starts the host. */
    bool start_with(const std::vector<TestTrunk> &trunks,
                    const StartOptions &options = StartOptions());
    /*!
     * Writes vantora.conf as \a conf with a comment of its own (so that the file differs from
     * every earlier version) and reloads the module; the test fails unless the reload succeeds.
     */
    void reload_with(const std::string &conf);
    /*! Serves \a trunks, then reload_with their sections. */
    void reload_with(const std::vector<TestTrunk> &trunks);

    /*!
     * Sends a message to \a to (e.g. "vantora:5559990000") from \a from with \a body (null: no
     * body) through the platform's messaging. \return ast_msg_send's result: 0 sent, -1 not.
     */
    static int send_sms(const std::string &to, const std::string &from,
                        const char *body = "Hello from the trunk");
    /*! The SMS requests the providers received since the journal was last cleared. */
    std::vector<JournalEntry> sms_requests();
    /*! The provisioning requests for \a keycode (every keycode when empty). */
    std::vector<JournalEntry> fetches(const std::string &keycode = std::string());

    /*! Lines logged at \a level (ERROR, DEBUG, ...) whose message is exactly \a message. */
    size_t count_logged(const std::string &level, const std::string &message) const;
    /*! Captured lines of level ERROR. */
    std::vector<std::string> error_lines() const;
    /*! How many objects of every type carry trunk \a trunk's marker. */
    static size_t objects_of(const std::string &trunk);

    SimulatorClient sim;
    TestHost host;

  private:
    int edits_ = 0;
};

/*! Fails (and stops) a test that does not run inside tools/sandbox. */
class SandboxedTest : public ::testing::Test
{
  protected:
    void SetUp() override;
};

/*! The fixture of module tests with one host: ModuleBench's members and helpers. */
class ModuleTest : public SandboxedTest, public ModuleBench
{
};

/*!
 * Arms the failure of the \a k-th platform allocation from now for one scope (0: none) and
 * notes whether it happened.
 */
class ArmedAllocationFailure
{
  public:
    explicit ArmedAllocationFailure(long k);
    ArmedAllocationFailure(const ArmedAllocationFailure &) = delete;
    ArmedAllocationFailure &operator=(const ArmedAllocationFailure &) = delete;
    ~ArmedAllocationFailure();
    /*! Ends the window. \retval whether the chosen allocation failed in it. */
    bool disarm();
    /*! Allocations made in the window (once disarmed). */
    long allocations() const
    {
        return allocations_;
    }

  private:
    bool armed_ = true;
    bool failed_ = false;
    long allocations_ = 0;
};

} // namespace pbxtest

#endif
