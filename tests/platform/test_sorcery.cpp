/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The sorcery object store: wizard mappings, observers, objects and their fields, the memory
 * wizard's searches and index, the config wizard, and failure at any allocation.
 */
#include "asterisk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/config.h"
#include "asterisk/logger.h"
#include "asterisk/strings.h"
#include "asterisk/utils.h"
// The wizard structure has a member named delete, which is a C++ keyword. Renaming it for this one
// header lets C++ parse it without changing the layout, and the tests call it as delete_. The
// definition is taken back right after, so that code below can use the keyword.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/testing.h"
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace
{

/* --- holders and helpers -----------------------------------------------------------------------
 */

struct ao2_releaser {
    // A Ref takes over a reference the caller already owns and drops that one reference at the
    // end; it never adds one. Wrapping a pointer that was merely borrowed would drop a reference
    // belonging to someone else.
    void operator()(void *obj) const
    {
        ao2_cleanup(obj);
    }
};
using Ref = std::unique_ptr<void, ao2_releaser>;

struct sorcery_releaser {
    // Gives back one reference. The instance goes away with its last one, so resetting an Instance
    // is also how the tests decide when the destruction is announced to observers.
    void operator()(struct ast_sorcery *sorcery) const
    {
        ast_sorcery_unref(sorcery);
    }
};
using Instance = std::unique_ptr<struct ast_sorcery, sorcery_releaser>;

struct variables_releaser {
    // Frees the whole list from its head. Therefore just the head may be held in a Variables; the
    // other nodes are reached through it.
    void operator()(struct ast_variable *list) const
    {
        ast_variables_destroy(list);
    }
};
using Variables = std::unique_ptr<struct ast_variable, variables_releaser>;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Instance open_instance(const char *name)
{
    // The file, line and function recorded are those of this helper, whichever test calls it.
    // Opening a name that is already open gives another reference to the same instance, so a test
    // that needs a fresh one has to let go of the earlier one first.
    return Instance(__ast_sorcery_open(name, __FILE__, __LINE__, __func__));
}

/* The list of \a pairs; null also when an allocation failed (tests that inject failures). */
Variables make_variables(const Pairs &pairs, bool *complete = nullptr)
{
    // The list owns the nodes from the first one on, while tail merely points at the last, so each
    // new variable is appended in constant time. Order and repeated names are kept as given, which
    // the searches, changesets and multi-valued fields depend on. Empty pairs give a null list
    // with complete set to true, so a caller that injects failures has to look at complete and not
    // at the pointer.
    Variables list;
    struct ast_variable *tail = nullptr;
    for (const auto &p : pairs) {
        struct ast_variable *var = ast_variable_new(p.first.c_str(), p.second.c_str(), "");
        if (!var) {
            if (complete) {
                *complete = false;
            }
            // The variables made so far are freed on the way out, since list still owns them; the
            // caller gets no partial list.
            return nullptr;
        }
        if (tail) {
            tail->next = var;
        } else {
            list.reset(var);
        }
        tail = var;
    }
    if (complete) {
        *complete = true;
    }
    return list;
}

Pairs to_pairs(const struct ast_variable *list)
{
    // Copies the names and values into strings, so two lists compare by content and the result
    // does not depend on the list's lifetime. A null list gives an empty vector.
    Pairs pairs;
    for (; list; list = list->next) {
        pairs.emplace_back(list->name, list->value);
    }
    return pairs;
}

/* "name=value" words joined by blanks, for compact expectations. */
std::string describe(const struct ast_variable *list)
{
    // A variable with an empty value shows as its name and a bare equals sign, so x with 1 and y
    // with nothing print as "x=1 y=". A null list prints as an empty string, which is how the
    // changeset cases write that nothing changed.
    std::string out;
    for (; list; list = list->next) {
        out += out.empty() ? "" : " ";
        out += std::string(list->name) + "=" + list->value;
    }
    return out;
}

/* The ids of a container's objects, in its order, joined by blanks. */
std::string ids_of(void *container)
{
    std::string out;
    // A null container and an empty one must stay apart: the store answers null for an unknown
    // type and an empty container when nothing matches.
    if (!container) {
        return "(null)";
    }
    struct ao2_iterator it = ao2_iterator_init(static_cast<struct ao2_container *>(container), 0);
    // Each object comes with a reference of its own, dropped once its id has been copied into the
    // string. The iterator is destroyed after the walk because it holds on to the container;
    // leaving out either step would show in the count of live objects at the end of the test.
    while (void *obj = ao2_iterator_next(&it)) {
        out += out.empty() ? "" : " ";
        out += ast_sorcery_object_get_id(obj);
        ao2_ref(obj, -1);
    }
    ao2_iterator_destroy(&it);
    return out;
}

std::string field_of(const void *object, const char *name)
{
    // The value is borrowed from the object and not freed here. A null answer, given for a field
    // that has no value, becomes "(none)" so that it cannot be taken for an empty string.
    const char *value = ast_sorcery_object_get_field(object, name);
    return value ? value : "(none)";
}

/* The custom field of the test type: upper-cases its value and refuses "bad". */
int shout_handler(const char *, const char *value, char **result)
{
    // The tag field takes several values and the store passes them here one by one: for "ok,bad"
    // this compares "bad" alone, so the second value is what makes the whole option fail.
    if (std::strcmp(value, "bad") == 0) {
        return -1;
    }
    std::string upper(value);
    for (char &c : upper) {
        // Going through unsigned char matters because toupper is undefined for negative values
        // other than EOF, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    *result = ast_strdup(upper.c_str());
    // A copy that could not be allocated is reported like a refused value, so an injected failure
    // reaches the caller as a failed apply and not as an empty tag.
    return *result ? 0 : -1;
}

/* The test type's apply check: a name of "forbidden" is refused. */
int thing_apply(const struct ast_sorcery *, void *object)
{
    // The check looks at the finished object and not at the given options, so it can refuse an
    // object whose fields were all accepted one by one. An object without a name passes.
    const char *name = ast_sorcery_object_get_field(object, "name");
    return name && std::strcmp(name, "forbidden") == 0 ? -1 : 0;
}

// The words the mode field accepts. The null ends the list, so new words go before it; the
// spelling here is also what an accepted value is printed as, whatever letter case was given.
const char *const modes[] = {"fast", "slow", nullptr};

/* Register type "thing" (already mapped) with one field of every kind. */
bool register_thing(struct ast_sorcery *sorcery)
{
    // The type has to be registered before its fields can be, and it must already have a mapping,
    // or the registration is refused. The four arguments after the instance give the name, two
    // unused callbacks and the check that runs when a set is applied.
    if (ast_sorcery_object_register(sorcery, "thing", nullptr, nullptr, thing_apply)) {
        return false;
    }
    // An object that is given no count holds 5. The range runs from 0 to 100, both allowed: "100"
    // is accepted and "101" is refused with an error line.
    struct ast_sorcery_field_desc count = {"count", "5", AST_SORCERY_FIELD_UINT, 0, 0, 100};
    struct ast_sorcery_field_desc mode = {"mode", nullptr, AST_SORCERY_FIELD_ENUM, 0, 0, 0, modes};
    // The registration calls return 0 on success, hence the negations, and the chain stops at the
    // first failure. The order here is the order in which an object set lists the fields, so the
    // expected texts of the object set test change with it. Ten fields are registered; contact and
    // tag may hold several values.
    return !ast_sorcery_object_field_register(sorcery, "thing", "name", nullptr,
                                              AST_SORCERY_FIELD_STRING, 0) &&
           !ast_sorcery_object_field_register(sorcery, "thing", "enabled", nullptr,
                                              AST_SORCERY_FIELD_BOOL, 0) &&
           !ast_sorcery_object_field_register(sorcery, "thing", "answer", nullptr,
                                              AST_SORCERY_FIELD_YESNO, 0) &&
           !ast_sorcery_object_field_register_desc(sorcery, "thing", &count) &&
           !ast_sorcery_object_field_register(sorcery, "thing", "ratio", nullptr,
                                              AST_SORCERY_FIELD_DOUBLE, 0) &&
           !ast_sorcery_object_field_register_desc(sorcery, "thing", &mode) &&
           !ast_sorcery_object_field_register(sorcery, "thing", "uri", nullptr,
                                              AST_SORCERY_FIELD_URI, 0) &&
           !ast_sorcery_object_field_register(sorcery, "thing", "codecs", nullptr,
                                              AST_SORCERY_FIELD_CODECS, 0) &&
           !ast_sorcery_object_field_register(sorcery, "thing", "contact", nullptr,
                                              AST_SORCERY_FIELD_URI, AST_SORCERY_FIELD_MULTIPLE) &&
           !ast_sorcery_object_field_register_custom(sorcery, "thing", "tag", nullptr,
                                                     shout_handler, AST_SORCERY_FIELD_MULTIPLE);
}

/* A "thing" with \a pairs applied (null when anything fails). */
Ref make_thing(struct ast_sorcery *sorcery, const char *id, const Pairs &pairs = {})
{
    // The object is allocated first and belongs to the Ref, so each failure below releases it. It
    // is not stored anywhere yet: a test still has to pass it to the store or straight to a
    // wizard.
    Ref object(ast_sorcery_alloc(sorcery, "thing", id));
    bool complete = false;
    Variables set = make_variables(pairs, &complete);
    // Looking at complete is what tells a set that ran out of memory from one that is empty on
    // purpose. Both are null lists, and the empty one is applied as a set without options, leaving
    // the defaults.
    if (!object || !complete || ast_sorcery_objectset_apply(sorcery, object.get(), set.get())) {
        return nullptr;
    }
    return object;
}

/*
 * Each test starts from the live-object and allocation counts it found and must end on them;
 * log lines are captured.
 */
class SorceryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The counts are taken before the test opens anything and compared afterwards, so the test
        // is judged by what it adds itself and not by what the process already holds.
        ao2_before_ = pbx_test_live_ao2_objects();
        allocations_before_ = pbx_test_live_allocations();
        pbx_test_set_log_sink(&SorceryTest::capture, this);
    }

    void TearDown() override
    {
        // Injection goes off first so that nothing later fails by it. By the time this runs the
        // locals of the test body are gone, and their references with them, so what is still
        // counted was really left behind. The sink is detached because it points at this fixture,
        // which is about to be destroyed.
        pbx_test_fail_allocation(0);
        pbx_test_set_log_sink(nullptr, nullptr);
        EXPECT_EQ(pbx_test_live_ao2_objects(), ao2_before_) << "ao2 objects left behind";
        EXPECT_EQ(pbx_test_live_allocations(), allocations_before_) << "allocations left behind";
    }

    /* An instance with type "thing" mapped to the memory wizard and registered. */
    Instance memory_instance(const char *name, void **data = nullptr)
    {
        // The mapping comes before the registration because a type without one cannot be
        // registered. A caller that passes data gets the memory wizard's own storage for this
        // mapping, which lets it call the wizard directly and look into one mapping alone.
        Instance sorcery = open_instance(name);
        EXPECT_TRUE(sorcery);
        struct ast_sorcery_wizard *wizard = nullptr;
        EXPECT_EQ(ast_sorcery_object_type_insert_wizard(
                      sorcery.get(), "thing", "memory", "", AST_SORCERY_WIZARD_APPLY_NONE,
                      AST_SORCERY_WIZARD_POSITION_LAST, &wizard, data),
                  AST_SORCERY_APPLY_SUCCESS);
        EXPECT_TRUE(register_thing(sorcery.get()));
        return sorcery;
    }

    // A line counts when it holds both the word ERROR and the text. Tests pass the text with its
    // quotes, such as 'count', so that a longer name containing it does not match. Copies are
    // returned, so the result stays valid when more lines arrive.
    std::vector<std::string> errors_containing(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        std::vector<std::string> found;
        for (const auto &line : log_) {
            if (line.find("ERROR") != std::string::npos && line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Tests that loop over cases call this before each one, so the number of error lines found
    // belongs to that case alone.
    void clear_log()
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.clear();
    }

  private:
    // The sink is a plain C callback, so the fixture travels in data. The mutex is needed because
    // lines can be logged from threads other than the test's own.
    static void capture(int, const char *line, void *data)
    {
        auto *self = static_cast<SorceryTest *>(data);
        std::lock_guard<std::mutex> lock(self->log_mutex_);
        self->log_.emplace_back(line);
    }

    // What SetUp found and TearDown compares with. The log lines next to them are read and written
    // under the mutex.
    long ao2_before_ = 0;
    long allocations_before_ = 0;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

/* --- mappings ----------------------------------------------------------------------------------
 */

TEST_F(SorceryTest, InsertWizardReportsEachOutcomeAndHandsBackTheWizard)
{
    struct Case {
        const char *name;
        const char *wizard;
        const char *args;
        unsigned int flags;
        int position;
        enum ast_sorcery_apply_result expected;
    };
    // Each case starts with one memory mapping in place, which fixes what the positions mean.
    // Index 1 equals the number of mappings and appends, 2 would leave a gap and fails, -1 stands
    // for last and -2 is refused. A second memory mapping is a duplicate unless the flag allows
    // it, while a config mapping is another wizard type and needs no flag.
    const Case cases[] = {
        {"unknown wizard type", "nonesuch", "", 0, AST_SORCERY_WIZARD_POSITION_LAST,
         AST_SORCERY_APPLY_FAIL},
        {"wizard whose open fails", "config", "", 0, AST_SORCERY_WIZARD_POSITION_LAST,
         AST_SORCERY_APPLY_FAIL},
        {"same wizard type again", "memory", "", 0, AST_SORCERY_WIZARD_POSITION_LAST,
         AST_SORCERY_APPLY_DUPLICATE},
        {"same wizard type again, allowed", "memory", "",
         AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE | AST_SORCERY_WIZARD_APPLY_READONLY,
         AST_SORCERY_WIZARD_POSITION_LAST, AST_SORCERY_APPLY_SUCCESS},
        {"another wizard type", "config", "things.conf,criteria=type=thing", 0,
         AST_SORCERY_WIZARD_POSITION_FIRST, AST_SORCERY_APPLY_SUCCESS},
        {"position just past the end", "config", "things.conf", 0, 1, AST_SORCERY_APPLY_SUCCESS},
        {"position beyond the end", "config", "things.conf", 0, 2, AST_SORCERY_APPLY_FAIL},
        {"position below last", "config", "things.conf", 0, -2, AST_SORCERY_APPLY_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The instance ends with the loop body, so the next case opens a new one of the same name
        // instead of sharing this one and finding its mappings.
        Instance sorcery = open_instance("test_insert");
        ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "thing", "memory", ""),
                  AST_SORCERY_APPLY_SUCCESS);
        struct ast_sorcery_wizard *wizard = nullptr;
        void *data = nullptr;
        EXPECT_EQ(ast_sorcery_object_type_insert_wizard(
                      sorcery.get(), "thing", c.wizard, c.args,
                      (enum ast_sorcery_wizard_apply_flags)c.flags, c.position, &wizard, &data),
                  c.expected);
        if (c.expected == AST_SORCERY_APPLY_SUCCESS) {
            ASSERT_NE(wizard, nullptr);
            EXPECT_STREQ(wizard->name, c.wizard);
            EXPECT_NE(data, nullptr);
        } else {
            // A failed insertion leaves the output untouched, so a caller can start from null and
            // test the pointer afterwards.
            EXPECT_EQ(wizard, nullptr);
        }
    }
}

TEST_F(SorceryTest, ApplyDefaultMapsOnlyATypeWithoutMappingsAndInsertCreatesTheType)
{
    Instance sorcery = open_instance("test_default");
    EXPECT_EQ(ast_sorcery_get_object_type(sorcery.get(), "thing"), nullptr);
    EXPECT_EQ(ast_sorcery_object_type_insert_wizard(
                  sorcery.get(), "thing", "memory", "", AST_SORCERY_WIZARD_APPLY_NONE,
                  AST_SORCERY_WIZARD_POSITION_LAST, nullptr, nullptr),
              AST_SORCERY_APPLY_SUCCESS);
    // The look-up hands over a reference, which is dropped as soon as the type is known to exist.
    // Before the insertion the same look-up gave null, so it was the mapping that created the
    // type, without any registration.
    struct ast_sorcery_object_type *type = ast_sorcery_get_object_type(sorcery.get(), "thing");
    ASSERT_NE(type, nullptr);
    ao2_ref(type, -1);
    // The default gives way to the mapping already there, and the answer is a result of its own
    // and not a failure. It goes by whether the type has a mapping at all: the wizard offered here
    // is of another type than the one mapped.
    EXPECT_EQ(ast_sorcery_apply_default(sorcery.get(), "thing", "config", "x.conf"),
              AST_SORCERY_APPLY_DEFAULT_UNNECESSARY);
    EXPECT_EQ(ast_sorcery_apply_default(sorcery.get(), "other", "memory", ""),
              AST_SORCERY_APPLY_SUCCESS);
    // Registering needs a mapped type, and happens once.
    EXPECT_NE(ast_sorcery_object_register(sorcery.get(), "unmapped", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ast_sorcery_object_register(sorcery.get(), "thing", nullptr, nullptr, nullptr), 0);
    // The second registration of one type is refused even though the first used the very same
    // arguments.
    EXPECT_NE(ast_sorcery_object_register(sorcery.get(), "thing", nullptr, nullptr, nullptr), 0);
}

TEST_F(SorceryTest, ObjectTypeTellsWhichFieldsItHas)
{
    Instance sorcery = memory_instance("test_fields");
    // The same reference serves all checks, including the one after a later registration, and has
    // to be dropped at the end or it would keep the type alive beyond the instance.
    struct ast_sorcery_object_type *type = ast_sorcery_get_object_type(sorcery.get(), "thing");
    ASSERT_NE(type, nullptr);
    const struct {
        const char *field;
        int registered;
    } cases[] = {
        {"name", 1},
        {"contact", 1},
        {"tag", 1},
        {"COUNT", 1} /* as applying finds it */,
        {"nmae", 0},
        {"", 0},
        {"@name", 0} /* extended fields are no fields */,
        {"thing", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(ast_sorcery_is_object_field_registered(type, c.field), c.registered);
    }
    // A missing type or a missing name is answered with 0, as an unregistered field is.
    EXPECT_EQ(ast_sorcery_is_object_field_registered(type, nullptr), 0);
    EXPECT_EQ(ast_sorcery_is_object_field_registered(nullptr, "name"), 0);
    /* A field registered later is seen through a reference taken before. */
    EXPECT_EQ(ast_sorcery_is_object_field_registered(type, "late"), 0);
    ASSERT_EQ(ast_sorcery_object_field_register(sorcery.get(), "thing", "late", nullptr,
                                                AST_SORCERY_FIELD_STRING, 0),
              0);
    EXPECT_EQ(ast_sorcery_is_object_field_registered(type, "late"), 1);
    ao2_ref(type, -1);
}

/* A wizard that records, in mapping order, which of its mappings a retrieval asked. */
std::vector<std::string> asked_labels;

// The arguments given at the insertion become the data of the mapping. Each mapping gets its own
// copy, which is what lets the retrieval below tell one mapping of this wizard from another.
void *recorder_open(const char *args)
{
    return ast_strdup(args);
}

void recorder_close(void *data)
{
    ast_free(data);
}

// It adds nothing to the container, so a retrieval has no result to stop at and goes on to each
// mapping in turn; the labels end up in the order the mappings were asked.
void recorder_retrieve_multiple(const struct ast_sorcery *, void *data, const char *,
                                struct ao2_container *, const struct ast_variable *)
{
    asked_labels.emplace_back(static_cast<const char *>(data));
}

// The members are filled by position, so a slot added to or moved in the structure has to be
// followed here. A null slot is an operation this wizard does not offer, and the tests that use it
// stay away from those.
const struct ast_sorcery_wizard recorder_wizard = {
    "recorder", nullptr, recorder_open, nullptr, nullptr, recorder_close,
    nullptr,    nullptr, nullptr,       nullptr, nullptr, recorder_retrieve_multiple,
};

TEST_F(SorceryTest, InsertPositionDecidesTheOrderMappingsAreAsked)
{
    struct Insert {
        const char *label;
        int position;
    };
    struct Case {
        const char *name;
        std::vector<Insert> inserts;
        std::vector<std::string> expected;
    };
    // Traced through the third case: a and b are appended, then c goes to index 1 and pushes b
    // back, giving a, c, b. In the second, b and c each go to index 0, so the last one inserted is
    // asked first. In the last, each index equals the number of mappings at that moment (0, 1, 2),
    // which appends.
    const Case cases[] = {
        {"appended last", {{"a", -1}, {"b", -1}, {"c", -1}}, {"a", "b", "c"}},
        {"each put first", {{"a", -1}, {"b", 0}, {"c", 0}}, {"c", "b", "a"}},
        {"put at an index", {{"a", -1}, {"b", -1}, {"c", 1}}, {"a", "c", "b"}},
        {"index equal to the count appends", {{"a", 0}, {"b", 1}, {"c", 2}}, {"a", "b", "c"}},
    };
    // Insertions name the wizard by its text, so it has to be registered first. It stays
    // registered for the whole loop and is taken out once the instances using it are gone; a
    // second removal finds nothing and fails.
    ASSERT_EQ(ast_sorcery_wizard_register(&recorder_wizard), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Instance sorcery = open_instance("test_positions");
        for (const Insert &insert : c.inserts) {
            ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                          sorcery.get(), "thing", "recorder", insert.label,
                          AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE, insert.position, nullptr,
                          nullptr),
                      AST_SORCERY_APPLY_SUCCESS);
        }
        asked_labels.clear();
        // Null fields with the MULTIPLE flag ask for all objects, so each mapping is consulted
        // whatever it holds.
        Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                               nullptr));
        EXPECT_EQ(asked_labels, c.expected);
    }
    EXPECT_EQ(ast_sorcery_wizard_unregister(&recorder_wizard), 0);
    EXPECT_NE(ast_sorcery_wizard_unregister(&recorder_wizard), 0);
}

TEST_F(SorceryTest, MappingsAreFoundByIndexWithAReferenceOnTheirWizard)
{
    Instance sorcery = open_instance("test_mapping_lookup");
    struct ast_sorcery_wizard *memory = nullptr;
    void *memory_data = nullptr;
    ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                  sorcery.get(), "thing", "memory", "", AST_SORCERY_WIZARD_APPLY_NONE,
                  AST_SORCERY_WIZARD_POSITION_LAST, &memory, &memory_data),
              AST_SORCERY_APPLY_SUCCESS);
    // The config mapping is made second but put first, so index 0 is config and index 1 is memory:
    // the index follows the order of asking, not the order of insertion. Nothing is loaded here,
    // so the file need not exist.
    struct ast_sorcery_wizard *config = nullptr;
    void *config_data = nullptr;
    ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                  sorcery.get(), "thing", "config", "things.conf", AST_SORCERY_WIZARD_APPLY_NONE,
                  AST_SORCERY_WIZARD_POSITION_FIRST, &config, &config_data),
              AST_SORCERY_APPLY_SUCCESS);
    EXPECT_EQ(ast_sorcery_get_wizard_mapping_count(sorcery.get(), "thing"), 2);
    // An unknown type is told apart by -1; a count of 0 would mean a type without mappings.
    EXPECT_EQ(ast_sorcery_get_wizard_mapping_count(sorcery.get(), "nonesuch"), -1);

    struct Case {
        const char *name;
        const char *type;
        int index;
        struct ast_sorcery_wizard *wizard; /* null: the call fails */
        void *data;
    };
    const Case cases[] = {
        {"the first mapping asked", "thing", 0, config, config_data},
        {"the last", "thing", 1, memory, memory_data},
        {"past the end", "thing", 2, nullptr, nullptr},
        {"a negative index", "thing", -1, nullptr, nullptr},
        {"an unknown type", "nonesuch", 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct ast_sorcery_wizard *wizard = nullptr;
        void *data = nullptr;
        // Taken before the call so that the difference afterwards is the one reference the call
        // adds for its caller. The failing cases have no wizard to count.
        int before = c.wizard ? ao2_ref_count(c.wizard) : 0;
        ASSERT_EQ(ast_sorcery_get_wizard_mapping(sorcery.get(), c.type, c.index, &wizard, &data),
                  c.wizard ? 0 : -1);
        EXPECT_EQ(wizard, c.wizard);
        EXPECT_EQ(data, c.data);
        if (wizard) {
            EXPECT_EQ(ao2_ref_count(wizard), before + 1) << "the caller holds a reference";
            ao2_cleanup(wizard);
        }
    }
    // Both outputs may be null. No wizard pointer is handed out then, so there is no reference for
    // the caller to drop.
    EXPECT_EQ(ast_sorcery_get_wizard_mapping(sorcery.get(), "thing", 0, nullptr, nullptr), 0);

    // A held wizard outlives its registration and every mapping of it.
    ASSERT_EQ(ast_sorcery_wizard_register(&recorder_wizard), 0);
    ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                  sorcery.get(), "other", "recorder", "label", AST_SORCERY_WIZARD_APPLY_NONE,
                  AST_SORCERY_WIZARD_POSITION_LAST, nullptr, nullptr),
              AST_SORCERY_APPLY_SUCCESS);
    // Three things could keep this wizard alive: its registration, its mapping and this reference.
    // The first two are taken away below, so reading its name and callback afterwards rests on the
    // reference alone.
    struct ast_sorcery_wizard *held = nullptr;
    ASSERT_EQ(ast_sorcery_get_wizard_mapping(sorcery.get(), "other", 0, &held, nullptr), 0);
    EXPECT_EQ(ast_sorcery_wizard_unregister(&recorder_wizard), 0);
    sorcery.reset();
    EXPECT_STREQ(held->name, "recorder");
    EXPECT_EQ(held->retrieve_multiple, recorder_wizard.retrieve_multiple);
    ao2_cleanup(held);
}

TEST_F(SorceryTest, WritesSkipReadOnlyAndCachingMappingsWhileRetrievalAsksThem)
{
    struct Case {
        const char *name;
        enum ast_sorcery_wizard_apply_flags flags;
    };
    const Case cases[] = {
        {"read-only", AST_SORCERY_WIZARD_APPLY_READONLY},
        {"caching", AST_SORCERY_WIZARD_APPLY_CACHING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *writable = nullptr;
        Instance sorcery = memory_instance("test_readonly", &writable);
        struct ast_sorcery_wizard *wizard = nullptr;
        void *skipped = nullptr;
        // The flagged mapping is put in front of the writable one on purpose. If writes did not
        // skip it, they would reach it first, and the checks on its contents would notice.
        ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                      sorcery.get(), "thing", "memory", "",
                      (enum ast_sorcery_wizard_apply_flags)(
                          c.flags | AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE),
                      AST_SORCERY_WIZARD_POSITION_FIRST, &wizard, &skipped),
                  AST_SORCERY_APPLY_SUCCESS);
        Ref held = make_thing(sorcery.get(), "x", {{"name", "held"}});
        // Calling the wizard itself goes past the flag, which belongs to the mapping and is looked
        // at by the store. This is how a mapping that store writes leave alone can still be
        // filled.
        ASSERT_EQ(wizard->create(sorcery.get(), skipped, held.get()), 0);

        Ref created = make_thing(sorcery.get(), "x", {{"name", "created"}});
        EXPECT_EQ(ast_sorcery_create(sorcery.get(), created.get()), 0);
        Ref in_writable(wizard->retrieve_id(sorcery.get(), writable, "thing", "x"));
        // Pointers are compared and not ids, because the objects named x share their id. The
        // memory wizard gives back the very object it was handed, so the address tells which of
        // them a mapping holds.
        EXPECT_EQ(in_writable.get(), created.get());
        Ref in_skipped(wizard->retrieve_id(sorcery.get(), skipped, "thing", "x"));
        EXPECT_EQ(in_skipped.get(), held.get());

        Ref updated = make_thing(sorcery.get(), "x", {{"name", "updated"}});
        EXPECT_EQ(ast_sorcery_update(sorcery.get(), updated.get()), 0);
        // Resetting takes the new object over and drops the reference to the earlier one, so the
        // variable never holds more than the latest answer.
        in_writable.reset(wizard->retrieve_id(sorcery.get(), writable, "thing", "x"));
        EXPECT_EQ(in_writable.get(), updated.get());

        EXPECT_EQ(ast_sorcery_delete(sorcery.get(), updated.get()), 0);
        in_writable.reset(wizard->retrieve_id(sorcery.get(), writable, "thing", "x"));
        EXPECT_EQ(in_writable.get(), nullptr);
        // Retrieval still asks the skipped mapping, which comes first.
        Ref found(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "x"));
        // The object is gone from the writable mapping, yet the id is still found, because reading
        // goes through all mappings in order whatever their flags.
        EXPECT_EQ(found.get(), held.get());
        // With no writable mapping holding the object, a delete finds nothing to do.
        EXPECT_NE(ast_sorcery_delete(sorcery.get(), updated.get()), 0);
    }
}

/* --- the memory wizard -------------------------------------------------------------------------
 */

TEST_F(SorceryTest, MemoryWizardRefusesDuplicateCreatesAndChangesOfAbsentIds)
{
    enum class Op { create, update, remove };
    enum class Holds { nothing, first, second };
    struct Case {
        const char *name;
        bool stored_first;
        Op op;
        int expected;
        Holds holds;
    };
    // The rules differ by operation: a creation needs a free id, while an update and a deletion
    // need one that exists. The last column names the object the storage holds afterwards, so a
    // refused operation is also shown to have changed nothing.
    const Case cases[] = {
        {"create a new id", false, Op::create, 0, Holds::second},
        {"create an id that exists", true, Op::create, -1, Holds::first},
        {"update an absent id", false, Op::update, -1, Holds::nothing},
        {"update replaces the object of that id", true, Op::update, 0, Holds::second},
        {"delete an absent id", false, Op::remove, -1, Holds::nothing},
        {"delete unlinks by id", true, Op::remove, 0, Holds::nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *data = nullptr;
        Instance sorcery = memory_instance("test_memory_rules", &data);
        struct ast_sorcery_wizard *wizard = nullptr;
        // The helper that opens the instance gives out the mapping's data but not its wizard.
        // Mapping another type to the memory wizard is how the test gets the wizard pointer; the
        // extra type is not used for anything else.
        ast_sorcery_object_type_insert_wizard(sorcery.get(), "scratch", "memory", "",
                                              AST_SORCERY_WIZARD_APPLY_NONE, -1, &wizard, nullptr);
        // Two separate objects with the same id. The deletion is given the second while the first
        // is stored, which shows that the id decides and not the address.
        Ref first = make_thing(sorcery.get(), "same-id");
        Ref second = make_thing(sorcery.get(), "same-id");
        if (c.stored_first) {
            ASSERT_EQ(wizard->create(sorcery.get(), data, first.get()), 0);
        }
        const struct ast_sorcery *s = sorcery.get();
        int result = c.op == Op::create   ? wizard->create(s, data, second.get())
                     : c.op == Op::update ? wizard->update(s, data, second.get())
                                          : wizard->delete_(s, data, second.get());
        EXPECT_EQ(result, c.expected);
        Ref held(wizard->retrieve_id(s, data, "thing", "same-id"));
        void *expected = c.holds == Holds::first    ? first.get()
                         : c.holds == Holds::second ? second.get()
                                                    : nullptr;
        EXPECT_EQ(held.get(), expected);
    }
}

TEST_F(SorceryTest, MemorySearchComparesEachFieldWithTheFirstOfItsNameInTheObjectSet)
{
    Instance sorcery = memory_instance("test_search");
    // The values are picked to tell the rules apart. Object c gets no count and so holds the
    // default 5, b has no "@n" at all, and the "@vantora" values of a and b differ in letter case
    // alone.
    const std::vector<std::pair<const char *, Pairs>> objects = {
        {"a",
         {{"name", "alpha"},
          {"count", "1"},
          {"contact", "sip:x,sip:y"},
          {"@vantora", "Trunk1"},
          {"@n", "01"}}},
        {"b", {{"name", "beta"}, {"count", "10"}, {"@vantora", "trunk1"}}},
        {"c", {{"name", "gamma"}}},
    };
    for (const auto &o : objects) {
        Ref object = make_thing(sorcery.get(), o.first, o.second);
        ASSERT_TRUE(object);
        ASSERT_EQ(ast_sorcery_create(sorcery.get(), object.get()), 0);
    }
    struct Case {
        const char *name;
        Pairs fields;
        const char *expected;
    };
    // Values are compared as numbers when both sides are numbers, else as text. So "01" finds the
    // count 1, and "count <" with 6 finds a (1) and c (5) but not b (10), which a comparison as
    // text would have let in. A field the object lacks fails even with !=, so != cannot be used to
    // find objects without a field.
    const Case cases[] = {
        // Equality, the comparison when no operator is written.
        {"numbers compare as numbers", {{"count", "01"}}, "a"},
        {"a default value is searched too", {{"count", "5"}}, "c"},
        {"field names ignore letter case", {{"NAME", "beta"}}, "b"},
        {"other values are compared exactly", {{"name", "ALPHA"}}, ""},
        {"two empty values are equal", {{"ratio", ""}}, "a b c"},
        {"an extended field", {{"@vantora", "Trunk1"}}, "a"},
        {"an extended field compared as a number", {{"@N", "1.0"}}, "a"},
        {"every given field must hold", {{"name", "alpha"}, {"@vantora", "trunk1"}}, ""},
        // Only the first variable of a name counts: the first value of a multi-valued field.
        {"the first value of a multi-valued field", {{"contact", "sip:x"}}, "a"},
        {"a later value of a multi-valued field", {{"contact", "sip:y"}}, ""},
        {"a later value, even by regular expression", {{"contact", "/y$/"}}, ""},
        // A name the object set lacks matches nothing, whatever the value or operator.
        {"an unknown field", {{"colour", "red"}}, ""},
        {"an unknown field with an empty value", {{"colour", ""}}, ""},
        {"an extended field the object lacks", {{"@vantora", ""}}, ""},
        {"an unknown field with !=", {{"colour !=", "red"}}, ""},
        // A value written /.../ is a regular expression, unanchored.
        {"a regular expression", {{"name", "/^(alpha|beta)$/"}}, "a b"},
        {"a regular expression is unanchored", {{"name", "/ph/"}}, "a"},
        {"a regular expression is case-sensitive", {{"name", "/ALPHA/"}}, ""},
        {"a regular expression on a number", {{"count", "/^1/"}}, "a b"},
        {"a regular expression on an extended field", {{"@vantora", "/^[Tt]runk/"}}, "a b"},
        {"a regular expression that does not compile", {{"name", "/[/"}}, ""},
        {"a lone slash is a value", {{"name", "/"}}, ""},
        // Operators written after a space at the end of the name.
        {"= never reads a regular expression", {{"name =", "/alpha/"}}, ""},
        {"= compares numbers as numbers", {{"count =", "1.0"}}, "a"},
        {"!= on text", {{"name !=", "alpha"}}, "b c"},
        {"!= on numbers", {{"count !=", "01"}}, "b c"},
        {"< on numbers", {{"count <", "6"}}, "a c"},
        {">= on numbers", {{"count >=", "10"}}, "b"},
        {"< on text", {{"name <", "beta"}}, "a"},
        {"regex without slashes", {{"name regex", "^(alpha|gamma)$"}}, "a c"},
        {"regex that does not compile", {{"name regex", "(alpha"}}, ""},
        {"like with % for any run", {{"name like", "%a"}}, "a b c"},
        {"like with _ for one character", {{"name like", "_eta"}}, "b"},
        {"like matches the whole value", {{"name like", "alp"}}, ""},
        {"like takes other characters as themselves", {{"name like", "al.ha"}}, ""},
        {"operator words ignore letter case", {{"name LIKE", "g%"}}, "c"},
        {"an unknown operator matches nothing", {{"name ~", "alpha"}}, ""},
        {"operators on extended fields", {{"@vantora !=", "Trunk1"}}, "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Variables fields = make_variables(c.fields);
        ASSERT_TRUE(fields);
        Ref found(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                                 fields.get()));
        // The ids come out in the order of the container, which is sorted by id, so one text fits
        // each case however the objects are stored inside.
        EXPECT_EQ(ids_of(found.get()), c.expected);
        // The search for one object follows the same rules.
        Ref one(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", 0, fields.get()));
        if (*c.expected) {
            ASSERT_TRUE(one) << "searched for one";
            std::string id = ast_sorcery_object_get_id(one.get());
            // With several matches the store may return whichever it meets first, so the test
            // accepts any id in the expected list. The blanks put around both texts make the
            // search match whole ids: " a b c " contains " b " but a part of a longer id would not
            // pass.
            EXPECT_NE((" " + std::string(c.expected) + " ").find(" " + id + " "), std::string::npos)
                << "searched for one, found '" << id << "'";
        } else {
            EXPECT_FALSE(one) << "searched for one";
        }
    }
    Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                           nullptr));
    EXPECT_EQ(ids_of(all.get()), "a b c");
}

/* Allocations made by \a call, as the platform's accounting counts them. */
template <class F>
long allocations_of(F &&call)
{
    // The count starts again from zero here, so one such measurement cannot be placed inside
    // another. What the call needs should be prepared beforehand, or it would be counted as well.
    pbx_test_reset_allocation_count();
    call();
    return pbx_test_allocation_count();
}

/*
 * What a search costs is what a real PBX pays for it: the object set of every stored object,
 * built anew for every search. Observed through the allocations an object set costs, so that a
 * shortcut (an index, a cache, skipping a field no object has) shows as a search that is cheaper.
 */
TEST_F(SorceryTest, EverySearchByFieldsBuildsTheObjectSetOfEveryStoredObject)
{
    Instance sorcery = memory_instance("test_search_cost");
    constexpr long stored = 40;
    std::vector<Ref> kept;
    // Stores the objects with numbers from the first up to but not including the last, so two
    // calls with 0 to 40 and 40 to 80 do not meet. The references kept aside give the test an
    // object to measure later. An assertion that fails in here leaves the lambda and not the test.
    auto store = [&](long from, long to) {
        for (long i = from; i < to; ++i) {
            std::string id = "obj" + std::to_string(i);
            Ref object = make_thing(sorcery.get(), id.c_str(),
                                    {{"name", id}, {"contact", "sip:a,sip:b"}, {"@trunk", "t"}});
            ASSERT_TRUE(object);
            ASSERT_EQ(ast_sorcery_create(sorcery.get(), object.get()), 0);
            kept.push_back(std::move(object));
        }
    };
    store(0, stored);
    // What one object set costs, measured on a stored object. The search costs below are compared
    // with multiples of this and not with fixed numbers, so a change in how a set is allocated
    // does not upset the test.
    const long one_set = allocations_of([&] {
        Variables set(
            ast_sorcery_objectset_create2(sorcery.get(), kept[0].get(), AST_HANDLER_PREFER_LIST));
    });
    // The 12 come from the ten registered fields, where contact gives two variables instead of one
    // (11), and the one extended field.
    ASSERT_GE(one_set, 12) << "the set is a list of 12 variables, one per value";

    auto search_cost = [&](const Pairs &pairs, unsigned int flags) {
        // The list of wanted fields is built before the measuring begins, so that its own
        // allocations are not taken for a cost of the search.
        Variables fields = make_variables(pairs);
        return allocations_of([&] {
            Ref found(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", flags, fields.get()));
        });
    };
    struct Case {
        const char *name;
        Pairs fields;
        unsigned int flags;
    };
    // Each case would invite a shortcut: a field that no object has, for example, could be
    // answered without looking at any object. The cases that match nothing also show that the cost
    // does not come from the results.
    const Case searches[] = {
        {"a registered field no object matches", {{"name", "absent"}}, AST_RETRIEVE_FLAG_MULTIPLE},
        {"an extended field every object matches", {{"@trunk", "t"}}, AST_RETRIEVE_FLAG_MULTIPLE},
        {"a field no object has", {{"colour", "red"}}, AST_RETRIEVE_FLAG_MULTIPLE},
        {"an extended field no object has", {{"@zone", "north"}}, AST_RETRIEVE_FLAG_MULTIPLE},
        {"one object, none matching", {{"name", "absent"}}, 0},
    };
    for (const Case &c : searches) {
        SCOPED_TRACE(c.name);
        const long first = search_cost(c.fields, c.flags);
        const long again = search_cost(c.fields, c.flags);
        // For the 40 stored objects with sets of at least 12 allocations each, a search has to
        // cost 480 or more. It is a lower limit, so the search may spend more on other things.
        EXPECT_GE(first, stored * one_set);
        EXPECT_GE(again, stored * one_set) << "a repeated search pays again";
    }
    // Twice the objects: every search pays for the added ones as well.
    const long before = search_cost({{"name", "absent"}}, AST_RETRIEVE_FLAG_MULTIPLE);
    store(stored, 2 * stored);
    const long after = search_cost({{"name", "absent"}}, AST_RETRIEVE_FLAG_MULTIPLE);
    // Going from 40 to 80 objects has to raise the cost by the sets of the 40 new ones, so the
    // price grows with the store and is not a fixed amount.
    EXPECT_GE(after - before, stored * one_set);

    // Without fields, by id, by prefix or by regular expression: no object set is built.
    struct Cheap {
        const char *name;
        std::function<void()> call;
    };
    // The order matters to the last check of this test, which takes the look-up by id as element
    // 1. The prefix "obj1" matches obj1 and obj10 to obj19, and the expression matches the ten ids
    // with one digit.
    const Cheap cheap[] = {
        {"every object",
         [&] {
             Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing",
                                                    AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
         }},
        {"by id", [&] { Ref one(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "obj7")); }},
        {"by prefix",
         [&] { Ref some(ast_sorcery_retrieve_by_prefix(sorcery.get(), "thing", "obj1", 4)); }},
        {"by regular expression",
         [&] { Ref some(ast_sorcery_retrieve_by_regex(sorcery.get(), "thing", "^obj[0-9]$")); }},
    };
    // The sets of all 80 objects together. Staying under half of that shows that these ways of
    // searching do not build the sets, while leaving room for containers and iterators.
    const long every_set = 2 * stored * one_set;
    for (const Cheap &c : cheap) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(allocations_of(c.call), every_set / 2);
    }
    EXPECT_LT(allocations_of(cheap[1].call), one_set) << "a look-up by id visits no other object";
}

TEST_F(SorceryTest, IdSearchesWalkEveryMappingByPrefixOrRegularExpression)
{
    // The storage of the second memory mapping. The object abz is put straight into it, past the
    // store, so finding abz in a result proves that the search did not stop at the first mapping.
    void *second = nullptr;
    Instance sorcery = memory_instance("test_id_searches");
    struct ast_sorcery_wizard *wizard = nullptr;
    ASSERT_EQ(ast_sorcery_object_type_insert_wizard(sorcery.get(), "thing", "memory", "second",
                                                    AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE,
                                                    AST_SORCERY_WIZARD_POSITION_LAST, &wizard,
                                                    &second),
              AST_SORCERY_APPLY_SUCCESS);
    for (const char *id : {"abc", "abd", "b", "ab"}) {
        Ref object = make_thing(sorcery.get(), id);
        ASSERT_EQ(ast_sorcery_create(sorcery.get(), object.get()), 0);
    }
    Ref only_second = make_thing(sorcery.get(), "abz");
    ASSERT_EQ(wizard->create(sorcery.get(), second, only_second.get()), 0);
    struct Case {
        const char *name;
        const char *prefix;
        size_t length;
        const char *expected;
    };
    // The length decides how much of the text is used: "abc" with length 1 is the prefix "a" and
    // finds ab, abc, abd and abz, though ab is shorter than the text. A length of 0 matches each
    // id.
    const Case prefixes[] = {
        {"a prefix", "ab", 2, "ab abc abd abz"},
        {"only the given length counts", "abc", 1, "ab abc abd abz"},
        {"the whole id", "abd", 3, "abd"},
        {"an empty prefix", "", 0, "ab abc abd abz b"},
        {"no id begins so", "c", 1, ""},
    };
    for (const Case &c : prefixes) {
        SCOPED_TRACE(c.name);
        Ref found(ast_sorcery_retrieve_by_prefix(sorcery.get(), "thing", c.prefix, c.length));
        EXPECT_EQ(ids_of(found.get()), c.expected);
    }
    // The same structure is used again, with the expression in the member prefix and a length that
    // is not read. An expression that does not compile gives an empty container, whereas a type
    // that is not known gives null, as the two checks after the loop show.
    const Case regexes[] = {
        {"unanchored", "b", 0, "ab abc abd abz b"},
        {"anchored", "^ab.$", 0, "abc abd abz"},
        {"a pattern that does not compile", "[", 0, ""},
    };
    for (const Case &c : regexes) {
        SCOPED_TRACE(c.name);
        Ref found(ast_sorcery_retrieve_by_regex(sorcery.get(), "thing", c.prefix));
        EXPECT_EQ(ids_of(found.get()), c.expected);
    }
    EXPECT_EQ(ast_sorcery_retrieve_by_prefix(sorcery.get(), "nonesuch", "a", 1), nullptr);
    EXPECT_EQ(ast_sorcery_retrieve_by_regex(sorcery.get(), "nonesuch", "a"), nullptr);
}

/* What a search by "@vantora" must find, worked out independently of the store. */
std::string expected_by_value(const std::vector<std::pair<std::string, std::string>> &objects,
                              const std::string &wanted)
{
    // Decides whether a text is a number from end to end. strtod alone would also take hexadecimal
    // numbers, infinities and not-a-number, so texts holding the letters those need are ruled out;
    // an exponent such as "7e0" stays a number. The empty string is caught separately, since
    // strtod stops at its very end without having read anything.
    auto number = [](const std::string &s, double *out) {
        char *end = nullptr;
        *out = std::strtod(s.c_str(), &end);
        return !s.empty() && *end == '\0' && s.find_first_of("xXnNiI") == std::string::npos;
    };
    std::vector<std::string> ids;
    double w = 0;
    bool wanted_number = number(wanted, &w);
    for (const auto &o : objects) {
        double v = 0;
        // Numbers are compared as numbers when both sides are numbers, else the texts must be
        // equal to the letter. So "07" finds "7", "007" and "7.0", while "x7" does not find "X7".
        bool equal = wanted_number && number(o.second, &v) ? v == w : o.second == wanted;
        if (equal) {
            ids.push_back(o.first);
        }
    }
    // The store returns its results sorted by id, so the expected ids are sorted in the same way,
    // whatever order the objects were given in.
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto &id : ids) {
        out += out.empty() ? "" : " ";
        out += id;
    }
    return out;
}

TEST_F(SorceryTest, SearchByExtendedFieldFindsWhatTheObjectsHoldAsTheyChange)
{
    Instance sorcery = memory_instance("test_search_changes");
    // The first three are the same number written differently, the next two differ in letter case
    // alone, and the rest are plain words. A search that compared in the wrong way would find too
    // many or too few.
    const std::vector<std::string> values = {"7",  "007",     "7.0",     "x7",
                                             "X7", "trunk-a", "trunk-b", "trunk-c"};
    std::vector<std::pair<std::string, std::string>> objects;
    for (int i = 0; i < 600; ++i) {
        char id[16];
        // Padding to four digits makes the order of the texts the order of the numbers, so obj0010
        // comes after obj0002.
        std::snprintf(id, sizeof(id), "obj%04d", i);
        // As 7 and 8 have no common factor, the index runs through all eight values before it
        // repeats, so the 600 objects share them evenly, 75 each, in a mixed order.
        objects.emplace_back(id, values[(i * 7) % values.size()]);
    }
    for (const auto &o : objects) {
        Ref object = make_thing(sorcery.get(), o.first.c_str(),
                                {{"@vantora", o.second}, {"@other", o.first}});
        ASSERT_EQ(ast_sorcery_create(sorcery.get(), object.get()), 0);
    }
    // Change a third of them and delete another third: searches see the store as it is now.
    for (size_t i = 0; i < objects.size(); i += 3) {
        // The new text differs from the old one each time: i * 7 and i + 1 could give the same
        // index only if 6 * i left a remainder of 1 when divided by 8, and 6 * i is even. For i =
        // 0 the value goes from "7" to "007". The local copy is changed along with the store, as
        // the expected result is worked out from it.
        objects[i].second = values[(i + 1) % values.size()];
        // The replacement is a whole new object without "@other", since an update swaps the stored
        // object and does not merge fields into it.
        Ref replacement =
            make_thing(sorcery.get(), objects[i].first.c_str(), {{"@vantora", objects[i].second}});
        ASSERT_EQ(ast_sorcery_update(sorcery.get(), replacement.get()), 0);
    }
    for (size_t i = 1; i < objects.size(); i += 3) {
        Ref doomed(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", objects[i].first.c_str()));
        ASSERT_EQ(ast_sorcery_delete(sorcery.get(), doomed.get()), 0);
    }
    std::vector<std::pair<std::string, std::string>> remaining;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Leaves out those deleted above, the indexes with a remainder of 1, so 400 of the 600
        // remain.
        if (i % 3 != 1) {
            remaining.push_back(objects[i]);
        }
    }
    for (const char *wanted : {"7", "07", "7e0", "x7", "X7", "trunk-b", "absent"}) {
        SCOPED_TRACE(wanted);
        // The name is written in capitals to show that extended field names ignore letter case as
        // well. "07" and "7e0" are spellings that no object holds, so they can be found as numbers
        // alone.
        Variables by_name = make_variables({{"@VANTORA", wanted}});
        Ref found(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                                 by_name.get()));
        std::string expected = expected_by_value(remaining, wanted);
        EXPECT_EQ(ids_of(found.get()), expected);
        // An added field every object holds (empty) changes nothing.
        Variables with_empty = make_variables({{"@vantora", wanted}, {"name", ""}});
        Ref also(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                                with_empty.get()));
        EXPECT_EQ(ids_of(also.get()), expected);
    }
}

/* --- changesets --------------------------------------------------------------------------------
 */

TEST_F(SorceryTest, ChangesetWalksTheModifiedListOnlyNewestFirst)
{
    struct Case {
        const char *name;
        Pairs a;
        Pairs b;
        const char *a_to_b; /* changes (a as original, b as modified) */
        const char *b_to_a;
    };
    // A variable is reported when the other list has no such name or when the first one of that
    // name has another value. That explains the last case: the second remote_hosts, h2, is
    // compared with the first, h1, and so is reported even between identical lists. Each change
    // goes to the front of the result, hence "z=3 y=2" for variables given as y, z.
    const Case cases[] = {
        {"identical lists", {{"x", "1"}, {"y", "2"}}, {{"x", "1"}, {"y", "2"}}, "", ""},
        {"one value changed", {{"x", "1"}, {"y", "2"}}, {{"x", "1"}, {"y", "3"}}, "y=3", "y=2"},
        {"a variable only in one list is reported one way only",
         {{"x", "1"}},
         {{"x", "1"}, {"y", "2"}, {"z", "3"}},
         "z=3 y=2",
         ""},
        {"names ignore letter case, values do not",
         {{"X", "v"}, {"y", "w"}},
         {{"x", "v"}, {"Y", "W"}},
         "Y=W",
         "y=w"},
        {"a repeated name is compared with its first occurrence, even against itself",
         {{"remote_hosts", "h1"}, {"remote_hosts", "h2"}},
         {{"remote_hosts", "h1"}, {"remote_hosts", "h2"}},
         "remote_hosts=h2",
         "remote_hosts=h2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Variables a = make_variables(c.a);
        Variables b = make_variables(c.b);
        struct ast_variable *changes = nullptr;
        // The result belongs to the caller, who destroys it after reading. When there is no change
        // the call still succeeds and the list is null, which prints as the empty text.
        ASSERT_EQ(ast_sorcery_changeset_create(a.get(), b.get(), &changes), 0);
        EXPECT_EQ(describe(changes), c.a_to_b);
        ast_variables_destroy(changes);
        ASSERT_EQ(ast_sorcery_changeset_create(b.get(), a.get(), &changes), 0);
        EXPECT_EQ(describe(changes), c.b_to_a);
        ast_variables_destroy(changes);
    }
    // Out of memory part-way: failure, and no partial list.
    Variables original = make_variables({{"x", "1"}});
    Variables modified = make_variables({{"x", "2"}, {"y", "2"}, {"z", "3"}});
    struct ast_variable *changes = nullptr;
    // The injection starts after both lists exist, so the failure falls inside the changeset. All
    // three variables of the modified list are changes, so there is more than one to allocate. The
    // fixture switches the injection off and checks that the first change was freed.
    pbx_test_fail_allocation(2);
    EXPECT_EQ(ast_sorcery_changeset_create(original.get(), modified.get(), &changes), -1);
    EXPECT_TRUE(pbx_test_allocation_failed());
    EXPECT_EQ(changes, nullptr);
}

/* --- fields and object sets --------------------------------------------------------------------
 */

TEST_F(SorceryTest, ObjectsetApplyStopsAtAnUnknownOptionOrARefusedValue)
{
    struct Case {
        const char *name;
        const char *option;
        const char *value;
        std::vector<std::string> logged; /* texts of the one error line; empty: no line */
    };
    // Each refused value is paired with the texts its error line must contain, the option and the
    // value in quotes, so a maintainer can find the option from the log. For a list such as
    // "ulaw,h264" the whole value is expected and not just the word that was refused. The last
    // case fails in the check on the finished object, where no line about the option is expected.
    const Case cases[] = {
        {"unknown option", "colour", "red", {"'colour'", "'obj'", "'thing'"}},
        {"uint with a sign", "count", "+5", {"'count'", "'+5'"}},
        {"uint above its range", "count", "101", {"'count'", "'101'"}},
        {"uint with no digits", "count", "", {"'count'", "''"}},
        {"enum word not listed", "mode", "medium", {"'mode'", "'medium'"}},
        {"uri of another scheme", "uri", "http://host", {"'uri'", "'http://host'"}},
        {"unknown codec", "codecs", "ulaw,h264", {"'codecs'", "'ulaw,h264'"}},
        {"double that is no number", "ratio", "1.5x", {"'ratio'", "'1.5x'"}},
        {"custom handler refuses", "tag", "ok,bad", {"'tag'", "'ok,bad'"}},
        {"apply check refuses", "name", "forbidden", {}},
    };
    Instance sorcery = memory_instance("test_apply_errors");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        Ref object(ast_sorcery_alloc(sorcery.get(), "thing", "obj"));
        ASSERT_TRUE(object);
        // The option under test sits between two good ones. The one before shows what had already
        // been applied when the error came, and the one after shows that the walk stopped there.
        Variables set = make_variables({{"answer", "yes"}, {c.option, c.value}, {"ratio", "2"}});
        EXPECT_EQ(ast_sorcery_objectset_apply(sorcery.get(), object.get(), set.get()), -1);
        // Earlier fields stay; later ones are never applied.
        EXPECT_EQ(field_of(object.get(), "answer"), "yes");
        // Two cases are left out. For ratio the option under test is itself the field to look at,
        // and with the forbidden name all options are accepted, so ratio has been set by the time
        // the check refuses the object.
        if (std::strcmp(c.option, "ratio") != 0 && !c.logged.empty()) {
            EXPECT_EQ(field_of(object.get(), "ratio"), "(none)");
        }
        // Searching with the quotes keeps the option apart from other words in the line. Exactly
        // one line is expected, so an error logged twice on its way up would fail here.
        std::vector<std::string> lines = errors_containing("'" + std::string(c.option) + "'");
        ASSERT_EQ(lines.size(), c.logged.empty() ? 0u : 1u);
        for (const std::string &text : c.logged) {
            EXPECT_THAT(lines.front(), HasSubstr(text));
        }
    }
}

TEST_F(SorceryTest, FieldKindsNormaliseWhatTheyAccept)
{
    struct Case {
        const char *option;
        const char *value;
        const char *printed;
    };
    // What is read back is the accepted form and not the text given. Words that do not mean true
    // make a boolean false instead of an error, leading zeros go from a count, an enum word takes
    // the spelling of its list, and codec names lose blanks and capitals. The double and the
    // address come back as they were written.
    const Case cases[] = {
        {"enabled", "yes", "true"},
        {"enabled", "On", "true"},
        {"enabled", "whatever", "false"},
        {"answer", "1", "yes"},
        {"answer", "no", "no"},
        {"count", "007", "7"},
        {"count", "100", "100"},
        {"ratio", "-2.5e1", "-2.5e1"},
        {"mode", "SLOW", "slow"},
        {"uri", "sips:bob@example.net", "sips:bob@example.net"},
        {"codecs", " ULAW , !g729", "ulaw,!g729"},
        {"codecs", "!all,opus", "!all,opus"},
        {"tag", "loud", "LOUD"},
    };
    Instance sorcery = memory_instance("test_kinds");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + "=" + c.value);
        Ref object = make_thing(sorcery.get(), "obj", {{c.option, c.value}});
        ASSERT_TRUE(object);
        EXPECT_EQ(field_of(object.get(), c.option), c.printed);
    }
}

TEST_F(SorceryTest, ObjectSetListsEveryFieldThenExtendedFieldsInEitherForm)
{
    Instance sorcery = memory_instance("test_objectset");
    // Repeated options behave by kind. The single-valued name keeps the last value, while contact
    // adds up: "sip:a, sip:b" is split at the comma with its blank dropped, and "sip:c" joins
    // them, making three. The extended "@zone" takes the last value but keeps the place of its
    // first mention, before "@trunk".
    Ref object = make_thing(sorcery.get(), "obj",
                            {{"name", "first"},
                             {"contact", "sip:a, sip:b"},
                             {"@zone", "north"},
                             {"name", "last"},
                             {"contact", "sip:c"},
                             {"@trunk", "t1"},
                             {"@zone", "south"}});
    ASSERT_TRUE(object);
    EXPECT_STREQ(ast_sorcery_object_get_id(object.get()), "obj");
    EXPECT_STREQ(ast_sorcery_object_get_type(object.get()), "thing");
    EXPECT_STREQ(ast_sorcery_object_get_extended(object.get(), "zone"), "south");
    // The at sign marks an extended field in a set but is not part of its name, so the look-up
    // wants the name without it.
    EXPECT_EQ(ast_sorcery_object_get_extended(object.get(), "@zone"), nullptr) << "no '@'";
    EXPECT_EQ(ast_sorcery_object_get_extended(object.get(), "absent"), nullptr);
    EXPECT_EQ(ast_sorcery_object_get_field_count(object.get(), "contact"), 3u);

    Variables as_list(
        ast_sorcery_objectset_create2(sorcery.get(), object.get(), AST_HANDLER_ONLY_LIST));
    // All ten fields are listed in the order they were registered, with an empty value where none
    // was given and the default for count. In this form contact takes three variables; the string
    // form further down has one with the values joined by commas.
    EXPECT_EQ(describe(as_list.get()),
              "name=last enabled= answer= count=5 ratio= mode= uri= codecs= contact=sip:a "
              "contact=sip:b contact=sip:c tag= @zone=south @trunk=t1");
    Variables as_string(ast_sorcery_objectset_create(sorcery.get(), object.get()));
    EXPECT_EQ(describe(as_string.get()),
              "name=last enabled= answer= count=5 ratio= mode= uri= codecs= "
              "contact=sip:a,sip:b,sip:c tag= @zone=south @trunk=t1");

    // The string form, without its empty values, applied to a fresh object gives the same set.
    Pairs given;
    for (const auto &p : to_pairs(as_string.get())) {
        // Fields that were never set are left out, so they stay unset in the copy. Some kinds
        // would not take an empty value back in any case: a count without digits is refused.
        if (!p.second.empty()) {
            given.push_back(p);
        }
    }
    Ref copy = make_thing(sorcery.get(), "copy", given);
    ASSERT_TRUE(copy);
    Variables copied(
        ast_sorcery_objectset_create2(sorcery.get(), copy.get(), AST_HANDLER_ONLY_LIST));
    // Comparing the list forms shows that the joined contact was split into the same three values
    // in the same order. The id is not part of a set, so the two objects may be named differently.
    EXPECT_EQ(to_pairs(copied.get()), to_pairs(as_list.get()));
}

/* --- retrieval across mappings -----------------------------------------------------------------
 */

TEST_F(SorceryTest, RetrievalMergesMappingsSortedByIdWithTheFirstMappingWinning)
{
    void *first = nullptr;
    Instance sorcery = memory_instance("test_merge", &first);
    struct ast_sorcery_wizard *wizard = nullptr;
    void *second = nullptr;
    ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                  sorcery.get(), "thing", "memory", "", AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE,
                  AST_SORCERY_WIZARD_POSITION_LAST, &wizard, &second),
              AST_SORCERY_APPLY_SUCCESS);
    // The id b goes into both mappings with different names, so a result can be traced to the
    // mapping it came from. The objects are put in through the wizard with the storage of the
    // mapping meant, because the store itself would choose the mapping.
    Ref b_first = make_thing(sorcery.get(), "b", {{"name", "from-first"}});
    Ref d_first = make_thing(sorcery.get(), "d", {{"name", "from-first"}});
    ASSERT_EQ(wizard->create(sorcery.get(), first, b_first.get()), 0);
    ASSERT_EQ(wizard->create(sorcery.get(), first, d_first.get()), 0);
    for (const char *id : {"c", "b", "a"}) {
        Ref object = make_thing(sorcery.get(), id, {{"name", "from-second"}});
        ASSERT_EQ(wizard->create(sorcery.get(), second, object.get()), 0);
    }

    Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                           nullptr));
    EXPECT_EQ(ids_of(all.get()), "a b c d");
    Ref b(ao2_find(static_cast<struct ao2_container *>(all.get()), "b", OBJ_SEARCH_KEY));
    // Checks the address, as both objects would give the same id. The search by key returns a
    // reference, which the Ref takes.
    EXPECT_EQ(b.get(), b_first.get());

    Variables from_second = make_variables({{"name", "from-second"}});
    Ref matching(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                                from_second.get()));
    // Each mapping picks its matches before the results are merged. The b of the first mapping has
    // another name and does not match, so it does not stand in the way of the b of the second,
    // which is therefore found here.
    EXPECT_EQ(ids_of(matching.get()), "a b c");

    // Without MULTIPLE: a match of the first mapping that has one, and nothing for null fields.
    EXPECT_EQ(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", 0, nullptr), nullptr);
    Variables every = make_variables({{"count", "5"}});
    Ref one(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", 0, every.get()));
    // Every object here has the default count of 5, so both mappings have matches, and the first
    // one answers. Which of its two objects comes back is left open.
    EXPECT_TRUE(one.get() == b_first.get() || one.get() == d_first.get());
    // No object of the first mapping matches, so the search goes on to the second and does not end
    // at a mapping that has nothing to offer.
    Ref only_second(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", 0, from_second.get()));
    ASSERT_TRUE(only_second);
    EXPECT_EQ(field_of(only_second.get(), "name"), "from-second");

    Ref by_id(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "b"));
    EXPECT_EQ(by_id.get(), b_first.get());
    Ref by_regex(ast_sorcery_retrieve_by_regex(sorcery.get(), "thing", "^[ab]$"));
    EXPECT_EQ(ids_of(by_regex.get()), "a b");
    EXPECT_EQ(ast_sorcery_retrieve_by_fields(sorcery.get(), "nonesuch", AST_RETRIEVE_FLAG_MULTIPLE,
                                             nullptr),
              nullptr);
}

/* --- observers ---------------------------------------------------------------------------------
 */

/* Every observer call, as text, in the order made. */
std::vector<std::string> events;

void note(const std::string &event)
{
    events.push_back(event);
}

void on_instance_loading(const char *name, const struct ast_sorcery *, int reloaded)
{
    // The number at the end is 0 for a load and 1 for a reload, which lets one text show both the
    // event and its cause.
    note(std::string("instance_loading ") + name + " " + std::to_string(reloaded));
}
void on_instance_loaded(const char *name, const struct ast_sorcery *, int reloaded)
{
    note(std::string("instance_loaded ") + name + " " + std::to_string(reloaded));
}
void on_wizard_mapped(const char *, struct ast_sorcery *, const char *type,
                      struct ast_sorcery_wizard *wizard, const char *args, void *data)
{
    // The arguments are put in quotes so that empty ones can be seen. The words about missing data
    // would appear if the mapping were announced without its storage, and the expected texts do
    // not have them.
    note(std::string("wizard_mapped ") + type + " " + wizard->name + " '" + args + "'" +
         (data ? "" : " no-data"));
}
void on_type_registered(const char *, struct ast_sorcery *, const char *type)
{
    note(std::string("object_type_registered ") + type);
}
void on_type_loading(const char *, const struct ast_sorcery *, const char *type, int reloaded)
{
    note(std::string("object_type_loading ") + type + " " + std::to_string(reloaded));
}
void on_type_loaded(const char *, const struct ast_sorcery *, const char *type, int reloaded)
{
    note(std::string("object_type_loaded ") + type + " " + std::to_string(reloaded));
}

// The callbacks are matched to the events by position, so they have to stay in the order of the
// structure.
const struct ast_sorcery_instance_observer recording_observer = {
    on_instance_loading, on_instance_loaded, on_wizard_mapped,
    on_type_registered,  on_type_loading,    on_type_loaded,
};

void on_instance_created(const char *name, struct ast_sorcery *sorcery)
{
    note(std::string("instance_created ") + name);
    // The observer is attached while the creation is being announced, before the opener gets the
    // instance back, so no mapping or registration can slip by unseen.
    ast_sorcery_instance_observer_add(sorcery, &recording_observer);
}
void on_instance_destroying(const char *name, struct ast_sorcery *sorcery)
{
    note(std::string("instance_destroying ") + name);
    // Detached during the announcement of the destruction, so the instance does not go away with
    // the observer still attached.
    ast_sorcery_instance_observer_remove(sorcery, &recording_observer);
}

// The null members are events this observer does not want. Adding it affects all instances opened
// from then on, so each test that adds it also removes it, after its instance is gone.
const struct ast_sorcery_global_observer recording_global = {
    on_instance_created,
    nullptr,
    on_instance_destroying,
    nullptr,
};

TEST_F(SorceryTest, ObserversSeeEventsInOrderWhicheverComesFirst)
{
    struct Case {
        const char *name;
        bool observer_first;
    };
    const Case cases[] = {
        {"observer added before the instance exists", true},
        {"instance opened before the observer is added", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        Instance sorcery;
        if (c.observer_first) {
            ASSERT_EQ(ast_sorcery_global_observer_add(&recording_global), 0);
            sorcery = open_instance("test_observed");
        } else {
            // With the instance opened first, the observer never hears of the creation, so the
            // instance observer that would have been attached there has to be added by hand. The
            // destruction is still announced, as the global observer is in place by then.
            sorcery = open_instance("test_observed");
            ASSERT_EQ(ast_sorcery_global_observer_add(&recording_global), 0);
            // Nothing is replayed for an instance that already exists.
            EXPECT_THAT(events, IsEmpty());
            ASSERT_EQ(ast_sorcery_instance_observer_add(sorcery.get(), &recording_observer), 0);
        }
        ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "thing", "memory", "args"),
                  AST_SORCERY_APPLY_SUCCESS);
        // This type gets a mapping but is never registered, so its mapping is announced and its
        // loading is not.
        ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "orphan", "memory", ""),
                  AST_SORCERY_APPLY_SUCCESS);
        ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "widget", "memory", ""),
                  AST_SORCERY_APPLY_SUCCESS);
        ASSERT_EQ(ast_sorcery_object_register(sorcery.get(), "thing", nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(ast_sorcery_object_register(sorcery.get(), "widget", nullptr, nullptr, nullptr),
                  0);
        // Registered types load in the order of the types' hash table ("widget" before "thing"),
        // the unregistered "orphan" not at all.
        ast_sorcery_load(sorcery.get());
        // Reloading one type raises the two events of that type with a 1 and none for the instance
        // as a whole.
        ast_sorcery_reload_object(sorcery.get(), "thing");
        // The last reference goes while the global observer is still there, since its callback
        // records the destruction and detaches the instance observer. Removing the global observer
        // first would lose that event.
        sorcery.reset();
        ast_sorcery_global_observer_remove(&recording_global);

        std::vector<std::string> expected;
        if (c.observer_first) {
            expected.push_back("instance_created test_observed");
        }
        // Common to both cases, as the events after the opening do not depend on which came first.
        // Just the creation differs, and it is added above for the case that can see it.
        const std::vector<std::string> rest = {
            "wizard_mapped thing memory 'args'", "wizard_mapped orphan memory ''",
            "wizard_mapped widget memory ''",    "object_type_registered thing",
            "object_type_registered widget",     "instance_loading test_observed 0",
            "object_type_loading widget 0",      "object_type_loaded widget 0",
            "object_type_loading thing 0",       "object_type_loaded thing 0",
            "instance_loaded test_observed 0",   "object_type_loading thing 1",
            "object_type_loaded thing 1",        "instance_destroying test_observed",
        };
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(events, expected);
    }
}

/* The product's pattern: map a read-only memory wizard from inside the observer, fill it on load.
 */
struct ProductState {
    // Filled by the insertion inside the callback and valid as long as the mapping exists. It is
    // global because the observer callbacks have no argument for state of their own, so the test
    // has to reset it before each use.
    struct ast_sorcery_wizard *wizard = nullptr;
    void *data = nullptr;
    int stored = 0;
} product;

void product_type_registered(const char *, struct ast_sorcery *sorcery, const char *type)
{
    if (std::strcmp(type, "thing") == 0) {
        // This runs inside the registration of the type, so the store must allow a mapping to be
        // added while it is announcing. The type already has a memory mapping, so the duplicate
        // flag is needed, and the read-only flag keeps the store's own writes out of this one.
        ast_sorcery_object_type_insert_wizard(
            sorcery, type, "memory", "product",
            (enum ast_sorcery_wizard_apply_flags)(AST_SORCERY_WIZARD_APPLY_READONLY |
                                                  AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE),
            AST_SORCERY_WIZARD_POSITION_LAST, &product.wizard, &product.data);
    }
}

void product_type_loaded(const char *, const struct ast_sorcery *sorcery, const char *type, int)
{
    // Other types are passed over, and so is a load that comes before the mapping was made, when
    // there is no storage to fill.
    if (std::strcmp(type, "thing") != 0 || !product.wizard) {
        return;
    }
    Ref object(ast_sorcery_alloc(sorcery, type, "generated"));
    Variables set = make_variables({{"name", "made"}, {"@vantora", "trunk"}});
    if (object && !ast_sorcery_objectset_apply(sorcery, object.get(), set.get())) {
        // The memory wizard refuses to create an id it has and to update one it lacks, so the
        // choice depends on what is there. The first load creates the object and the reload
        // replaces it.
        Ref existing(product.wizard->retrieve_id(sorcery, product.data, type, "generated"));
        int rc = existing ? product.wizard->update(sorcery, product.data, object.get())
                          : product.wizard->create(sorcery, product.data, object.get());
        // Adds 1 for each write that succeeded, so a load followed by a reload gives 2.
        product.stored += rc == 0;
    }
}

const struct ast_sorcery_instance_observer product_observer = {
    nullptr, nullptr, nullptr, product_type_registered, nullptr, product_type_loaded,
};

TEST_F(SorceryTest, ObserverCanMapAWizardAndStoreObjectsWhileTheStoreCallsIt)
{
    product = ProductState();
    Instance sorcery = open_instance("test_product");
    // Has to come before the registration, as that event is where the second mapping is made. The
    // default mapping must exist by then too, or the type could not be registered.
    ASSERT_EQ(ast_sorcery_instance_observer_add(sorcery.get(), &product_observer), 0);
    ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "thing", "memory", ""),
              AST_SORCERY_APPLY_SUCCESS);
    ASSERT_TRUE(register_thing(sorcery.get()));
    ASSERT_NE(product.wizard, nullptr);
    ast_sorcery_load(sorcery.get());
    ast_sorcery_reload(sorcery.get());
    EXPECT_EQ(product.stored, 2);

    Variables search = make_variables({{"@vantora", "trunk"}});
    Ref found(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                             search.get()));
    // One id although it was stored twice, because the reload updated the object instead of adding
    // another.
    EXPECT_EQ(ids_of(found.get()), "generated");
    // The store's own writes go to the writable mapping, never to the product's.
    Ref other = make_thing(sorcery.get(), "other");
    EXPECT_EQ(ast_sorcery_create(sorcery.get(), other.get()), 0);
    Ref in_product(product.wizard->retrieve_id(sorcery.get(), product.data, "thing", "other"));
    // The mapping of the observer was asked directly, so a null answer means that the new object
    // went to the writable mapping alone.
    EXPECT_EQ(in_product.get(), nullptr);
    ast_sorcery_instance_observer_remove(sorcery.get(), &product_observer);
}

TEST_F(SorceryTest, InstanceIsSharedByNameAndDestroyedWithItsLastReference)
{
    events.clear();
    ASSERT_EQ(ast_sorcery_global_observer_add(&recording_global), 0);
    Instance first = open_instance("test_shared");
    // The second opening adds a reference and nothing else: the creation is announced once, and
    // both holders see the same address.
    Instance second = open_instance("test_shared");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_STREQ(ast_sorcery_get_module(first.get()), "test_shared");
    // Looks the instance up without creating one, and gives a reference like the openings do.
    // Three references are held from here; two are dropped before the first check of the events,
    // which shows that the destruction waits for the third.
    Instance found(ast_sorcery_retrieve_by_module_name("test_shared"));
    EXPECT_EQ(found.get(), first.get());
    found.reset();
    second.reset();
    EXPECT_EQ(events, std::vector<std::string>{"instance_created test_shared"});
    first.reset();
    EXPECT_EQ(events, (std::vector<std::string>{"instance_created test_shared",
                                                "instance_destroying test_shared"}));
    // Once destroyed, the name is free again and finds nothing.
    EXPECT_EQ(ast_sorcery_retrieve_by_module_name("test_shared"), nullptr);
    ast_sorcery_global_observer_remove(&recording_global);
}

/* --- object types that go away -----------------------------------------------------------------
 */

TEST_F(SorceryTest, UnregisteredTypeGoesUnannouncedAndComesBackAsANewType)
{
    events.clear();
    ASSERT_EQ(ast_sorcery_global_observer_add(&recording_global), 0);
    void *data = nullptr;
    Instance sorcery = memory_instance("test_unregister", &data);
    // The test keeps its own reference, so the object outlives the type it was made for. It is
    // used below to show that a write fails while the type is missing and works again once the
    // name has been mapped and registered anew.
    Ref stored = make_thing(sorcery.get(), "stored", {{"name", "kept"}});
    ASSERT_EQ(ast_sorcery_create(sorcery.get(), stored.get()), 0);
    ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "mapped_only", "memory", ""),
              AST_SORCERY_APPLY_SUCCESS);

    // Drops the events of the setting up, so that an empty list after the unregistering means that
    // it was not announced.
    events.clear();
    EXPECT_EQ(ast_sorcery_object_unregister(sorcery.get(), "thing"), 0);
    EXPECT_THAT(events, IsEmpty()) << "no observer hears of it";
    EXPECT_EQ(ast_sorcery_object_unregister(sorcery.get(), "thing"), -1);
    EXPECT_EQ(ast_sorcery_object_unregister(sorcery.get(), "nonesuch"), -1);
    // A type that was mapped but never registered is no object type to take out.
    EXPECT_EQ(ast_sorcery_object_unregister(sorcery.get(), "mapped_only"), -1);
    // A refused unregistering must leave the mapped type in place, so it is looked up again, with
    // the reference dropped right away.
    struct ast_sorcery_object_type *mapped =
        ast_sorcery_get_object_type(sorcery.get(), "mapped_only");
    EXPECT_NE(mapped, nullptr);
    ao2_cleanup(mapped);

    // Every caller now sees no such type.
    EXPECT_EQ(ast_sorcery_get_object_type(sorcery.get(), "thing"), nullptr);
    EXPECT_EQ(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "stored"), nullptr);
    EXPECT_EQ(
        ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE, nullptr),
        nullptr);
    EXPECT_EQ(ast_sorcery_alloc(sorcery.get(), "thing", "new"), nullptr);
    // Holding an object of the type is not enough to store it: the type is looked up by name at
    // the time of the write, and it is not there.
    EXPECT_NE(ast_sorcery_create(sorcery.get(), stored.get()), 0);
    EXPECT_EQ(ast_sorcery_object_type_remove_wizard(sorcery.get(), "thing", "memory", nullptr), -1);
    ast_sorcery_load(sorcery.get());
    ast_sorcery_load_object(sorcery.get(), "thing");
    // The instance announces its load as usual, but there is no registered type left to load, and
    // loading the missing type by name adds no event.
    EXPECT_EQ(events, (std::vector<std::string>{"instance_loading test_unregister 0",
                                                "instance_loaded test_unregister 0"}));

    // Mapping the name again builds a new, empty type, announced as any new type is.
    events.clear();
    EXPECT_EQ(ast_sorcery_apply_default(sorcery.get(), "thing", "memory", "again"),
              AST_SORCERY_APPLY_SUCCESS);
    ASSERT_TRUE(register_thing(sorcery.get()));
    EXPECT_EQ(events, (std::vector<std::string>{"wizard_mapped thing memory 'again'",
                                                "object_type_registered thing"}));
    Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                           nullptr));
    // The empty text means an empty container and not null: the type is known again, and the
    // object stored before is gone with the old type's mapping.
    EXPECT_EQ(ids_of(all.get()), "");
    EXPECT_EQ(ast_sorcery_create(sorcery.get(), stored.get()), 0);
    sorcery.reset();
    ast_sorcery_global_observer_remove(&recording_global);
}

TEST_F(SorceryTest, UnregisteringFreesTheTypeUnlessAReferenceHoldsItWithItsWizardData)
{
    struct Case {
        const char *name;
        bool hold_type;
    };
    const Case cases[] = {
        {"nobody holds the type", false},
        {"a caller holds the type", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *data = nullptr;
        Instance sorcery = memory_instance("test_unregister_data", &data);
        struct ast_sorcery_wizard *wizard = nullptr;
        void *extra = nullptr;
        ASSERT_EQ(ast_sorcery_object_type_insert_wizard(sorcery.get(), "thing", "memory", "extra",
                                                        AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE,
                                                        AST_SORCERY_WIZARD_POSITION_LAST, &wizard,
                                                        &extra),
                  AST_SORCERY_APPLY_SUCCESS);
        for (const char *id : {"one", "two"}) {
            Ref object = make_thing(sorcery.get(), id);
            ASSERT_EQ(ast_sorcery_create(sorcery.get(), object.get()), 0);
        }
        Ref in_extra = make_thing(sorcery.get(), "three");
        ASSERT_EQ(wizard->create(sorcery.get(), extra, in_extra.get()), 0);
        // Gives up the test's own reference, so that the object lives by the mapping alone. The
        // two objects made in the loop are released at the end of each pass for the same reason,
        // or the counts below would not drop.
        in_extra.reset();
        Ref held(c.hold_type ? ast_sorcery_get_object_type(sorcery.get(), "thing") : nullptr);

        // Both counts are taken after everything is in place and after the type may have been
        // held, so the difference afterwards comes from the unregistering alone.
        const long live = pbx_test_live_ao2_objects();
        const long blocks = pbx_test_live_allocations();
        ASSERT_EQ(ast_sorcery_object_unregister(sorcery.get(), "thing"), 0);
        if (!c.hold_type) {
            // The type and the three objects of its two mappings are gone, and so is the data.
            EXPECT_EQ(pbx_test_live_ao2_objects(), live - 4);
            EXPECT_LT(pbx_test_live_allocations(), blocks);
            continue;
        }
        // The one extra reference is enough to keep the type, its two mappings and the three
        // objects in them, so no object may go yet.
        EXPECT_EQ(pbx_test_live_ao2_objects(), live);
        // The held type keeps its mappings and their data: they still work.
        Ref one(wizard->retrieve_id(sorcery.get(), data, "thing", "one"));
        EXPECT_TRUE(one);
        Ref three(wizard->retrieve_id(sorcery.get(), extra, "thing", "three"));
        EXPECT_TRUE(three);
        // Deletes the object and stores it again, so the held mapping is shown to take both kinds
        // of write, and it ends with the three objects it had. That keeps the final count of four
        // right.
        EXPECT_EQ(wizard->delete_(sorcery.get(), data, one.get()), 0);
        EXPECT_EQ(wizard->create(sorcery.get(), data, one.get()), 0);
        EXPECT_EQ(ast_sorcery_is_object_field_registered(
                      static_cast<struct ast_sorcery_object_type *>(held.get()), "name"),
                  1);
        // The two looked-up objects carry references of their own. Without dropping them first,
        // they would survive the type and the count would fall by 2 instead of 4.
        one.reset();
        three.reset();
        // Its last reference frees it all.
        held.reset();
        // The type and its three objects, the same four that went at once in the case where nobody
        // held the type.
        EXPECT_EQ(pbx_test_live_ao2_objects(), live - 4);
    }
}

TEST_F(SorceryTest, RemovingAMappingClosesItsDataAndLeavesTheOthers)
{
    struct Case {
        const char *name;
        const char *wizard;
        const char *args;
        int expected;
        const char *remaining;
    };
    // Mappings in order: memory "two" holding b, memory "one" holding a, memory "one" holding c.
    const Case cases[] = {
        {"the first mapping with those arguments", "memory", "one", 0, "b c"},
        {"null arguments: the first mapping of the wizard type", "memory", nullptr, 0, "a c"},
        {"arguments no mapping has", "memory", "three", -1, "a b c"},
        {"empty arguments are arguments", "memory", "", -1, "a b c"},
        {"a wizard type not mapped", "config", nullptr, -1, "a b c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Instance sorcery = open_instance("test_remove_wizard");
        const std::pair<const char *, const char *> mappings[] = {
            {"two", "b"}, {"one", "a"}, {"one", "c"}};
        for (const auto &m : mappings) {
            struct ast_sorcery_wizard *wizard = nullptr;
            void *data = nullptr;
            ASSERT_EQ(ast_sorcery_object_type_insert_wizard(
                          sorcery.get(), "thing", "memory", m.first,
                          AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE,
                          AST_SORCERY_WIZARD_POSITION_LAST, &wizard, &data),
                      AST_SORCERY_APPLY_SUCCESS);
            // The first insertion creates the type, so the registration fits in right after it and
            // is done once. Without it the object for this mapping could not be made.
            if (std::strcmp(m.second, "b") == 0) {
                ASSERT_TRUE(register_thing(sorcery.get()));
            }
            // Released at the end of this pass, which leaves the mapping as the sole holder of its
            // object. The count of live objects can then show whether that mapping was closed.
            Ref object = make_thing(sorcery.get(), m.second);
            ASSERT_EQ(wizard->create(sorcery.get(), data, object.get()), 0);
        }
        // A reference on the type does not keep a removed mapping.
        Ref held(ast_sorcery_get_object_type(sorcery.get(), "thing"));
        const long live = pbx_test_live_ao2_objects();
        EXPECT_EQ(ast_sorcery_object_type_remove_wizard(sorcery.get(), "thing", c.wizard, c.args),
                  c.expected);
        // Exactly one object fewer when a mapping was removed, as each holds one, and no change
        // when nothing fitted. The type itself stays, with its other mappings.
        EXPECT_EQ(pbx_test_live_ao2_objects(), live - (c.expected == 0 ? 1 : 0))
            << "the removed mapping's object is released at once";
        Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                               nullptr));
        EXPECT_EQ(ids_of(all.get()), c.remaining);
    }
    Instance sorcery = open_instance("test_remove_wizard");
    EXPECT_EQ(ast_sorcery_object_type_remove_wizard(sorcery.get(), "nonesuch", "memory", nullptr),
              -1);
}

/* --- load order --------------------------------------------------------------------------------
 */

/* The object_type_loading events recorded, as "TYPE RELOADED" words. */
std::vector<std::string> types_loading()
{
    std::vector<std::string> loading;
    const std::string prefix = "object_type_loading ";
    for (const std::string &event : events) {
        // The prefix ends in a blank, and what follows it is kept, so "object_type_loading hotel
        // 0" gives "hotel 0". Events for a finished load do not begin this way and are skipped.
        if (event.compare(0, prefix.size(), prefix) == 0) {
            loading.push_back(event.substr(prefix.size()));
        }
    }
    return loading;
}

/*
 * The types sit in a hash table of 53 buckets keyed by ast_str_hash of their names and are
 * walked bucket by bucket, each bucket in the order its types were created. These names fall into
 * buckets 0, 6, 35, 35 and 50.
 */
TEST_F(SorceryTest, LoadAndReloadWalkTheTypesInTheOrderOfTheirHashTable)
{
    // The expected orders below rest on these two names sharing a bucket. If the hash changed,
    // this check would say so, instead of leaving a puzzling difference in the order.
    ASSERT_EQ(ast_str_hash("xray") % 53, ast_str_hash("quebec") % 53) << "names sharing a bucket";
    Instance sorcery = open_instance("test_load_order");
    ASSERT_EQ(ast_sorcery_instance_observer_add(sorcery.get(), &recording_observer), 0);
    for (const char *type : {"zulu", "xray", "mike", "quebec", "hotel"}) {
        ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), type, "memory", ""),
                  AST_SORCERY_APPLY_SUCCESS);
    }
    // Registered in another order than they were mapped. In the result xray comes before quebec,
    // although quebec is registered first, so the order within a bucket goes back to the creation
    // by the mapping.
    for (const char *type : {"quebec", "hotel", "zulu", "mike", "xray"}) {
        ASSERT_EQ(ast_sorcery_object_register(sorcery.get(), type, nullptr, nullptr, nullptr), 0);
    }
    events.clear();
    ast_sorcery_load(sorcery.get());
    // By bucket: hotel in 0, mike in 6, xray and quebec in 35, zulu in 50. Neither the alphabet
    // nor the order of mapping would put them this way.
    EXPECT_EQ(types_loading(),
              (std::vector<std::string>{"hotel 0", "mike 0", "xray 0", "quebec 0", "zulu 0"}));
    events.clear();
    ast_sorcery_reload(sorcery.get());
    EXPECT_EQ(types_loading(),
              (std::vector<std::string>{"hotel 1", "mike 1", "xray 1", "quebec 1", "zulu 1"}));

    // One type alone: its own events only, on this thread.
    events.clear();
    ast_sorcery_load_object(sorcery.get(), "quebec");
    EXPECT_EQ(events, (std::vector<std::string>{"object_type_loading quebec 0",
                                                "object_type_loaded quebec 0"}));

    // A type created again goes to the end of its bucket.
    ASSERT_EQ(ast_sorcery_object_unregister(sorcery.get(), "xray"), 0);
    ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "xray", "memory", ""),
              AST_SORCERY_APPLY_SUCCESS);
    ASSERT_EQ(ast_sorcery_object_register(sorcery.get(), "xray", nullptr, nullptr, nullptr), 0);
    events.clear();
    ast_sorcery_load(sorcery.get());
    // xray was taken out and mapped again, so it is now the younger of the two in bucket 35 and
    // follows quebec. The other types keep their places.
    EXPECT_EQ(types_loading(),
              (std::vector<std::string>{"hotel 0", "mike 0", "quebec 0", "xray 0", "zulu 0"}));
    ast_sorcery_instance_observer_remove(sorcery.get(), &recording_observer);
}

/* --- the config wizard -------------------------------------------------------------------------
 */

class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp writes the name it chose over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/test_sorcery.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir()
    {
        // The files go first because rmdir removes an empty directory only. A file the test has
        // already removed makes its removal here fail, which is ignored.
        for (const auto &file : files_) {
            std::remove(file.c_str());
        }
        rmdir(path_.c_str());
    }
    std::string write(const std::string &name, const std::string &contents)
    {
        std::string file = path_ + "/" + name;
        // The stream is a temporary that ends with this statement, so the contents are flushed and
        // the file is closed before a load can read it. Writing the same name again replaces the
        // old contents, and the set keeps its path once.
        std::ofstream(file) << contents;
        files_.insert(file);
        return file;
    }

  private:
    std::string path_;
    std::set<std::string> files_;
};

TEST_F(SorceryTest, ConfigWizardLoadsMatchingSectionsLeavingOutRefusedOnes)
{
    TempDir dir;
    // Section one is good and six has nothing but its type, so both load. In two the count is no
    // number, in four the option is unknown, and five fails the check on its name; each leaves out
    // its own section without stopping the rest. Section three is of another type and is passed
    // over silently.
    std::string file = dir.write("things.conf", "[one]\ntype = thing\nname = first\ncount = 7\n"
                                                "[two]\ntype = thing\ncount = lots\n"
                                                "[three]\ntype = other\nname = elsewhere\n"
                                                "[four]\ntype = thing\ncolour = red\n"
                                                "[five]\ntype = thing\nname = forbidden\n"
                                                "[six]\ntype = thing\n");
    Instance sorcery = open_instance("test_config");
    // The criteria after the comma choose the sections by their type option. That option is not a
    // registered field, yet the good sections load, so it is not held against them as unknown.
    std::string args = file + ",criteria=type=thing";
    ASSERT_EQ(ast_sorcery_apply_default(sorcery.get(), "thing", "config", args.c_str()),
              AST_SORCERY_APPLY_SUCCESS);
    ASSERT_TRUE(register_thing(sorcery.get()));
    ast_sorcery_load(sorcery.get());

    Ref all(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                           nullptr));
    EXPECT_EQ(ids_of(all.get()), "one six");
    EXPECT_EQ(errors_containing("'two'").size(), 1u);
    // The line names both the section and the value, so the place in the file can be found from
    // the log.
    EXPECT_THAT(errors_containing("'two'"), ElementsAre(HasSubstr("'lots'")));
    EXPECT_THAT(errors_containing("'four'"), ElementsAre(HasSubstr("'colour'")));
    EXPECT_THAT(errors_containing("'five'"), ElementsAre(HasSubstr("left out")));
    EXPECT_THAT(errors_containing("'three'"), IsEmpty());
    Ref one(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "one"));
    ASSERT_TRUE(one);
    EXPECT_EQ(field_of(one.get(), "count"), "7");
    // The type has no mapping other than the config one, so there is nowhere for the store to
    // write and the creation fails.
    EXPECT_EQ(ast_sorcery_create(sorcery.get(), one.get()), -1) << "the config wizard is read-only";

    // An unchanged file keeps the very same objects; a changed one replaces them.
    ast_sorcery_reload(sorcery.get());
    Ref again(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "one"));
    // The first object is still held here, so its address cannot have been given to a new one.
    // Equal pointers therefore mean that the reload did not build the object again.
    EXPECT_EQ(again.get(), one.get());
    dir.write("things.conf", "[seven]\ntype = thing\nname = new\n");
    ast_sorcery_reload(sorcery.get());
    all.reset(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                             nullptr));
    // The objects of the earlier contents are gone, not merged with the new ones: one and six are
    // no longer in the file.
    EXPECT_EQ(ids_of(all.get()), "seven");
    // A file that went away leaves the objects of the last load.
    std::remove(file.c_str());
    clear_log();
    ast_sorcery_reload(sorcery.get());
    all.reset(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                             nullptr));
    EXPECT_EQ(ids_of(all.get()), "seven");
    // Keeping the old objects is not silent: the missing file is logged as an error, once per
    // reload. The log was cleared just before so that earlier lines do not count.
    EXPECT_EQ(errors_containing("things.conf").size(), 1u);
}

/* --- concurrency and failure -------------------------------------------------------------------
 */

TEST_F(SorceryTest, ReadersSeeConsistentListsWhileOneWriterChangesTheStore)
{
    Instance sorcery = memory_instance("test_concurrent");
    constexpr int ids = 50;
    constexpr int writes = 3000;
    constexpr int reads = 300;
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (int i = 0; i < writes; ++i) {
            // The ids are reused, so the 3000 writes go over the 50 ids 60 times and touch objects
            // that the readers are looking at.
            std::string id = "id" + std::to_string(i % ids);
            Ref object =
                make_thing(sorcery.get(), id.c_str(),
                           {{"name", std::to_string(i)}, {"@group", std::to_string(i % 3)}});
            Ref existing(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", id.c_str()));
            // With a single writer the object cannot come or go between the look-up and the write,
            // so each operation is expected to succeed. For example i = 6 creates id6, i = 56
            // finds it and, being a multiple of 7, deletes it, and i = 106 creates it again. An id
            // that is missing is created even when i is a multiple of 7.
            int rc = !existing    ? ast_sorcery_create(sorcery.get(), object.get())
                     : i % 7 == 0 ? ast_sorcery_delete(sorcery.get(), existing.get())
                                  : ast_sorcery_update(sorcery.get(), object.get());
            failed = failed || rc != 0;
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            Variables group = make_variables({{"@group", std::to_string(r)}});
            for (int i = 0; i < reads; ++i) {
                // Odd rounds search for the group of this reader and even ones ask for all
                // objects, so both ways of building a result run against the writer.
                Ref found(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing",
                                                         AST_RETRIEVE_FLAG_MULTIPLE,
                                                         i % 2 ? group.get() : nullptr));
                std::string previous;
                struct ao2_iterator it =
                    ao2_iterator_init(static_cast<struct ao2_container *>(found.get()), 0);
                while (void *obj = ao2_iterator_next(&it)) {
                    std::string id = ast_sorcery_object_get_id(obj);
                    Variables set(
                        ast_sorcery_objectset_create2(sorcery.get(), obj, AST_HANDLER_ONLY_LIST));
                    // The objects found must still be of the group searched for, even if the
                    // writer has replaced them since, because a write puts another object in their
                    // place and does not alter the one the reader holds. The even rounds have no
                    // group to check.
                    bool in_group =
                        !(i % 2) || std::string(ast_sorcery_object_get_extended(obj, "group")) ==
                                        std::to_string(r);
                    // Ids must rise strictly, which catches a wrong order and an id that appears
                    // twice in one call. They are compared as texts, so "id10" comes before "id2";
                    // the empty starting text is below all of them.
                    failed = failed || !set || id <= previous || !in_group;
                    previous = id;
                    ao2_ref(obj, -1);
                }
                ao2_iterator_destroy(&it);
            }
        });
    }
    writer.join();
    for (auto &reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(failed);
}

/*
 * One pass through the store's main paths. Returns whether every call succeeded; checks that a
 * write that reported failure stored nothing and one that reported success stored everything.
 */
bool store_scenario(const std::string &config_file)
{
    Instance sorcery = open_instance("test_failures");
    if (!sorcery) {
        return false;
    }
    bool ok = ast_sorcery_apply_default(sorcery.get(), "thing", "memory", "") ==
              AST_SORCERY_APPLY_SUCCESS;
    std::string args = config_file + ",criteria=type=thing";
    // The earlier result stands last in the condition, so the insertion is made even when the
    // first mapping failed. An injected failure in one call then does not hide what the next one
    // does.
    ok = ast_sorcery_object_type_insert_wizard(
             sorcery.get(), "thing", "config", args.c_str(), AST_SORCERY_WIZARD_APPLY_NONE,
             AST_SORCERY_WIZARD_POSITION_LAST, nullptr, nullptr) == AST_SORCERY_APPLY_SUCCESS &&
         ok;
    // Without both mappings and a registered type, the rest would fail for that reason alone.
    // Leaving here lets the holders release what exists, which is what the caller then counts.
    if (!ok || !register_thing(sorcery.get())) {
        return false;
    }
    ast_sorcery_load(sorcery.get());
    Ref object = make_thing(sorcery.get(), "a-rather-long-object-identifier",
                            {{"name", "a name long enough to need its own block"},
                             {"contact", "sip:one@example.net,sip:two@example.net"},
                             {"@vantora", "a-rather-long-trunk-name"}});
    if (!object) {
        return false;
    }
    // Remembers whether the one injected failure was already used up. If not, and it shows after
    // the creation, then it struck inside the creation itself.
    bool failed_before = pbx_test_allocation_failed();
    int created = ast_sorcery_create(sorcery.get(), object.get());
    // While the failure is still to come, the look-up below could hit it and find nothing although
    // the object is stored, so the comparison is made only once the failure is in the past.
    if (pbx_test_allocation_failed()) {
        // The failure has happened (only one is injected): what follows is reliable.
        Ref stored(
            ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "a-rather-long-object-identifier"));
        EXPECT_EQ(stored != nullptr, created == 0) << "a failed create left something stored";
        // The failure struck during a creation that nevertheless stored the object, so the object
        // must be whole: both contacts have to be there.
        if (stored && !failed_before) {
            EXPECT_EQ(ast_sorcery_object_get_field_count(stored.get(), "contact"), 2u);
        }
    }
    bool complete = false;
    Variables fields = make_variables({{"@vantora", "a-rather-long-trunk-name"}}, &complete);
    // A list cut short by the failure would be null, and a search with null fields asks for all
    // objects, so going on would test something else.
    if (!complete) {
        return false;
    }
    Ref found(ast_sorcery_retrieve_by_fields(sorcery.get(), "thing", AST_RETRIEVE_FLAG_MULTIPLE,
                                             fields.get()));
    Ref from_file(ast_sorcery_retrieve_by_id(sorcery.get(), "thing", "from-the-file"));
    Variables set(
        ast_sorcery_objectset_create2(sorcery.get(), object.get(), AST_HANDLER_PREFER_LIST));
    // The copy and the deletion are made even if an earlier call failed. The failing allocation
    // can so fall in any of these calls, with the others running after it.
    Ref copy(ast_sorcery_copy(sorcery.get(), object.get()));
    int deleted = ast_sorcery_delete(sorcery.get(), object.get());
    // The search has to find the one object made here. The one loaded from the file has no
    // extended field of that name and does not match, although it is looked up by its id as well.
    return ok && created == 0 && found &&
           ao2_container_count(static_cast<struct ao2_container *>(found.get())) == 1 &&
           from_file && set && copy && deleted == 0;
}

TEST_F(SorceryTest, AFailureAtAnyAllocationLeavesNothingBehind)
{
    TempDir dir;
    std::string file = dir.write("things.conf", "[from-the-file]\ntype = thing\nname = loaded\n"
                                                "contact = sip:somewhere@example.net\n");
    // Measured here and not taken from the fixture, so each round can be compared by itself and a
    // leak is reported with the number of the allocation that caused it.
    long ao2_before = pbx_test_live_ao2_objects();
    long allocations_before = pbx_test_live_allocations();
    // First a run without any failure. If the scenario could not succeed by itself, the failures
    // counted below would prove nothing.
    ASSERT_TRUE(store_scenario(file));
    int failures = 0;
    // Round k makes the k-th allocation fail, so the point of failure moves through the whole
    // scenario one step at a time. The loop ends by itself in the first round where k is larger
    // than the number of allocations made, as no failure happens then.
    for (long k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        pbx_test_fail_allocation(k);
        bool ok = store_scenario(file);
        // Asked before the injection is switched off, since it is about the run that has just
        // ended.
        bool failed = pbx_test_allocation_failed();
        pbx_test_fail_allocation(0);
        EXPECT_EQ(pbx_test_live_ao2_objects(), ao2_before);
        EXPECT_EQ(pbx_test_live_allocations(), allocations_before);
        if (!failed) {
            // The failure did not strike in this round, so the scenario has to succeed just as it
            // did without injection.
            EXPECT_TRUE(ok);
            break;
        }
        // Counts the rounds in which the scenario noticed the failure. A round may also succeed in
        // spite of one, which is allowed as long as nothing is left behind.
        failures += !ok;
        // Stops a loop that would otherwise never end, should the scenario make more allocations
        // with each round.
        ASSERT_LT(k, 20000) << "the scenario never got past the injected failures";
    }
    // At least one round must have failed, which shows that the injection reached the store and
    // that the failure was passed up to the caller.
    EXPECT_GT(failures, 0);
}

} // namespace
