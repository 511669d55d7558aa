/*
 * Builds trunk sections as configuration text and counts the host's captured log lines by level
 * and closing message text, keeping no state between calls.
 */
#include "asterisk.h"

#include "module_support.h"

namespace pbxtest
{

std::string trunk_section(const std::string &name, const std::string &provider,
                          const std::string &keycode, const std::string &extra)
{
    return "[" + name + "]\ntype = vantora\nprovider = " + provider + "\nkeycode = " + keycode +
           "\n" + extra;
}

size_t count_logged(const TestHost &host, const std::string &level, const std::string &message)
{
    size_t count = 0;
    std::string tag = " " + level + "[";
    std::string tail = ": " + message;
    // The size check comes before the subtraction, which would wrap around for a line shorter than
    // the tail.
    for (const std::string &line : host.log_lines()) {
        if (line.find(tag) != std::string::npos && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            ++count;
        }
    }
    return count;
}

} // namespace pbxtest
