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
 *   module_bench startup --module-dir DIR --trunks FILE --n N --side module|byhand
 *                        [--pjsip FILE] [--export FILE] [--objects-out FILE]
 *                        [--reload-reps R] [--listing-reps L]
 *       Start-up as the PBX makes it (the platform, then the modules of modules.conf by load
 *       priority: the module, res_pjsip, res_pjsip_outbound_registration), timed, with the span
 *       of the module's fetches within it (its log lines "NAME: Retrieving Vantora config" to
 *       the last "NAME: Received Vantora config"). Side "module": the N trunks through the
 *       module; then R times, side by side, a module reload with nothing changed and one after
 *       half the trunks left vantora.conf (each followed by a reload that puts them back, not
 *       measured); then L times, in turn, "pjsip show vantora trunks" and "pjsip show objects
 *       endpoint". With --export FILE, "pjsip export vantora primitives to FILE" at the end.
 *       Side "byhand": the same objects written by hand, pjsip.conf being --pjsip FILE (that
 *       export) and the module not loaded; then R times, in turn, a res_pjsip reload with
 *       pjsip.conf untouched and one after it changed in a comment only; then L times "pjsip
 *       show objects endpoint". Both sides report a digest of "pjsip show objects TYPE" for
 *       the five types (--objects-out FILE writes that text), so that the caller can check
 *       that they hold the same objects. With --perf-control CTL,ACK (as for passes), --profile
 *       startup has perf sample the start-up, and --profile listing K (--profile-reps) more
 *       trunk listings on the module side.
 *
 *   module_bench outage --module-dir DIR --trunks FILE --n N [--kept DIR]
 *       Start-up as above with every trunk's section saying config_timeout_ms = 1000,
 *       config_retries = 1 and config_retry_wait_ms = 500, while no provider host answers (the
 *       simulator told so by the caller): how long start-up waits when every provider is dead.
 *       Without --kept no trunk comes up. With --kept DIR the host starts from a copy of DIR,
 *       which "outage-prepare" left with a document kept for every trunk: every trunk must come
 *       up from its kept document.
 *
 *   module_bench outage-prepare --module-dir DIR --trunks FILE --n N
 *       Start-up as for outage with the providers answering, until every trunk's document is
 *       kept; then the host stops and its directory stays, named in the result ("dir").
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
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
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
    std::string side;         /* startup: "module" or "byhand" */
    std::string pjsip_file;   /* startup, byhand: the pjsip.conf to start with */
    std::string export_file;  /* startup, module: where to export the primitives */
    std::string objects_out;  /* startup: where to write the objects' listing */
    std::string kept_dir;     /* outage: the prepared directory to start from */
    int reload_reps = 2;
    int listing_reps = 5;
    std::string profile; /* startup: "startup" or "listing", sampled by perf (--perf-control) */
    int profile_reps = 20;
    std::string from;
    std::string to;
    long count = 0;
    int threads = 1;
};

[[noreturn]] void usage()
{
    std::fprintf(
        stderr,
        "usage: module_bench load|startup|outage|outage-prepare|passes|sms --module-dir DIR\n"
        "       --trunks FILE [--n N]\n"
        "       [--reps R] [--memory-reloads K] [--memory-budget S] [--time-budget S]\n"
        "       [--callgrind]\n"
        "       [--side module|byhand --pjsip FILE --export FILE --objects-out FILE\n"
        "        --reload-reps R --listing-reps L --profile startup|listing\n"
        "        --profile-reps K --perf-control CTL,ACK] [--kept DIR]\n"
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
        } else if (flag == "--side") {
            options.side = next();
        } else if (flag == "--pjsip") {
            options.pjsip_file = next();
        } else if (flag == "--export") {
            options.export_file = next();
        } else if (flag == "--objects-out") {
            options.objects_out = next();
        } else if (flag == "--kept") {
            options.kept_dir = next();
        } else if (flag == "--reload-reps") {
            options.reload_reps = std::atoi(next());
        } else if (flag == "--listing-reps") {
            options.listing_reps = std::atoi(next());
        } else if (flag == "--profile") {
            options.profile = next();
        } else if (flag == "--profile-reps") {
            options.profile_reps = std::atoi(next());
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

std::string json_numbers(const std::vector<double> &values)
{
    std::string json = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        json += (i ? ", " : "") + std::to_string(values[i]);
    }
    return json + "]";
}

/* --- start-up as the PBX makes it ------------------------------------------------------------- */

/* modules.conf of a start-up: the order of pbxhost's own file; load priority decides. */
std::string modules_conf(bool with_module)
{
    return std::string("[modules]\nload = res_pjsip\nload = res_pjsip_outbound_registration\n") +
           (with_module ? "load = res_pjsip_config_vantora\n" : "");
}

/*!
 * Times \a host's start-up on its configuration directory: \a began when it began (now_seconds),
 * \a seconds how long it took. With --profile startup perf samples it. \retval false when it
 * failed.
 */
bool timed_startup(const Options &options, BenchHost &host, double &seconds, double &began)
{
    bool profiled = options.profile == "startup";
    if (profiled) {
        perf_command(options, "enable");
    }
    began = now_seconds();
    bool started = host.start_configured(options.module_dir);
    seconds = now_seconds() - began;
    if (profiled) {
        perf_command(options, "disable");
    }
    if (!started) {
        std::fprintf(stderr, "module_bench: start-up failed: %zu errors, first: %s\n",
                     host.errors(),
                     host.first_errors().empty() ? "-" : host.first_errors()[0].c_str());
    }
    return started;
}

/*!
 * Empties the simulator's journal (DELETE /journal on its control port, $VANTORA_SIM_CONTROL).
 * The journal lives on the sandbox's small tmpfs, which holds about 20,000 requests: a run that
 * makes more must empty it on the way, or every later answer is lost. \retval true when done.
 */
bool clear_simulator_journal()
{
    const char *control = std::getenv("VANTORA_SIM_CONTROL");
    CURL *curl = control ? curl_easy_init() : nullptr;
    if (!curl) {
        return false;
    }
    std::string url = std::string("http://") + control + "/journal";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char *, size_t size, size_t count, void *) { return size * count; });
    long status = 0;
    bool done = curl_easy_perform(curl) == CURLE_OK &&
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                status / 100 == 2;
    curl_easy_cleanup(curl);
    return done;
}

/* CPU time this process has used, every thread, in seconds. */
double cpu_seconds()
{
    struct rusage used;
    getrusage(RUSAGE_SELF, &used);
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

/* 64-bit FNV-1a of \a text, in hex: enough to tell two listings apart. */
std::string digest(const std::string &text)
{
    unsigned long long hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", hash);
    return hex;
}

/*
 * "pjsip show objects TYPE" of the five types: their digests as JSON, and with \a out the whole
 * text written there.
 */
std::string object_digests(const BenchHost &host, const std::string &out)
{
    std::string json = "{";
    std::string all;
    for (const char *type : object_types) {
        std::string text = host.command_output(("pjsip show objects " + std::string(type)).c_str());
        json += std::string(json.size() > 1 ? ", " : "") + json_quote(type) + ": " +
                json_quote(digest(text));
        all += text;
    }
    if (!out.empty()) {
        std::FILE *file = std::fopen(out.c_str(), "w");
        if (!file || std::fwrite(all.data(), 1, all.size(), file) != all.size()) {
            std::fprintf(stderr, "module_bench: cannot write %s\n", out.c_str());
            std::exit(2);
        }
        std::fclose(file);
    }
    return json + "}";
}

/* The file system's clock, which stamps the kept files. */
struct timespec wall_now()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

/* How often \a needle occurs in \a text. */
size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

/*! The time console command \a line takes with its output to \a fd. */
double timed_command(const BenchHost &host, const char *line, int fd)
{
    double start = now_seconds();
    host.command(line, fd);
    return now_seconds() - start;
}

/* module_bench startup (see the top of this file). */
int run_startup(const Options &options)
{
    std::vector<Trunk> trunks = load_trunks(options);
    const size_t n = trunks.size();
    const bool module_side = options.side == "module";
    if (!module_side && (options.side != "byhand" || options.pjsip_file.empty())) {
        usage();
    }
    BenchHost host;
    host.write_file("modules.conf", modules_conf(module_side));
    if (module_side) {
        host.write_file("pjsip.conf", "");
        host.write_file("vantora.conf", render_vantora_conf(trunks, 0));
    } else {
        std::ifstream in(options.pjsip_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in || text.str().empty()) {
            std::fprintf(stderr, "module_bench: cannot read %s\n", options.pjsip_file.c_str());
            return 2;
        }
        host.write_file("pjsip.conf", text.str());
    }
    double startup = 0;
    double began = 0;
    double cpu_before = cpu_seconds();
    if (!timed_startup(options, host, startup, began)) {
        return 1;
    }
    double startup_cpu = cpu_seconds() - cpu_before;
    BenchHost::FetchMarks marks = host.fetch_marks();
    bool ok = host.count_objects("endpoint") == n && host.errors() == 0 &&
              (!module_side || (marks.retrieving == n && marks.received == n));

    /* The module writes the fetched documents to their kept files in the background: what
     * follows is measured once that is done, and each reload waits for the writes it caused. */
    double kept_seconds = 0;
    double kept_cpu = 0;
    if (module_side) {
        double kept_start = now_seconds();
        cpu_before = cpu_seconds();
        if (!host.wait_for_kept_documents(n)) {
            std::fprintf(stderr, "module_bench: the kept documents were not written\n");
            ok = false;
        }
        kept_seconds = now_seconds() - kept_start;
        kept_cpu = cpu_seconds() - cpu_before;
    }
    std::string objects = object_counts(host);
    std::string digests = object_digests(host, options.objects_out);

    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::map<std::string, std::vector<double>> series;
    std::string checks;
    auto note = [&checks](const std::string &what) {
        checks += std::string(checks.empty() ? "" : ", ") + json_quote(what);
    };
    if (ok && module_side) {
        /* Half the trunks leave vantora.conf: two of every four, so both providers stay. */
        std::vector<Trunk> half;
        for (size_t i = 0; i < n; ++i) {
            if (i % 4 < 2) {
                half.push_back(trunks[i]);
            }
        }
        /* One module reload with \a conf as vantora.conf (null: the file left as it is), checked
         * to fetch \a expected trunks and leave as many endpoints, and timed. */
        auto reload = [&](const std::vector<Trunk> *conf, size_t expected, const char *key) {
            if (conf) {
                host.write_file("vantora.conf", render_vantora_conf(*conf, 0));
            }
            if (!clear_simulator_journal()) {
                note("the simulator's journal could not be emptied");
                ok = false;
                return;
            }
            host.reset_fetch_marks();
            struct timespec since = wall_now();
            double start = now_seconds();
            bool ran = host.reload(module_name);
            double seconds = now_seconds() - start;
            BenchHost::FetchMarks fetched = host.fetch_marks();
            series[key].push_back(seconds);
            series[std::string(key) + "_fetch_span"].push_back(fetched.span());
            if (!ran || fetched.retrieving != expected || fetched.received != expected ||
                host.count_objects("endpoint") != expected) {
                note(std::string(key) + ": " + std::to_string(fetched.received) + " of " +
                     std::to_string(expected) + " fetched, " +
                     std::to_string(host.count_objects("endpoint")) + " endpoints");
                ok = false;
            }
            if (!host.wait_for_kept_documents(expected, 600, &since)) {
                note(std::string(key) + ": the kept documents were not written");
                ok = false;
            }
        };
        for (int r = 0; ok && r < options.reload_reps; ++r) {
            if (r % 2 == 0) {
                reload(nullptr, n, "reload_none");
            }
            reload(&half, half.size(), "reload_half");
            reload(&trunks, n, "reload_restore");
            if (r % 2 == 1) {
                reload(nullptr, n, "reload_none");
            }
        }
        /* The listings as a console shows them: checked once, then timed in turn. */
        std::string listing = host.command_output("pjsip show vantora trunks");
        std::string endpoints = host.command_output("pjsip show objects endpoint");
        if (listing.find("\nTrunks: " + std::to_string(n) + "\n") == std::string::npos ||
            occurrences(listing, "Trunk: ") != n ||
            occurrences(endpoints, "\ntype = endpoint\n") != n) {
            note("the listings do not show every trunk and endpoint");
            ok = false;
        }
        for (int r = 0; ok && r < options.listing_reps; ++r) {
            const char *first = r % 2 ? "pjsip show objects endpoint" : "pjsip show vantora trunks";
            const char *second =
                r % 2 ? "pjsip show vantora trunks" : "pjsip show objects endpoint";
            double a = timed_command(host, first, null_fd);
            double b = timed_command(host, second, null_fd);
            series["listing_trunks"].push_back(r % 2 ? b : a);
            series["listing_endpoints"].push_back(r % 2 ? a : b);
        }
        if (ok && options.profile == "listing") {
            perf_command(options, "enable");
            for (int r = 0; r < options.profile_reps; ++r) {
                host.command("pjsip show vantora trunks", null_fd);
            }
            perf_command(options, "disable");
        }
        if (ok && !options.export_file.empty()) {
            std::string line = "pjsip export vantora primitives to " + options.export_file;
            std::string said = host.command_output(line.c_str());
            if (said.find("Wrote configuration to") == std::string::npos) {
                note("the export failed: " + said);
                ok = false;
            }
        }
    } else if (ok) {
        int pass = 0;
        auto reload = [&](bool touch, const char *key) {
            if (touch) {
                std::ifstream in(options.pjsip_file, std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf() << "\n; pass " << ++pass << "\n";
                host.write_file("pjsip.conf", text.str());
            }
            double start = now_seconds();
            bool ran = host.reload("res_pjsip");
            series[key].push_back(now_seconds() - start);
            if (!ran || host.count_objects("endpoint") != n) {
                note(std::string(key) + ": " + std::to_string(host.count_objects("endpoint")) +
                     " endpoints");
                ok = false;
            }
        };
        for (int r = 0; ok && r < options.reload_reps; ++r) {
            reload(r % 2 == 1, r % 2 ? "reload_touched" : "reload_untouched");
            reload(r % 2 == 0, r % 2 ? "reload_untouched" : "reload_touched");
        }
        for (int r = 0; ok && r < options.listing_reps; ++r) {
            series["listing_endpoints"].push_back(
                timed_command(host, "pjsip show objects endpoint", null_fd));
        }
    }
    if (null_fd >= 0) {
        close(null_fd);
    }
    ok = ok && host.errors() == 0;
    std::string measured;
    for (const auto &entry : series) {
        measured += ", " + json_quote(entry.first) + ": " + json_numbers(entry.second);
    }
    /* The process id is the main thread's, which a profile may single out. */
    result("{\"mode\": \"startup\", \"pid\": " + std::to_string(getpid()) +
           ", \"side\": " + json_quote(options.side) + ", \"n\": " + std::to_string(n) +
           ", \"startup\": " + std::to_string(startup) + ", \"fetch_span\": " +
           std::to_string(marks.span()) + ", \"startup_cpu\": " + std::to_string(startup_cpu) +
           ", \"kept_seconds\": " + std::to_string(kept_seconds) + ", \"kept_cpu\": " +
           std::to_string(kept_cpu) + ", \"fetched\": " + std::to_string(marks.received) +
           ", \"objects\": " + objects + ", \"digests\": " + digests + measured +
           ", \"checks\": [" + checks + "], \"errors\": " + std::to_string(host.errors()) +
           ", \"first_errors\": " + error_list(host) + ", \"ok\": " + (ok ? "true" : "false") +
           "}");
    host.stop();
    return ok ? 0 : 1;
}

/* --- start-up with every provider dead ------------------------------------------------------ */

/* vantora.conf of the outage runs: each trunk's budget two attempts of 1 s and a pause of 0.5 s. */
std::string outage_conf(const std::vector<Trunk> &trunks)
{
    std::string text;
    for (const Trunk &trunk : trunks) {
        text += "[" + trunk.name + "]\ntype = vantora\nprovider = " + trunk.provider +
                "\nkeycode = " + trunk.keycode +
                "\nconfig_timeout_ms = 1000\nconfig_retries = 1\nconfig_retry_wait_ms = 500\n\n";
    }
    return text;
}

int run_outage_prepare(const Options &options)
{
    std::vector<Trunk> trunks = load_trunks(options);
    BenchHost host;
    host.keep_directory();
    host.write_file("modules.conf", modules_conf(true));
    host.write_file("pjsip.conf", "");
    host.write_file("vantora.conf", outage_conf(trunks));
    double seconds = 0;
    double began = 0;
    bool ok = timed_startup(options, host, seconds, began) &&
              host.count_objects("endpoint") == trunks.size() && host.errors() == 0 &&
              host.wait_for_kept_documents(trunks.size());
    host.stop();
    result("{\"mode\": \"outage_prepare\", \"n\": " + std::to_string(trunks.size()) +
           ", \"dir\": " + json_quote(host.directory()) + ", \"errors\": " +
           std::to_string(host.errors()) + ", \"first_errors\": " + error_list(host) +
           ", \"ok\": " + (ok ? "true" : "false") + "}");
    return ok ? 0 : 1;
}

int run_outage(const Options &options)
{
    std::vector<Trunk> trunks = load_trunks(options);
    const size_t n = trunks.size();
    const bool kept = !options.kept_dir.empty();
    BenchHost host;
    if (kept) {
        if (!host.copy_from(options.kept_dir)) {
            return 2;
        }
    } else {
        host.write_file("modules.conf", modules_conf(true));
        host.write_file("pjsip.conf", "");
        host.write_file("vantora.conf", outage_conf(trunks));
    }
    double seconds = 0;
    double began = 0;
    if (!timed_startup(options, host, seconds, began)) {
        return 1;
    }
    BenchHost::FetchMarks marks = host.fetch_marks();
    std::vector<double> starts;
    for (double at : marks.starts) {
        starts.push_back(at - began);
    }
    size_t endpoints = host.count_objects("endpoint");
    std::string listing = host.command_output("pjsip show vantora trunks");
    size_t cached = occurrences(listing, "\n  Fetch:    cached (");
    /* With documents kept, every trunk comes up from its own; without, none comes up, and each
     * reports its failure (two errors). */
    bool ok = kept ? endpoints == n && cached == n : endpoints == 0 && host.errors() == 2 * n;
    result(
        "{\"mode\": \"outage\", \"n\": " + std::to_string(n) +
        ", \"kept\": " + (kept ? "true" : "false") + ", \"seconds\": " + std::to_string(seconds) +
        ", \"fetched\": " + std::to_string(marks.retrieving) + ", \"fetch_starts\": " +
        json_numbers(starts) + ", \"endpoints\": " + std::to_string(endpoints) +
        ", \"from_kept\": " + std::to_string(cached) + ", \"errors\": " +
        std::to_string(host.errors()) + ", \"warnings\": " + std::to_string(host.warnings()) +
        ", \"first_errors\": " + error_list(host) + ", \"ok\": " + (ok ? "true" : "false") + "}");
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
    if (options.mode == "startup") {
        return run_startup(options);
    }
    if (options.mode == "outage") {
        return run_outage(options);
    }
    if (options.mode == "outage-prepare") {
        return run_outage_prepare(options);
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
