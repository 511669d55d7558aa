/*
 * res_pjsip_config_vantora: what the module frame and the SMS side share.
 *
 * The trunk record is made by the provisioning fetch and owned by the trunk-record registry of
 * the module frame; the SMS side reads it only for the length of one call and copies what it
 * keeps.
 */
#ifndef VANTORA_SMS_H
#define VANTORA_SMS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ast_json;

/*! Longest keycode a provider issues. */
#define VANTORA_KEYCODE_MAX 64

/*! One trunk: its provider, keycode, fetch settings and provisioning document. */
struct vantora_config {
    uint32_t provider; /*!< 0 "callharbor", 1 "nx" */
    char keycode[VANTORA_KEYCODE_MAX + 1];
    int64_t config_timeout_ms;
    int32_t config_retries;
    int32_t config_retry_wait_ms;
    struct ast_json *document; /*!< owned: the parsed provisioning document */
    char name[0];              /*!< the section name, stored in the same block */
};

/*!
 * \brief The one mask for every secret the module logs: a value of 12 characters or more becomes
 * "****" and its last 4 characters, a shorter one "****".
 */
std::string vantora_mask_secret(const char *secret);

/*!
 * \brief Create the DID registry and register the message technology "vantora".
 * \retval 0 on success, -1 on failure (no registry then).
 */
int vantora_sms_load(void);

/*! \brief Unregister the message technology, then release the registry. \return the unregister
 * result. */
int vantora_sms_unload(void);

/*!
 * \brief Register the numbers of the trunk's provisioning document, refreshing the trunk's own
 * records and dropping the numbers it no longer lists (the record is only read).
 */
void vantora_sms_add_endpoint(const struct vantora_config *config);

/*! \brief Forget every number of the trunk whose section is \a name. */
void vantora_sms_remove_endpoint(const char *name);

/*!
 * \brief The numbers registered for the trunk whose section is \a name, sorted, read under the
 * registry's read lock. Empty when it has none, when there is no registry, or when the list
 * cannot be allocated.
 */
std::vector<std::string> vantora_sms_trunk_numbers(const char *name) noexcept;

#endif
