/* SPDX-License-Identifier: GPL-2.0-only */
#include "asterisk.h"

#include "store_queries.h"

#include "module_test.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
// The header uses delete as a plain C identifier, which is a keyword in C++. It is renamed just
// while the header is read and restored after it.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
}

namespace pbxtest
{

// Reads res_pjsip's sorcery store and hands back plain strings, so callers hold no reference to a
// stored object. The look-ups by id or trunk ask the store directly, and a store that is not there
// reads as an empty one. A snapshot copies the fields of many objects into a map; the selecting,
// comparing and describing functions then work on such maps alone and never touch the store, so
// states taken at different times can be compared.
std::vector<std::string> object_values(const char *type, const std::string &id,
                                       const std::string &name)
{
    std::vector<std::string> found;
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    void *object = sorcery ? ast_sorcery_retrieve_by_id(sorcery, type, id.c_str()) : nullptr;
    if (!object) {
        return found;
    }
    // Builds a new list that this function owns. The loop does not stop at the first match,
    // because a field with several values appears once for each.
    struct ast_variable *set =
        ast_sorcery_objectset_create2(sorcery, object, AST_HANDLER_ONLY_LIST);
    for (struct ast_variable *v = set; v; v = v->next) {
        if (name == v->name) {
            found.push_back(v->value);
        }
    }
    ast_variables_destroy(set);
    ao2_ref(object, -1);
    return found;
}

std::string object_field(const char *type, const std::string &id, const std::string &name)
{
    std::vector<std::string> found = object_values(type, id, name);
    // A missing object, a missing field and an empty value all read as "".
    return found.empty() ? std::string() : found.front();
}

bool has_object(const char *type, const std::string &id)
{
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    void *object = sorcery ? ast_sorcery_retrieve_by_id(sorcery, type, id.c_str()) : nullptr;
    // Accepts null, so no branch is needed. The return below only compares the pointer and does
    // not follow it after the reference is gone.
    ao2_cleanup(object);
    return object != nullptr;
}

std::vector<std::string> trunk_objects(const char *type, const std::string &trunk)
{
    std::vector<std::string> ids;
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery) {
        return ids;
    }
    // The search criterion: a one-entry list that has to be released here once the query is done.
    struct ast_variable *fields = ast_variable_new("@vantora", trunk.c_str(), "");
    auto *objects = static_cast<struct ao2_container *>(
        ast_sorcery_retrieve_by_fields(sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, fields));
    ast_variables_destroy(fields);
    if (!objects) {
        return ids;
    }
    struct ao2_iterator iter = ao2_iterator_init(objects, 0);
    void *object;
    // Each step returns a counted reference, dropped at the end of the turn. The iterator holds
    // one on the container too, so both are released after the loop; TestHost reports any object
    // left alive.
    while ((object = ao2_iterator_next(&iter))) {
        ids.push_back(ast_sorcery_object_get_id(object));
        ao2_ref(object, -1);
    }
    ao2_iterator_destroy(&iter);
    ao2_ref(objects, -1);
    return ids;
}

Snapshot snapshot_store()
{
    Snapshot snapshot;
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery) {
        return snapshot;
    }
    for (const std::string &type : object_types()) {
        auto *objects = static_cast<struct ao2_container *>(ast_sorcery_retrieve_by_fields(
            sorcery, type.c_str(), AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
        if (!objects) {
            continue;
        }
        struct ao2_iterator iter = ao2_iterator_init(objects, 0);
        void *object;
        while ((object = ao2_iterator_next(&iter))) {
            Fields fields;
            struct ast_variable *set =
                ast_sorcery_objectset_create2(sorcery, object, AST_HANDLER_ONLY_LIST);
            for (struct ast_variable *v = set; v; v = v->next) {
                // Keeps the order and repeats of the object set. Comparisons of Fields are
                // therefore sensitive to order.
                fields.emplace_back(v->name, v->value);
            }
            ast_variables_destroy(set);
            // Type "aor" with id "t1" is stored as "aor/t1", so equal ids of different types do
            // not collide. The id is read before the reference is dropped.
            snapshot[type + "/" + ast_sorcery_object_get_id(object)] = std::move(fields);
            ao2_ref(object, -1);
        }
        ao2_iterator_destroy(&iter);
        ao2_ref(objects, -1);
    }
    return snapshot;
}

std::vector<std::string> trunk_keys(const Snapshot &snapshot, const std::string &trunk)
{
    std::vector<std::string> keys;
    for (const auto &[key, fields] : snapshot) {
        for (const auto &[name, value] : fields) {
            if (name == "@vantora" && value == trunk) {
                keys.push_back(key);
            }
        }
    }
    return keys;
}

Snapshot trunk_part(const Snapshot &snapshot, const std::string &trunk)
{
    Snapshot part;
    for (const std::string &key : trunk_keys(snapshot, trunk)) {
        // at() cannot throw here, since the keys come from this same snapshot.
        part[key] = snapshot.at(key);
    }
    return part;
}

std::string describe(const Fields &fields)
{
    std::string text;
    for (const auto &[name, value] : fields) {
        // The text is empty only before the first field, so the separator goes between fields:
        // {a=1, b=2}, and {} for none.
        text += (text.empty() ? "" : ", ") + name + "=" + value;
    }
    return "{" + text + "}";
}

std::vector<std::string> half_stored(const Snapshot &after, const Snapshot &before,
                                     const Snapshot &reference)
{
    std::vector<std::string> problems;
    // Walks just the objects present in the later snapshot. One that has vanished is not reported;
    // a key found in neither older snapshot is.
    for (const auto &[key, fields] : after) {
        auto old_version = before.find(key);
        auto new_version = reference.find(key);
        bool whole = (old_version != before.end() && old_version->second == fields) ||
                     (new_version != reference.end() && new_version->second == fields);
        if (!whole) {
            problems.push_back(key + " holds " + describe(fields));
        }
    }
    return problems;
}

std::vector<std::string> differences(const Snapshot &got, const Snapshot &want)
{
    std::vector<std::string> lines;
    for (const auto &[key, fields] : want) {
        auto found = got.find(key);
        if (found == got.end()) {
            lines.push_back("missing " + key);
        } else if (found->second != fields) {
            lines.push_back(key + " holds " + describe(found->second) + " instead of " +
                            describe(fields));
        }
    }
    // The first pass finds missing and changed objects; this one finds those that exist only in
    // got.
    for (const auto &[key, fields] : got) {
        if (!want.count(key)) {
            lines.push_back("extra " + key + " " + describe(fields));
        }
    }
    return lines;
}

} // namespace pbxtest
