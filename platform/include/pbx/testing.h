/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Hooks for tests: capturing log lines, failing allocations on demand, counting live objects and
 * scheduling contexts, the REGISTERs the SIP stand-in sent. Never included by the product module;
 * the SIP stand-in's registration module records into the REGISTER journal.
 */
#ifndef PBX_TESTING_H
#define PBX_TESTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*!
 * Receives every log line as the logger formats it (without the final line break), with its
 * level (__LOG_ERROR, ...). Called under the logger's lock: lines arrive one at a time.
 */
typedef void (*pbx_log_sink_fn)(int level, const char *line, void *data);

/*! \brief Install (or with null remove) the log sink. */
void pbx_test_set_log_sink(pbx_log_sink_fn sink, void *data);

/*!
 * \brief Make the \a k-th allocation from now fail (1 = the next one), once; 0 turns it off.
 * Counts every platform allocation: ast_malloc and friends, growable strings, ao2 objects and
 * containers, variables, sections, configurations and JSON values.
 */
void pbx_test_fail_allocation(long k);
/*! \brief Allocations counted since the last pbx_test_reset_allocation_count. */
long pbx_test_allocation_count(void);
void pbx_test_reset_allocation_count(void);
/*! \brief Non-zero once the allocation chosen by pbx_test_fail_allocation has failed. */
int pbx_test_allocation_failed(void);

/*! \brief Blocks from ast_malloc and friends that are not yet released. */
long pbx_test_live_allocations(void);
/*! \brief ao2 objects (containers included) whose last reference is not yet released. */
long pbx_test_live_ao2_objects(void);
/*! \brief Scheduling contexts made by ast_sched_context_create and not yet destroyed. */
long pbx_test_live_sched_contexts(void);

/*
 * The REGISTER journal. Applying a registration (ast_sorcery_objectset_apply, or the config
 * wizard loading a pjsip.conf section) sends one REGISTER at once, whether or not the object is
 * then stored; a registration that cannot be applied sends none. The journal counts every
 * REGISTER since the last reset and keeps what the first PBX_TEST_REGISTER_DETAILS of them were
 * sent with, in the order sent. One journal per process; any thread may record into it.
 */
#define PBX_TEST_REGISTER_DETAILS 4096

/*! One REGISTER as it was sent. The texts belong to the journal. */
struct pbx_test_register {
    const char *server_uri;    /*!< the registrar */
    const char *client_uri;    /*!< the address of record */
    const char *outbound_auth; /*!< the auth it answers challenges with; "" for none */
};

/*! \brief REGISTERs sent since the last pbx_test_reset_registers (or since the process began). */
size_t pbx_test_register_count(void);
/*!
 * \brief The \a index-th REGISTER sent since the last reset (0: the first). Its texts stay valid
 * until the next reset. \retval 0, or -1 when \a index is not below the count or not below
 * PBX_TEST_REGISTER_DETAILS (\a out untouched then).
 */
int pbx_test_register_get(size_t index, struct pbx_test_register *out);
/*! \brief Empty the journal. */
void pbx_test_reset_registers(void);

/*!
 * \brief Record one REGISTER sent (null texts are recorded as ""). Called by the registration
 * stand-in, res_pjsip_outbound_registration.so, when its apply check sends one.
 */
void pbx_sip_register_sent(const char *server_uri, const char *client_uri,
                           const char *outbound_auth);

#ifdef __cplusplus
}
#endif

#endif
