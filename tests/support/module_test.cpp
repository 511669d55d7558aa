/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The module tests' common set-up (see module_test.h).
 */
#include "asterisk.h"

#include <regex>
#include <string>

#include "store_queries.h"

#include "module_test.h"

extern "C" {
#include "asterisk/message.h"
#include "pbx/testing.h"
}

namespace pbxtest
{

// Puts the placeholder <time> in place of each date and time of day, so two outputs that differ
// just in when they were produced compare equal.
std::string times_shown(const std::string &shown)
{
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(shown, time, "<time>");
}

// Returns an empty string when no such trunk is shown. The newline in the search text ends the
// name, so asking for "north" does not find "north2".
std::string block_of(const std::string &shown, const std::string &name)
{
    size_t start = shown.find("Trunk: " + name + "\n");
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = shown.find("\n\n", start);
    // Keeps the newline that ends the last line but drops the blank line after it: for "Trunk: a\n
    // x\n\n" start is 0, end is 12 and 13 characters are returned. The last block may have no
    // blank line after it, and then everything to the end is taken.
    return shown.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

std::string fetch_line(const std::string &shown, const std::string &name)
{
    const std::string block = block_of(shown, name);
    // The leading newline ties the label to the start of a line, and the search stays inside one
    // trunk's block, so another trunk's value is never returned.
    const std::string label = "\n  Fetch:    ";
    size_t at = block.find(label);
    if (at == std::string::npos) {
        return std::string();
    }
    at += label.size();
    return block.substr(at, block.find('\n', at) - at);
}

std::vector<std::string> own_lines(const TestHost &host, const std::string &name)
{
    std::vector<std::string> lines;
    for (const std::string &line : host.log_lines()) {
        // The space before the name keeps out longer names that merely end in it, as "north" would
        // otherwise match "upnorth: ".
        if (line.find(" " + name + ": ") != std::string::npos ||
            line.find("Vantora object '" + name + "'") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

const std::vector<std::string> &object_types()
{
    static const std::vector<std::string> types = {"auth", "aor", "endpoint", "identify",
                                                   "registration"};
    return types;
}

ModuleBench::ModuleBench()
{
    if (!sim.available()) {
        // ADD_FAILURE records the failure without returning, so construction goes on and
        // pjsip.conf is still written.
        ADD_FAILURE() << "module tests run inside tools/sandbox";
    } else {
        sim.reset();
    }
    /* A PBX's transports: registrations to IPv6 and sips: gateways need one of their kind. */
    host.write_file("pjsip.conf", pjsip_transports);
}

void ModuleBench::serve(const std::vector<TestTrunk> &trunks)
{
    for (const TestTrunk &trunk : trunks) {
        sim.put_document(trunk.provider, trunk.keycode, trunk.document().text());
    }
}

void ModuleBench::write_trunks(const std::vector<TestTrunk> &trunks)
{
    host.write_file("vantora.conf", vantora_conf(trunks));
}

int ModuleBench::load_res_pjsip()
{
    int loaded = host.load("res_pjsip");
    // The registration module is tried only once res_pjsip has loaded; otherwise the first failing
    // result is returned.
    return loaded == 0 ? host.load(registration_module) : loaded;
}

int ModuleBench::unload_res_pjsip()
{
    // Reverse of the load order. If the registration module does not unload, res_pjsip is left
    // loaded and the result is -1.
    return host.unload(registration_module) == 0 && host.unload("res_pjsip") == 0 ? 0 : -1;
}

bool ModuleBench::start(const StartOptions &options)
{
    HostOptions host_options;
    switch (options.order) {
    case LoadOrder::res_pjsip_first:
        host_options.modules = {"res_pjsip", registration_module, module_name};
        break;
    case LoadOrder::module_first:
        host_options.modules = {module_name, "res_pjsip", registration_module};
        break;
    case LoadOrder::module_alone:
        host_options.modules = {module_name};
        break;
    case LoadOrder::res_pjsip_alone:
        host_options.modules = {"res_pjsip", registration_module};
        break;
    // Leaves the module list as HostOptions constructs it.
    case LoadOrder::none:
        break;
    }
    host_options.debug_level = options.debug_level;
    return host.start(host_options);
}

bool ModuleBench::start_with(const std::string &conf, const StartOptions &options)
{
    host.write_file("vantora.conf", conf);
    return start(options);
}

bool ModuleBench::start_with(const std::vector<TestTrunk> &trunks, const StartOptions &options)
{
    // Documents and configuration are both in place before the host starts, so modules that read
    // them while loading find them.
    serve(trunks);
    write_trunks(trunks);
    return start(options);
}

void ModuleBench::reload_with(const std::string &conf)
{
    // The counter makes the text differ on every call, even when the same conf is passed twice;
    // the semicolon makes the addition a configuration comment.
    host.write_file("vantora.conf", conf + "; edit " + std::to_string(++edits_) + "\n");
    // A failed ASSERT returns from this function only, so the calling test carries on unless it
    // checks for fatal failures.
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
}

void ModuleBench::reload_with(const std::vector<TestTrunk> &trunks)
{
    serve(trunks);
    reload_with(vantora_conf(trunks));
}

int ModuleBench::send_sms(const std::string &to, const std::string &from, const char *body)
{
    struct ast_msg *msg = ast_msg_alloc();
    if (!msg) {
        return -2; /* the test's own message: no path of the module */
    }
    // A null body leaves the message with none set, which differs from passing an empty string.
    if (body) {
        // The "%s" format keeps percent signs in the body literal.
        ast_msg_set_body(msg, "%s", body);
    }
    return ast_msg_send(msg, to.c_str(), from.c_str()); /* takes the message over */
}

std::vector<JournalEntry> ModuleBench::sms_requests()
{
    return sim.journal({{"service", "sms"}});
}

std::vector<JournalEntry> ModuleBench::fetches(const std::string &keycode)
{
    // An empty keycode selects the provisioning requests of all trunks.
    if (keycode.empty()) {
        return sim.journal({{"service", "provisioning"}});
    }
    return sim.journal({{"service", "provisioning"}, {"keycode", keycode}});
}

size_t ModuleBench::count_logged(const std::string &level, const std::string &message) const
{
    size_t count = 0;
    std::string tag = " " + level + "[";
    std::string tail = ": " + message;
    for (const std::string &line : host.log_lines()) {
        // The size check must come before the subtraction, which would wrap round for a line
        // shorter than the tail and make compare throw.
        if (line.find(tag) != std::string::npos && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> ModuleBench::error_lines() const
{
    return host.log_lines_containing(" ERROR[");
}

size_t ModuleBench::objects_of(const std::string &trunk)
{
    size_t count = 0;
    for (const std::string &type : object_types()) {
        count += trunk_objects(type.c_str(), trunk).size();
    }
    return count;
}

void SandboxedTest::SetUp()
{
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing runs without the
    // simulator.
    ASSERT_TRUE(SimulatorClient().available()) << "module tests run inside tools/sandbox";
}

ArmedAllocationFailure::ArmedAllocationFailure(long k)
{
    // Resetting first makes the count read in disarm start from this point.
    pbx_test_reset_allocation_count();
    pbx_test_fail_allocation(k);
}

ArmedAllocationFailure::~ArmedAllocationFailure()
{
    disarm();
}

bool ArmedAllocationFailure::disarm()
{
    // Only the first call reads and clears the hooks; later ones, including the destructor's,
    // return the stored result and leave a newly armed failure alone.
    if (armed_) {
        armed_ = false;
        failed_ = pbx_test_allocation_failed() != 0;
        pbx_test_fail_allocation(0); /* also clears the flag read above */
        allocations_ = pbx_test_allocation_count();
    }
    return failed_;
}

} // namespace pbxtest
