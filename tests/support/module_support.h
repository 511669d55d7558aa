/*
 * Small helpers the module tests share: a trunk section of vantora.conf, and exact log counts.
 */
#ifndef PBXTEST_MODULE_SUPPORT_H
#define PBXTEST_MODULE_SUPPORT_H

#include <cstddef>
#include <string>

#include "test_host.h"

namespace pbxtest
{

/*! A trunk section of vantora.conf: name, provider and keycode, then \a extra lines as given. */
std::string trunk_section(const std::string &name, const std::string &provider,
                          const std::string &keycode, const std::string &extra = "");

/*! Lines logged at \a level (ERROR, DEBUG, ...) whose message is exactly \a message. */
size_t count_logged(const TestHost &host, const std::string &level, const std::string &message);

} // namespace pbxtest

#endif
