/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What the module trusts of the documents it keeps across restarts and of the provider's
 * answers. The folder of the kept documents and each file in it are used only when they are the
 * PBX user's alone: a link, a folder or file others may open, one that is too large or of another
 * user is refused with an error, and nothing is read, written or deleted through it; a reload
 * deletes only the files the module wrote. A kept document stands in only when the provider could
 * not be reached or failed; when the provider refuses the trunk, the trunk goes down and its kept
 * document with it, so that no later restart brings it back.
 */
#include "asterisk.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

namespace
{

using pbxtest::block_of;
using pbxtest::FaultRule;
using pbxtest::fetch_line;
using pbxtest::module_name;
using pbxtest::TestTrunk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

const char show_trunks[] = "pjsip show vantora trunks";
/* An unprivileged user that is not the PBX's. */
constexpr uid_t other_user = 65534;
constexpr gid_t other_group = 65534;
/* The largest kept file the module reads: a document as large as an answer may be, and room
 * for what is kept beside it. */
constexpr size_t kept_file_max = (1u << 20) + 4096;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/*! Writes \a text to \a path with mode \a mode (as given, whatever the umask). */
void write_file(const std::string &path, const std::string &text, fs::perms mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

constexpr fs::perms private_file = fs::perms::owner_read | fs::perms::owner_write;

/*! A kept file as the module writes it: what the document was fetched for, when, and it. */
std::string kept_text(const std::string &provider, const std::string &keycode,
                      const std::string &document)
{
    return "{\"provider\": \"" + provider + "\", \"keycode\": \"" + keycode +
           "\", \"fetched_at\": 1781778067, \"document\": " + document + "}";
}

/*! The kept text of \a trunk's document, padded (in a member the module ignores) to \a size
 * bytes. */
std::string kept_text_of_size(const TestTrunk &trunk, size_t size)
{
    std::string text =
        kept_text(trunk.provider, trunk.keycode, trunk.document().set("padding", "\"\"").text());
    text.insert(text.rfind("\"padding\": \"") + 12, std::string(size - text.size(), 'p'));
    return text;
}

/*!
 * What the entry at \a path is, as far as the module could change it: its kind, mode and owner,
 * a file's size and contents (hashed), a link's target, a folder's entries. "missing" when there
 * is none.
 */
std::string entry_state(const std::string &path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return "missing";
    }
    std::ostringstream state;
    state << std::oct << (info.st_mode & 07777) << std::dec << " uid " << info.st_uid;
    if (S_ISLNK(info.st_mode)) {
        state << " link to " << fs::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
        std::string contents = read_file(path);
        state << " file of " << contents.size() << " bytes #" << std::hash<std::string>()(contents);
    } else if (S_ISDIR(info.st_mode)) {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(path)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        state << " folder {";
        for (const std::string &name : names) {
            state << " " << name << ": " << entry_state(path + "/" + name) << ";";
        }
        state << " }";
    } else {
        state << " other";
    }
    return state.str();
}

/*! Whether \a path (and what it holds) could be given to another user: only root can. */
bool give_to_other_user(const std::string &path)
{
    if (geteuid() != 0 || chown(path.c_str(), other_user, other_group) != 0) {
        return false;
    }
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto &entry : fs::directory_iterator(path)) {
            if (chown(entry.path().c_str(), other_user, other_group) != 0) {
                return false;
            }
        }
    }
    return true;
}

/*! The provider's provisioning server closes every connection unanswered. */
void provisioning_refuses(pbxtest::SimulatorClient &sim)
{
    sim.add_fault({.fault = "refuse", .service = "provisioning"});
}

/*! A trunk of these tests: no retries, a time-out of a second, its own keycode and user. */
TestTrunk trust_trunk(const std::string &name, const std::string &provider = "callharbor")
{
    TestTrunk trunk = pbxtest::make_trunk(name, provider, "trust-" + name + "-0123456789");
    trunk.timeout_ms = 1000;
    return trunk;
}

class KeptDocumentTrust : public pbxtest::ModuleTest
{
  protected:
    std::string folder() const
    {
        return host.var_dir() + "/vantora";
    }
    std::string kept_path(const std::string &file) const
    {
        return folder() + "/" + file;
    }
    /*! A folder beside the variable-data directory, removed with the host. */
    std::string elsewhere() const
    {
        std::string path = fs::path(host.var_dir()).parent_path().string() + "/elsewhere";
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    /*! The folder of the kept documents, made as the module makes it. */
    void make_folder() const
    {
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all);
    }

    static pbxtest::HostOptions options(const std::string &var_dir = std::string())
    {
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
        options.var_dir = var_dir;
        return options;
    }

    /*! The warnings that say a kept document stands in for trunk \a name's fetch. */
    std::vector<std::string> stand_in_lines(const std::string &name) const
    {
        std::vector<std::string> lines;
        for (const std::string &line : host.log_lines_containing(" " + name + ": ")) {
            if (line.find(", using the document fetched at ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

/* --- the folder ---------------------------------------------------------------------------- */

TEST_F(KeptDocumentTrust, LinkedFolderIsNeitherReadNorWrittenNorEmptied)
{
    const TestTrunk north = trust_trunk("north");
    const TestTrunk south = trust_trunk("south", "nx");
    /* Where the link leads: a folder of the PBX user's alone, holding a good kept document of
     * each trunk, one of a trunk that is in no vantora.conf, and a temporary file. */
    const std::string target = elsewhere();
    write_file(target + "/north.json",
               kept_text(north.provider, north.keycode, north.document().text()), private_file);
    write_file(target + "/south.json",
               kept_text(south.provider, south.keycode, south.document().text()), private_file);
    write_file(target + "/departed.json",
               kept_text("callharbor", "trust-departed-0123456789", north.document().text()),
               private_file);
    write_file(target + "/north.json.tmp-Ab12Cd", "a write that never finished", private_file);
    const std::string planted = entry_state(target);
    fs::create_directories(host.var_dir());
    fs::create_directory_symlink(target, folder());

    write_trunks({north, south});
    provisioning_refuses(sim);
    ASSERT_TRUE(start());
    const std::string refused = "The folder of the kept documents '" + folder() +
                                "' is not used: it is a symbolic link; no document is kept or read";
    EXPECT_EQ(count_logged("ERROR", refused), 1u);
    const std::string shown = host.command(show_trunks);
    for (const TestTrunk *trunk : {&north, &south}) {
        SCOPED_TRACE(trunk->name);
        EXPECT_EQ(objects_of(trunk->name), 0u) << "no document reached through the link";
        EXPECT_THAT(stand_in_lines(trunk->name), IsEmpty());
        EXPECT_THAT(fetch_line(shown, trunk->name), StartsWith("fetch failed: "));
    }
    EXPECT_EQ(entry_state(target), planted);

    /* The provider answers again: the trunks come up, and still nothing goes through the link. */
    sim.clear_faults();
    serve({north, south});
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_GT(objects_of("north"), 0u);
    EXPECT_GT(objects_of("south"), 0u);
    EXPECT_EQ(count_logged("ERROR", refused), 1u) << "the pass that would keep them says why not";
    host.stop(); /* every write is done now */
    EXPECT_EQ(entry_state(target), planted);
    EXPECT_TRUE(fs::is_symlink(folder()));
}

TEST_F(KeptDocumentTrust, FolderIsUsedOnlyWhenItIsThePbxUsersAlone)
{
    struct Case {
        const char *name;
        /*! Makes the folder at the path given, holding the trunk's good kept document \a kept;
         * false: it cannot be made here (the case is left out). */
        std::function<bool(const std::string &folder, const std::string &kept)> make;
        const char *why;
    };
    auto with_mode = [](fs::perms mode) {
        return [mode](const std::string &folder, const std::string &kept) {
            fs::create_directories(folder);
            write_file(folder + "/north.json", kept, private_file);
            fs::permissions(folder, mode);
            return true;
        };
    };
    const Case cases[] = {
        {"others_may_open",
         with_mode(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec),
         "other users may open it (make it 0700)"},
        {"group_may_enter", with_mode(fs::perms::owner_all | fs::perms::group_exec),
         "other users may open it (make it 0700)"},
        {"a_file",
         [](const std::string &folder, const std::string &kept) {
             write_file(folder, kept, private_file);
             return true;
         },
         "it is not a folder"},
        {"another_users",
         [&](const std::string &folder, const std::string &kept) {
             with_mode(fs::perms::owner_all)(folder, kept);
             return give_to_other_user(folder);
         },
         "it belongs to another user"},
    };
    const TestTrunk north = trust_trunk("north");
    write_trunks({north});
    const std::string kept = kept_text(north.provider, north.keycode, north.document().text());
    const std::string root = fs::path(host.var_dir()).parent_path().string();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string var_dir = root + "/var-" + c.name;
        const std::string folder = var_dir + "/vantora";
        fs::create_directories(var_dir);
        if (!c.make(folder, kept)) {
            continue; /* another user's folder needs root */
        }
        const std::string made = entry_state(folder);
        const std::string refused = "The folder of the kept documents '" + folder +
                                    "' is not used: " + c.why + "; no document is kept or read";

        /* With the provider down, the document in it does not stand in. */
        sim.clear_faults();
        provisioning_refuses(sim);
        host.clear_log();
        ASSERT_TRUE(host.start(options(var_dir)));
        EXPECT_EQ(count_logged("ERROR", refused), 1u);
        EXPECT_EQ(objects_of("north"), 0u);
        EXPECT_THAT(stand_in_lines("north"), IsEmpty());
        EXPECT_EQ(entry_state(folder), made);

        /* With the provider up, the fetched document is not kept there. */
        sim.clear_faults();
        serve({north});
        host.clear_log();
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
        EXPECT_GT(objects_of("north"), 0u);
        EXPECT_EQ(count_logged("ERROR", refused), 1u);
        host.stop(); /* every write is done now */
        EXPECT_EQ(entry_state(folder), made) << "neither repaired nor written to";
    }
}

/* --- the files ----------------------------------------------------------------------------- */

TEST_F(KeptDocumentTrust, KeptFileIsUsedOnlyWhenItIsThePbxUsersAloneAndNotTooLarge)
{
    struct Case {
        const char *name;
        /*! Makes the trunk's kept file at the path given; false: it cannot be made here (the
         * case is left out). */
        std::function<bool(const std::string &path, const TestTrunk &trunk)> make;
        /*! Why the file is not used; null: it is used. */
        const char *why;
    };
    const std::string target = elsewhere();
    auto kept_of = [](const TestTrunk &trunk) {
        return kept_text(trunk.provider, trunk.keycode, trunk.document().text());
    };
    auto with_mode = [&](fs::perms mode) {
        return [=](const std::string &path, const TestTrunk &trunk) {
            write_file(path, kept_of(trunk), mode);
            return true;
        };
    };
    /* The size is that of the file, whatever it holds: these are good kept documents. */
    auto of_size = [](size_t size) {
        return [=](const std::string &path, const TestTrunk &trunk) {
            write_file(path, kept_text_of_size(trunk, size), private_file);
            return true;
        };
    };
    const Case cases[] = {
        {"usable", with_mode(private_file), nullptr},
        {"linked",
         [&](const std::string &path, const TestTrunk &trunk) {
             write_file(target + "/linked.json", kept_of(trunk), private_file);
             fs::create_symlink(target + "/linked.json", path);
             return true;
         },
         "it is a symbolic link"},
        {"others_may_read",
         with_mode(private_file | fs::perms::group_read | fs::perms::others_read),
         "other users may read it (make it 0600)"},
        {"group_may_write", with_mode(private_file | fs::perms::group_write),
         "other users may read it (make it 0600)"},
        {"a_folder",
         [](const std::string &path, const TestTrunk &) {
             fs::create_directory(path);
             fs::permissions(path, fs::perms::owner_all);
             return true;
         },
         "it is not a regular file"},
        {"another_users",
         [&](const std::string &path, const TestTrunk &trunk) {
             write_file(path, kept_of(trunk), private_file);
             return give_to_other_user(path);
         },
         "it belongs to another user"},
        {"a_byte_too_large", of_size(kept_file_max + 1),
         "it is larger than a kept document can be"},
        {"as_large_as_can_be", of_size(kept_file_max), nullptr},
    };
    make_folder();
    std::vector<TestTrunk> trunks;
    std::vector<const Case *> made;
    for (const Case &c : cases) {
        TestTrunk trunk = trust_trunk(c.name);
        if (!c.make(kept_path(std::string(c.name) + ".json"), trunk)) {
            continue; /* another user's file needs root */
        }
        trunks.push_back(trunk);
        made.push_back(&c);
    }
    const std::string folder_made = entry_state(folder());
    const std::string target_made = entry_state(target);
    write_trunks(trunks);
    provisioning_refuses(sim);
    ASSERT_TRUE(start());

    const std::string shown = host.command(show_trunks);
    for (const Case *c : made) {
        SCOPED_TRACE(c->name);
        const std::string name = c->name;
        const std::string refused =
            name + ": the kept document '" + folder() + "/" + name + ".json' is not used: ";
        if (!c->why) {
            EXPECT_THAT(stand_in_lines(name), ::testing::SizeIs(1));
            EXPECT_EQ(pbxtest::object_field("auth", name + "-oauth", "username"), name + "-user");
            EXPECT_THAT(fetch_line(shown, name), StartsWith("cached (fetched at "));
            EXPECT_EQ(host.log_count(refused), 0u);
            continue;
        }
        EXPECT_EQ(count_logged("ERROR", refused + c->why), 1u);
        EXPECT_EQ(host.log_count(refused), 1u) << "one line says why";
        EXPECT_THAT(stand_in_lines(name), IsEmpty());
        EXPECT_EQ(objects_of(name), 0u);
        /* Once four fetches to the host have failed, the others are not tried in this pass. */
        EXPECT_THAT(fetch_line(shown, name),
                    ::testing::AnyOf(StartsWith("fetch failed: "), StartsWith("not fetched: ")));
    }
    EXPECT_EQ(entry_state(folder()), folder_made) << "no file is repaired, replaced or deleted";
    EXPECT_EQ(entry_state(target), target_made);
}

TEST_F(KeptDocumentTrust, ReloadDeletesOnlyTheFilesTheModuleWrote)
{
    const TestTrunk stays = trust_trunk("stays");
    const TestTrunk leaves = trust_trunk("leaves");
    ASSERT_TRUE(start_with({stays, leaves}));
    ASSERT_TRUE(pbxtest::TestHost::wait_for([&] {
        return fs::exists(kept_path("stays.json")) && fs::exists(kept_path("leaves.json"));
    }));

    struct Case {
        const char *file;
        /*! Makes the file at the path given; null: the module wrote it. */
        std::function<void(const std::string &path)> make;
        enum { deleted, kept } fate;
    };
    auto holding = [](const std::string &text, fs::perms mode = private_file) {
        return [=](const std::string &path) { write_file(path, text, mode); };
    };
    const std::string document = leaves.document().text();
    const std::string target = elsewhere();
    write_file(target + "/linked.json", kept_text("callharbor", "trust-linked", document),
               private_file);
    const Case cases[] = {
        /* What the module wrote: the document of the trunk that leaves, temporary files. */
        {"leaves.json", nullptr, Case::deleted},
        {"leaves.json.tmp-Ab12Cd", holding("a write that never finished"), Case::deleted},
        {"stays.json.tmp-000000", holding(kept_text("callharbor", stays.keycode, document)),
         Case::deleted},
        /* Files of other names, or that are no kept document, or not the PBX user's alone. */
        {"notes.json", holding(R"({"note": "valid JSON, but no kept document"})"), Case::kept},
        {"list.json", holding(R"(["callharbor", "trust-leaves-0123456789"])"), Case::kept},
        {"undated.json",
         holding(R"({"provider": "callharbor", "keycode": "k", "fetched_at": "yesterday", )"
                 R"("document": {}})"),
         Case::kept},
        {"no_document.json",
         holding(R"({"provider": "callharbor", "keycode": "k", "fetched_at": 1, )"
                 R"("document": "none"})"),
         Case::kept},
        {"broken.json", holding("{\"provider\": \"callharbor\", "), Case::kept},
        {"Capital.json", holding(kept_text("callharbor", "trust-capital", document)), Case::kept},
        {"open.json",
         holding(kept_text("callharbor", "trust-open", document),
                 private_file | fs::perms::group_read),
         Case::kept},
        {"linked.json",
         [&](const std::string &path) { fs::create_symlink(target + "/linked.json", path); },
         Case::kept},
        {"leaves.json.tmp-Ab12C", holding("five letters"), Case::kept},
        {"leaves.json.tmp-Ab12Cd7", holding("seven letters"), Case::kept},
        {"leaves.json.tmp-Ab_2Cd", holding("not a letter"), Case::kept},
        {"leaves.json.bak", holding(kept_text("callharbor", "trust-backup", document)), Case::kept},
        {"stays.json", nullptr, Case::kept},
    };
    for (const Case &c : cases) {
        if (c.make) {
            c.make(kept_path(c.file));
        }
    }
    std::map<std::string, std::string> before;
    for (const Case &c : cases) {
        before[c.file] = entry_state(kept_path(c.file));
        ASSERT_NE(before[c.file], "missing") << c.file;
    }
    const std::string target_before = entry_state(target);

    reload_with({stays});
    host.stop(); /* every write is done now */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.fate == Case::deleted) {
            EXPECT_EQ(entry_state(kept_path(c.file)), "missing");
        } else if (std::string(c.file) == "stays.json") {
            EXPECT_TRUE(fs::is_regular_file(kept_path(c.file))) << "kept anew";
        } else {
            EXPECT_EQ(entry_state(kept_path(c.file)), before[c.file]);
        }
    }
    EXPECT_EQ(entry_state(target), target_before);
}

/* --- when the kept document stands in ------------------------------------------------------ */

/*! What becomes of a trunk whose fetch fails at a restart while its kept document is there. */
enum class Outcome {
    stands_in, /*!< the kept document stands in: the trunk is built as before */
    goes_down, /*!< the provider refused the trunk: no objects, and the kept document goes */
};

struct FallbackCase {
    const char *name;
    const char *provider;
    /*! Makes the fetch of \a trunk fail as the case says. */
    std::function<void(pbxtest::SimulatorClient &sim, const TestTrunk &trunk)> fault;
    Outcome outcome;
    /*! stands_in: the reason the warning gives; goes_down: the listing's fetch line. */
    ::testing::Matcher<std::string> says;
};

/*! A fault of kind \a kind (status, reset, ...) for the trunk's keycode, with \a status and
 * \a body when given. */
std::function<void(pbxtest::SimulatorClient &, const TestTrunk &)>
fault_of(const std::string &kind, std::optional<int> status = std::nullopt,
         std::optional<std::string> body = std::nullopt)
{
    return [=](pbxtest::SimulatorClient &sim, const TestTrunk &trunk) {
        FaultRule rule;
        rule.fault = kind;
        rule.keycode = trunk.keycode;
        rule.status = status;
        rule.body = body;
        if (body) {
            rule.content_type = "text/html";
        }
        if (kind == "delay") {
            rule.delay_ms = 60000;
        }
        if (kind == "large") {
            rule.size = 2 << 20;
        }
        sim.add_fault(rule);
    };
}

/*! The provider serves \a trunk's document changed by \a change (text to text). */
std::function<void(pbxtest::SimulatorClient &, const TestTrunk &)>
serves(std::function<std::string(const TestTrunk &)> change)
{
    return [=](pbxtest::SimulatorClient &sim, const TestTrunk &trunk) {
        sim.put_document(trunk.provider, trunk.keycode, change(trunk));
    };
}

TEST_F(KeptDocumentTrust, KeptDocumentStandsInOnlyWhenTheProviderCouldNotBeReachedOrFailed)
{
    using ::testing::Eq;
    const std::string html = "<html>Sorry</html>";
    const FallbackCase cases[] = {
        {"refused_connection", "callharbor", fault_of("refuse"), Outcome::stands_in,
         Eq("provider unreachable")},
        {"no_answer_in_time", "callharbor", fault_of("delay"), Outcome::stands_in,
         Eq("provider unreachable")},
        {"untrusted_certificate", "nx",
         [](pbxtest::SimulatorClient &sim, const TestTrunk &) {
             sim.set_untrusted({"provision.nx.example"});
         },
         Outcome::stands_in, Eq("TLS failure")},
        {"server_error", "callharbor", fault_of("status", 503, html), Outcome::stands_in,
         Eq("provider failed (HTTP 503)")},
        {"redirect", "callharbor", fault_of("status", 302, html), Outcome::stands_in,
         Eq("provider failed (a redirect, HTTP 302 from provision.callharbor.example)")},
        {"too_large", "callharbor", fault_of("large"), Outcome::stands_in,
         Eq("unusable answer (answer larger than 1048576 bytes)")},
        {"cut_short", "callharbor", fault_of("reset"), Outcome::stands_in,
         StartsWith("unusable answer (")},
        {"nul_byte", "callharbor",
         serves([](const TestTrunk &t) { return t.document().text() + std::string(1, '\0'); }),
         Outcome::stands_in, Eq("unusable answer (the answer holds a NUL byte)")},
        {"not_json", "callharbor", fault_of("status", 200, html), Outcome::stands_in,
         Eq("unusable answer (the answer is not a JSON document)")},
        {"not_found", "callharbor",
         [](pbxtest::SimulatorClient &sim, const TestTrunk &trunk) {
             sim.delete_document(trunk.provider, trunk.keycode);
         },
         Outcome::goes_down,
         Eq("refused by the provider: HTTP 404 from provision.callharbor.example")},
        {"forbidden", "callharbor", fault_of("status", 403, html), Outcome::goes_down,
         Eq("refused by the provider: HTTP 403 from provision.callharbor.example")},
        {"failure_with_message", "callharbor", serves([](const TestTrunk &t) {
             return t.document()
                 .set_string("query_status", "FAILURE")
                 .set_string("message", "Keycode suspended")
                 .text();
         }),
         Outcome::goes_down, Eq("refused by the provider: FAILURE (Keycode suspended)")},
        {"denied", "callharbor", serves([](const TestTrunk &t) {
             return t.document().set_string("query_status", "DENIED").text();
         }),
         Outcome::goes_down, Eq("refused by the provider: DENIED")},
    };
    std::vector<TestTrunk> trunks;
    for (const FallbackCase &c : cases) {
        trunks.push_back(trust_trunk(c.name, c.provider));
    }
    ASSERT_TRUE(start_with(trunks));
    const pbxtest::Snapshot built = pbxtest::snapshot_store();
    host.stop(); /* every write is done now */
    std::map<std::string, std::string> kept;
    for (const TestTrunk &trunk : trunks) {
        ASSERT_FALSE(pbxtest::trunk_keys(built, trunk.name).empty()) << trunk.name;
        kept[trunk.name] = entry_state(kept_path(trunk.name + ".json"));
        ASSERT_NE(kept[trunk.name], "missing") << trunk.name;
    }

    for (size_t i = 0; i < std::size(cases); ++i) {
        cases[i].fault(sim, trunks[i]);
    }
    host.clear_log();
    ASSERT_TRUE(host.start(options()));

    const pbxtest::Snapshot now = pbxtest::snapshot_store();
    const std::string shown = host.command(show_trunks);
    const std::regex stand_in("WARNING\\[\\d+\\]: \\S+ \\S+: (\\S+): (.*), using the document "
                              "fetched at (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)$");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const FallbackCase &c = cases[i];
        const std::string &name = trunks[i].name;
        SCOPED_TRACE(name);
        std::vector<std::string> lines = stand_in_lines(name);
        EXPECT_EQ(host.log_count("Trunk '" + name + "' is taken down"), 0u)
            << "it was not up before this start";
        if (c.outcome == Outcome::stands_in) {
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            std::smatch match;
            ASSERT_TRUE(std::regex_search(lines[0], match, stand_in)) << lines[0];
            EXPECT_EQ(match[1].str(), name);
            EXPECT_THAT(match[2].str(), c.says);
            EXPECT_EQ(fetch_line(shown, name), "cached (fetched at " + match[3].str() + ")");
            EXPECT_THAT(pbxtest::differences(pbxtest::trunk_part(now, name),
                                             pbxtest::trunk_part(built, name)),
                        IsEmpty());
            EXPECT_EQ(entry_state(kept_path(name + ".json")), kept[name]);
        } else {
            EXPECT_THAT(lines, IsEmpty());
            EXPECT_THAT(fetch_line(shown, name), c.says);
            EXPECT_THAT(pbxtest::trunk_keys(now, name), IsEmpty());
            EXPECT_EQ(entry_state(kept_path(name + ".json")), "missing");
        }
    }
}

TEST_F(KeptDocumentTrust, ProviderRefusalAtAReloadTakesTheTrunkDownForGood)
{
    const TestTrunk unknown = trust_trunk("unknown");
    const TestTrunk failed = trust_trunk("failed", "nx");
    const TestTrunk steady = trust_trunk("steady");
    ASSERT_TRUE(start_with({unknown, failed, steady}));
    for (const TestTrunk *trunk : {&unknown, &failed, &steady}) {
        ASSERT_GT(objects_of(trunk->name), 0u) << trunk->name;
    }

    /* The provider no longer knows one keycode and refuses the other. */
    sim.delete_document(unknown.provider, unknown.keycode);
    TestTrunk refusing = failed;
    refusing.change("query_status", R"("FAILURE")").change("message", R"("Account closed")");
    serve({refusing});
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(count_logged("ERROR", "Trunk 'unknown' is taken down: refused by the provider (HTTP "
                                    "404 from provision.callharbor.example); its objects are "
                                    "removed"),
              1u);
    EXPECT_EQ(count_logged("ERROR", "Trunk 'failed' is taken down: refused by the provider: "
                                    "FAILURE (Account closed); its objects are removed"),
              1u);
    EXPECT_EQ(host.log_count("is taken down"), 2u);
    EXPECT_EQ(objects_of("unknown"), 0u);
    EXPECT_EQ(objects_of("failed"), 0u);
    EXPECT_GT(objects_of("steady"), 0u);
    const std::string shown = host.command(show_trunks);
    EXPECT_EQ(fetch_line(shown, "unknown"),
              "refused by the provider: HTTP 404 from provision.callharbor.example");
    EXPECT_EQ(fetch_line(shown, "failed"), "refused by the provider: FAILURE (Account closed)");
    EXPECT_EQ(fetch_line(shown, "steady"), "fetched");
    /* A reload of res_pjsip builds from the records: nothing brings the objects back. */
    ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(objects_of("unknown"), 0u);
    EXPECT_EQ(objects_of("failed"), 0u);
    host.stop(); /* every write is done now */
    EXPECT_EQ(entry_state(kept_path("unknown.json")), "missing");
    EXPECT_EQ(entry_state(kept_path("failed.json")), "missing");
    EXPECT_NE(entry_state(kept_path("steady.json")), "missing");

    /* A restart while the providers' names do not resolve: only the trunk that was never
     * refused comes back. */
    sim.set_unresolved({"provision.callharbor.example", "provision.nx.example"});
    host.clear_log();
    ASSERT_TRUE(host.start(options()));
    EXPECT_EQ(objects_of("unknown"), 0u);
    EXPECT_EQ(objects_of("failed"), 0u);
    EXPECT_GT(objects_of("steady"), 0u);
    EXPECT_THAT(stand_in_lines("unknown"), IsEmpty());
    EXPECT_THAT(stand_in_lines("failed"), IsEmpty());
    std::vector<std::string> steady_lines = stand_in_lines("steady");
    ASSERT_EQ(steady_lines.size(), 1u);
    EXPECT_THAT(steady_lines[0], HasSubstr(" steady: provider unreachable, using the document "));
    const std::string shown_now = host.command(show_trunks);
    EXPECT_THAT(fetch_line(shown_now, "unknown"), StartsWith("fetch failed: "));
    EXPECT_THAT(fetch_line(shown_now, "failed"), StartsWith("fetch failed: "));
}

} // namespace
