/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Look-ups in res_pjsip's object store for module tests: what an object holds, which objects
 * carry a trunk's marker, and snapshots of every object of the module's types compared whole.
 */
#ifndef PBXTEST_STORE_QUERIES_H
#define PBXTEST_STORE_QUERIES_H

#include <map>
#include <string>
#include <utility>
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

/*! The fields of one stored object, in object-set order, extended fields ("@name") included. */
using Fields = std::vector<std::pair<std::string, std::string>>;
/*! Every object of the module's types in res_pjsip's store, by "TYPE/ID". */
using Snapshot = std::map<std::string, Fields>;

/*! What res_pjsip's store holds now (empty while res_pjsip is not loaded). */
Snapshot snapshot_store();

/*! The keys of \a snapshot whose object carries "@vantora" = \a trunk. */
std::vector<std::string> trunk_keys(const Snapshot &snapshot, const std::string &trunk);

/*! The part of \a snapshot that belongs to \a trunk. */
Snapshot trunk_part(const Snapshot &snapshot, const std::string &trunk);

/*! "{name=value, ...}" */
std::string describe(const Fields &fields);

/*!
 * Why \a after is not made of whole objects of \a before and \a reference: each object must equal
 * its version in one of them. Empty when it is.
 */
std::vector<std::string> half_stored(const Snapshot &after, const Snapshot &before,
                                     const Snapshot &reference);

/*!
 * How \a got differs from \a want, one line per object: missing, extra, or its fields as each
 * holds them. Empty when they are equal.
 */
std::vector<std::string> differences(const Snapshot &got, const Snapshot &want);

} // namespace pbxtest

#endif
