/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Configuration files: the syntax, the refusals, includes, filters, look-ups and edits, the
 * per-requester unchanged-file check, allocation failure, and robustness against junk.
 */
#include "asterisk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

extern "C" {
#include "asterisk/config.h"
#include "asterisk/logger.h"
#include "asterisk/paths.h"
#include "pbx/testing.h"
}

using namespace std::string_literals;
using ::testing::HasSubstr;

namespace
{

// A load returns either a real configuration or one of three status values in the same pointer
// type. The status values are markers, not objects, so this check has to come before a result is
// read or destroyed.
bool is_config(const ast_config *cfg)
{
    return cfg != CONFIG_STATUS_FILEMISSING && cfg != CONFIG_STATUS_FILEUNCHANGED &&
           cfg != CONFIG_STATUS_FILEINVALID;
}

/* One loaded configuration (or a status), destroyed with the holder. */
class loaded_config
{
  public:
    // Takes over the result of a load, whatever it is. A status may be held as well, because the
    // destructor frees real configurations and leaves the markers alone.
    explicit loaded_config(ast_config *cfg) : cfg_(cfg) {}
    // Two holders of the same pointer would destroy the configuration twice, so copying is ruled
    // out.
    loaded_config(const loaded_config &) = delete;
    loaded_config &operator=(const loaded_config &) = delete;
    ~loaded_config()
    {
        if (is_config(cfg_)) {
            ast_config_destroy(cfg_);
        }
    }
    // The pointer stays owned by the holder: it, and the sections and variables reached through
    // it, are valid while the holder lives.
    ast_config *get() const
    {
        return cfg_;
    }

  private:
    ast_config *cfg_;
};

/*
 * Every section (templates too) as text: "[name]" or "[name](!)", then one line per variable,
 * "k=v" or "k=>v" for an object, with " [inherited]" for variables copied from a template.
 */
std::string dump(ast_config *cfg)
{
    std::string out;
    ast_category *cat = nullptr;
    // The previous section is the cursor: null starts the walk and a null result ends it. Without
    // the filter the walk would pass over templates.
    while ((cat = ast_category_browse_filtered(cfg, nullptr, cat, "TEMPLATES=include"))) {
        // The s suffix makes the first operand a std::string, so the + that follows joins text
        // instead of adding to a char pointer.
        out += "["s + ast_category_get_name(cat) + "]" +
               (ast_category_is_template(cat) ? "(!)" : "") + "\n";
        for (ast_variable *var = ast_category_first(cat); var; var = var->next) {
            out += var->name + (var->object ? "=>"s : "="s) + var->value +
                   (var->inherited ? " [inherited]" : "") + "\n";
        }
    }
    return out;
}

/* A fresh configuration directory per test, a log capture, and the leak check at the end. */
class ConfigTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the pattern must be writable, and it
        // holds the real directory name only after the call.
        std::string pattern = std::filesystem::temp_directory_path() / "pbx-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
        saved_dir_ = ast_config_AST_CONFIG_DIR;
        // The global points into the buffer of dir_, so dir_ must stay unmodified until TearDown()
        // puts the old pointer back.
        ast_config_AST_CONFIG_DIR = dir_.c_str();
        // Both counts are baselines. TearDown() compares against them, so whatever was already
        // allocated before the test does not count as a leak.
        live_allocations_ = pbx_test_live_allocations();
        live_objects_ = pbx_test_live_ao2_objects();
        pbx_test_set_log_sink(&ConfigTest::capture, this);
    }

    void TearDown() override
    {
        // The sink holds a pointer to this fixture and must be gone before the fixture is
        // destroyed.
        pbx_test_set_log_sink(nullptr, nullptr);
        // Disarms a failure that a test armed but did not reach, so that it cannot strike in the
        // next test.
        pbx_test_fail_allocation(0);
        ast_config_AST_CONFIG_DIR = saved_dir_;
        std::filesystem::remove_all(dir_);
        EXPECT_EQ(pbx_test_live_allocations(), live_allocations_) << "allocation leaked";
        EXPECT_EQ(pbx_test_live_ao2_objects(), live_objects_) << "ao2 object leaked";
    }

    /* Write \a name below the configuration directory with a modification time of our choosing,
     * so that changes are seen however coarse the file system's clock is. */
    void write(const std::string &name, const std::string &text)
    {
        auto path = std::filesystem::path(dir_) / name;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode keeps carriage returns and NUL bytes as the cases wrote them. The temporary
        // stream is closed at the end of this statement, so the touch() after it sets a
        // modification time that no later flush can replace.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        touch(name);
    }

    void touch(const std::string &name)
    {
        // Every write or touch in a test moves on by one full second: the first file gets the
        // start value plus 1, the second plus 2. Two versions of a file therefore differ in time
        // even when written in the same instant.
        clock_.tv_sec += 1;
        set_mtime(name, clock_);
    }

    void set_mtime(const std::string &name, struct timespec when)
    {
        // utimensat() takes the access time first and the modification time second; both get the
        // same value.
        struct timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0) << name;
    }

    struct timespec mtime_of(const std::string &name)
    {
        struct stat st = {};
        stat((dir_ + "/" + name).c_str(), &st);
        return st.st_mtim;
    }

    void remove(const std::string &name)
    {
        std::filesystem::remove(std::filesystem::path(dir_) / name);
    }

    // Being static, it can be called from thread lambdas that do not capture the fixture. The
    // requester name matters for the unchanged-file check, which is kept separately for each one.
    static ast_config *load(const char *name, const char *who = "test", unsigned flags = 0)
    {
        return ast_config_load2(name, who, ast_flags{flags});
    }

    std::vector<std::string> log_lines(int level)
    {
        // Returns a copy of everything logged at this level since the test began. Nothing clears
        // the log between the cases of a table, so a case that cares about new lines has to
        // compare with an earlier count.
        std::lock_guard<std::mutex> guard(log_lock_);
        std::vector<std::string> lines;
        for (const auto &entry : log_) {
            if (entry.first == level) {
                lines.push_back(entry.second);
            }
        }
        return lines;
    }

    std::string dir_;

  private:
    // A static function because the sink is a plain callback; data carries the fixture that
    // SetUp() registered. Loads on several threads may log at once, hence the lock.
    static void capture(int level, const char *line, void *data)
    {
        auto *self = static_cast<ConfigTest *>(data);
        std::lock_guard<std::mutex> guard(self->log_lock_);
        self->log_.emplace_back(level, line);
    }

    const char *saved_dir_ = nullptr;
    // The starting point of the test's own clock, which write() and touch() advance; the system's
    // time plays no part in it.
    struct timespec clock_ = {1'600'000'000, 0};
    long live_allocations_ = 0;
    long live_objects_ = 0;
    std::mutex log_lock_;
    std::vector<std::pair<int, std::string>> log_;
};

TEST_F(ConfigTest, ParsesTheSyntax)
{
    // The expected text is in the form dump() writes, so each case checks section order, variable
    // order, the object mark and inheritance at once.
    struct Case {
        const char *name;
        std::string text;
        const char *expected;
        const char *warning; /* a log line that must be written, or null */
    };
    const Case cases[] = {
        {"assignments are trimmed, '=>' marks an object, values keep '=' and quotes",
         "[s]\n  a =  1 \nb=>2\nc = x=y==z\nd = \"q v\"\ne =\n",
         "[s]\na=1\nb=>2\nc=x=y==z\nd=\"q v\"\ne=\n", nullptr},
        {"';' starts a comment, '\\;' is a semicolon",
         "; first\n[s] ; why\na = 1 ; note\nb = x\\;y;z\n", "[s]\na=1\nb=x;y\n", nullptr},
        {"block comment inside a line joins what surrounds it", "[s]\na = 1 ;-- hidden --; tail\n",
         "[s]\na=1  tail\n", nullptr},
        {"block comment across lines", "[s]\na = 1 ;-- from here\nb = 2\n--; c = 3\nd = 4\n",
         "[s]\na=1\nc=3\nd=4\n", nullptr},
        {"block comments nest", "[s]\n;-- outer ;-- inner --; still = hidden\n--;\nb = 2\n",
         "[s]\nb=2\n", nullptr},
        {"the opener's dashes do not close it", "[s]\n;--;\nb = 2\n--;\nc = 3\n", "[s]\nc=3\n",
         nullptr},
        {"a rule of dashes is a line comment", "[s]\n;-----------\na = 1\n", "[s]\na=1\n", nullptr},
        {"an unclosed block comment hides the rest", "[s]\na = 1\n;-- never closed\nb = 2\n",
         "[s]\na=1\n", "Block comment opened in file 'main.conf' line 3 is never closed"},
        {"'+=' extends the last variable of that name or creates it",
         "[s]\na = x\na = y\nA += z\nb += new\n", "[s]\na=x\na=yz\nb=new\n", nullptr},
        {"templates are copied ahead of the section's own variables",
         "[t](!)\nk = 1\n[u](!)\nm = 2\n[s](t,u)\nk = 3\n",
         "[t](!)\nk=1\n[u](!)\nm=2\n[s]\nk=1 [inherited]\nm=2 [inherited]\nk=3\n", nullptr},
        {"a template may itself inherit", "[t](!)\nk = 1\n[s]( ! , T )\nj = 2\n",
         "[t](!)\nk=1\n[s](!)\nk=1 [inherited]\nj=2\n", nullptr},
        {"'(+)' reopens the last section of that name; duplicates stay apart",
         "[s]\na = 1\n[S]\nb = 2\n[o]\nc = 3\n[s](+)\nd = 4\n",
         "[s]\na=1\n[S]\nb=2\nd=4\n[o]\nc=3\n", nullptr},
        {"a line without '=' is skipped", "[s]\njunk line\na = 1\n", "[s]\na=1\n",
         "No '=' in file 'main.conf' line 2"},
        {"carriage returns and blank lines", "[s]\r\n\r\n  \t\r\na = 1\r\n", "[s]\na=1\n", nullptr},
        {"a NUL byte ends its line", "[s]\na = 1\0junk\nb = 2\n"s, "[s]\na=1\nb=2\n", nullptr},
        {"section names are taken as written", "[ Mixed Case ]junk\na = 1\n",
         "[ Mixed Case ]\na=1\n", nullptr},
        {"an unknown directive is skipped", "[s]\n#exec x\na = 1\n", "[s]\na=1\n",
         "Unknown directive '#exec' in file 'main.conf' line 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("main.conf", c.text);
        // With CONFIG_FLAG_NOCACHE the cases leave no state behind for this file name, which they
        // all share.
        loaded_config cfg(load("main.conf", "test", CONFIG_FLAG_NOCACHE));
        ASSERT_TRUE(is_config(cfg.get()));
        EXPECT_EQ(dump(cfg.get()), c.expected);
        if (c.warning) {
            // The log still holds the lines of earlier cases, so the expected warnings must differ
            // from each other to prove anything.
            EXPECT_THAT(log_lines(__LOG_WARNING), ::testing::Contains(HasSubstr(c.warning)));
        }
    }
}

TEST_F(ConfigTest, RefusesInvalidFilesNamingFileAndLine)
{
    struct Case {
        const char *name;
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"missing ']'", "[s]\na = 1\n[t\n", "Missing ']' in file 'main.conf' line 3"},
        {"missing ')'", "[s](!\n", "Missing ')' in file 'main.conf' line 1"},
        {"unknown template", "[s]\n[t](s,nope)\n",
         "Unknown template 'nope' in file 'main.conf' line 2"},
        {"a section cannot inherit from itself", "[s](s)\n",
         "Unknown template 's' in file 'main.conf' line 1"},
        {"'(+)' on a section that does not exist", "[a]\n[s](+)\n",
         "Section 's' to append to does not exist in file 'main.conf' line 2"},
        {"a variable before any section", "; top\na = 1\n[s]\n",
         "Variable 'a' outside of any section in file 'main.conf' line 2"},
        {"a missing #include", "[s]\n#include \"gone.conf\"\n",
         "Included file 'gone.conf' not found in file 'main.conf' line 2"},
        {"a self include", "[s]\n#include main.conf\n",
         "Include loop: 'main.conf' is already being read, in file 'main.conf' line 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("main.conf", c.text);
        // One bad line refuses the whole file: the caller gets the status and no partial
        // configuration, so there is nothing to destroy.
        EXPECT_EQ(load("main.conf", "test", CONFIG_FLAG_NOCACHE), CONFIG_STATUS_FILEINVALID);
        EXPECT_THAT(log_lines(__LOG_ERROR), ::testing::Contains(HasSubstr(c.error)));
    }
}

/* Each variable keeps the line it was read from and the file only when that was an include. */
TEST_F(ConfigTest, IncludesAreReadInPlaceFromTheConfigurationDirectory)
{
    // The included text takes the place of its directive, and the current section carries over in
    // both directions: x falls into [s], then inc/one.conf opens [t], and the lines of main.conf
    // that follow it, b and c, land in [t] as well. The absent file of #tryinclude passes without
    // an error.
    write("main.conf", "[s]\na = 1\n#include \"inc/one.conf\"\nb = 2\n#include two.conf\n"
                       "#tryinclude \"missing.conf\"\nc = 3\n");
    write("inc/one.conf", "x = 1\n[t]\ny = 2\n");
    write("two.conf", "\xEF\xBB\xBFz = 3\n"); /* its byte-order mark is skipped too */
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));
    EXPECT_EQ(dump(cfg.get()), "[s]\na=1\nx=1\n[t]\ny=2\nb=2\nz=3\nc=3\n");

    struct Case {
        const char *section;
        const char *name;
        const char *file;
        int lineno;
    };
    const Case cases[] = {
        {"s", "a", "", 2}, {"s", "x", "inc/one.conf", 1}, {"t", "y", "inc/one.conf", 3},
        {"t", "b", "", 4}, {"t", "z", "two.conf", 1},     {"t", "c", "", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.name);
        const ast_variable *var =
            ast_variable_find_variable_in_list(ast_variable_browse(cfg.get(), c.section), c.name);
        ASSERT_NE(var, nullptr);
        EXPECT_STREQ(var->file, c.file);
        EXPECT_EQ(var->lineno, c.lineno);
    }
}

TEST_F(ConfigTest, IncludeLoopsAndDeepNestingAreInvalid)
{
    struct Case {
        const char *name;
        int chain;      /* files f0.conf ... each including the next */
        bool loop_back; /* the last includes f0.conf again */
        const char *error;
    };
    // The first file is not itself an include, so f1.conf is at depth 1 and f32.conf at depth 32,
    // the deepest allowed; f33.conf is refused. A chain of 30 files reaches depth 29.
    const Case cases[] = {
        {"a loop through two files", 2, true,
         "Include loop: 'f0.conf' is already being read, in file 'f1.conf' line 2"},
        {"a chain of 40 files", 40, false, "Includes nested deeper than 32 at 'f33.conf'"},
        {"a chain of 30 files is fine", 30, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.chain; ++i) {
            std::string next = i + 1 < c.chain ? "f" + std::to_string(i + 1) + ".conf"
                                               : (c.loop_back ? "f0.conf" : "");
            write("f" + std::to_string(i) + ".conf", "[s" + std::to_string(i) + "]\n" +
                                                         (next.empty() ? "" : "#include " + next) +
                                                         "\n");
        }
        ast_config *cfg = load("f0.conf", "test", CONFIG_FLAG_NOCACHE);
        if (c.error) {
            EXPECT_EQ(cfg, CONFIG_STATUS_FILEINVALID);
            EXPECT_THAT(log_lines(__LOG_ERROR), ::testing::Contains(HasSubstr(c.error)));
        } else {
            loaded_config held(cfg);
            ASSERT_TRUE(is_config(cfg));
            // The last section is found only if the whole chain was read, for example s29 for 30
            // files.
            EXPECT_NE(ast_category_get(cfg, ("s" + std::to_string(c.chain - 1)).c_str(), nullptr),
                      nullptr);
        }
    }
}

TEST_F(ConfigTest, MissingOrNonRegularFileIsNull)
{
    // A directory exists under that name, yet the loader answers as it does for a file that is
    // absent.
    std::filesystem::create_directory(dir_ + "/adir.conf");
    EXPECT_EQ(load("absent.conf"), CONFIG_STATUS_FILEMISSING);
    EXPECT_EQ(load("adir.conf"), CONFIG_STATUS_FILEMISSING);
    EXPECT_EQ(load(""), CONFIG_STATUS_FILEMISSING);
    write("main.conf", "[s]\na = 1\n");
    // An absolute path is used as it stands and not looked up below the configuration directory.
    loaded_config absolute(load((dir_ + "/main.conf").c_str()));
    EXPECT_TRUE(is_config(absolute.get()));
}

TEST_F(ConfigTest, LinesOfMegabytesAreSkipped)
{
    write("main.conf", "[s]\nbig = " + std::string(4 << 20, 'v') + "\n[" +
                           std::string(1 << 20, 'n') + "]\nk = 1\n");
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));
    EXPECT_EQ(dump(cfg.get()), "[s]\nk=1\n") << "the section header was skipped too";
    EXPECT_THAT(log_lines(__LOG_WARNING),
                ::testing::Contains(HasSubstr("Line 2 of file 'main.conf' is too long")));
    EXPECT_THAT(log_lines(__LOG_WARNING),
                ::testing::Contains(HasSubstr("Line 3 of file 'main.conf' is too long")));
}

/* The limits of the file format: line length, a leading byte-order mark, section name length. */
TEST_F(ConfigTest, LineLengthByteOrderMarkAndSectionNameLength)
{
    /* A line of exactly \a length bytes (without its newline) holding "k = vvv...". */
    auto line_of = [](size_t length) { return "k = " + std::string(length - 4, 'v'); };
    // Builds section names of a chosen size, to go just below, at and above the limit of 79 bytes.
    auto name_of = [](size_t length) { return std::string(length, 'n'); };
    struct Case {
        const char *name;
        std::string text;
        std::string expected;
        const char *warning; /* the warning that must be written, or null for none */
    };
    // The limit applies to the bytes before the newline: 8190 fit, made of "k = " and 8186 times
    // v. A carriage return adds one, so 8190 and "\r" make 8191 and the line is skipped. The
    // byte-order mark in mid-file is split from "a = 1" because a is a hexadecimal digit and would
    // be taken into the \xBF escape.
    const Case cases[] = {
        {"a line of 8190 bytes is read", "[s]\n" + line_of(8190) + "\n",
         "[s]\nk=" + std::string(8186, 'v') + "\n", nullptr},
        {"a line of 8191 bytes is skipped, the next ones are read",
         "[s]\na = 1\n" + line_of(8191) + "\nb = 2\n", "[s]\na=1\nb=2\n",
         "Line 3 of file 'main.conf' is too long (8191 bytes, at most 8190): line skipped"},
        {"the carriage return of a line counts", "[s]\n" + line_of(8190) + "\r\nb = 2\n",
         "[s]\nb=2\n", "Line 2 of file 'main.conf' is too long (8191 bytes"},
        {"so does a last line without newline", "[s]\na = 1\n" + line_of(8191), "[s]\na=1\n",
         "Line 3 of file 'main.conf' is too long"},
        {"a byte-order mark at the start is skipped", "\xEF\xBB\xBF[s]\na = 1\n", "[s]\na=1\n",
         nullptr},
        {"only at the start of the file",
         "[s]\n\xEF\xBB\xBF"
         "a = 1\n",
         "[s]\n\xEF\xBB\xBF"
         "a=1\n",
         nullptr},
        {"a section name of 79 bytes is kept", "[" + name_of(79) + "]\na = 1\n",
         "[" + name_of(79) + "]\na=1\n", nullptr},
        {"a longer one is cut to 79 bytes", "[" + name_of(500) + "]\na = 1\n",
         "[" + name_of(79) + "]\na=1\n", nullptr},
        {"and is found by those 79 bytes",
         "[" + name_of(80) + "]\na = 1\n[" + name_of(79) + "](+)\nb = 2\n",
         "[" + name_of(79) + "]\na=1\nb=2\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("main.conf", c.text);
        size_t warnings_before = log_lines(__LOG_WARNING).size();
        loaded_config cfg(load("main.conf", "test", CONFIG_FLAG_NOCACHE));
        ASSERT_TRUE(is_config(cfg.get()));
        EXPECT_EQ(dump(cfg.get()), c.expected);
        std::vector<std::string> warnings = log_lines(__LOG_WARNING);
        // Drops what earlier cases logged. What remains belongs to this load, so the checks can
        // demand exactly one warning, or none.
        warnings.erase(warnings.begin(), warnings.begin() + warnings_before);
        if (c.warning) {
            EXPECT_THAT(warnings, ::testing::ElementsAre(HasSubstr(c.warning)));
        } else {
            EXPECT_THAT(warnings, ::testing::IsEmpty());
        }
    }

    /* Sections made in memory keep 79 bytes of their name as well. */
    ast_category *made = ast_category_new(name_of(100).c_str(), "", 0);
    ASSERT_NE(made, nullptr);
    // The limit holds in the constructor too, so a name made here and the same name read from a
    // file are cut at the same place.
    EXPECT_EQ(ast_category_get_name(made), name_of(79));
    // This section was not appended to a configuration, so the test still owns it and has to free
    // it.
    ast_category_destroy(made);
}

/* Random token soup (with includes of itself and of a second junk file) never crashes or hangs. */
TEST_F(ConfigTest, JunkInputNeverCrashes)
{
    // The tokens are the pieces the syntax is made of, along with some stray bytes, so that random
    // order produces half-open brackets, nested comments and broken directives. The NUL token
    // needs its s suffix, or it would be an empty string.
    const std::vector<std::string> tokens = {
        "[",
        "]",
        "(",
        ")",
        "!",
        "+",
        ",",
        "=",
        "=>",
        "+=",
        ";",
        ";--",
        "--;",
        "\\;",
        "\\",
        "#include ",
        "#tryinclude ",
        "main.conf",
        "other.conf",
        "\n",
        "\r\n",
        " ",
        "\t",
        "\0"s,
        "a",
        "b",
        "[a]",
        "[a](!)",
        "(a)",
        "(+)",
        "\xff",
        "\x01",
        "\"",
        "<",
        ">",
        "^",
    };
    // The seed is fixed and the sequence of this generator is laid down by the C++ standard, so
    // every run produces the same raw numbers and a failing round can be repeated.
    std::mt19937 random(20240611);
    auto junk = [&] {
        /* Mostly inside a section, so that the soup reaches past the first line. */
        std::string text = random() % 4 ? "[j]\n" : "";
        // Up to 299 pieces follow. About one in eight is a single random byte and the others come
        // from the token list.
        size_t length = random() % 300;
        for (size_t i = 0; i < length; ++i) {
            text += random() % 8 ? tokens[random() % tokens.size()]
                                 : std::string(1, static_cast<char>(random()));
        }
        return text;
    };
    int parsed = 0;
    for (int round = 0; round < 400; ++round) {
        write("main.conf", junk());
        write("other.conf", junk());
        ast_config *cfg = load("main.conf", "junk", CONFIG_FLAG_NOCACHE);
        // Being refused as invalid is a proper outcome for junk. The other two statuses are not:
        // the file has just been written, and this load does not ask for the unchanged check.
        ASSERT_NE(cfg, CONFIG_STATUS_FILEUNCHANGED) << "round " << round;
        ASSERT_NE(cfg, CONFIG_STATUS_FILEMISSING) << "round " << round;
        parsed += is_config(cfg);
        if (is_config(cfg)) {
            // The text is thrown away; building it walks every section, name and value, which
            // would expose a broken link or a dangling string.
            dump(cfg);
            ast_config_destroy(cfg);
        }
    }
    /* The soup must exercise both outcomes to be worth its time. */
    EXPECT_GT(parsed, 40);
    // Together with the check above, between 41 and 359 of the 400 rounds must parse, so a change
    // to the tokens that makes nearly everything valid or invalid is noticed.
    EXPECT_LT(parsed, 360);
}

TEST_F(ConfigTest, FiltersSelectSections)
{
    // trunk1 has its type from the template tpl, so a filter on type has to see inherited
    // variables as well. [Trunk1] repeats the name in another letter case and with another type,
    // which separates matching by name from matching by filter.
    write("main.conf", "[tpl](!)\ntype = vantora\n"
                       "[trunk1](tpl)\nprovider = callharbor\n"
                       "[sub]\nsubtype = vantora\n"
                       "[other]\ntype = vantoraX\n"
                       "[both]\ntype = vantora\nprovider = nx\n"
                       "[Trunk1]\ntype = aor\n");
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));

    struct Case {
        const char *name;
        const char *category;
        const char *filter;
        const char *expected; /* names in order, comma separated */
    };
    // Each criterion is "name=value" with both sides searched as regular expressions, so "type" is
    // also found inside subtype until it is anchored. Criteria are joined by commas, blanks around
    // them are dropped, and all must hold: trunk1 has the wanted type, but its provider is not nx,
    // so both is left alone. TEMPLATES is not a variable to match; it chooses whether templates
    // take part.
    const Case cases[] = {
        {"no filter: every non-template", nullptr, nullptr, "trunk1,sub,other,both,Trunk1"},
        {"empty filter: every non-template", "", "", "trunk1,sub,other,both,Trunk1"},
        {"unanchored name also matches 'subtype'", nullptr, "type=^vantora$", "trunk1,sub,both"},
        {"anchored name", nullptr, "^type$=^vantora$", "trunk1,both"},
        {"unanchored value", nullptr, "type=vantora", "trunk1,sub,other,both"},
        {"regular expressions", nullptr, "^(type|provider)$=^(nx|vant.ra)$", "trunk1,both"},
        {"every criterion must hold", nullptr, " type = ^vantora$ , provider = nx ", "both"},
        {"templates included", nullptr, "TEMPLATES=include,type=^vantora$", "tpl,trunk1,sub,both"},
        {"templates only", nullptr, "TEMPLATES=restrict", "tpl"},
        {"templates only, criteria still apply", nullptr, "TEMPLATES=restrict,type=aor", ""},
        {"name compares without letter case", "TRUNK1", nullptr, "trunk1,Trunk1"},
        {"name and filter", "trunk1", "type=^vantora$", "trunk1"},
        {"a template by name is left out", "tpl", nullptr, ""},
        {"a template by name with TEMPLATES=include", "tpl", "TEMPLATES=include", "tpl"},
        {"an expression that does not compile matches nothing", nullptr, "type=(", ""},
        {"unknown name", "missing", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string names;
        ast_category *cat = nullptr;
        // The name and the filter are passed again at each step, as the cursor is the section
        // alone.
        while ((cat = ast_category_browse_filtered(cfg.get(), c.category, cat, c.filter))) {
            names += (names.empty() ? "" : ",") + std::string(ast_category_get_name(cat));
        }
        EXPECT_EQ(names, c.expected);
        ast_category *first = ast_category_get(cfg.get(), c.category, c.filter);
        // ast_category_get() must agree with the first step of the walk. Without a comma, find()
        // gives npos and substr() returns the whole text, so one name or none works too.
        EXPECT_EQ(first ? ast_category_get_name(first) : "", names.substr(0, names.find(',')));
    }
}

TEST_F(ConfigTest, LookupsFindFirstOrLastIgnoringCase)
{
    // Both names occur twice in different letter case, and the values 1 to 4 give the position, so
    // each answer tells which of the two was found.
    write("main.conf", "[s]\na = 1\nB = 2\nA = 3\nb = 4\n");
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));
    ast_category *cat = ast_category_get(cfg.get(), "S", nullptr);
    ASSERT_NE(cat, nullptr);
    ast_variable *list = ast_category_first(cat);

    struct Case {
        const char *name;
        const char *found;
        const char *expected;
    };
    // The look-ups run while this table is built. The strings they return belong to the
    // configuration, so cfg has to outlive the loop below.
    const Case cases[] = {
        {"first in section", ast_variable_find(cat, "A"), "1"},
        {"first in list", ast_variable_find_in_list(list, "b"), "2"},
        {"last in list", ast_variable_find_last_in_list(list, "a"), "3"},
        {"last in list, other case", ast_variable_find_last_in_list(list, "B"), "4"},
        {"retrieve by section and name", ast_variable_retrieve(cfg.get(), "s", "b"), "2"},
        {"retrieve from any section", ast_variable_retrieve(cfg.get(), nullptr, "a"), "1"},
        {"absent name", ast_variable_find_in_list(list, "c"), nullptr},
        {"absent name, last", ast_variable_find_last_in_list(list, "c"), nullptr},
        {"null section", ast_variable_find(nullptr, "a"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_STREQ(c.found, c.expected);
        } else {
            EXPECT_EQ(c.found, nullptr);
        }
    }
}

TEST_F(ConfigTest, VariableDeleteRemovesEveryVariableOfTheName)
{
    write("main.conf", "[s]\nkeep = 1\nx = 2\nX = 3\nkeep2 = 4\nx = 5\n");
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));
    ast_category *cat = ast_category_get(cfg.get(), "s", nullptr);

    // A single call removes x = 2, X = 3 and x = 5. The result is 0 if something was deleted and
    // -1 if nothing matched, as the repeated call shows.
    EXPECT_EQ(ast_variable_delete(cat, "x", "", ""), 0);
    EXPECT_EQ(ast_variable_delete(cat, "x", "", ""), -1);
    EXPECT_EQ(ast_variable_delete(cat, "keep", "no such value", ""), -1);
    /* The last variable went: appending must link behind the new tail. */
    ast_variable_append(cat, ast_variable_new("tail", "6", ""));
    EXPECT_EQ(dump(cfg.get()), "[s]\nkeep=1\nkeep2=4\ntail=6\n");
    // A value that is given must match as well: "4" fits keep2 and it goes, whereas "no such
    // value" above left keep in place.
    EXPECT_EQ(ast_variable_delete(cat, "keep2", "4", ""), 0);
    EXPECT_EQ(ast_variable_delete(cat, "tail", "", "99"), -1);
    EXPECT_EQ(dump(cfg.get()), "[s]\nkeep=1\ntail=6\n");
}

TEST_F(ConfigTest, DetachedVariablesMoveWholeToAnotherSection)
{
    write("main.conf", "[from]\na = 1\nb = 2\n[to]\nc = 3\n");
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));
    ast_category *from = ast_category_get(cfg.get(), "from", nullptr);
    ast_category *to = ast_category_get(cfg.get(), "to", nullptr);

    // Detaching hands the whole list to the caller, who must free it or attach it elsewhere. Here
    // the old contents of [to] are destroyed, so c does not appear in the final dump.
    ast_variables_destroy(ast_category_detach_variables(to));
    // Appending accepts a linked chain, so a and b move in one call and keep their order.
    // Afterwards [from] is empty, and detaching from it again yields null.
    ast_variable_append(to, ast_category_detach_variables(from));
    EXPECT_EQ(ast_category_detach_variables(from), nullptr);
    EXPECT_EQ(ast_category_detach_variables(nullptr), nullptr);
    /* Both sections go on taking appends behind their new tails. */
    ast_variable_append(from, ast_variable_new("d", "4", ""));
    ast_variable_append(to, ast_variable_new("e", "5", ""));
    EXPECT_EQ(dump(cfg.get()), "[from]\nd=4\n[to]\na=1\nb=2\ne=5\n");
}

TEST_F(ConfigTest, CategoryDeleteReturnsThePreviousSectionAndUpdatesLookups)
{
    write("main.conf", "[a]\n[dup]\nn = 1\n[b]\n[dup]\nn = 2\n");
    loaded_config cfg(load("main.conf"));
    ASSERT_TRUE(is_config(cfg.get()));
    ast_category *first_dup = ast_category_get(cfg.get(), "dup", nullptr);
    ASSERT_STREQ(ast_variable_find(first_dup, "n"), "1");
    // Passing the first match as the cursor goes on to the next section of the same name. Its
    // pointer is kept to compare with the look-up made after the deletion.
    ast_category *second_dup = ast_category_browse_filtered(cfg.get(), "dup", first_dup, nullptr);
    ASSERT_NE(second_dup, nullptr);

    // first_dup is freed by this call and must not be used again. The section before it is
    // returned, so a walk can resume from there and reach [b] next.
    ast_category *prev = ast_category_delete(cfg.get(), first_dup);
    EXPECT_STREQ(ast_category_get_name(prev), "a");
    EXPECT_STREQ(
        ast_category_get_name(ast_category_browse_filtered(cfg.get(), nullptr, prev, nullptr)),
        "b");
    // The look-up by name now leads to the second section, so the deletion also updated the index
    // and did not drop the name altogether.
    EXPECT_EQ(ast_category_get(cfg.get(), "DUP", nullptr), second_dup);
    // Nothing comes before [a], so deleting it returns null, which as a cursor starts a walk from
    // the beginning.
    EXPECT_EQ(ast_category_delete(cfg.get(), ast_category_get(cfg.get(), "a", nullptr)), nullptr);
    EXPECT_EQ(dump(cfg.get()), "[b]\n[dup]\nn=2\n");

    /* Sections built in memory join the name index too. */
    ast_category *made = ast_category_new("Made", "", 0);
    // From here on the section belongs to the configuration and is destroyed with it when the
    // holder goes.
    ast_category_append(cfg.get(), made);
    EXPECT_EQ(ast_category_get(cfg.get(), "made", nullptr), made);
    EXPECT_TRUE(ast_category_exist(cfg.get(), "MADE", nullptr));
}

TEST_F(ConfigTest, VariableListsAppendAndCopy)
{
    ast_variable *head = nullptr;
    ast_variable *tail = ast_variable_list_append(&head, ast_variable_new("a", "1", "f.conf"));
    EXPECT_EQ(tail, head);
    ast_variable *chain = ast_variable_new("b", "2", "");
    chain->next = ast_variable_new("c", "3", "");
    // Given the known tail, the chain of b and c is linked behind it, and the result is the end of
    // the chain, ready to be the next hint.
    tail = ast_variable_list_append_hint(&head, tail, chain);
    EXPECT_STREQ(tail->name, "c");
    // A null hint is allowed: d still ends up behind c, as the copy below shows, so the end is
    // found from the head.
    tail = ast_variable_list_append_hint(&head, nullptr, ast_variable_new("d", "4", ""));
    EXPECT_STREQ(tail->name, "d");
    EXPECT_STREQ(head->file, "f.conf");

    // The copy is independent of the original: it is destroyed on its own, and head is still used
    // afterwards.
    ast_variable *copy = ast_variables_dup(head);
    std::string names;
    for (ast_variable *v = copy; v; v = v->next) {
        names += std::string(v->name) + "=" + v->value + ";";
    }
    EXPECT_EQ(names, "a=1;b=2;c=3;d=4;");
    EXPECT_EQ(ast_variables_dup(nullptr), nullptr);
    ast_variables_destroy(copy);

    /* One block per variable: the third copy fails, the two before it are released. */
    pbx_test_fail_allocation(3);
    EXPECT_EQ(ast_variables_dup(head), nullptr);
    // Confirms that null came from the injected failure. If the two finished copies were not
    // released, TearDown() would report them as leaked.
    EXPECT_TRUE(pbx_test_allocation_failed());
    ast_variables_destroy(head);

    pbx_test_reset_allocation_count();
    ast_variable *single = ast_variable_new("name", "value", "file");
    // Name, value and file share one allocation with the variable itself, which is why the third
    // allocation above was the third variable.
    EXPECT_EQ(pbx_test_allocation_count(), 1);
    ast_variables_destroy(single);
}

TEST_F(ConfigTest, UnchangedCheckIsKeptPerRequester)
{
    enum class op {
        check,         /* load with CONFIG_FLAG_FILEUNCHANGED */
        plain,         /* load without flags */
        nocache_check, /* CONFIG_FLAG_FILEUNCHANGED | CONFIG_FLAG_NOCACHE */
        touch,
        touch_nanoseconds,
        edit_keeping_mtime,
        touch_include,
        create_try_include,
        break_main,
        fix_main,
        remove_main,
        restore_main, /* the same bytes and the same modification time as before removal */
    };
    // The value none marks a step that changes files and loads nothing, so its requester is left
    // empty.
    enum class outcome { parsed, unchanged, invalid, missing, none };
    struct Step {
        op what;
        const char *who;
        outcome expected;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // State is kept for each pair of requester and file. In the case of independent requesters, b
    // must parse on its first check although a has just loaded the file, and after a touch each of
    // them sees the change once.
    const Case cases[] = {
        {"the first load parses, then unchanged",
         {{op::check, "a", outcome::parsed}, {op::check, "a", outcome::unchanged}}},
        {"a plain load records the state too",
         {{op::plain, "a", outcome::parsed}, {op::check, "a", outcome::unchanged}}},
        {"touch parses again",
         {{op::check, "a", outcome::parsed},
          {op::touch, "", outcome::none},
          {op::check, "a", outcome::parsed},
          {op::check, "a", outcome::unchanged}}},
        {"nanoseconds count",
         {{op::check, "a", outcome::parsed},
          {op::touch_nanoseconds, "", outcome::none},
          {op::check, "a", outcome::parsed}}},
        {"a change of size alone is seen",
         {{op::check, "a", outcome::parsed},
          {op::edit_keeping_mtime, "", outcome::none},
          {op::check, "a", outcome::parsed}}},
        {"a changed include is seen",
         {{op::check, "a", outcome::parsed},
          {op::touch_include, "", outcome::none},
          {op::check, "a", outcome::parsed},
          {op::check, "a", outcome::unchanged}}},
        {"a #tryinclude file that appears is seen",
         {{op::check, "a", outcome::parsed},
          {op::create_try_include, "", outcome::none},
          {op::check, "a", outcome::parsed}}},
        {"invalid, then untouched, reads as unchanged",
         {{op::break_main, "", outcome::none},
          {op::check, "a", outcome::invalid},
          {op::check, "a", outcome::unchanged},
          {op::fix_main, "", outcome::none},
          {op::check, "a", outcome::parsed}}},
        {"a missing file is null and drops its entry",
         {{op::check, "a", outcome::parsed},
          {op::remove_main, "", outcome::none},
          {op::check, "a", outcome::missing},
          {op::restore_main, "", outcome::none},
          {op::check, "a", outcome::parsed}}},
        {"requesters are independent",
         {{op::check, "a", outcome::parsed},
          {op::check, "b", outcome::parsed},
          {op::check, "a", outcome::unchanged},
          {op::touch, "", outcome::none},
          {op::check, "a", outcome::parsed},
          {op::check, "b", outcome::parsed},
          {op::check, "b", outcome::unchanged}}},
        {"CONFIG_FLAG_NOCACHE neither reads nor writes the state",
         {{op::nocache_check, "a", outcome::parsed},
          {op::check, "a", outcome::parsed},
          {op::nocache_check, "a", outcome::parsed},
          {op::check, "a", outcome::unchanged}}},
    };
    // inc.conf exists in every case, while try.conf is absent until a step creates it. Its mere
    // appearance has to count as a change, although no file that was read has been altered.
    const std::string main_text = "[s]\n#include inc.conf\n#tryinclude try.conf\na = 1\n";
    int case_number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* A file of its own per case: the state is kept per full path. */
        std::string main = "main" + std::to_string(case_number++) + ".conf";
        write(main, main_text);
        write("inc.conf", "b = 2\n");
        remove("try.conf");
        // Declared outside the loop over steps, as the time is saved by remove_main and used by a
        // later restore_main.
        struct timespec removed_mtime = {};
        for (const auto &step : c.steps) {
            unsigned flags = 0;
            switch (step.what) {
            case op::check:
                flags = CONFIG_FLAG_FILEUNCHANGED;
                break;
            case op::plain:
                break;
            case op::nocache_check:
                flags = CONFIG_FLAG_FILEUNCHANGED | CONFIG_FLAG_NOCACHE;
                break;
            case op::touch:
                touch(main);
                break;
            case op::touch_nanoseconds: {
                struct timespec when = mtime_of(main);
                // The seconds stay as they are and the nanoseconds always change: 0 becomes 5, and
                // 5 would become 6. A comparison of whole seconds would miss it.
                when.tv_nsec = when.tv_nsec == 5 ? 6 : 5;
                set_mtime(main, when);
                break;
            }
            case op::edit_keeping_mtime: {
                struct timespec before = mtime_of(main);
                write(main, main_text + "c = 3\n");
                // write() has moved the time on, so the old one is put back. The file is then six
                // bytes longer with the same time, and the size is what gives the change away.
                set_mtime(main, before);
                break;
            }
            case op::touch_include:
                touch("inc.conf");
                break;
            case op::create_try_include:
                write("try.conf", "t = 1\n");
                break;
            case op::break_main:
                write(main, "[broken\n");
                break;
            case op::fix_main:
                write(main, main_text);
                break;
            case op::remove_main:
                // The time has to be read while the file still exists.
                removed_mtime = mtime_of(main);
                remove(main);
                break;
            case op::restore_main:
                write(main, main_text);
                // The file is now indistinguishable from the one loaded before. A parse in the
                // next step therefore proves that the failed load had dropped the remembered
                // state.
                set_mtime(main, removed_mtime);
                break;
            }
            if (step.expected == outcome::none) {
                continue;
            }
            loaded_config cfg(load(main.c_str(), step.who, flags));
            // Real configurations are sorted out first, then two of the statuses by name; what is
            // left is the missing file.
            outcome got = is_config(cfg.get())                       ? outcome::parsed
                          : cfg.get() == CONFIG_STATUS_FILEUNCHANGED ? outcome::unchanged
                          : cfg.get() == CONFIG_STATUS_FILEINVALID   ? outcome::invalid
                                                                     : outcome::missing;
            // The enumeration has no printed form of its own, so the values are compared as
            // numbers and the message below explains them.
            EXPECT_EQ(static_cast<int>(got), static_cast<int>(step.expected))
                << "requester " << step.who << " (0 parsed, 1 unchanged, 2 invalid, 3 missing)";
        }
    }
}

/* Whichever allocation fails, the load reports FILEINVALID, leaks nothing, and tries again. */
TEST_F(ConfigTest, AllocationFailureGivesInvalidAndLeaksNothing)
{
    // The text uses a template, inheritance, "+=", an include and a reopened section, so that
    // failures strike in many parts of the loader. "+=" joins text: a = 1 followed by a += 2 gives
    // 12.
    write("main.conf", "[t](!)\nk = 1\n[s](t)\na = 1\na += 2\n#include inc.conf\n[s](+)\nc = 3\n");
    write("inc.conf", "[u]\nb = 2\n");
    long live_before = pbx_test_live_allocations();
    bool completed = false;
    // Fails the first allocation, then the second, and so on, one for each load. The bound of 1000
    // ends the loop if no load ever completes, which the check after it reports.
    for (long k = 1; k < 1000 && !completed; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        pbx_test_fail_allocation(k);
        loaded_config cfg(load("main.conf", "oom", CONFIG_FLAG_FILEUNCHANGED));
        // Allocation number k was not reached, so the load ran with all its memory and every
        // earlier position has been tried. The result must then be complete.
        if (!pbx_test_allocation_failed()) {
            ASSERT_TRUE(is_config(cfg.get()));
            EXPECT_EQ(dump(cfg.get()), "[t](!)\nk=1\n[s]\nk=1 [inherited]\na=12\nc=3\n[u]\nb=2\n");
            completed = true;
            continue;
        }
        /* Not "unchanged": running out of memory must not count as having read the file. */
        ASSERT_EQ(cfg.get(), CONFIG_STATUS_FILEINVALID);
        // A refused load must give back all it had taken. Checking in each round ties a leak to
        // the allocation that caused it.
        EXPECT_EQ(pbx_test_live_allocations(), live_before);
    }
    EXPECT_TRUE(completed);
    EXPECT_THAT(log_lines(__LOG_ERROR),
                ::testing::Contains(HasSubstr("Out of memory while loading configuration file")));
}

TEST_F(ConfigTest, SeveralThreadsLoadAtOnce)
{
    write("main.conf", "[s]\n#include inc.conf\na = 1\n");
    write("inc.conf", "b = 2\n");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            // Eight threads share four names, so threads 0 and 4 both ask as thread0. Pairs thus
            // compete for the same remembered state, while the others work beside them on the same
            // files.
            std::string who = "thread" + std::to_string(t % 4);
            for (int i = 0; i < 50; ++i) {
                ast_config *cfg = load("main.conf", who.c_str(), CONFIG_FLAG_FILEUNCHANGED);
                if (is_config(cfg)) {
                    // b comes from the included file, so finding it shows that a configuration
                    // parsed during the race is whole.
                    wrong += !ast_variable_retrieve(cfg, "s", "b");
                    ast_config_destroy(cfg);
                } else if (cfg != CONFIG_STATUS_FILEUNCHANGED) {
                    ++wrong;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
