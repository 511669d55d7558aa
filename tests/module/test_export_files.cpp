/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Where the export commands write: the file named on the command line is opened only as a
 * regular file of the PBX's own user that no other user can read (or created so), never through
 * a link and never waiting on a FIFO; and no section whose name or values hold a line break is
 * ever written. Driven through the whole module with trunks provisioned by the simulator; the
 * files, their owners and modes, the console output and the log lines are asserted on.
 */
#include "asterisk.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "pbx/host.h"
// sorcery.h has a struct member called delete, which is a keyword in C++. The name is swapped for
// the length of that include and given back at once, since the class below needs the real keyword.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
}

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{

using pbxtest::module_name;

/* An unprivileged user that is not the PBX's (tests run as root inside the sandbox). */
constexpr uid_t other_user = 65534;
constexpr gid_t other_group = 65534;

// Most tests run once per command, because both must treat their destination alike. The line is
// the console form; " to FILE" is appended to it.
struct Command {
    const char *name;
    const char *line;
};
const Command commands[] = {
    {"primitives", "pjsip export vantora primitives"},
    {"wizard", "pjsip export vantora wizard"},
};

// Opens the path through links, so it shows what a reader of that name would get. An unreadable or
// missing file gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat() looks at the name itself, so a dangling symbolic link counts as existing.
bool exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Describes a link and not its target. On failure the test is marked failed but goes on, with a
// structure of zeros, so the caller may read the fields either way.
struct stat status_of(const std::string &path)
{
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

/*! The files of \a folder that an export writes first (".NAME.tmp-XXXXXX"). */
std::vector<std::string> temporary_files(const std::string &folder)
{
    // A folder that cannot be opened gives an empty list. Any name that contains ".tmp-" counts,
    // wherever in the name it stands.
    std::vector<std::string> found;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            if (strstr(entry->d_name, ".tmp-")) {
                found.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    return found;
}

void write_plain(const std::string &path, const std::string &contents, mode_t mode)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    // An explicit chmod() gives exactly the mode asked for, which creation alone would not: the
    // process's umask would take bits away.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Fixture with two trunks, one per provider, and a way to run a command that might block without
// hanging the whole test run.
class ExportFileTest : public pbxtest::ModuleTest
{
  protected:
    // extra_conf is appended behind the two trunks, so a test can add sections of its own to the
    // same file. The default adds nothing.
    void start(const std::string &extra_conf = "")
    {
        pbxtest::TestTrunk north = pbxtest::sample_trunk("north", "callharbor");
        north.retries = 0;
        const pbxtest::TestTrunk south = pbxtest::sample_trunk("south", "nx");
        ASSERT_TRUE(start_with(pbxtest::vantora_conf({north, south}) + extra_conf));
    }

    std::string path(const std::string &name) const
    {
        return host.config_dir() + "/" + name;
    }

    /*!
     * Runs \a line on a thread of its own, as a console would, and waits for it with a deadline.
     * A command still running then is stuck on \a path (a FIFO nobody reads): it is released by
     * reading the FIFO, and the test fails. \return what the command printed.
     */
    std::string run_with_deadline(const std::string &line, const std::string &path, int *result)
    {
        // The console thread sets done after storing its output, and printed is read after the
        // join below, so the string itself needs no lock.
        std::atomic<bool> done{false};
        std::string printed;
        std::thread console([&] {
            printed = host.command(line, result);
            done = true;
        });
        bool returned = pbxtest::TestHost::wait_for([&] { return done.load(); });
        EXPECT_TRUE(returned) << "'" << line << "' waits on " << path;
        if (!returned) {
            // Opening a FIFO for reading with O_NONBLOCK returns at once, and gives a writer
            // blocked in its own open() the reader it waits for.
            int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            // A released writer may fill the pipe and block again, so it is drained until the
            // command ends. The inner loop stops when read() returns 0, with no writer there, or
            // -1, with nothing to read yet.
            pbxtest::TestHost::wait_for([&] {
                char buffer[4096];
                while (reader >= 0 && read(reader, buffer, sizeof(buffer)) > 0) {
                }
                return done.load();
            });
            if (reader >= 0) {
                ::close(reader);
            }
        }
        // Joined on both paths: the thread refers to this function's locals and writes through the
        // caller's result pointer.
        console.join();
        return printed;
    }
};

/* --- what the file name may lead to --------------------------------------------------------- */

/*! A path prepared for one refused export, and what must hold of it afterwards. */
struct RefusedCase {
    const char *name;
    /*! Prepares \a export_path (in \a dir); \retval false when this machine cannot. */
    std::function<void(const std::string &dir, const std::string &export_path)> prepare;
    // The text expected in parentheses at the end of the log line.
    const char *reason;
    // Run after the refusal to show that the path, and whatever it leads to, is as prepare left
    // it.
    std::function<void(const std::string &dir, const std::string &export_path)> check;
};

// Known contents, so that a file that was emptied, appended to or rewritten is noticed.
const char victim_text[] = "someone else's file\n";

// Each entry sets up one path and expects one reason. Where a path has several oddities, the
// reason fixes which is reported: the link to another user's file is refused for being a link, not
// for its owner.
std::vector<RefusedCase> refused_cases()
{
    return {
        {"a symbolic link to a file of another user",
         [](const std::string &dir, const std::string &file) {
             const std::string victim = dir + "/victim.conf";
             write_plain(victim, victim_text, 0644);
             // Giving a file away needs root. On failure the assertion ends this lambda alone, so
             // the test looks for a fatal failure after calling it.
             ASSERT_EQ(chown(victim.c_str(), other_user, other_group), 0) << strerror(errno);
             ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
         },
         "it is a symbolic link",
         [](const std::string &dir, const std::string &) {
             const std::string victim = dir + "/victim.conf";
             EXPECT_EQ(read_file(victim), victim_text);
             // Contents, mode and owner are all compared, since an export through the link could
             // change any of them on the target.
             struct stat info = status_of(victim);
             EXPECT_EQ(info.st_mode & 07777, 0644u);
             EXPECT_EQ(info.st_uid, other_user);
         }},
        {"a dangling symbolic link",
         [](const std::string &dir, const std::string &file) {
             // The target does not exist, so an open that followed the link while creating would
             // make it. Its absence afterwards shows that the link was not followed.
             ASSERT_EQ(symlink((dir + "/made-through-the-link.conf").c_str(), file.c_str()), 0);
         },
         "it is a symbolic link",
         [](const std::string &dir, const std::string &file) {
             EXPECT_FALSE(exists(dir + "/made-through-the-link.conf"));
             // The link must also still be a link, and not have been replaced by a regular file.
             EXPECT_TRUE(S_ISLNK(status_of(file).st_mode));
         }},
        {"a FIFO nobody reads",
         [](const std::string &, const std::string &file) {
             // A plain open for writing would wait here until somebody reads, which is why the
             // refused exports run with a deadline.
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         "it is not a regular file",
         [](const std::string &, const std::string &file) {
             EXPECT_TRUE(S_ISFIFO(status_of(file).st_mode));
         }},
        {"a file of another user",
         [](const std::string &, const std::string &file) {
             // The mode is 0600, so that the owner is the one thing wrong with the file and the
             // reason cannot be its permissions.
             write_plain(file, victim_text, 0600);
             ASSERT_EQ(chown(file.c_str(), other_user, other_group), 0) << strerror(errno);
         },
         "it belongs to another user",
         [](const std::string &, const std::string &file) {
             EXPECT_EQ(read_file(file), victim_text);
             EXPECT_EQ(status_of(file).st_uid, other_user);
         }},
        {"an own file that every user may read",
         [](const std::string &, const std::string &file) { write_plain(file, victim_text, 0644); },
         "it is readable by other users; remove it or make it 0600",
         [](const std::string &, const std::string &file) {
             EXPECT_EQ(read_file(file), victim_text);
             // The refusal must not repair the file either: the mode stays 0644, and tightening it
             // is left to the user.
             EXPECT_EQ(status_of(file).st_mode & 07777, 0644u);
         }},
        {"an own file that its group may read",
         [](const std::string &, const std::string &file) { write_plain(file, victim_text, 0640); },
         "it is readable by other users; remove it or make it 0600",
         [](const std::string &, const std::string &file) {
             EXPECT_EQ(read_file(file), victim_text);
             // 0640 gives nothing to other users, so this case shows that read access for the
             // group is enough for a refusal.
             EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
         }},
    };
}

TEST_F(ExportFileTest, ExportRefusesAFileNameThatLeadsAnywhereButAnOwnPrivateRegularFile)
{
    start();
    int case_number = 0;
    for (const RefusedCase &c : refused_cases()) {
        for (const Command &command : commands) {
            SCOPED_TRACE(std::string(c.name) + ", " + command.name);
            // The number rises for each command as well as each case, so the six cases and two
            // commands use case1 to case12. Every run thus starts in an empty directory, with no
            // leftovers from the run before.
            const std::string dir = path("case" + std::to_string(++case_number));
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            const std::string file = dir + "/export.conf";
            c.prepare(dir, file);
            // An ASSERT inside prepare returns from the lambda and not from this test, so a
            // half-made setup has to be caught here.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            // Cleared after the preparation, so the counts below belong to this one export.
            host.clear_log();

            int result = -1;
            std::string printed =
                run_with_deadline(std::string(command.line) + " to " + file, file, &result);
            EXPECT_EQ(result, RESULT_FAILURE);
            EXPECT_THAT(printed, Not(HasSubstr("Wrote configuration")));
            // The expected message once, and then one error altogether: the refusal is reported a
            // single time, and without a second reason.
            EXPECT_EQ(count_logged("ERROR", "Unable to write " + file + " (" + c.reason + ")"), 1u);
            EXPECT_EQ(host.log_count("ERROR["), 1u);
            c.check(dir, file);
        }
    }
}

TEST_F(ExportFileTest, ExportIntoAFifoWithAReaderIsRefusedAndWritesNothingIntoIt)
{
    start();
    for (const Command &command : commands) {
        SCOPED_TRACE(command.name);
        const std::string fifo = path(std::string(command.name) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Non-blocking, because an ordinary open for reading would wait for a writer. With this
        // reader in place, an open for writing would succeed at once, so the refusal has to come
        // from the file's type and not from a failed open.
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        host.clear_log();

        int result = -1;
        run_with_deadline(std::string(command.line) + " to " + fifo, fifo, &result);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_EQ(count_logged("ERROR", "Unable to write " + fifo + " (it is not a regular file)"),
                  1u);
        char buffer[64];
        // 0 is end of file: the pipe is empty and no writer holds it. Bytes written by an export
        // would give a positive count.
        EXPECT_EQ(read(reader, buffer, sizeof(buffer)), 0) << "the export wrote into the FIFO";
        ::close(reader);
    }
}

TEST_F(ExportFileTest, ConcurrentReloadNeverWaitsForAnExportIntoAFifo)
{
    start();
    const std::string fifo = path("export.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both commands use the same FIFO, since a refused export leaves it in place.
    for (const Command &command : commands) {
        SCOPED_TRACE(command.name);
        host.clear_log();
        std::atomic<bool> reloaded{false};
        // Starts as an error, so a reload that does not finish normally cannot look like a
        // success.
        enum ast_module_reload_result reload_result = AST_MODULE_RELOAD_ERROR;
        int result = -1;
        // The reload runs beside the export without a fixed order between them. What is checked is
        // that neither keeps the other waiting, whichever comes first.
        std::thread reload([&] {
            reload_result = host.reload(module_name);
            reloaded = true;
        });
        run_with_deadline(std::string(command.line) + " to " + fifo, fifo, &result);
        EXPECT_TRUE(pbxtest::TestHost::wait_for([&] { return reloaded.load(); }))
            << "the reload waits for the export";
        if (!reloaded) {
            /* Whatever holds it, a reader of the FIFO lets it go. */
            int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            pbxtest::TestHost::wait_for([&] { return reloaded.load(); });
            if (reader >= 0) {
                ::close(reader);
            }
        }
        // reload_result is not atomic, so it is read after the join.
        reload.join();
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_EQ(reload_result, AST_MODULE_RELOAD_SUCCESS);
        EXPECT_EQ(count_logged("ERROR", "Unable to write " + fifo + " (it is not a regular file)"),
                  1u);
    }
}

TEST_F(ExportFileTest, ExportReplacesAnOwnPrivateFileAndCreatesANewOneOwnerOnly)
{
    start();
    // With 022 a file created with the usual 0666 would end up as 0644. The 0600 expected below
    // therefore has to come from the export itself and not from a strict umask.
    const mode_t umask_before = umask(022);
    for (const Command &command : commands) {
        SCOPED_TRACE(command.name);
        const std::string console = host.command(command.line);
        ASSERT_THAT(console, HasSubstr("[north]"));

        const std::string own = path(std::string(command.name) + "-own.conf");
        write_plain(own, std::string(5000, 'x') + "\n[stale]\ntype = endpoint\n", 0600);
        // The inode number is noted to tell a new file under the old name from the old file
        // rewritten.
        const struct stat before = status_of(own);
        int result = -1;
        EXPECT_EQ(host.command(std::string(command.line) + " to " + own, &result),
                  "Wrote configuration to " + own + "\n");
        EXPECT_EQ(result, RESULT_SUCCESS);
        const struct stat after = status_of(own);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced whole, not rewritten in place";
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        std::string written = read_file(own);
        EXPECT_THAT(written, StartsWith(";!\n;! Automatically generated configuration file\n"));
        EXPECT_THAT(written, Not(HasSubstr("xxx")));
        EXPECT_THAT(written, Not(HasSubstr("[stale]")));
        // The console text must appear in one piece somewhere after the header, the exact header
        // being of no interest here.
        EXPECT_NE(written.find(console), std::string::npos);

        const std::string fresh = path(std::string(command.name) + "-new.conf");
        EXPECT_EQ(host.command(std::string(command.line) + " to " + fresh, &result),
                  "Wrote configuration to " + fresh + "\n");
        EXPECT_EQ(result, RESULT_SUCCESS);
        const struct stat created = status_of(fresh);
        EXPECT_TRUE(S_ISREG(created.st_mode));
        // The new file had no earlier mode to take over, so this is the mode the export chooses by
        // itself.
        EXPECT_EQ(created.st_mode & 07777, 0600u);
        EXPECT_EQ(created.st_uid, geteuid());
        written = read_file(fresh);
        EXPECT_THAT(written, StartsWith(";!\n;! Automatically generated configuration file\n"
                                        ";! Filename: " +
                                        fresh + "\n"));
        EXPECT_NE(written.find(console), std::string::npos);
    }
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(umask_before);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(ExportFileTest, ExportThatHitsTheFileSizeLimitIsReportedAndLeavesTheOldExportWhole)
{
    start();
    /* Like a full disk: the header fits, the sections do not. */
    struct rlimit limit_before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit_before), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with EFBIG, which is the "File too large" expected in the log.
    void (*xfsz_before)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const Command &command : commands) {
        SCOPED_TRACE(command.name);
        host.clear_log();
        const std::string file = path(std::string(command.name) + "-limited.conf");
        const std::string good = ";! a good export of before\n[north]\ntype = endpoint\n";
        write_plain(file, good, 0600);
        struct rlimit limited = limit_before;
        // Lowers the soft limit alone. The hard limit stays, so the old value can be set again
        // afterwards.
        limited.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        int result = -1;
        std::string printed = host.command(std::string(command.line) + " to " + file, &result);
        // Restored before anything is checked, because the limit holds for every file this process
        // writes, not just the export.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit_before), 0);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_THAT(printed, Not(HasSubstr("Wrote configuration")));
        EXPECT_EQ(count_logged("ERROR", "Unable to write " + file + " (File too large)"), 1u);
        EXPECT_EQ(host.log_count("ERROR["), 1u);
        // The old export is compared in full, so a failure halfway through must not cost the user
        // the last good file.
        EXPECT_EQ(read_file(file), good) << "the failed export replaced nothing";
        EXPECT_THAT(temporary_files(host.config_dir()), ::testing::IsEmpty())
            << "and left no temporary file";
        ::unlink(file.c_str());
    }
    // The signal's disposition is process-wide too and goes back to what it was.
    signal(SIGXFSZ, xfsz_before);
}

TEST_F(ExportFileTest, WizardExportWithoutEndpointsLeavesNoFileBehind)
{
    /* no res_pjsip: no object type is served */
    ASSERT_TRUE(start_with("", {.order = pbxtest::LoadOrder::module_alone}));
    // Two destinations: a name that does not exist and must not appear, and an own private file
    // that the export could replace but must leave alone.
    const std::string fresh = path("never.conf");
    const std::string own = path("kept.conf");
    // 0600 keeps the file acceptable as a destination, so the failure is due to the lack of
    // endpoints and not to the file.
    write_plain(own, "kept as it was\n", 0600);
    for (const std::string &file : {fresh, own}) {
        SCOPED_TRACE(file);
        host.clear_log();
        int result = -1;
        host.command("pjsip export vantora wizard to " + file, &result);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_EQ(count_logged("ERROR", "Unable to find any Vantora endpoints"), 1u);
    }
    EXPECT_FALSE(exists(fresh));
    EXPECT_EQ(read_file(own), "kept as it was\n");
}

/* --- what the sections may hold ------------------------------------------------------------- */

/*!
 * Maps a writable memory wizard of the test's own behind res_pjsip's endpoints (for as long as
 * res_pjsip's instance lives), so that objects can be placed beside the module's through the
 * platform. The primitives export asks every wizard of the type, so it meets such an object
 * carrying the trunk marker as it would meet one of its own.
 */
void map_planting_wizard()
{
    // Needs res_pjsip loaded, so start() comes first. The assertions return from this function
    // alone, and the caller checks for a fatal failure before planting anything.
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    ASSERT_NE(sorcery, nullptr);
    // The wizard goes last, behind those already serving endpoints. The duplicate flag lets the
    // mapping through even if the type already has a memory wizard.
    ASSERT_EQ(
        __ast_sorcery_object_type_insert_wizard(sorcery, "endpoint", "export_files_test", "memory",
                                                "planted", AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE,
                                                AST_SORCERY_WIZARD_POSITION_LAST, nullptr, nullptr),
        AST_SORCERY_APPLY_SUCCESS);
}

/*! One endpoint in the planting wizard, from its creation to its scope's end. */
class PlantedEndpoint
{
  public:
    // Allocates the object, applies the fields and then stores it, in that order: the stored
    // endpoint must already carry the marker that makes the export take it for a trunk's object.
    PlantedEndpoint(const std::string &id,
                    const std::vector<std::pair<std::string, std::string>> &fields)
    {
        struct ast_sorcery *sorcery = ast_sip_get_sorcery();
        object_ = ast_sorcery_alloc(sorcery, "endpoint", id.c_str());
        EXPECT_NE(object_, nullptr);
        struct ast_variable *list = nullptr;
        struct ast_variable *tail = nullptr;
        for (const auto &[name, value] : fields) {
            // The returned tail is passed back in on the next round, so fields are appended in the
            // order given without walking the list again.
            tail = ast_variable_list_append_hint(&list, tail,
                                                 ast_variable_new(name.c_str(), value.c_str(), ""));
        }
        EXPECT_EQ(ast_sorcery_objectset_apply(sorcery, object_, list), 0);
        // Applying the fields does not take the list over, so it is freed here.
        ast_variables_destroy(list);
        EXPECT_EQ(ast_sorcery_create(sorcery, object_), 0);
    }
    ~PlantedEndpoint()
    {
        // Deletes the stored object if res_pjsip's sorcery instance is still there; without one
        // there is nothing to delete from.
        if (struct ast_sorcery *sorcery = ast_sip_get_sorcery(); sorcery && object_) {
            ast_sorcery_delete(sorcery, object_);
        }
        // Gives back the reference from the allocation. ao2_cleanup() accepts null, so a failed
        // allocation needs no test of its own.
        ao2_cleanup(object_);
    }
    // A copy would delete and release the same object a second time.
    PlantedEndpoint(const PlantedEndpoint &) = delete;
    PlantedEndpoint &operator=(const PlantedEndpoint &) = delete;

  private:
    void *object_ = nullptr;
};

// One endpoint to plant and the log line expected for it. In that line a line feed from the object
// appears as the two characters \n, so the message itself stays on one line.
struct BrokenObjectCase {
    const char *name;
    std::string id;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
};

TEST_F(ExportFileTest, PrimitivesExportRefusesAnObjectWithALineBreakAndWritesTheRest)
{
    start();
    map_planting_wizard();
    // The mapping helper can fail with an ASSERT of its own, and planting would then go to some
    // other wizard or none.
    if (HasFatalFailure()) {
        return;
    }
    // Taken before anything is planted: the text that must come out unchanged beside each broken
    // object.
    const std::string clean = host.command("pjsip export vantora primitives");
    ASSERT_THAT(clean, HasSubstr("\n[north]\ntype = endpoint\n"));
    const BrokenObjectCase cases[] = {
        {"a line feed in a value",
         "planted",
         {{"context", "from-north\n[evil]\ntype = endpoint"}, {"@vantora", "north"}},
         "Unable to export endpoint 'planted': field 'context' holds a line break"},
        {"a carriage return in a value",
         "planted",
         {{"context", "from-north\r[evil]"}, {"@vantora", "north"}},
         "Unable to export endpoint 'planted': field 'context' holds a line break"},
        {"a line break in the trunk marker",
         "planted",
         {{"context", "from-north"}, {"@vantora", "north\n[evil]"}},
         "Unable to export endpoint 'planted': field '@vantora' holds a line break"},
        {"a line break in an extended field's name",
         "planted",
         {{"@note\n[evil]", "x"}, {"@vantora", "north"}},
         "Unable to export endpoint 'planted': field '@note\\n[evil]' holds a line break"},
        {"a line break in the id",
         "planted\n[evil]",
         {{"context", "from-north"}, {"@vantora", "north"}},
         "Unable to export endpoint 'planted\\n[evil]': its name holds a line break"},
    };
    for (const BrokenObjectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop. Its destructor takes the object out again, so the next
        // case can use the id "planted" anew.
        PlantedEndpoint planted(c.id, c.fields);
        const std::string file = path("primitives.conf");
        // The empty string stands for the console. The file is the same in each case, so from the
        // second case on the export replaces the one before.
        for (const std::string &destination : {std::string(), file}) {
            SCOPED_TRACE(destination.empty() ? "console" : "file");
            host.clear_log();
            int result = -1;
            std::string printed =
                host.command("pjsip export vantora primitives" +
                                 (destination.empty() ? "" : " to " + destination),
                             &result);
            // A partial export counts as a failure and does not print the success line, yet the
            // remaining sections are written, to the file as well.
            EXPECT_EQ(result, RESULT_FAILURE);
            EXPECT_EQ(count_logged("ERROR", c.error), 1u);
            EXPECT_EQ(host.log_count("ERROR["), 1u);
            const std::string written = destination.empty() ? printed : read_file(file);
            EXPECT_THAT(printed, Not(HasSubstr("Wrote configuration")));
            EXPECT_THAT(written, Not(HasSubstr("[evil]")));
            // No closing bracket, so an id that continues with a line feed is matched as well.
            EXPECT_THAT(written, Not(HasSubstr("[planted")));
            /* Everything else is written as it would be without the broken object. */
            EXPECT_NE(written.find(clean), std::string::npos);
        }
    }
}

TEST_F(ExportFileTest, WizardExportRefusesASectionWithALineBreakAndWritesTheRest)
{
    /* The trunk file's parser keeps a carriage return inside a line. */
    start("[east]\ntype = vantora\nprovider = callharbor\nkeycode = nosuchkeycode000222\n"
          "config_retries = 0\nendpoint/context = from-east\r[evil]\n"
          "\n[we\rst]\ntype = vantora\nprovider = callharbor\nkeycode = nosuchkeycode000333\n"
          "config_retries = 0\n");
    // "east" has the carriage return in a value and "we\rst" in its name. Their keycodes lead to
    // no trunk, but sections without a record are still exported with their file keys, so both
    // reach the line break check.
    const std::string file = path("wizard.conf");
    for (const std::string &destination : {std::string(), file}) {
        SCOPED_TRACE(destination.empty() ? "console" : "file");
        host.clear_log();
        int result = -1;
        std::string printed = host.command("pjsip export vantora wizard" +
                                               (destination.empty() ? "" : " to " + destination),
                                           &result);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_EQ(
            count_logged(
                "ERROR",
                "Unable to export wizard 'east': field 'endpoint/context' holds a line break"),
            1u);
        EXPECT_EQ(count_logged("ERROR", "Unable to export wizard 'we\\rst': its name holds a line "
                                        "break"),
                  1u);
        // One error for each of the two refused sections, and none for north or south.
        EXPECT_EQ(host.log_count("ERROR["), 2u);
        EXPECT_THAT(printed, Not(HasSubstr("Wrote configuration")));
        const std::string written = destination.empty() ? printed : read_file(file);
        EXPECT_THAT(written, HasSubstr("\n[north]\ntype = wizard\n"));
        EXPECT_THAT(written, HasSubstr("\n[south]\ntype = wizard\n"));
        // The section is dropped whole and not written without the offending field.
        EXPECT_THAT(written, Not(HasSubstr("[east]")));
        EXPECT_THAT(written, Not(HasSubstr("[evil]")));
        // Covers the entire output, header included when it goes to a file, so the raw name of the
        // second section cannot have slipped through either.
        EXPECT_THAT(written, Not(HasSubstr("\r")));
    }
}

TEST_F(ExportFileTest, FileNameWithALineBreakIsRefused)
{
    start();
    for (const Command &command : commands) {
        SCOPED_TRACE(command.name);
        host.clear_log();
        const std::string file = path("two\nlines.conf");
        int result = -1;
        // The quotes hand the name to the command as a single word with its line feed in it.
        host.command(std::string(command.line) + " to \"" + file + "\"", &result);
        EXPECT_EQ(result, RESULT_FAILURE);
        // The log line shows the name with its line feed escaped: "two\nlines.conf" is logged with
        // a backslash and an n.
        EXPECT_EQ(count_logged("ERROR", "Unable to write " + path("two\\nlines.conf") +
                                            " (the name holds a line break)"),
                  1u);
        EXPECT_FALSE(exists(file));
    }
}

} // namespace
