/* SPDX-License-Identifier: GPL-2.0-only */
// expect: use_ast_mutex_t_instead_of_pthread_mutex_t
extern "C" {
#include "asterisk.h"
#include "asterisk/lock.h"
}

#include <mutex>

std::mutex guard;
