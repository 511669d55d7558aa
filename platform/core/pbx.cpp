/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Variable substitution over a variable list: ${NAME}, nested names expanded inside out, and
 * ${NAME:offset:length} substrings. There are no dialplan functions or expressions here, so a
 * function call expands to empty text.
 */
#include "asterisk.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include "asterisk/pbx.h"
}

namespace
{

const char *find_variable(const struct varshead *headp, const std::string &name)
{
    if (!headp) {
        return nullptr;
    }
    const struct ast_var_t *var;
    AST_LIST_TRAVERSE(headp, var, entries)
    {
        if (name == var->name) {
            return var->value;
        }
    }
    return nullptr;
}

/* A decimal number as the substring operands are written; anything unreadable counts as 0. */
long long parse_operand(const std::string &text)
{
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return value < INT_MIN ? INT_MIN : value;
}

/*
 * The substring of \a value: a negative offset counts from the end, a negative length drops that
 * many characters from the end, no length takes the rest.
 */
std::string substring(const std::string &value, const std::string &operands)
{
    auto size = static_cast<long long>(value.size());
    size_t colon = operands.find(':');
    long long offset = parse_operand(operands.substr(0, colon));
    if (offset < 0) {
        offset = offset + size < 0 ? 0 : offset + size;
    }
    if (offset > size) {
        offset = size;
    }
    long long end = size;
    if (colon != std::string::npos && colon + 1 < operands.size()) {
        long long length = parse_operand(operands.substr(colon + 1));
        end = length < 0 ? size + length : offset + length;
        if (end > size) {
            end = size;
        }
    }
    if (end <= offset) {
        return std::string();
    }
    return value.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
}

/* The value that ${expr} stands for, \a expr already expanded. */
std::string evaluate(const struct varshead *headp, const std::string &expr)
{
    if (expr.find('(') != std::string::npos) {
        return std::string();
    }
    size_t colon = expr.find(':');
    const char *value = find_variable(headp, expr.substr(0, colon));
    if (!value) {
        return std::string();
    }
    if (colon == std::string::npos) {
        return value;
    }
    return substring(value, expr.substr(colon + 1));
}

/* Expand every ${...} of \a templ into \a out. May throw std::bad_alloc. */
void expand(const struct varshead *headp, const std::string &templ, std::string &out)
{
    size_t i = 0;
    while (i < templ.size()) {
        if (templ[i] != '$' || i + 1 >= templ.size() || templ[i + 1] != '{') {
            out += templ[i++];
            continue;
        }
        // Find the brace that closes this one; without it the name runs to the end.
        size_t start = i + 2;
        size_t end = start;
        int depth = 1;
        for (; end < templ.size(); ++end) {
            if (templ[end] == '{') {
                ++depth;
            } else if (templ[end] == '}' && --depth == 0) {
                break;
            }
        }
        std::string inner = templ.substr(start, end - start);
        if (inner.find("${") != std::string::npos) {
            std::string expanded;
            expand(headp, inner, expanded);
            inner.swap(expanded);
        }
        out += evaluate(headp, inner);
        i = end < templ.size() ? end + 1 : end;
    }
}

} // namespace

extern "C" {

void ast_str_substitute_variables_varshead(struct ast_str **buf, ssize_t maxlen,
                                           struct varshead *headp, const char *templ)
{
    ast_str_reset(*buf);
    if (!templ) {
        return;
    }
    try {
        std::string out;
        expand(headp, templ, out);
        ast_str_append_substr(buf, maxlen, out.data(), out.size());
    } catch (const std::bad_alloc &) {
        // Out of memory: the caller sees empty text, as with a string that could not grow.
        ast_str_reset(*buf);
    }
}

} // extern "C"
