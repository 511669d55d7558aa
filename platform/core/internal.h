/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What the core's subsystems share and nothing outside the core sees: the allocation accounting
 * behind the test hooks of pbx/testing.h.
 */
#ifndef PBX_CORE_INTERNAL_H
#define PBX_CORE_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace pbx
{

/*!
 * Count one platform allocation about to be made; true when the test hooks chose this one to
 * fail (the caller then fails the allocation as if memory had run out).
 */
bool allocation_should_fail() noexcept;

/* Live-block accounting: +1 when a block is handed out, -1 when it is released. */
void live_allocations_add(long delta) noexcept;
void live_ao2_objects_add(long delta) noexcept;

/*! Format \a fmt in full, however long the text is (may throw std::bad_alloc). */
std::string format_text(const char *fmt, va_list ap);

} // namespace pbx

#endif
