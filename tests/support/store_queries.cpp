#include "asterisk.h"

#include "store_queries.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
}

namespace pbxtest
{

std::vector<std::string> object_values(const char *type, const std::string &id,
                                       const std::string &name)
{
    std::vector<std::string> found;
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    void *object = sorcery ? ast_sorcery_retrieve_by_id(sorcery, type, id.c_str()) : nullptr;
    if (!object) {
        return found;
    }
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
    return found.empty() ? std::string() : found.front();
}

bool has_object(const char *type, const std::string &id)
{
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    void *object = sorcery ? ast_sorcery_retrieve_by_id(sorcery, type, id.c_str()) : nullptr;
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
    struct ast_variable *fields = ast_variable_new("@vantora", trunk.c_str(), "");
    auto *objects = static_cast<struct ao2_container *>(
        ast_sorcery_retrieve_by_fields(sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, fields));
    ast_variables_destroy(fields);
    if (!objects) {
        return ids;
    }
    struct ao2_iterator iter = ao2_iterator_init(objects, 0);
    void *object;
    while ((object = ao2_iterator_next(&iter))) {
        ids.push_back(ast_sorcery_object_get_id(object));
        ao2_ref(object, -1);
    }
    ao2_iterator_destroy(&iter);
    ao2_ref(objects, -1);
    return ids;
}

} // namespace pbxtest
