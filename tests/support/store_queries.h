/*
 * Look-ups in res_pjsip's object store for module tests: what an object holds, and which objects
 * carry a trunk's marker.
 */
#ifndef PBXTEST_STORE_QUERIES_H
#define PBXTEST_STORE_QUERIES_H

#include <string>
#include <vector>

namespace pbxtest
{

/*! Every value of field \a name (extended fields as "@name") of object \a id of \a type; empty
 * when the object or the field is missing. Multi-valued fields give one entry per value. */
std::vector<std::string> object_values(const char *type, const std::string &id,
                                       const std::string &name);

/*! The first value of field \a name of object \a id of \a type, or "" when there is none. */
std::string object_field(const char *type, const std::string &id, const std::string &name);

/*! True when res_pjsip's store has object \a id of \a type (from any wizard). */
bool has_object(const char *type, const std::string &id);

/*! Ids, in id order, of the objects of \a type whose "@vantora" is \a trunk. */
std::vector<std::string> trunk_objects(const char *type, const std::string &trunk);

} // namespace pbxtest

#endif
