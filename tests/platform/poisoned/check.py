#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The names the platform's headers make unusable in a module, one case each.

Every case compiles a small source shaped as the module's are ("asterisk.h" first, then the
standard headers, then the platform's inside one C-linkage block) with the module's compiler and
flags. A name's case passes when the use of the name fails to compile with an error that names
every replacement of its row. "control" compiles the same source with the replacements instead;
"astmm_ignore" checks that ASTMM_LIBC = ASTMM_IGNORE lets the allocation family through, and
only that.

usage: check.py --list
       check.py CASE COMPILER [FLAG...]
"""
import os
import subprocess
import sys
import tempfile

# (name, use of the name, the same with its replacement, what the error must name)
CASES = [
    ("localtime_r",
     "int use_localtime_r(time_t when, char *buf, size_t len)\n"
     "{\n    struct tm tm;\n    localtime_r(&when, &tm);\n"
     "    return (int)strftime(buf, len, \"%H\", &tm);\n}\n",
     "int use_localtime_r(time_t when, char *buf, size_t len)\n"
     "{\n    struct timeval tv = {when, 0};\n    struct ast_tm tm;\n"
     "    ast_localtime(&tv, &tm, NULL);\n    return ast_strftime(buf, len, \"%H\", &tm);\n}\n",
     ["ast_localtime", "ast_strftime"]),
    ("strtok",
     "char *use_strtok(char *text)\n{\n    return strtok(text, \",\");\n}\n",
     "char *use_strtok(char *text)\n{\n    char *rest = nullptr;\n"
     "    return strtok_r(text, \",\", &rest);\n}\n",
     ["strtok_r"]),
    ("setpriority",
     "int use_setpriority()\n{\n    return setpriority(PRIO_PROCESS, 0, 5);\n}\n",
     "int use_setpriority()\n{\n    return ast_set_priority(0);\n}\n",
     ["ast_set_priority"]),
    ("sched_setscheduler",
     "int use_sched_setscheduler()\n{\n    struct sched_param param = {};\n"
     "    return sched_setscheduler(0, SCHED_OTHER, &param);\n}\n",
     "int use_sched_setscheduler()\n{\n    return ast_set_priority(0);\n}\n",
     ["ast_set_priority"]),
    ("strlcat",
     "size_t use_strlcat(char *to, const char *from, size_t size)\n{\n"
     "    return strlcat(to, from, size);\n}\n",
     "int use_strlcat(struct ast_str **to, const char *from)\n{\n"
     "    return ast_str_append(to, 0, \"%s\", from);\n}\n",
     ["ast_str", "ast_copy_string"]),
    ("strlcpy",
     "size_t use_strlcpy(char *to, const char *from, size_t size)\n{\n"
     "    return strlcpy(to, from, size);\n}\n",
     "void use_strlcpy(char *to, const char *from, size_t size)\n{\n"
     "    ast_copy_string(to, from, size);\n}\n",
     ["ast_copy_string", "ast_str"]),
    ("inet_ntoa",
     "const char *use_inet_ntoa(struct in_addr address)\n{\n    return inet_ntoa(address);\n}\n",
     "const char *use_inet_ntoa(struct in_addr address)\n{\n"
     "    return ast_inet_ntoa(address);\n}\n",
     ["ast_inet_ntoa"]),
    ("getprotobyname",
     "int use_getprotobyname()\n{\n    struct protoent *found = getprotobyname(\"tcp\");\n"
     "    return found ? found->p_proto : -1;\n}\n",
     "int use_getprotobyname()\n{\n    struct protoent entry;\n    char buf[1024];\n"
     "    struct protoent *found = nullptr;\n"
     "    getprotobyname_r(\"tcp\", &entry, buf, sizeof(buf), &found);\n"
     "    return found ? found->p_proto : -1;\n}\n",
     ["getprotobyname_r"]),
    ("gethostbyname",
     "int use_gethostbyname(const char *host)\n{\n"
     "    struct hostent *found = gethostbyname(host);\n"
     "    return found ? found->h_length : -1;\n}\n",
     "int use_gethostbyname(const char *host)\n{\n    struct ast_hostent storage;\n"
     "    struct hostent *found = ast_gethostbyname(host, &storage);\n"
     "    return found ? found->h_length : -1;\n}\n",
     ["ast_gethostbyname"]),
    ("AST_MUTEX_INITIALIZER",
     "static ast_mutex_t use_lock = AST_MUTEX_INITIALIZER;\n"
     "int use_mutex()\n{\n    return ast_mutex_lock(&use_lock);\n}\n",
     "AST_MUTEX_DEFINE_STATIC(use_lock);\n"
     "int use_mutex()\n{\n    return ast_mutex_lock(&use_lock);\n}\n",
     ["AST_MUTEX_DEFINE_STATIC"]),
    ("malloc",
     "void *use_malloc(size_t size)\n{\n    return malloc(size);\n}\n",
     "void *use_malloc(size_t size)\n{\n    return ast_malloc(size);\n}\n",
     ["ast_malloc"]),
    ("calloc",
     "void *use_calloc(size_t count)\n{\n    return calloc(count, 8);\n}\n",
     "void *use_calloc(size_t count)\n{\n    return ast_calloc(count, 8);\n}\n",
     ["ast_calloc"]),
    ("realloc",
     "void *use_realloc(void *block, size_t size)\n{\n    return realloc(block, size);\n}\n",
     "void *use_realloc(void *block, size_t size)\n{\n    return ast_realloc(block, size);\n}\n",
     ["ast_realloc"]),
    ("free",
     "void use_free(void *block)\n{\n    free(block);\n}\n",
     "void use_free(void *block, void *from_library)\n{\n    ast_free(block);\n"
     "    ast_std_free(from_library);\n}\n",
     ["ast_free", "ast_std_free"]),
    ("strdup",
     "char *use_strdup(const char *text)\n{\n    return strdup(text);\n}\n",
     "char *use_strdup(const char *text)\n{\n    return ast_strdup(text);\n}\n",
     ["ast_strdup"]),
    ("strndup",
     "char *use_strndup(const char *text)\n{\n    return strndup(text, 4);\n}\n",
     "char *use_strndup(const char *text)\n{\n    return ast_strndup(text, 4);\n}\n",
     ["ast_strndup"]),
    ("asprintf",
     "int use_asprintf(char **text, int n)\n{\n    return asprintf(text, \"%d\", n);\n}\n",
     "int use_asprintf(char **text, int n)\n{\n    return ast_asprintf(text, \"%d\", n);\n}\n",
     ["ast_asprintf"]),
    ("vasprintf",
     "int use_vasprintf(char **text, const char *fmt, va_list ap)\n{\n"
     "    return vasprintf(text, fmt, ap);\n}\n",
     "int use_vasprintf(char **text, const char *fmt, va_list ap)\n{\n"
     "    return ast_vasprintf(text, fmt, ap);\n}\n",
     ["ast_vasprintf"]),
]

ALLOCATION_FAMILY = ["malloc", "calloc", "realloc", "free", "strdup", "strndup", "asprintf",
                     "vasprintf"]

# The module's order: asterisk.h first, the standard headers (and the POSIX ones that declare the
# names), then every platform header in one C-linkage block.
HEAD = """extern "C" {
#include "asterisk.h"
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/chanvars.h"
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "asterisk/conversions.h"
#include "asterisk/json.h"
#include "asterisk/localtime.h"
#include "asterisk/lock.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/paths.h"
#include "asterisk/pbx.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "asterisk/strings.h"
#include "asterisk/time.h"
#include "asterisk/utils.h"
}

"""

ASTMM_IGNORE = "#define ASTMM_LIBC ASTMM_IGNORE\n"


def compile_source(command, body, prefix=""):
    """Compile HEAD and body; returns (succeeded, error lines)."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "snippet.cpp")
        with open(path, "w", encoding="utf-8") as source:
            source.write(prefix + HEAD + body)
        result = subprocess.run(command + ["-fsyntax-only", "-Werror", path],
                                capture_output=True, text=True)
    errors = [line for line in result.stderr.splitlines() if "error:" in line]
    return result.returncode == 0, errors, result.stderr


def refused_naming(command, name, use, replacements, prefix=""):
    """None when the use of name is refused with an error naming every replacement."""
    compiled, errors, output = compile_source(command, use, prefix)
    if compiled:
        return "the use of %s compiled; the platform's headers must refuse it" % name
    missing = [r for r in replacements if not any(r in line for line in errors)]
    if missing:
        return "the use of %s failed, but no error names %s:\n%s" % (
            name, ", ".join(missing), output)
    return None


def main(argv):
    if argv[1:] == ["--list"]:
        print(";".join([row[0] for row in CASES] + ["control", "astmm_ignore"]))
        return 0
    if len(argv) < 3:
        sys.exit(__doc__)
    case, command = argv[1], argv[2:]
    rows = {row[0]: row for row in CASES}
    if case == "control":
        compiled, _, output = compile_source(command, "\n".join(row[2] for row in CASES))
        if not compiled:
            sys.exit("the replacements must compile, but:\n" + output)
        return 0
    if case == "astmm_ignore":
        uses = "\n".join(rows[name][1] for name in ALLOCATION_FAMILY)
        compiled, _, output = compile_source(command, uses, ASTMM_IGNORE)
        if not compiled:
            sys.exit("with ASTMM_LIBC = ASTMM_IGNORE the allocation family must compile, "
                     "but:\n" + output)
        name, use, _, replacements = rows["localtime_r"]
        failure = refused_naming(command, name, use, replacements, ASTMM_IGNORE)
        if failure:
            sys.exit("ASTMM_LIBC = ASTMM_IGNORE must leave the other names refused: " + failure)
        return 0
    if case not in rows:
        sys.exit("unknown case '%s'" % case)
    name, use, _, replacements = rows[case]
    failure = refused_naming(command, name, use, replacements)
    if failure:
        sys.exit(failure)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
