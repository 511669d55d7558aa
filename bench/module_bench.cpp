/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The module's benchmarks: the real res_pjsip_config_vantora.so loaded into an in-process host,
 * against the provider simulator (run inside tools/sandbox; bench/run_bench.py drives it).
 *
 *   module_bench load   --module-dir DIR --trunks FILE --n N
 *       res_pjsip loaded and start-up complete, then one timed "module load" of the module:
 *       N fetches, the wizard mapped, the first pass of every object type.
 *
 *   module_bench passes --module-dir DIR --trunks FILE --n N [--memory-reloads K] [--reps R]
 *                       [--memory-budget S] [--time-budget S] [--callgrind]
 *                       [Google Benchmark flags]
 *       The module loaded first (N fetches), then res_pjsip: its load is the first build of the
 *       N trunks into an empty store (timed, with resident memory before and after). Then K
 *       res_pjsip reloads with one more trunk changed each time (resident memory after each),
 *       and, with Google Benchmark, the reload passes with the records in hand:
 *         platform_parse_x5  the platform alone loading and parsing vantora.conf five times
 *         no_change          a res_pjsip reload after vantora.conf changed in a comment only
 *         one_change         a res_pjsip reload after one trunk's section changed
 *         unchanged          a res_pjsip reload with vantora.conf untouched
 *       With --memory-budget S the memory reloads stop once S seconds have passed (after at
 *       least 2); with --time-budget S the repetitions shrink to what S seconds afford (at least
 *       1). What was done is reported. With --callgrind (run under valgrind --tool=callgrind
 *       --instr-atstart=no) each of them, and the first build, is counted once, after one
 *       warm-up, into a dump named after it; the no-change pass a second time as
 *       "no_change_again".
 *
 *   module_bench outage --module-dir DIR --trunks FILE --n N
 *       As load, with every trunk's section saying config_timeout_ms = 1000, config_retries = 1
 *       and config_retry_wait_ms = 0, while the providers never answer (the simulator told so
 *       by the caller): how long start-up waits when every provider is down. No trunk comes up.
 *
 *   module_bench sms    --module-dir DIR --trunks FILE --from DID --to NUMBER --count M
 *                       [--threads T]
 *       The module loaded with the trunks of FILE; M messages from DID through the message
 *       technology "vantora", shared by T sending threads.
 *
 * Every figure is printed as one line "RESULT {json}" on standard output. The exit status is 1
 * when what was measured is not what was meant (a trunk missing, an error logged, a message not
 * sent), so that a broken run never passes for a fast one.
 */
#include "asterisk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#ifdef VANTORA_BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include "bench_host.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/config.h"
#include "asterisk/message.h"
#include "pbx/host.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
}

using namespace vantora_bench;

namespace
{

const char module_name[] = "res_pjsip_config_vantora";
const char *const object_types[] = {"auth", "aor", "endpoint", "identify", "registration"};

struct Options {
    std::string mode;
    std::string module_dir;
    std::string trunks_file;
    size_t n = 0;
    int reps = 15;
    int memory_reloads = 0;
    double time_budget = 0;   /* seconds for the repetitions; 0: no limit */
    double memory_budget = 0; /* seconds for the memory reloads; 0: no limit */
    bool callgrind = false;
    std::string perf_control; /* "CTL,ACK": perf's control and acknowledgement fifos */
    std::string from;
    std::string to;
    long count = 0;
    int threads = 1;
};

[[noreturn]] void usage()
{
    std::fprintf(
        stderr,
        "usage: module_bench load|outage|passes|sms --module-dir DIR --trunks FILE [--n N]\n"
        "       [--reps R] [--memory-reloads K] [--memory-budget S] [--time-budget S]\n"
        "       [--callgrind]\n"
        "       [--from DID --to NUMBER --count M --threads T] [benchmark flags]\n");
    std::exit(2);
}

Options parse_options(int argc, char **argv)
{
    Options options;
    if (argc < 2) {
        usage();
    }
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        std::string flag = argv[i];
        if (flag == "--module-dir") {
            options.module_dir = next();
        } else if (flag == "--trunks") {
            options.trunks_file = next();
        } else if (flag == "--n") {
            options.n = std::strtoul(next(), nullptr, 10);
        } else if (flag == "--reps") {
            options.reps = std::atoi(next());
        } else if (flag == "--memory-reloads") {
            options.memory_reloads = std::atoi(next());
        } else if (flag == "--time-budget") {
            options.time_budget = std::atof(next());
        } else if (flag == "--memory-budget") {
            options.memory_budget = std::atof(next());
        } else if (flag == "--callgrind") {
            options.callgrind = true;
        } else if (flag == "--perf-control") {
            options.perf_control = next();
        } else if (flag == "--from") {
            options.from = next();
        } else if (flag == "--to") {
            options.to = next();
        } else if (flag == "--count") {
            options.count = std::atol(next());
        } else if (flag == "--threads") {
            options.threads = std::atoi(next());
        } else {
            usage();
        }
    }
    if (options.module_dir.empty() || options.trunks_file.empty()) {
        usage();
    }
    return options;
}

void result(const std::string &json)
{
    std::printf("RESULT %s\n", json.c_str());
    std::fflush(stdout);
}

std::string object_counts(const BenchHost &host)
{
    std::string json = "{";
    for (const char *type : object_types) {
        json += std::string(json.size() > 1 ? ", " : "") + json_quote(type) + ": " +
                std::to_string(host.count_objects(type));
    }
    return json + "}";
}

std::string error_list(const BenchHost &host)
{
    std::string json = "[";
    for (const std::string &line : host.first_errors()) {
        json += std::string(json.size() > 1 ? ", " : "") + json_quote(line);
    }
    return json + "]";
}

/* The value of field \a name of object \a id of \a type in res_pjsip's store, or "". */
std::string object_field(const char *type, const char *id, const char *name)
{
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    void *object = sorcery ? ast_sorcery_retrieve_by_id(sorcery, type, id) : nullptr;
    if (!object) {
        return "";
    }
    struct ast_variable *fields = ast_sorcery_objectset_create(sorcery, object);
    const char *value = ast_variable_find_in_list(fields, name);
    std::string found = value ? value : "";
    ast_variables_destroy(fields);
    ao2_ref(object, -1);
    return found;
}

std::vector<Trunk> load_trunks(const Options &options)
{
    std::vector<Trunk> trunks = read_trunks(options.trunks_file, options.n);
    if (trunks.empty() || (options.n && trunks.size() != options.n)) {
        std::fprintf(stderr, "module_bench: %s holds %zu trunks, %zu wanted\n",
                     options.trunks_file.c_str(), trunks.size(), options.n);
        std::exit(2);
    }
    return trunks;
}

/* --- module load --------------------------------------------------------------------------- */

/*!
 * Starts \a host with res_pjsip and \a conf as vantora.conf, then loads the module, which
 * fetches every trunk: \a loaded is what the load returned, \a seconds how long it took.
 * \retval false when the platform or res_pjsip did not start (reported).
 */
bool timed_module_load(const Options &options, BenchHost &host, const std::string &conf,
                       int &loaded, double &seconds)
{
    host.write_file("pjsip.conf", "");
    host.write_file("vantora.conf", conf);
    if (!host.start(options.module_dir) || host.load("res_pjsip") != 0 ||
        host.load("res_pjsip_outbound_registration") != 0) {
        std::fprintf(stderr, "module_bench: the platform or res_pjsip did not start\n");
        return false;
    }
    double start = now_seconds();
    loaded = host.load(module_name);
    seconds = now_seconds() - start;
    return true;
}

int run_load(const Options &options)
{
    std::vector<Trunk> trunks = load_trunks(options);
    BenchHost host;
    int loaded = 0;
    double seconds = 0;
    if (!timed_module_load(options, host, render_vantora_conf(trunks, 0), loaded, seconds)) {
        return 1;
    }
    size_t endpoints = host.count_objects("endpoint");
    bool ok = loaded == 0 && endpoints == trunks.size() && host.errors() == 0;
    result("{\"mode\": \"load\", \"n\": " + std::to_string(trunks.size()) +
           ", \"seconds\": " + std::to_string(seconds) + ", \"objects\": " + object_counts(host) +
           ", \"errors\": " + std::to_string(host.errors()) + ", \"first_errors\": " +
           error_list(host) + ", \"ok\": " + (ok ? "true" : "false") + "}");
    host.stop();
    return ok ? 0 : 1;
}

/*
 * With --perf-control CTL,ACK (perf record -D -1 --control fifo:CTL,ACK), \a command
 * ("enable", "disable") sent to perf and its acknowledgement awaited, so that a profile holds
 * the passes only.
 */
void perf_command(const Options &options, const char *command)
{
    size_t comma = options.perf_control.find(',');
    if (comma == std::string::npos) {
        return;
    }
    FILE *control = std::fopen(options.perf_control.substr(0, comma).c_str(), "w");
    FILE *ack = std::fopen(options.perf_control.substr(comma + 1).c_str(), "r");
    if (control) {
        std::fprintf(control, "%s\n", command);
        std::fflush(control);
    }
    char answer[16];
    if (ack && !std::fgets(answer, sizeof(answer), ack)) {
        std::fprintf(stderr, "module_bench: perf did not acknowledge '%s'\n", command);
    }
    if (control) {
        std::fclose(control);
    }
    if (ack) {
        std::fclose(ack);
    }
}

/* --- start-up with every provider down ----------------------------------------------------- */

int run_outage(const Options &options)
{
    std::vector<Trunk> trunks = load_trunks(options);
    std::string text;
    for (const Trunk &trunk : trunks) {
        text += "[" + trunk.name + "]\ntype = vantora\nprovider = " + trunk.provider +
                "\nkeycode = " + trunk.keycode +
                "\nconfig_timeout_ms = 1000\nconfig_retries = 1\nconfig_retry_wait_ms = 0\n\n";
    }
    BenchHost host;
    int loaded = 0;
    double seconds = 0;
    if (!timed_module_load(options, host, text, loaded, seconds)) {
        return 1;
    }
    size_t endpoints = host.count_objects("endpoint");
    /* Each trunk reports its failed fetch, and nothing else goes wrong. */
    bool ok = loaded == 0 && endpoints == 0 && host.errors() == 2 * trunks.size();
    result("{\"mode\": \"outage\", \"n\": " + std::to_string(trunks.size()) + ", \"seconds\": " +
           std::to_string(seconds) + ", \"errors\": " + std::to_string(host.errors()) +
           ", \"first_errors\": " + error_list(host) + ", \"ok\": " + (ok ? "true" : "false") +
           "}");
    host.stop();
    return ok ? 0 : 1;
}

/* --- reload passes ------------------------------------------------------------------------- */

/*! The trunks of one passes run and the state of their vantora.conf. */
struct PassState {
    BenchHost *host = nullptr;
    std::vector<Trunk> trunks;
    std::map<size_t, std::string> contexts; /* the trunks changed so far, with their context */
    long pass = 0;
    size_t changing = 0;  /* the trunk the one_change pass edits */
    std::string last_set; /* the context it was given last */
    bool reloads_ok = true;
    std::vector<struct ast_config *> parsed; /* what platform_parse_x5 loaded last */

    void write(long next_pass)
    {
        pass = next_pass;
        host->write_file("vantora.conf", render_vantora_conf(trunks, pass, contexts));
    }
    double timed_reload()
    {
        double start = now_seconds();
        bool ran = host->reload("res_pjsip");
        double seconds = now_seconds() - start;
        reloads_ok = reloads_ok && ran;
        return seconds;
    }
    void free_parsed()
    {
        for (struct ast_config *config : parsed) {
            if (config && config != CONFIG_STATUS_FILEINVALID) {
                ast_config_destroy(config);
            }
        }
        parsed.clear();
    }
};

/*! One pass scenario: \a prepare sets up what the pass reads (not measured), \a measure runs it. */
struct Scenario {
    const char *name;
    void (*prepare)(PassState &);
    double (*measure)(PassState &);
};

/* The platform on its own: load and parse vantora.conf five times. The configurations are freed
 * by the next prepare step, outside the measurement. */
double parse_five_times(PassState &state)
{
    struct ast_flags flags = {0};
    double start = now_seconds();
    for (int i = 0; i < 5; ++i) {
        state.parsed.push_back(ast_config_load2("vantora.conf", "vantora-bench", flags));
    }
    return now_seconds() - start;
}

void free_parsed(PassState &state)
{
    state.free_parsed();
}

void touch_comment(PassState &state)
{
    state.write(state.pass + 1);
}

void change_one_trunk(PassState &state)
{
    state.last_set = "bench-" + std::to_string(state.pass + 1);
    state.contexts[state.changing] = state.last_set;
    state.write(state.pass + 1);
}

void leave_alone(PassState &) {}

double reload_pass(PassState &state)
{
    return state.timed_reload();
}

const Scenario scenarios[] = {
    {"platform_parse_x5", free_parsed, parse_five_times},
    {"no_change", touch_comment, reload_pass},
    {"one_change", change_one_trunk, reload_pass},
    {"unchanged", leave_alone, reload_pass},
};

/* Runs \a scenario once as a warm-up, then once more counted into the callgrind dump \a name
 * (only the measured part: what the pass reads is set up before the count starts). */
void collect_once(const Scenario &scenario, PassState &state, const char *name)
{
    scenario.prepare(state);
    scenario.measure(state);
    scenario.prepare(state);
    CALLGRIND_ZERO_STATS;
    scenario.measure(state);
    CALLGRIND_DUMP_STATS_AT(name);
}

std::string json_numbers(const std::vector<double> &values)
{
    std::string json = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        json += (i ? ", " : "") + std::to_string(values[i]);
    }
    return json + "]";
}

int run_passes(const Options &options, int argc, char **argv)
{
    PassState state;
    state.trunks = load_trunks(options);
    const size_t n = state.trunks.size();
    state.changing = n / 2;

    BenchHost host;
    state.host = &host;
    host.write_file("pjsip.conf", "");
    state.write(0);
    if (!host.start(options.module_dir)) {
        std::fprintf(stderr, "module_bench: the platform did not start\n");
        return 1;
    }
    size_t rss_start = resident_bytes();
    double fetch_start = now_seconds();
    if (host.load(module_name) != 0) {
        std::fprintf(stderr, "module_bench: the module did not load\n");
        return 1;
    }
    double fetch_seconds = now_seconds() - fetch_start;
    /* The module writes the fetched documents to their kept files in the background: the
     * passes are measured once that is done. */
    if (!host.wait_for_kept_documents(n)) {
        std::fprintf(stderr, "module_bench: the kept documents were not written\n");
        return 1;
    }
    size_t rss_records = resident_bytes();

    if (options.callgrind) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
    }
    double build_start = now_seconds();
    int loaded = host.load("res_pjsip");
    if (loaded == 0) {
        loaded = host.load("res_pjsip_outbound_registration");
    }
    double build_seconds = now_seconds() - build_start;
    if (options.callgrind) {
        CALLGRIND_DUMP_STATS_AT("first_build");
    }
    size_t rss_built = resident_bytes();
    size_t endpoints = host.count_objects("endpoint");
    bool ok = loaded == 0 && endpoints == n && host.errors() == 0;
    result(
        "{\"mode\": \"first_build\", \"n\": " + std::to_string(n) + ", \"seconds\": " +
        std::to_string(build_seconds) + ", \"fetch_seconds\": " + std::to_string(fetch_seconds) +
        ", \"rss_start\": " + std::to_string(rss_start) + ", \"rss_records\": " +
        std::to_string(rss_records) + ", \"rss_built\": " + std::to_string(rss_built) +
        ", \"objects\": " + object_counts(host) + ", \"errors\": " + std::to_string(host.errors()) +
        ", \"first_errors\": " + error_list(host) + ", \"ok\": " + (ok ? "true" : "false") + "}");
    if (!ok) {
        return 1;
    }

    /* Time budgets keep a slow module from stretching the run: the memory reloads stop when
     * theirs is spent (after at least 2), and the repetitions shrink to what theirs affords (at
     * least 1), judged by the reloads already timed. */
    std::vector<double> reload_seconds;
    if (options.memory_reloads > 0) {
        const double start = now_seconds();
        std::vector<double> rss;
        for (int i = 1; i <= options.memory_reloads; ++i) {
            if (options.memory_budget > 0 && i > 2 &&
                now_seconds() - start > options.memory_budget) {
                break;
            }
            state.contexts[static_cast<size_t>(i) % n] = "memory-" + std::to_string(i);
            state.write(state.pass + 1);
            reload_seconds.push_back(state.timed_reload());
            rss.push_back(static_cast<double>(resident_bytes()));
        }
        result("{\"mode\": \"memory\", \"n\": " + std::to_string(n) + ", \"wanted\": " +
               std::to_string(options.memory_reloads) + ", \"rss\": " + json_numbers(rss) +
               ", \"seconds\": " + json_numbers(reload_seconds) + "}");
    }

    if (options.callgrind) {
        for (const Scenario &scenario : scenarios) {
            collect_once(scenario, state, scenario.name);
        }
        /* A second no-change pass shows how much two identical passes differ. */
        collect_once(scenarios[1], state, "no_change_again");
    } else {
        int reps = options.reps;
        if (options.time_budget > 0) {
            if (reload_seconds.empty()) {
                touch_comment(state);
                reload_seconds.push_back(state.timed_reload());
            }
            std::sort(reload_seconds.begin(), reload_seconds.end());
            double pass = reload_seconds[reload_seconds.size() / 2];
            int affordable = static_cast<int>(options.time_budget / (3.2 * pass));
            reps = std::max(1, std::min(reps, affordable));
        }
        result("{\"mode\": \"repetitions\", \"n\": " + std::to_string(n) + ", \"wanted\": " +
               std::to_string(options.reps) + ", \"used\": " + std::to_string(reps) + "}");
        /* The platform's parse runs back to back; the reload passes run side by side, a
         * no-change and a one-change pass in turn (in either order), so that their difference
         * is not a drift of the machine between two series. */
        auto add = [&state, n](const Scenario &entry, int repetitions) {
            std::string name = std::string(entry.name) + "/" + std::to_string(n);
            const Scenario *scenario = &entry;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [&state, scenario](benchmark::State &gb) {
                                             for (auto _ : gb) {
                                                 scenario->prepare(state);
                                                 gb.SetIterationTime(scenario->measure(state));
                                             }
                                         })
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(repetitions)
                ->Unit(benchmark::kMillisecond);
        };
        add(scenarios[0], reps);
        for (int r = 0; r < reps; ++r) {
            add(scenarios[r % 2 ? 2 : 1], 1);
            add(scenarios[r % 2 ? 1 : 2], 1);
        }
        add(scenarios[3], reps);
        benchmark::Initialize(&argc, argv);
        perf_command(options, "enable");
        benchmark::RunSpecifiedBenchmarks();
        perf_command(options, "disable");
        benchmark::Shutdown();
    }
    state.free_parsed();

    /* The passes did what they were meant to: every trunk still there, the changed trunk
     * rebuilt with its last context, nothing logged as an error. */
    std::string context =
        object_field("endpoint", state.trunks[state.changing].name.c_str(), "context");
    ok = state.reloads_ok && host.errors() == 0 && host.count_objects("endpoint") == n &&
         (state.last_set.empty() || context == state.last_set);
    result("{\"mode\": \"passes_check\", \"n\": " + std::to_string(n) + ", \"objects\": " +
           object_counts(host) + ", \"changed_context\": " + json_quote(context) +
           ", \"expected_context\": " + json_quote(state.last_set) + ", \"errors\": " +
           std::to_string(host.errors()) + ", \"first_errors\": " + error_list(host) +
           ", \"ok\": " + (ok ? "true" : "false") + "}");
    host.stop();
    return ok ? 0 : 1;
}

/* --- SMS ----------------------------------------------------------------------------------- */

int run_sms(const Options &options)
{
    std::vector<Trunk> trunks = load_trunks(options);
    if (options.from.empty() || options.to.empty() || options.count < 1 || options.threads < 1) {
        usage();
    }
    BenchHost host;
    host.write_file("pjsip.conf", "");
    host.write_file("vantora.conf", render_vantora_conf(trunks, 0));
    if (!host.start(options.module_dir) || host.load("res_pjsip") != 0 ||
        host.load("res_pjsip_outbound_registration") != 0 || host.load(module_name) != 0) {
        std::fprintf(stderr, "module_bench: the platform or a module did not load\n");
        return 1;
    }
    const std::string to = "vantora:" + options.to;
    auto send_one = [&]() {
        struct ast_msg *msg = ast_msg_alloc();
        if (!msg) {
            return false;
        }
        ast_msg_set_body(msg, "%s", "Benchmark message");
        return ast_msg_send(msg, to.c_str(), options.from.c_str()) == 0; /* msg is consumed */
    };
    if (!send_one()) {
        std::fprintf(stderr, "module_bench: the warm-up message was not sent\n");
        return 1;
    }

    std::atomic<long> next{0};
    std::atomic<long> failures{0};
    auto sender = [&]() {
        while (next.fetch_add(1) < options.count) {
            if (!send_one()) {
                failures.fetch_add(1);
            }
        }
    };
    double start = now_seconds();
    std::vector<std::thread> senders;
    for (int t = 0; t < options.threads; ++t) {
        senders.emplace_back(sender);
    }
    for (std::thread &thread : senders) {
        thread.join();
    }
    double seconds = now_seconds() - start;
    bool ok = failures.load() == 0 && host.errors() == 0;
    result("{\"mode\": \"sms\", \"count\": " + std::to_string(options.count) + ", \"threads\": " +
           std::to_string(options.threads) + ", \"seconds\": " + std::to_string(seconds) +
           ", \"failures\": " + std::to_string(failures.load()) + ", \"errors\": " +
           std::to_string(host.errors()) + ", \"first_errors\": " + error_list(host) +
           ", \"ok\": " + (ok ? "true" : "false") + "}");
    host.stop();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    /* Google Benchmark's own flags stay in argv for benchmark::Initialize; ours are split off. */
    std::vector<char *> own{argv[0]};
    std::vector<char *> benchmark_args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        (std::strncmp(argv[i], "--benchmark_", 12) == 0 ? benchmark_args : own).push_back(argv[i]);
    }
    Options options = parse_options(static_cast<int>(own.size()), own.data());
    if (options.mode == "load") {
        return run_load(options);
    }
    if (options.mode == "outage") {
        return run_outage(options);
    }
    if (options.mode == "passes") {
        int benchmark_argc = static_cast<int>(benchmark_args.size());
        return run_passes(options, benchmark_argc, benchmark_args.data());
    }
    if (options.mode == "sms") {
        return run_sms(options);
    }
    usage();
}
