/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Out-of-call messages and the technologies that send them.
 */
#ifndef PBX_ASTERISK_MESSAGE_H
#define PBX_ASTERISK_MESSAGE_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct ast_msg;

/*! A message technology: a name and a send operation (0 sent, non-zero not sent). */
struct ast_msg_tech {
    const char *const name;
    int (*const msg_send)(const struct ast_msg *msg, const char *to, const char *from);
};

/*! \retval 0 on success, -1 (with an error) when a technology of that name exists. */
int ast_msg_tech_register(const struct ast_msg_tech *tech);
/*!
 * \brief Remove \a tech. Once this returns, no send through it is running or will start.
 * \retval 0 on success, -1 when unknown.
 */
int ast_msg_tech_unregister(const struct ast_msg_tech *tech);

/*! \brief A new empty message (reference counted). \retval null on failure. */
struct ast_msg *ast_msg_alloc(void);
/*! \brief Release a reference; returns null. */
struct ast_msg *ast_msg_destroy(struct ast_msg *msg);
/*! \brief One more reference; returns \a msg. */
struct ast_msg *ast_msg_ref(struct ast_msg *msg);

int ast_msg_set_to(struct ast_msg *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ast_msg_set_from(struct ast_msg *msg, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int ast_msg_set_body(struct ast_msg *msg, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
const char *ast_msg_get_to(const struct ast_msg *msg);
const char *ast_msg_get_from(const struct ast_msg *msg);
const char *ast_msg_get_body(const struct ast_msg *msg);

/*!
 * \brief Send \a msg through the technology named by \a to up to its first ":" (case-sensitive),
 * calling its msg_send with the whole \a to. Steals the reference to \a msg.
 * \retval 0 when sent, -1 otherwise (an unknown technology also logs an error).
 */
int ast_msg_send(struct ast_msg *msg, const char *to, const char *from);

#ifdef __cplusplus
}
#endif

#endif
