/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The sorcery object store: named instances, object types with their fields and wizard mappings,
 * the observers of both, the objects themselves and the two built-in wizards ("memory" and the
 * "config" file wizard).
 *
 * Locking: each instance has one read-write lock over its types, their fields, mappings and
 * callbacks, and its observers. Readers take it only long enough to copy a few shared pointers
 * (field lists, mapping lists and observer lists are replaced, never changed in place), so no
 * lock of the store is held while a wizard, an observer or a type callback runs: those may call
 * back into the store from the same thread. Each wizard's data has its own lock.
 *
 * Lifetimes: an object type is an ao2 object holding its fields and its list of mappings; each
 * mapping closes its wizard's data when its last user lets go. Unregistering a type drops the
 * instance's reference, so the type, its mappings and their data go with the last reference to
 * the type (a caller's from ast_sorcery_get_object_type, or a call in progress). Removing a
 * mapping takes it out of the type's list, so a reference on the type no longer keeps it.
 *
 * Objects keep their id, type name, field values (as text) and extended fields in the hidden
 * struct ast_sorcery_object. A stored object is treated as immutable: changes are made on a new
 * object that then replaces it (ast_sorcery_update).
 *
 * Every allocation goes through the platform's accounting (a counting allocator for the standard
 * containers), so a failure injected at any of them makes the call report failure and leaves the
 * store as it was.
 */
#include "asterisk.h"

#include "internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <regex.h>
#include <strings.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/config.h"
#include "asterisk/logger.h"
#include "asterisk/sorcery.h"
#include "asterisk/strings.h"
#include "asterisk/utils.h"
#include "asterisk/res_pjsip.h"
#include "pbx/host.h"
}

namespace
{

/* --- counted allocation ----------------------------------------------------------------------- */

/* Standard-container allocator that passes every block through the platform's accounting. */
template <class T>
struct counted_allocator {
    using value_type = T;

    counted_allocator() noexcept = default;
    template <class U>
    counted_allocator(const counted_allocator<U> &) noexcept
    {
    }

    // Blocks are counted, not bytes, and only once the real allocation has succeeded, so a throw
    // from either place leaves the count balanced with deallocate.
    T *allocate(std::size_t n)
    {
        if (pbx::allocation_should_fail()) {
            throw std::bad_alloc();
        }
        T *block = std::allocator<T>().allocate(n);
        pbx::live_allocations_add(1);
        return block;
    }

    void deallocate(T *block, std::size_t n) noexcept
    {
        std::allocator<T>().deallocate(block, n);
        pbx::live_allocations_add(-1);
    }
};

// The allocators hold no state, so a block taken through one may be freed through another. This
// lets containers hand over their buffers on a move or swap instead of copying elements, which
// keeps steps such as the swap in replace_all free of allocation.
template <class T, class U>
bool operator==(const counted_allocator<T> &, const counted_allocator<U> &) noexcept
{
    return true;
}

template <class T, class U>
bool operator!=(const counted_allocator<T> &, const counted_allocator<U> &) noexcept
{
    return false;
}

using text = std::basic_string<char, std::char_traits<char>, counted_allocator<char>>;

template <class T>
using counted_vector = std::vector<T, counted_allocator<T>>;

template <class T>
struct counted_deleter {
    // Undoes one make_owned. It deletes through the static type T, so a T that can be the base of
    // the real object, as object_store is, needs a virtual destructor.
    void operator()(T *p) const noexcept
    {
        delete p;
        pbx::live_allocations_add(-1);
    }
};

template <class T>
using owned = std::unique_ptr<T, counted_deleter<T>>;

/* A new T, counted as one live block until its owner deletes it. Throws std::bad_alloc. */
template <class T, class... Args>
owned<T> make_owned(Args &&...args)
{
    if (pbx::allocation_should_fail()) {
        throw std::bad_alloc();
    }
    // Counted after the constructor has returned: if it throws, the language frees the memory and
    // the count has not moved.
    owned<T> p(new T(std::forward<Args>(args)...));
    pbx::live_allocations_add(1);
    return p;
}

template <class T, class... Args>
std::shared_ptr<T> make_counted_shared(Args &&...args)
{
    // The object and its reference counts share one block, so each such pointer costs one counted
    // allocation and has one place to fail.
    return std::allocate_shared<T>(counted_allocator<T>(), std::forward<Args>(args)...);
}

struct text_hash {
    // The standard library offers a hash for its own string types, not for a string with this
    // allocator, so the bytes are hashed through a view of them.
    std::size_t operator()(const text &t) const noexcept
    {
        return std::hash<std::string_view>()(std::string_view(t.data(), t.size()));
    }
};

/* One owned ao2 reference, released when the holder goes. */
class ao2_holder
{
  public:
    ao2_holder() = default;
    // Takes over a reference the caller already has and adds none. Null is accepted and makes an
    // empty holder, so the result of an allocation can be wrapped before it is tested.
    explicit ao2_holder(void *obj) noexcept : obj_(obj) {}
    ao2_holder(const ao2_holder &) = delete;
    ao2_holder &operator=(const ao2_holder &) = delete;
    ao2_holder(ao2_holder &&other) noexcept : obj_(other.release()) {}
    ao2_holder &operator=(ao2_holder &&other) noexcept
    {
        // The other holder gives up its pointer before reset runs. Moving a holder onto itself
        // therefore keeps the reference: release empties it, reset finds nothing to drop and
        // stores the pointer back.
        reset(other.release());
        return *this;
    }
    ~ao2_holder()
    {
        reset();
    }
    void *get() const noexcept
    {
        return obj_;
    }
    // Hands the reference to the caller and empties the holder, typically once the object has
    // found its new owner and nothing more can fail.
    void *release() noexcept
    {
        void *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    // Drops the held reference, then takes over the new one. The drop may run the object's
    // destructor, so a holder meant to release something outside a lock has to be declared before
    // that lock is taken.
    void reset(void *obj = nullptr) noexcept
    {
        if (obj_) {
            ao2_ref(obj_, -1);
        }
        obj_ = obj;
    }

  private:
    void *obj_ = nullptr;
};

/* One owned variable list; the list is built by appending at its tail. */
class variable_list
{
  public:
    variable_list() = default;
    variable_list(const variable_list &) = delete;
    variable_list &operator=(const variable_list &) = delete;
    ~variable_list()
    {
        ast_variables_destroy(head_);
    }
    // The tail pointer keeps the variables in the order they were added without walking the list.
    // After a false result the variables so far still belong to this object, so a caller can
    // simply return and let the destructor free them.
    bool append(const char *name, const char *value) noexcept
    {
        struct ast_variable *var = ast_variable_new(name, value, "");
        if (!var) {
            return false;
        }
        if (tail_) {
            tail_->next = var;
        } else {
            head_ = var;
        }
        tail_ = var;
        return true;
    }
    // Passes the whole list to the caller, who then has to destroy it; the destructor is left with
    // an empty one.
    struct ast_variable *release() noexcept
    {
        struct ast_variable *head = head_;
        head_ = tail_ = nullptr;
        return head;
    }

  private:
    struct ast_variable *head_ = nullptr;
    struct ast_variable *tail_ = nullptr;
};

bool iequals(const char *a, const char *b) noexcept
{
    return strcasecmp(a, b) == 0;
}

bool empty_text(const char *s) noexcept
{
    return !s || !*s;
}

/* --- values ------------------------------------------------------------------------------------
 */

/* A decimal numeral: optional sign, digits with an optional fraction, optional exponent. */
bool is_decimal_number(const char *s) noexcept
{
    if (*s == '+' || *s == '-') {
        ++s;
    }
    // Set by a digit on either side of the point, so "5." and ".5" count as numbers while "." and
    // "-" do not.
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        ++s;
        digits = true;
    }
    if (*s == '.') {
        ++s;
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            ++s;
            digits = true;
        }
    }
    if (!digits) {
        return false;
    }
    if (*s == 'e' || *s == 'E') {
        ++s;
        if (*s == '+' || *s == '-') {
            ++s;
        }
        // An exponent mark needs at least one digit after it: "1e5" and "1E-3" pass, "1e" fails.
        if (!std::isdigit(static_cast<unsigned char>(*s))) {
            return false;
        }
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            ++s;
        }
    }
    // The whole text has to be used up. "10 " and "0x1F" are thus treated as text, although strtod
    // would read a number from the front of both.
    return *s == '\0';
}

/* --- matching values with the platform's operators ---------------------------------------------
 */

/* How a search field compares: the operator written after a space at the end of its name. */
enum class comparison {
    implicit, /* none written: a "/.../" value is a regular expression, else equality */
    equal,
    not_equal,
    less,
    less_equal,
    greater,
    greater_equal,
    regex,
    like,
    unknown, /* an operator the platform does not know: nothing matches */
};

comparison parse_operator(std::string_view op) noexcept
{
    struct known {
        const char *text;
        comparison kind;
    };
    static const known operators[] = {
        {"=", comparison::equal},     {"!=", comparison::not_equal},
        {"<", comparison::less},      {"<=", comparison::less_equal},
        {">", comparison::greater},   {">=", comparison::greater_equal},
        {"regex", comparison::regex}, {"like", comparison::like},
    };
    if (op.empty()) {
        return comparison::implicit;
    }
    for (const known &k : operators) {
        // The length is compared first because the view need not end where the operator does and
        // because "<" must not be taken for "<=". Letter case does not count, so "LIKE" and "like"
        // are the same operator.
        if (op.size() == std::strlen(k.text) && strncasecmp(op.data(), k.text, op.size()) == 0) {
            return k.kind;
        }
    }
    return comparison::unknown;
}

/* A search field's name as written ("name" or "name OP"): the name and the operator after it. */
void split_field_name(const char *written, std::string_view &name, std::string_view &op) noexcept
{
    std::string_view all(written);
    // The last space separates the two, so "context !=" gives the name "context" and the operator
    // "!=". Both views point into the caller's text and last only as long as it does.
    std::size_t space = all.rfind(' ');
    if (space == std::string_view::npos) {
        name = all;
        op = std::string_view();
        return;
    }
    op = all.substr(space + 1);
    name = all.substr(0, space);
    // Several spaces before the operator are allowed; without this the extra ones would become
    // part of the name and no variable would match it.
    while (!name.empty() && name.back() == ' ') {
        name.remove_suffix(1);
    }
}

/* POSIX extended, unanchored; a pattern that does not compile matches nothing. */
bool regex_matches(const char *value, const char *pattern) noexcept
{
    regex_t compiled;
    // Only a yes or no is needed, so the match positions are not recorded. After a failed compile
    // there is nothing to free, which is why regfree is reached on the other path alone.
    if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB)) {
        return false;
    }
    bool matched = regexec(&compiled, value, 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched;
}

/*
 * A "like" pattern: "%" stands for any run of characters, "_" for any one, every other character
 * for itself, and the whole value must match. Matched as the anchored regular expression it
 * translates to, as the platform does.
 */
bool like_matches(const char *value, const char *pattern) noexcept
{
    try {
        text expression("^");
        // For example "10.%" becomes "^10\..*$", which accepts "10.1" but not "100", and "a_c"
        // becomes "^a.c$".
        for (const char *c = pattern; *c; ++c) {
            if (*c == '%') {
                expression += ".*";
            } else if (*c == '_') {
                expression += '.';
            } else {
                // Characters with a meaning in an extended expression are escaped, so that a dot
                // or plus in the pattern matches only itself.
                if (std::strchr(".[]()*+?{}|^$\\", *c)) {
                    expression += '\\';
                }
                expression += *c;
            }
        }
        expression += '$';
        return regex_matches(value, expression.c_str());
    } catch (const std::bad_alloc &) {
        return false;
    }
}

/*
 * The platform's comparison of an object's value \a left with a search value \a right: numbers
 * compare as numbers when both values are numbers ("1" equals "01"), other values as text.
 */
bool values_match(const char *left, comparison how, const char *right) noexcept
{
    std::size_t right_length = std::strlen(right);
    if (how == comparison::implicit) {
        if (!*left && !*right) {
            return true;
        }
        // The slashes are not part of the pattern: "/^10/" searches for "^10". Two characters are
        // the least that can hold both slashes, so a lone "/" is compared as plain text.
        if (right_length >= 2 && right[0] == '/' && right[right_length - 1] == '/') {
            try {
                // Copied because the expression compiler needs a terminated string and the closing
                // slash stands where the terminator has to be.
                text pattern(right + 1, right_length - 2);
                return regex_matches(left, pattern.c_str());
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        how = comparison::equal;
    }
    if (how == comparison::regex) {
        return regex_matches(left, right);
    }
    if (how == comparison::like) {
        return like_matches(left, right);
    }
    if (how == comparison::equal && !*left && !*right) {
        return true;
    }
    // Both sides have to be numbers, otherwise both are compared as text. So "10" is greater than
    // "9" by number, while "10" against "9a" is decided by characters and comes first.
    bool numeric = is_decimal_number(left) && is_decimal_number(right);
    double l = numeric ? std::strtod(left, nullptr) : 0;
    double r = numeric ? std::strtod(right, nullptr) : 0;
    int order = numeric ? 0 : std::strcmp(left, right);
    switch (how) {
    case comparison::equal:
        return numeric ? l == r : order == 0;
    case comparison::not_equal:
        return numeric ? l != r : order != 0;
    case comparison::less:
        return numeric ? l < r : order < 0;
    case comparison::less_equal:
        return numeric ? l <= r : order <= 0;
    case comparison::greater:
        return numeric ? l > r : order > 0;
    case comparison::greater_equal:
        return numeric ? l >= r : order >= 0;
    // Reached by an operator that parse_operator did not know, so a misspelt one finds nothing
    // instead of falling back to equality.
    default:
        return false;
    }
}

/*
 * Whether object set \a set holds every field of \a fields: each is compared with the first
 * variable of its name in the set (names without letter case); a name the set lacks matches
 * nothing.
 */
bool object_set_matches(const struct ast_variable *set, const struct ast_variable *fields) noexcept
{
    // The fields are joined by "and": one that fails ends the search, and an empty list of fields
    // matches any set.
    for (const struct ast_variable *wanted = fields; wanted; wanted = wanted->next) {
        std::string_view name;
        std::string_view op;
        split_field_name(wanted->name, name, op);
        const struct ast_variable *first = set;
        // The wanted name is a view with no terminator of its own, so the compare is bounded and
        // the stored name must end at the same length; otherwise "auth" would also find
        // "auth_type". The index stays within the stored name because the compare before it has
        // matched that many characters.
        while (first && !(strncasecmp(first->name, name.data(), name.size()) == 0 &&
                          first->name[name.size()] == '\0')) {
            first = first->next;
        }
        // Only the first variable of the name counts. For a field that holds "a" and "b" in list
        // form, a search for "b" by equality therefore does not match.
        if (!first || !values_match(first->value ? first->value : "", parse_operator(op),
                                    wanted->value ? wanted->value : "")) {
            return false;
        }
    }
    return true;
}

/* --- fields ------------------------------------------------------------------------------------
 */

struct field {
    text name;
    enum ast_sorcery_field_type type = AST_SORCERY_FIELD_STRING;
    // True when a field keeps a list of values: applied text is then split at commas, and each
    // application adds to the values already there.
    bool multiple = false;
    unsigned long min = 0;
    // Zero means no upper limit, which is also what a descriptor gets when it leaves the member
    // unset.
    unsigned long max = 0;
    // The accepted words of an enum field, in the spelling in which they are stored.
    counted_vector<text> choices;
    sorcery_field_text_handler handler = nullptr;
    counted_vector<text> defaults; /* normalised values an allocated object starts with */
};

using field_list = counted_vector<field>;
/* Field lists only grow, by replacement: an older list is a prefix of every newer one. */
using schema_ptr = std::shared_ptr<const field_list>;

const char *const known_codecs[] = {"ulaw", "alaw", "g722",  "g729", "gsm",
                                    "opus", "ilbc", "speex", "slin", "g726"};

// Compares without letter case; "all" is accepted beside the table's names, so that "!all" can
// clear a list of codecs.
bool is_known_codec(const char *name) noexcept
{
    if (iequals(name, "all")) {
        return true;
    }
    for (const char *codec : known_codecs) {
        if (iequals(name, codec)) {
            return true;
        }
    }
    return false;
}

/* Blank-trimmed pieces of a comma-separated list, empty pieces left out. */
counted_vector<text> split_list(const char *value)
{
    counted_vector<text> pieces;
    const char *p = value;
    // Each turn takes the text up to the next comma or the end: " a, b,,c " gives "a", "b" and
    // "c". Blanks inside a piece stay, and a text of blanks or commas alone gives an empty list.
    while (true) {
        const char *end = std::strchr(p, ',');
        const char *stop = end ? end : p + std::strlen(p);
        const char *b = p;
        while (b < stop && std::isspace(static_cast<unsigned char>(*b))) {
            ++b;
        }
        const char *e = stop;
        while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) {
            --e;
        }
        if (e > b) {
            pieces.emplace_back(b, e);
        }
        if (!end) {
            break;
        }
        p = end + 1;
    }
    return pieces;
}

// Turns "!all, ULAW" into "!all,ulaw". The result is built aside and moved out at the end, so a
// refused list leaves out as it was. A list with no names is accepted and gives empty text.
bool normalise_codecs(const char *value, text &out)
{
    counted_vector<text> pieces = split_list(value);
    text joined;
    for (const text &piece : pieces) {
        const char *name = piece.c_str();
        // The mark is skipped only for the lookup; the loop further down copies the whole piece,
        // mark included.
        if (*name == '!') {
            ++name;
        }
        if (!is_known_codec(name)) {
            return false;
        }
        if (!joined.empty()) {
            joined += ',';
        }
        for (char c : piece) {
            joined += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    out = std::move(joined);
    return true;
}

struct ast_free_deleter {
    // The text comes from a custom field's handler, so a handler has to allocate its result with
    // an allocator that ast_free can undo.
    void operator()(char *p) const noexcept
    {
        ast_free(p);
    }
};

/*
 * Check one value against the field's kind and store its normalised text in \a out.
 * \retval false when the value is refused. Throws std::bad_alloc.
 */
bool normalise_value(const field &f, const char *value, text &out)
{
    switch (f.type) {
    case AST_SORCERY_FIELD_STRING:
        out = value;
        return true;
    case AST_SORCERY_FIELD_BOOL:
        // Any text that ast_true does not accept becomes the negative word, so neither this kind
        // nor the yes/no kind ever refuses a value.
        out = ast_true(value) ? "true" : "false";
        return true;
    case AST_SORCERY_FIELD_YESNO:
        out = ast_true(value) ? "yes" : "no";
        return true;
    case AST_SORCERY_FIELD_UINT: {
        if (!*value) {
            return false;
        }
        // strtoul would skip blanks and take a sign, turning "-1" into a huge number; checking for
        // digits first rules that out.
        for (const char *c = value; *c; ++c) {
            if (!std::isdigit(static_cast<unsigned char>(*c))) {
                return false;
            }
        }
        // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise refuse a good number.
        errno = 0;
        unsigned long number = std::strtoul(value, nullptr, 10);
        if (errno == ERANGE || number < f.min || (f.max && number > f.max)) {
            return false;
        }
        char buf[32];
        // Writing the number anew drops leading zeros, so "007" is stored as "7".
        std::snprintf(buf, sizeof(buf), "%lu", number);
        out = buf;
        return true;
    }
    case AST_SORCERY_FIELD_DOUBLE:
        // Checked as a number but kept as written: "1.50" stays "1.50".
        if (!is_decimal_number(value)) {
            return false;
        }
        out = value;
        return true;
    case AST_SORCERY_FIELD_ENUM:
        // The stored text is the registered spelling, not the caller's: with the choice "udp", the
        // value "UDP" is accepted and kept as "udp".
        for (const text &choice : f.choices) {
            if (iequals(choice.c_str(), value)) {
                out = choice;
                return true;
            }
        }
        return false;
    case AST_SORCERY_FIELD_URI:
        // Only the scheme and that something follows it are checked; "sip:" alone is refused and
        // the rest of the address is not examined.
        if ((strncasecmp(value, "sip:", 4) == 0 && value[4]) ||
            (strncasecmp(value, "sips:", 5) == 0 && value[5])) {
            out = value;
            return true;
        }
        return false;
    case AST_SORCERY_FIELD_CODECS:
        return normalise_codecs(value, out);
    case AST_SORCERY_FIELD_CUSTOM: {
        char *raw = nullptr;
        // A nonzero answer refuses the value. A zero answer with no text means the value is fine
        // as it was given.
        int refused = f.handler ? f.handler(f.name.c_str(), value, &raw) : -1;
        // Owned before the answer is looked at, so the text is freed on refusal too, and also when
        // copying it runs out of memory.
        std::unique_ptr<char, ast_free_deleter> result(raw);
        if (refused) {
            return false;
        }
        out = result ? result.get() : value;
        return true;
    }
    }
    return false;
}

/*
 * The values one applied text gives a field: one for a single-valued field, one per
 * comma-separated piece for a multi-valued one. \retval false when a value is refused.
 */
bool parse_field(const field &f, const char *value, counted_vector<text> &out)
{
    // On a refusal the vector may already hold the pieces before the bad one, so callers use it
    // only after a true result.
    out.clear();
    if (!f.multiple) {
        text normalised;
        if (!normalise_value(f, value, normalised)) {
            return false;
        }
        // The text is not split here, so a comma in a single-valued field is part of its value.
        out.push_back(std::move(normalised));
        return true;
    }
    // An empty text yields no pieces and succeeds with no values.
    for (const text &piece : split_list(value)) {
        text normalised;
        if (!normalise_value(f, piece.c_str(), normalised)) {
            return false;
        }
        out.push_back(std::move(normalised));
    }
    return true;
}

const char *field_type_name(enum ast_sorcery_field_type type) noexcept
{
    switch (type) {
    case AST_SORCERY_FIELD_STRING:
        return "string";
    case AST_SORCERY_FIELD_BOOL:
        return "bool";
    case AST_SORCERY_FIELD_YESNO:
        return "yesno";
    case AST_SORCERY_FIELD_UINT:
        return "uint";
    case AST_SORCERY_FIELD_DOUBLE:
        return "double";
    case AST_SORCERY_FIELD_ENUM:
        return "enum";
    case AST_SORCERY_FIELD_URI:
        return "uri";
    case AST_SORCERY_FIELD_CODECS:
        return "codecs";
    case AST_SORCERY_FIELD_CUSTOM:
        return "custom";
    }
    return "unknown";
}

struct extended_field {
    text name; /* without the leading "@" */
    text value;
};

} // namespace

/* --- objects -----------------------------------------------------------------------------------
 */

/* What every sorcery object carries behind its details header. */
struct ast_sorcery_object {
    text id;
    text type;
    // The destructor passed to ast_sorcery_generic_alloc. It is kept here because ao2 itself is
    // given sorcery_object_destructor, which calls this one.
    ao2_destructor_fn destructor = nullptr;
    schema_ptr schema; /* the type's fields when the object last took them */
    // Indexed like schema, and at least as long. An empty entry means that the field has neither a
    // value nor a default.
    counted_vector<counted_vector<text>> values; /* one entry per field of schema */
    counted_vector<extended_field> extended;     /* in the order first set */
};

namespace
{

// Depends on the details header lying at the very start of each object, as
// ast_sorcery_generic_alloc requires. The constness of the object does not carry over to the
// hidden part.
ast_sorcery_object *hidden_of(const void *object) noexcept
{
    if (!object) {
        return nullptr;
    }
    return static_cast<const struct ast_sorcery_object_details *>(object)->object;
}

void sorcery_object_destructor(void *object)
{
    ast_sorcery_object *hidden = hidden_of(object);
    // Null when ast_sorcery_generic_alloc ran out of memory before attaching it; the caller's
    // destructor is then not run, as it was not handed an object.
    if (!hidden) {
        return;
    }
    if (hidden->destructor) {
        // Runs while the hidden part still exists, so the type's own clean-up can read the id and
        // the fields.
        hidden->destructor(object);
    }
    counted_deleter<ast_sorcery_object>()(hidden);
}

/* Make \a obj hold a value slot for every field of \a schema (schemas only grow). */
void adopt_schema(ast_sorcery_object &obj, const schema_ptr &schema)
{
    if (obj.schema == schema || !schema) {
        return;
    }
    // Resized before the schema is stored: if the resize throws, the object still has its old
    // schema with values to match. The other order would leave fields without a slot.
    if (obj.values.size() < schema->size()) {
        obj.values.resize(schema->size());
    }
    obj.schema = schema;
}

// Compares names exactly, letter case included, unlike the lookup of registered fields.
const extended_field *find_extended(const ast_sorcery_object &obj, const char *name) noexcept
{
    for (const extended_field &e : obj.extended) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

void set_extended(ast_sorcery_object &obj, const char *name, const char *value)
{
    // The mark is how an object set tells extended fields from registered ones; it is stripped
    // here and put back by object_set.
    if (*name == '@') {
        ++name;
    }
    for (auto it = obj.extended.begin(); it != obj.extended.end(); ++it) {
        if (it->name == name) {
            // A null value removes the field, and does nothing when there is none of that name.
            // Empty text is a value like others and is kept.
            if (!value) {
                obj.extended.erase(it);
            } else {
                // The new text is built first and then swapped in, so running out of memory leaves
                // the old value whole.
                text replacement(value);
                it->value.swap(replacement);
            }
            return;
        }
    }
    if (value) {
        obj.extended.push_back(extended_field{text(name), text(value)});
    }
}

// Names are compared without letter case. The index returned serves both the schema and the
// object's values, and it stays right in newer schemas because fields are only added at the end.
int find_field(const field_list &fields, const char *name) noexcept
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (iequals(fields[i].name.c_str(), name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

/* The object as a variable list (see ast_sorcery_objectset_create2). Null on failure. */
struct ast_variable *object_set(const ast_sorcery_object &obj,
                                enum ast_sorcery_field_handler_flags flags)
{
    // Owns the list while it grows, so that each early return frees what has been built so far.
    variable_list set;
    bool as_list = flags == AST_HANDLER_PREFER_LIST || flags == AST_HANDLER_ONLY_LIST;
    if (obj.schema) {
        for (std::size_t i = 0; i < obj.schema->size(); ++i) {
            const field &f = (*obj.schema)[i];
            const counted_vector<text> &values = obj.values[i];
            // A field without a value still appears, with empty text, so a search can ask for an
            // empty field by name.
            if (values.empty()) {
                if (!set.append(f.name.c_str(), "")) {
                    return nullptr;
                }
            } else if (!f.multiple) {
                if (!set.append(f.name.c_str(), values.front().c_str())) {
                    return nullptr;
                }
            } else if (as_list) {
                // With the values "a" and "b", list form gives two variables of the same name, and
                // the other form gives one holding "a,b". A later apply reads both back as the
                // same two values.
                for (const text &value : values) {
                    if (!set.append(f.name.c_str(), value.c_str())) {
                        return nullptr;
                    }
                }
            } else {
                text joined;
                for (const text &value : values) {
                    if (!joined.empty()) {
                        joined += ',';
                    }
                    joined += value;
                }
                if (!set.append(f.name.c_str(), joined.c_str())) {
                    return nullptr;
                }
            }
        }
    }
    for (const extended_field &e : obj.extended) {
        // The mark goes back on, so that applying this set to another object takes the field down
        // the extended path again.
        text name("@");
        name += e.name;
        if (!set.append(name.c_str(), e.value.c_str())) {
            return nullptr;
        }
    }
    return set.release();
}

/* --- wizard mappings and object types ----------------------------------------------------------
 */

/*
 * A wizard as the store keeps it: an ao2 object that starts with a copy of the interface it was
 * registered with, so that the wizard pointer the store hands out is a reference-counted object,
 * as the platform's is (ast_sorcery_get_wizard_mapping gives a reference on it).
 */
struct internal_wizard {
    struct ast_sorcery_wizard callbacks;        /* first: its address is the object's */
    const struct ast_sorcery_wizard *interface; /* as registered */
};

/* A new internal wizard for \a interface (one reference), or null. */
internal_wizard *wrap_wizard(const struct ast_sorcery_wizard *interface) noexcept
{
    // No lock is asked for: the contents are written once, below, before the pointer is given to
    // anyone, and are only read from then on.
    auto *wizard = static_cast<internal_wizard *>(
        ao2_alloc_options(sizeof(internal_wizard), nullptr, AO2_ALLOC_OPT_LOCK_NOLOCK));
    if (wizard) {
        // The copy lets callers use the object through a plain wizard pointer. The original
        // pointer is kept beside it because unregistering names a wizard by that pointer.
        wizard->callbacks = *interface;
        wizard->interface = interface;
    }
    return wizard;
}

/*
 * One wizard mapped to an object type, holding a reference on its wizard; closing the wizard's
 * data when the last user lets go.
 */
struct mapping {
    // The reference is dropped by the destructor. It keeps the wizard's callbacks alive even after
    // the wizard has been unregistered.
    const struct ast_sorcery_wizard *wizard = nullptr; /* an internal_wizard's callbacks */
    text args;
    // What the wizard's open returned, or null for a wizard without one; the other callbacks get
    // it on each call.
    void *data = nullptr;
    unsigned int flags = 0;

    mapping() = default;
    // A copy would close the same data and drop the same reference a second time, so mappings are
    // passed around by shared pointer.
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping()
    {
        // The data is closed first, because the close callback is read from the wizard that the
        // next step may free. A mapping whose open failed has no data and skips this.
        if (data && wizard->close) {
            wizard->close(data);
        }
        if (wizard) {
            ao2_ref(const_cast<struct ast_sorcery_wizard *>(wizard), -1);
        }
    }
};

using mapping_list = counted_vector<std::shared_ptr<mapping>>;

struct object_type_state {
    text name;
    // A type comes into being with its first mapping and is not loaded until it is registered too.
    bool registered = false;
    bool reloadable = true;
    aco_type_item_alloc alloc = nullptr;
    sorcery_transform_handler transform = nullptr;
    sorcery_apply_handler apply = nullptr;
    // Written under the instance's exclusive lock but with an atomic store, because one reader
    // loads it without that lock.
    schema_ptr fields;
    std::shared_ptr<const mapping_list> mappings;
};

using observer_list = counted_vector<const struct ast_sorcery_instance_observer *>;

/*
 * The object types of an instance sit, as on the platform, in a hash table of 53 buckets keyed by
 * ast_str_hash of the type name, each bucket in insertion order (a type is inserted when it is
 * created, by its first mapping). Loads and reloads walk the types bucket by bucket, which is
 * neither registration nor creation order; modules must not rely on any order.
 */
constexpr std::size_t type_buckets = 53;

using type_bucket = counted_vector<struct ast_sorcery_object_type *>; /* one reference each */

std::size_t bucket_of(const char *type_name) noexcept
{
    // The cast keeps the division signed: with an unsigned bucket count a negative hash would
    // first turn into a large number and land elsewhere. The sign is dropped after the division,
    // so a hash of -60 gives -7 and then bucket 7, and the smallest int needs no negating.
    int bucket = ast_str_hash(type_name) % static_cast<int>(type_buckets);
    return static_cast<std::size_t>(bucket < 0 ? -bucket : bucket);
}

struct sorcery_state {
    text name;
    // Mutable so that functions given a const instance can still take it for reading.
    mutable std::shared_mutex lock;
    std::array<type_bucket, type_buckets> types;
    // Null when there are no observers; list_remove restores that state with the last one.
    std::shared_ptr<const observer_list> observers;
    ~sorcery_state();
};

} // namespace

struct ast_sorcery_object_type {
    object_type_state *state;
};

struct ast_sorcery {
    sorcery_state *state;
};

namespace
{

// Drops the bucket's reference on each type; a type that someone else still holds outlives the
// instance.
sorcery_state::~sorcery_state()
{
    for (type_bucket &bucket : types) {
        for (struct ast_sorcery_object_type *type : bucket) {
            ao2_ref(type, -1);
        }
    }
}

const mapping_list empty_mappings;
const field_list empty_fields;

void object_type_destructor(void *obj)
{
    auto *type = static_cast<struct ast_sorcery_object_type *>(obj);
    // Null when new_object_type ran out of memory before the state was attached.
    if (type->state) {
        counted_deleter<object_type_state>()(type->state);
    }
}

/* A new object type (one reference). Throws std::bad_alloc. */
struct ast_sorcery_object_type *new_object_type(const char *name)
{
    auto *type = static_cast<struct ast_sorcery_object_type *>(ao2_alloc_options(
        sizeof(struct ast_sorcery_object_type), object_type_destructor, AO2_ALLOC_OPT_LOCK_NOLOCK));
    if (!type) {
        throw std::bad_alloc();
    }
    // Holds the bare type while its state is built: if that throws, the reference is dropped and
    // the destructor above finds no state.
    ao2_holder guard(type);
    owned<object_type_state> state = make_owned<object_type_state>();
    state->name = name;
    type->state = state.release();
    guard.release();
    return type;
}

/* The type named \a name (exact), borrowed; the caller holds the instance lock. */
struct ast_sorcery_object_type *find_type(const sorcery_state &state, const char *name) noexcept
{
    // Only the one bucket can hold the name, since types are inserted by the same hash. The
    // pointer is valid only under the lock or while another reference is held.
    for (struct ast_sorcery_object_type *type : state.types[bucket_of(name)]) {
        if (type->state->name == name) {
            return type;
        }
    }
    return nullptr;
}

/* What a call needs of a type, copied under the instance lock so it can be used without it. */
struct type_view {
    bool found = false;
    bool registered = false;
    bool reloadable = true;
    aco_type_item_alloc alloc = nullptr;
    sorcery_transform_handler transform = nullptr;
    sorcery_apply_handler apply = nullptr;
    schema_ptr fields;
    std::shared_ptr<const mapping_list> mappings;

    // A type that exists without mappings and one that was not found both read as an empty list,
    // so callers that must tell them apart test found.
    const mapping_list &mapping_items() const noexcept
    {
        return mappings ? *mappings : empty_mappings;
    }
    const field_list &field_items() const noexcept
    {
        return fields ? *fields : empty_fields;
    }
};

// Copying takes only shared pointers and plain values, so it cannot run out of memory. A null
// instance or name and an unknown type all give a view with found false. The view keeps the field
// list and the mappings alive even if the type is unregistered while a call uses them.
type_view view_type(const struct ast_sorcery *sorcery, const char *name) noexcept
{
    type_view view;
    if (!sorcery || !name) {
        return view;
    }
    std::shared_lock<std::shared_mutex> lock(sorcery->state->lock);
    struct ast_sorcery_object_type *type = find_type(*sorcery->state, name);
    if (!type) {
        return view;
    }
    const object_type_state &state = *type->state;
    view.found = true;
    view.registered = state.registered;
    view.reloadable = state.reloadable;
    view.alloc = state.alloc;
    view.transform = state.transform;
    view.apply = state.apply;
    view.fields = state.fields;
    view.mappings = state.mappings;
    return view;
}

std::shared_ptr<const observer_list> instance_observers(const struct ast_sorcery *sorcery) noexcept
{
    std::shared_lock<std::shared_mutex> lock(sorcery->state->lock);
    return sorcery->state->observers;
}

/* Call \a notify for every observer of the instance, with no lock held. */
template <class F>
void notify_instance(const struct ast_sorcery *sorcery, F &&notify)
{
    // Works on a snapshot: an observer may add or remove observers from inside its callback. One
    // removed while a round is under way can still be called in that round, and one added hears of
    // the next event.
    std::shared_ptr<const observer_list> observers = instance_observers(sorcery);
    if (!observers) {
        return;
    }
    for (const struct ast_sorcery_instance_observer *observer : *observers) {
        notify(observer);
    }
}

/* --- process-wide registries -------------------------------------------------------------------
 */

using global_observer_list = counted_vector<const struct ast_sorcery_global_observer *>;
using wizard_list =
    counted_vector<internal_wizard *>; /* the current list holds one reference each */
using instance_map = std::map<text, struct ast_sorcery *, std::less<text>,
                              counted_allocator<std::pair<const text, struct ast_sorcery *>>>;

std::mutex global_observers_lock;
std::shared_ptr<const global_observer_list> global_observers;

std::mutex wizards_lock;
// Copies of the list carry bare pointers and no references of their own, so a wizard has to be
// given its reference before the lock is released.
std::shared_ptr<const wizard_list> registered_wizards;

// No reference is taken on behalf of this pointer, so its setter has to keep the instance open for
// as long as it is set.
std::atomic<struct ast_sorcery *> sip_sorcery{nullptr}; /* borrowed from res_pjsip.so */

std::mutex instances_lock;
// The pointers inside are borrowed as well: an entry must go before its instance is freed, which
// ast_sorcery_unref and forget_instance see to.
instance_map *instances; /* created on first use, never freed: it outlives every instance */

extern const struct ast_sorcery_wizard memory_wizard;
extern const struct ast_sorcery_wizard config_wizard;

std::shared_ptr<const global_observer_list> global_observer_snapshot() noexcept
{
    std::lock_guard<std::mutex> lock(global_observers_lock);
    return global_observers;
}

/*
 * The built-in wizards, made while the core library is loaded (before any test counts live
 * objects) and never released.
 */
struct builtin_wizards {
    internal_wizard *memory;
    internal_wizard *config;
    builtin_wizards() noexcept
        : memory(wrap_wizard(&memory_wizard)), config(wrap_wizard(&config_wizard))
    {
    }
};
// The two tables, defined further down, consist of constants and so have their contents before
// this initialiser runs and copies them.
const builtin_wizards builtins;

/* The wizard named \a name with a new reference, or null. */
internal_wizard *find_wizard(const char *name) noexcept
{
    internal_wizard *found = nullptr;
    // The built-in names come first and are compared with letter case. As registration looks a
    // name up here too, no module can take one of them.
    if (std::strcmp(name, memory_wizard.name) == 0) {
        found = builtins.memory;
    } else if (std::strcmp(name, config_wizard.name) == 0) {
        found = builtins.config;
    }
    std::lock_guard<std::mutex> lock(wizards_lock);
    if (!found && registered_wizards) {
        for (internal_wizard *wizard : *registered_wizards) {
            if (std::strcmp(wizard->callbacks.name, name) == 0) {
                found = wizard;
                break;
            }
        }
    }
    if (found) {
        // Taken while the registry's lock is held. Unregistering removes a wizard from the list
        // under that lock before dropping its reference, so the pointer cannot go away between
        // lookup and use.
        ao2_ref(found, +1);
    }
    return found;
}

/* Remove \a sorcery from the registry when it is still the instance of that name. */
void forget_instance(struct ast_sorcery *sorcery) noexcept
{
    std::lock_guard<std::mutex> lock(instances_lock);
    if (!instances) {
        return;
    }
    auto it = instances->find(sorcery->state->name);
    // The name may by now belong to a newer instance, since ast_sorcery_unref takes the old one
    // out early and a new open can follow at once. Comparing the pointer keeps that one
    // registered.
    if (it != instances->end() && it->second == sorcery) {
        instances->erase(it);
    }
}

/* The last reference is gone: tell the global observers while the instance is intact. */
void sorcery_destructor(void *obj)
{
    auto *sorcery = static_cast<struct ast_sorcery *>(obj);
    // An instance that __ast_sorcery_open could not finish has no state. Returning here also
    // matters for locking, as that function still holds the lock that forget_instance takes.
    if (!sorcery->state) {
        return;
    }
    // Does nothing after ast_sorcery_unref, which has already removed the entry; it is for a last
    // reference dropped straight through ao2.
    forget_instance(sorcery);
    if (std::shared_ptr<const global_observer_list> observers = global_observer_snapshot()) {
        for (const struct ast_sorcery_global_observer *observer : *observers) {
            if (observer->instance_destroying) {
                observer->instance_destroying(sorcery->state->name.c_str(), sorcery);
            }
        }
    }
    counted_deleter<sorcery_state>()(sorcery->state);
    sorcery->state = nullptr;
}

/* --- objects: allocation and applying object sets ----------------------------------------------
 */

text random_id()
{
    // The generator is shared by all threads and changes with each draw, so both numbers are taken
    // under the lock and formatted outside it.
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}()};
    std::uint64_t a;
    std::uint64_t b;
    {
        std::lock_guard<std::mutex> guard(lock);
        a = generator();
        b = generator();
    }
    char buf[40];
    // The 128 bits are split as 32, 16 and 16 from the first number and 16 and 48 from the second,
    // which prints 36 characters in the grouping of a UUID.
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                  static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text(buf);
}

/* A new object of the viewed type with its defaults (one reference), or null. */
void *alloc_object(const type_view &view, const char *type, const char *id) noexcept
{
    // The type's own allocator runs before the id and the type name are stored, so it learns the
    // id from its argument and not from the object. It has to build on ast_sorcery_generic_alloc,
    // or there is no hidden part and the object is refused.
    void *object =
        view.alloc ? view.alloc(id ? id : "")
                   : ast_sorcery_generic_alloc(sizeof(struct ast_sorcery_object_details), nullptr);
    ao2_holder guard(object);
    ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden) {
        return nullptr;
    }
    try {
        // A null or empty id asks for a generated one.
        hidden->id = empty_text(id) ? random_id() : text(id);
        hidden->type = type;
        adopt_schema(*hidden, view.fields);
        const field_list &fields = view.field_items();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Safe to index because adopt_schema has just made a slot for each field. The defaults
            // were normalised at registration and are copied without another check.
            hidden->values[i] = fields[i].defaults;
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return guard.release();
}

enum class apply_result {
    // The kinds are kept apart for config_store::load, which leaves out a single section after the
    // middle two but gives up the whole load after the last.
    ok,
    refused,      /* unknown option or refused value; logged */
    check_failed, /* the type's apply check said no */
    failed,       /* allocation failure or unknown type */
};

/*
 * Apply \a set to \a object in order, then the type's apply check. \a source names the
 * configuration file the set came from (for messages) and drops its "type" variables; null for
 * a set from the caller. Fields applied before a refusal stay.
 */
apply_result apply_set(const struct ast_sorcery *sorcery, void *object,
                       const struct ast_variable *set, const char *source) noexcept
{
    ast_sorcery_object *hidden = hidden_of(object);
    if (!sorcery || !hidden) {
        return apply_result::failed;
    }
    // The type is looked up anew, so fields registered after the object was made can be applied as
    // well.
    type_view view = view_type(sorcery, hidden->type.c_str());
    if (!view.found) {
        ast_log(LOG_ERROR,
                "Object '%s' has type '%s', which is not known to sorcery instance '%s'\n",
                hidden->id.c_str(), hidden->type.c_str(), sorcery->state->name.c_str());
        return apply_result::failed;
    }
    struct ast_variable *transformed = nullptr;
    if (view.transform) {
        // A transform that returns null leaves the caller's set in use. A list it does return
        // belongs to this function.
        transformed = view.transform(const_cast<struct ast_variable *>(set));
        if (transformed) {
            set = transformed;
        }
    }
    // Declared before the loop so that the list outlives the walk over it and is destroyed on each
    // way out, the early refusals included.
    struct transformed_guard {
        struct ast_variable *list;
        ~transformed_guard()
        {
            ast_variables_destroy(list);
        }
    } transformed_owner{transformed};

    const char *id = hidden->id.c_str();
    const char *type = hidden->type.c_str();
    try {
        adopt_schema(*hidden, view.fields);
        const field_list &fields = view.field_items();
        for (const struct ast_variable *var = set; var; var = var->next) {
            const char *value = var->value ? var->value : "";
            // In a file this variable says what kind of section it is and is not a field. In a set
            // from a caller it is treated like any other name.
            if (source && iequals(var->name, "type")) {
                continue;
            }
            // Extended fields need no registration, so they skip the lookup and the value check.
            if (var->name[0] == '@') {
                set_extended(*hidden, var->name + 1, value);
                continue;
            }
            int index = find_field(fields, var->name);
            if (index < 0) {
                if (source) {
                    ast_log(LOG_ERROR,
                            "Section '%s' of '%s' (type '%s') left out: unknown option '%s' at "
                            "line %d\n",
                            id, source, type, var->name, var->lineno);
                } else {
                    ast_log(LOG_ERROR, "Unknown option '%s' for object '%s' of type '%s'\n",
                            var->name, id, type);
                }
                return apply_result::refused;
            }
            const field &f = fields[index];
            counted_vector<text> values;
            // The value is parsed into a list of its own and reaches the object only once all of
            // its pieces have been accepted.
            if (!parse_field(f, value, values)) {
                if (source) {
                    ast_log(LOG_ERROR,
                            "Section '%s' of '%s' (type '%s') left out: invalid value '%s' for "
                            "option '%s' at line %d\n",
                            id, source, type, value, var->name, var->lineno);
                } else {
                    ast_log(LOG_ERROR,
                            "Invalid value '%s' for option '%s' of object '%s' of type '%s'\n",
                            value, var->name, id, type);
                }
                return apply_result::refused;
            }
            counted_vector<text> &slot = hidden->values[index];
            if (f.multiple) {
                // Room is made first, so the moves below cannot fail and the value is added whole
                // or not at all. What the slot holds stays, defaults included: a default of "a"
                // followed by "b,c" leaves "a", "b" and "c".
                slot.reserve(slot.size() + values.size());
                for (text &v : values) {
                    slot.push_back(std::move(v));
                }
            } else {
                // For a single-valued field the last occurrence wins over earlier ones and over
                // the default.
                slot = std::move(values);
            }
        }
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Out of memory applying options to object '%s' of type '%s'\n", id,
                type);
        return apply_result::failed;
    }
    // Runs after the whole set, so the check sees the final fields. It works on the object itself,
    // which keeps the applied values even when the answer is no.
    if (view.apply && view.apply(sorcery, object)) {
        return apply_result::check_failed;
    }
    return apply_result::ok;
}

/* --- retrieval across mappings -----------------------------------------------------------------
 */

struct gathered {
    void *object; /* one reference */
    // Points into the object and is valid while the reference beside it is held.
    const char *id;
};

/*
 * Ask every mapping to add its objects to a container of its own (via \a ask), then merge them:
 * one object per id, the first mapping's winning, sorted by id. A new container or null.
 */
template <class Ask>
struct ao2_container *gather_objects(const mapping_list &mappings, Ask &&ask) noexcept
{
    counted_vector<gathered> found;
    // The vector holds bare pointers, so each way out has to drop the references by hand.
    auto release_found = [&found]() {
        for (gathered &g : found) {
            ao2_ref(g.object, -1);
        }
        found.clear();
    };
    try {
        // Giving each mapping its own container keeps the order of the mappings visible; in a
        // shared one it could not be told which mapping an object came from.
        for (const std::shared_ptr<mapping> &m : mappings) {
            ao2_holder part(
                ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
            if (!part.get()) {
                release_found();
                return nullptr;
            }
            ask(*m, static_cast<struct ao2_container *>(part.get()));
            auto *container = static_cast<struct ao2_container *>(part.get());
            // Reserved before the walk, because the iterator hands out a reference for each object
            // and a throw while storing one would lose it.
            found.reserve(found.size() + ao2_container_count(container));
            struct ao2_iterator it = ao2_iterator_init(container, 0);
            while (void *object = ao2_iterator_next(&it)) {
                found.push_back(gathered{object, ast_sorcery_object_get_id(object)});
            }
            ao2_iterator_destroy(&it);
        }
    } catch (const std::bad_alloc &) {
        release_found();
        return nullptr;
    }
    // A stable sort keeps equal ids in mapping order. If the first mapping gives "b" and "a" and
    // the second "a" and "c", the order is a, a, b, c with the first mapping's "a" in front.
    std::stable_sort(found.begin(), found.end(), [](const gathered &a, const gathered &b) {
        return std::strcmp(a.id ? a.id : "", b.id ? b.id : "") < 0;
    });
    // This container is handed to the caller and gets a mutex, unlike the private ones above.
    struct ao2_container *result = ao2_container_alloc_list(
        AO2_ALLOC_OPT_LOCK_MUTEX, 0, ast_sorcery_object_id_sort, ast_sorcery_object_id_compare);
    bool ok = result != nullptr;
    const char *previous = nullptr;
    for (gathered &g : found) {
        const char *id = g.id ? g.id : "";
        // Equal ids now stand side by side, so comparing with the one before is enough to skip the
        // later mappings' copies. That id can still be read because the references are dropped
        // only after the loop.
        bool duplicate = previous && std::strcmp(previous, id) == 0;
        // After a failed link the loop goes on without linking more; the partly filled container
        // is then dropped, so a caller gets all the objects or null.
        if (ok && !duplicate && !ao2_link(result, g.object)) {
            ok = false;
        }
        previous = id;
    }
    // The container took references of its own when linking, so the collected ones go whether or
    // not it succeeded.
    release_found();
    if (!ok) {
        ao2_cleanup(result);
        return nullptr;
    }
    return result;
}

/* --- wizard data: the objects of a mapping -----------------------------------------------------
 */

/*
 * Objects kept by a wizard's mapping: a hash table keyed by exact id, each object with one
 * reference.
 */
class object_store
{
  public:
    object_store() = default;
    object_store(const object_store &) = delete;
    object_store &operator=(const object_store &) = delete;
    // Virtual because store_close deletes through this type while the data may be a config_store,
    // whose own strings have to be freed too.
    virtual ~object_store()
    {
        release_all(entries_);
    }

    int create(void *object);
    int update(void *object);
    int remove(void *object);
    void *retrieve_id(const char *id) const;
    void *retrieve_fields(const struct ast_sorcery *sorcery,
                          const struct ast_variable *fields) const;
    void retrieve_multiple(const struct ast_sorcery *sorcery, const struct ast_variable *fields,
                           struct ao2_container *objects) const;
    void retrieve_regex(const char *regex, struct ao2_container *objects) const;
    void retrieve_prefix(const char *prefix, std::size_t length,
                         struct ao2_container *objects) const;

  protected:
    using entry_map = std::unordered_map<text, void *, text_hash, std::equal_to<text>,
                                         counted_allocator<std::pair<const text, void *>>>;

    /* Make \a fresh the store's objects; the previous ones are released. */
    void replace_all(entry_map &fresh);
    // Releases before it clears, as the map holds bare pointers. Dropping a reference may run a
    // type's destructor, so it is called on maps that no other thread can reach.
    static void release_all(entry_map &entries) noexcept
    {
        for (auto &item : entries) {
            ao2_ref(item.second, -1);
        }
        entries.clear();
    }

  private:
    /* Each object \a fields match (all with null fields), with a reference; lock held. */
    void search(const struct ast_sorcery *sorcery, const struct ast_variable *fields,
                counted_vector<void *> &out, bool first_only) const;
    static void link_all(counted_vector<void *> &found, struct ao2_container *objects) noexcept;
    /* Links into \a objects every stored object whose id \a matches accepts. */
    template <typename Matches>
    void retrieve_ids_matching(Matches matches, struct ao2_container *objects) const;

    // Shared by the retrievals and exclusive for changes. No reference that may be the last on an
    // object is dropped under it, since the object's destructor may call back into the store.
    mutable std::shared_mutex lock_;
    entry_map entries_;
};

int object_store::create(void *object)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden) {
        return -1;
    }
    // The key is copied before the lock is taken, so this allocation does not lengthen the time it
    // is held.
    text id(hidden->id);
    std::unique_lock<std::shared_mutex> lock(lock_);
    // An id that is taken is an error, not a replacement; replacing is what update does.
    if (entries_.count(id)) {
        return -1;
    }
    // The reference is added after the insertion, which may throw; taken earlier, it would be left
    // over with no entry to account for it.
    entries_.emplace(std::move(id), object);
    ao2_ref(object, +1);
    return 0;
}

int object_store::update(void *object)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden) {
        return -1;
    }
    // Declared outside the locked block, so the replaced object is released, and perhaps
    // destroyed, after the lock is gone.
    ao2_holder replaced;
    {
        std::unique_lock<std::shared_mutex> lock(lock_);
        auto it = entries_.find(hidden->id);
        // An update does not create: an id that is not stored is reported as a failure.
        if (it == entries_.end()) {
            return -1;
        }
        // Storing the object that is already there changes nothing and counts as success.
        if (it->second == object) {
            return 0;
        }
        ao2_ref(object, +1);
        replaced.reset(it->second);
        it->second = object;
    }
    return 0;
}

// Finds the entry by id alone, so a copy of the stored object can be used to delete it. The stored
// object is released once the lock is gone.
int object_store::remove(void *object)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden) {
        return -1;
    }
    ao2_holder removed;
    {
        std::unique_lock<std::shared_mutex> lock(lock_);
        auto it = entries_.find(hidden->id);
        if (it == entries_.end()) {
            return -1;
        }
        removed.reset(it->second);
        entries_.erase(it);
    }
    return 0;
}

void *object_store::retrieve_id(const char *id) const
{
    text key(id);
    std::shared_lock<std::shared_mutex> lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return nullptr;
    }
    // The reference is taken under the lock; without it another thread could remove and free the
    // object before the caller gets it.
    ao2_ref(it->second, +1);
    return it->second;
}

/*
 * A search by fields costs what it costs on the platform, and must keep doing so: for every
 * stored object, on every search, the object's full object set is built (list form, extended
 * fields included, as ast_sorcery_objectset_create2 gives it) and compared with the fields. There
 * is deliberately no index, cache or other shortcut: the project's benchmarks run on this store
 * and have to measure what a real PBX pays for a search. Do not optimise it.
 *
 * A search for one object (first_only) stops at the first match, as the platform's does.
 */
void object_store::search(const struct ast_sorcery *sorcery, const struct ast_variable *fields,
                          counted_vector<void *> &out, bool first_only) const
{
    for (const auto &item : entries_) {
        void *object = item.second;
        if (fields) {
            struct ast_variable *set =
                ast_sorcery_objectset_create2(sorcery, object, AST_HANDLER_PREFER_LIST);
            // A set that could not be built for lack of memory counts as no match, so the object
            // is skipped and the search goes on. Nulls need no extra test afterwards, as the set
            // is destroyed either way.
            bool matched = set && object_set_matches(set, fields);
            ast_variables_destroy(set);
            if (!matched) {
                continue;
            }
        }
        // Stored first, counted second: if growing the vector throws, no reference has been taken
        // that nobody would drop.
        out.push_back(object);
        ao2_ref(object, +1);
        if (first_only) {
            return;
        }
    }
}

void object_store::link_all(counted_vector<void *> &found, struct ao2_container *objects) noexcept
{
    for (void *object : found) {
        // The container takes its own reference and the one from the search is given up. Callers
        // do this after unlocking, so that the store's lock is not held while the container works.
        ao2_link(objects, object);
        ao2_ref(object, -1);
    }
    found.clear();
}

void *object_store::retrieve_fields(const struct ast_sorcery *sorcery,
                                    const struct ast_variable *fields) const
{
    counted_vector<void *> found;
    // One slot is all that a search for the first match uses. With it reserved, storing the result
    // cannot throw and its reference passes straight to the caller.
    found.reserve(1);
    std::shared_lock<std::shared_mutex> lock(lock_);
    search(sorcery, fields, found, true);
    return found.empty() ? nullptr : found.front();
}

void object_store::retrieve_multiple(const struct ast_sorcery *sorcery,
                                     const struct ast_variable *fields,
                                     struct ao2_container *objects) const
{
    counted_vector<void *> found;
    {
        std::shared_lock<std::shared_mutex> lock(lock_);
        try {
            // Without fields each object matches, so the final size is known; with them it cannot
            // be told in advance.
            found.reserve(fields ? 0 : entries_.size());
            search(sorcery, fields, found, false);
        } catch (...) {
            // Drops what the search had already collected; the exception then goes on to the
            // wizard callback, which turns it into an empty answer.
            for (void *object : found) {
                ao2_ref(object, -1);
            }
            throw;
        }
    }
    link_all(found, objects);
}

/* Ids matching \a regex (POSIX extended, unanchored); a pattern that does not compile: none. */
void object_store::retrieve_regex(const char *regex, struct ao2_container *objects) const
{
    regex_t compiled;
    // A null pattern is treated as empty text.
    if (regcomp(&compiled, regex ? regex : "", REG_EXTENDED | REG_NOSUB)) {
        return;
    }
    // Frees the compiled pattern also when collecting the objects throws.
    struct regex_guard {
        regex_t *r;
        ~regex_guard()
        {
            regfree(r);
        }
    } guard{&compiled};
    retrieve_ids_matching(
        [&compiled](const char *id) { return !regexec(&compiled, id, 0, nullptr, 0); }, objects);
}

void object_store::retrieve_prefix(const char *prefix, std::size_t length,
                                   struct ao2_container *objects) const
{
    // Compares at most the given number of characters, so the prefix needs no terminator there:
    // "abcd" with length 2 finds ids starting with "ab". A length of 0 finds all of them.
    retrieve_ids_matching(
        [prefix, length](const char *id) { return !std::strncmp(id, prefix, length); }, objects);
}

/* Walks every stored object, as the platform's id searches do; no object set is built. */
template <typename Matches>
void object_store::retrieve_ids_matching(Matches matches, struct ao2_container *objects) const
{
    counted_vector<void *> found;
    {
        std::shared_lock<std::shared_mutex> lock(lock_);
        try {
            for (const auto &item : entries_) {
                // The key is a copy of the object's id, so the ids can be tested without looking
                // into the objects.
                if (matches(item.first.c_str())) {
                    found.push_back(item.second);
                    ao2_ref(item.second, +1);
                }
            }
        } catch (...) {
            for (void *object : found) {
                ao2_ref(object, -1);
            }
            throw;
        }
    }
    link_all(found, objects);
}

void object_store::replace_all(entry_map &fresh)
{
    {
        std::unique_lock<std::shared_mutex> lock(lock_);
        // A swap takes the same short time for any number of objects, and readers see either the
        // whole old set or the whole new one.
        entries_.swap(fresh);
    }
    // The map now holds the previous objects. They are released without the lock; those still
    // referenced by an earlier retrieval live on until it lets go.
    release_all(fresh);
}

/* --- the "memory" wizard -----------------------------------------------------------------------
 */

object_store *store_of(void *data) noexcept
{
    // Valid only for a pointer that was an object_store pointer when it became void, which both
    // open functions take care of.
    return static_cast<object_store *>(data);
}

// The arguments are not looked at: each mapping gets an empty store of its own, so two mappings of
// this wizard share no objects.
void *memory_open(const char *) noexcept
{
    try {
        return make_owned<object_store>().release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void store_close(void *data) noexcept
{
    if (data) {
        counted_deleter<object_store>()(store_of(data));
    }
}

int memory_create(const struct ast_sorcery *, void *data, void *object) noexcept
{
    // The callbacks are called through C function pointers and must not throw, so running out of
    // memory is turned into their failure value here, and likewise in the wrappers that follow.
    try {
        return store_of(data)->create(object);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int memory_update(const struct ast_sorcery *, void *data, void *object) noexcept
{
    try {
        return store_of(data)->update(object);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int memory_delete(const struct ast_sorcery *, void *data, void *object) noexcept
{
    try {
        return store_of(data)->remove(object);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void *store_retrieve_id(const struct ast_sorcery *, void *data, const char *,
                        const char *id) noexcept
{
    if (!id) {
        return nullptr;
    }
    try {
        return store_of(data)->retrieve_id(id);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *store_retrieve_fields(const struct ast_sorcery *sorcery, void *data, const char *,
                            const struct ast_variable *fields) noexcept
{
    // A search for one object needs fields, whereas store_retrieve_multiple takes null fields to
    // mean all objects.
    if (!fields) {
        return nullptr;
    }
    try {
        return store_of(data)->retrieve_fields(sorcery, fields);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void store_retrieve_multiple(const struct ast_sorcery *sorcery, void *data, const char *,
                             struct ao2_container *objects,
                             const struct ast_variable *fields) noexcept
{
    try {
        store_of(data)->retrieve_multiple(sorcery, fields, objects);
    } catch (const std::bad_alloc &) {
    }
}

void store_retrieve_regex(const struct ast_sorcery *, void *data, const char *,
                          struct ao2_container *objects, const char *regex) noexcept
{
    try {
        store_of(data)->retrieve_regex(regex, objects);
    } catch (const std::bad_alloc &) {
    }
}

void store_retrieve_prefix(const struct ast_sorcery *, void *data, const char *,
                           struct ao2_container *objects, const char *prefix,
                           const std::size_t prefix_len) noexcept
{
    try {
        store_of(data)->retrieve_prefix(prefix ? prefix : "", prefix_len, objects);
    } catch (const std::bad_alloc &) {
    }
}

// Filled in by position, so the order has to follow the structure's declaration. The empty slots
// after open are load and reload: load_type skips them, and the objects stay as they are.
const struct ast_sorcery_wizard memory_wizard = {
    "memory",
    nullptr,
    memory_open,
    nullptr,
    nullptr,
    store_close,
    memory_create,
    store_retrieve_id,
    store_retrieve_regex,
    store_retrieve_prefix,
    store_retrieve_fields,
    store_retrieve_multiple,
    memory_update,
    memory_delete,
    nullptr,
    nullptr,
};

/* --- the "config" wizard -----------------------------------------------------------------------
 */

/* The objects of one configuration file's matching sections, replaced on every (re)load. */
class config_store : public object_store
{
  public:
    bool configure(const char *args);
    void load(const struct ast_sorcery *sorcery, const char *type, bool reload);

  private:
    text filename_;
    // Joined with commas from all criteria options; empty when each section of the file is wanted.
    text criteria_;
};

/* Arguments "FILE[,criteria=NAME=VALUE]...". \retval false when they cannot be used. */
bool config_store::configure(const char *args)
{
    text all(args ? args : "");
    // For "my.conf,criteria=type=peer" the file is "my.conf" and the criteria "type=peer". Without
    // a comma the whole text is the file name.
    std::size_t comma = all.find(',');
    filename_ = all.substr(0, comma);
    if (filename_.empty()) {
        ast_log(LOG_ERROR, "The config wizard needs a file name, given '%s'\n", all.c_str());
        return false;
    }
    while (comma != text::npos) {
        std::size_t start = comma + 1;
        comma = all.find(',', start);
        text option = all.substr(start, comma == text::npos ? text::npos : comma - start);
        if (option.compare(0, 9, "criteria=") == 0) {
            // Further criteria are added to the first, separated by a comma, and so passed on
            // together as one filter.
            if (!criteria_.empty()) {
                criteria_ += ',';
            }
            criteria_ += option.substr(9);
        } else if (!option.empty()) {
            ast_log(LOG_ERROR, "Unknown option '%s' for the config wizard on '%s'\n",
                    option.c_str(), filename_.c_str());
            return false;
        }
    }
    return true;
}

struct config_guard {
    struct ast_config *cfg;
    ~config_guard()
    {
        ast_config_destroy(cfg);
    }
};

/*
 * One object per matching section of the file, the section name as id; a section the store
 * refuses is logged and left out. When the file cannot be read, or memory runs out, the objects
 * of the last load stay.
 */
void config_store::load(const struct ast_sorcery *sorcery, const char *type, bool reload)
{
    // The name under which the configuration loader knows this reader, built from the instance and
    // the type as in "sorcery config INSTANCE/TYPE". With a name of its own, a type's check for an
    // unchanged file is not confused with that of another type reading the same file.
    text requester("sorcery config ");
    requester += sorcery->state->name;
    requester += '/';
    requester += type;
    // Only a reload may be told that nothing has changed; a first load asks for the contents,
    // since there are no objects yet.
    struct ast_flags flags = {reload ? static_cast<unsigned int>(CONFIG_FLAG_FILEUNCHANGED) : 0u};
    struct ast_config *cfg = ast_config_load2(filename_.c_str(), requester.c_str(), flags);
    // This and the next two results are marker values and not configurations. They have to be
    // sorted out before the guard below takes the pointer and destroys it at the end.
    if (cfg == CONFIG_STATUS_FILEUNCHANGED) {
        ast_debug(1, "'%s' is unchanged; objects of type '%s' stay as they are\n",
                  filename_.c_str(), type);
        return;
    }
    if (cfg == CONFIG_STATUS_FILEMISSING) {
        ast_log(LOG_ERROR, "Unable to load config file '%s' for objects of type '%s'\n",
                filename_.c_str(), type);
        return;
    }
    if (cfg == CONFIG_STATUS_FILEINVALID) {
        ast_log(LOG_ERROR, "Contents of config file '%s' are invalid and cannot be parsed\n",
                filename_.c_str());
        return;
    }
    config_guard guard{cfg};
    // One view serves the whole load, so all sections are allocated from the same field list and
    // allocator.
    type_view view = view_type(sorcery, type);
    // The new objects are collected here while the store goes on answering from the old ones. The
    // map holds bare references, so a way out that does not reach replace_all has to go through
    // give_up.
    entry_map fresh;
    auto give_up = [&](const char *id) {
        ast_log(LOG_ERROR,
                "Out of memory loading section '%s' of '%s' (type '%s'); the objects of the last "
                "load stay\n",
                id, filename_.c_str(), type);
        release_all(fresh);
    };
    const char *filter = criteria_.empty() ? nullptr : criteria_.c_str();
    for (struct ast_category *cat = ast_category_browse_filtered(cfg, nullptr, nullptr, filter);
         cat; cat = ast_category_browse_filtered(cfg, nullptr, cat, filter)) {
        const char *id = ast_category_get_name(cat);
        // Held until the object is in the new map, so a section that is left out is freed when the
        // loop moves on.
        ao2_holder object(alloc_object(view, type, id));
        if (!object.get()) {
            give_up(id);
            return;
        }
        switch (apply_set(sorcery, object.get(), ast_category_first(cat), filename_.c_str())) {
        case apply_result::ok:
            break;
        case apply_result::refused:
            // The reason has already been logged where the option was refused, so only the section
            // is skipped.
            continue;
        case apply_result::check_failed:
            ast_log(LOG_ERROR, "Section '%s' of '%s' (type '%s') left out: refused by its checks\n",
                    id, filename_.c_str(), type);
            continue;
        // Memory ran out or the type is gone. A partial set must not replace the stored one, so
        // the whole load ends here.
        case apply_result::failed:
            give_up(id);
            return;
        }
        try {
            text key(id);
            auto it = fresh.find(key);
            if (it != fresh.end()) {
                ast_log(LOG_WARNING,
                        "Section '%s' of '%s' (type '%s') appears more than once; the last one is "
                        "used\n",
                        id, filename_.c_str(), type);
                // The earlier object gives up its place and its reference, and the later one moves
                // in without a new key.
                ao2_ref(it->second, -1);
                it->second = object.release();
            } else {
                // The holder lets go only after the insertion has succeeded; releasing first would
                // lose the object if the map ran out of memory.
                fresh.emplace(std::move(key), object.get());
                object.release();
            }
        } catch (const std::bad_alloc &) {
            give_up(id);
            return;
        }
    }
    // Sections that have vanished from the file vanish from the store as well, since the whole set
    // is exchanged and not merged.
    replace_all(fresh);
}

void *config_open(const char *args) noexcept
{
    try {
        owned<config_store> store = make_owned<config_store>();
        // Refused arguments make the open fail, and with it the mapping; the half-made store is
        // deleted by its owner.
        if (!store->configure(args)) {
            return nullptr;
        }
        // Converted to the base pointer before it becomes void, because store_of converts it back
        // to that type.
        return static_cast<object_store *>(store.release());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

config_store *config_of(void *data) noexcept
{
    // The downcast holds because load and reload stand only in the config wizard's table, whose
    // data comes from config_open.
    return static_cast<config_store *>(store_of(data));
}

void config_load(void *data, const struct ast_sorcery *sorcery, const char *type) noexcept
{
    try {
        config_of(data)->load(sorcery, type, false);
    } catch (const std::bad_alloc &) {
        // Reached when memory runs out before or between the steps that load handles itself; there
        // is no result to return, so the log is the only sign.
        ast_log(LOG_ERROR, "Out of memory loading objects of type '%s'\n", type);
    }
}

void config_reload(void *data, const struct ast_sorcery *sorcery, const char *type) noexcept
{
    try {
        config_of(data)->load(sorcery, type, true);
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Out of memory reloading objects of type '%s'\n", type);
    }
}

int read_only_change(const struct ast_sorcery *, void *, void *) noexcept
{
    // Fails without a message, so that write_through_mappings can go on to a further mapping that
    // does take changes.
    return -1;
}

// Shares the retrieval callbacks and the close with the memory wizard, as both keep their objects
// in an object_store; only opening, loading and changing differ.
const struct ast_sorcery_wizard config_wizard = {
    "config",
    nullptr,
    config_open,
    config_load,
    config_reload,
    store_close,
    read_only_change,
    store_retrieve_id,
    store_retrieve_regex,
    store_retrieve_prefix,
    store_retrieve_fields,
    store_retrieve_multiple,
    read_only_change,
    read_only_change,
    nullptr,
    nullptr,
};

/* --- loading -----------------------------------------------------------------------------------
 */

/* Load or reload one registered type: its observers around each mapping's load or reload. */
void load_type(const struct ast_sorcery *sorcery, const char *type, bool reloaded) noexcept
{
    type_view view = view_type(sorcery, type);
    // A type that has mappings but was not registered is passed over without telling the
    // observers.
    if (!view.found || !view.registered) {
        return;
    }
    // A type registered as not reloadable keeps its objects, and its observers hear nothing of the
    // reload.
    if (reloaded && !view.reloadable) {
        ast_log(LOG_NOTICE, "Type '%s' is not reloadable, maintaining previous values\n", type);
        return;
    }
    const char *name = sorcery->state->name.c_str();
    int flag = reloaded ? 1 : 0;
    notify_instance(sorcery, [&](const struct ast_sorcery_instance_observer *observer) {
        if (observer->object_type_loading) {
            observer->object_type_loading(name, sorcery, type, flag);
        }
    });
    // The mappings run in order, and the view keeps them alive even if a callback removes one or
    // unregisters the type. A wizard reports nothing back, so the loaded event below follows in
    // any case.
    for (const std::shared_ptr<mapping> &m : view.mapping_items()) {
        auto load = reloaded ? m->wizard->reload : m->wizard->load;
        if (load) {
            load(m->data, sorcery, type);
        }
    }
    notify_instance(sorcery, [&](const struct ast_sorcery_instance_observer *observer) {
        if (observer->object_type_loaded) {
            observer->object_type_loaded(name, sorcery, type, flag);
        }
    });
}

void load_instance(const struct ast_sorcery *sorcery, bool reloaded) noexcept
{
    if (!sorcery) {
        return;
    }
    const char *name = sorcery->state->name.c_str();
    int flag = reloaded ? 1 : 0;
    notify_instance(sorcery, [&](const struct ast_sorcery_instance_observer *observer) {
        if (observer->instance_loading) {
            observer->instance_loading(name, sorcery, flag);
        }
    });
    // The registered types in the table's order, each held, so that no lock is held while they
    // load: their wizards and observers may call back into the store, even unregister a type.
    counted_vector<ao2_holder> types;
    try {
        std::shared_lock<std::shared_mutex> lock(sorcery->state->lock);
        std::size_t count = 0;
        for (const type_bucket &bucket : sorcery->state->types) {
            count += bucket.size();
        }
        // Room for all types, registered or not, is made first, so adding a holder below cannot
        // throw after its reference has been taken.
        types.reserve(count);
        for (const type_bucket &bucket : sorcery->state->types) {
            for (struct ast_sorcery_object_type *type : bucket) {
                if (type->state->registered) {
                    ao2_ref(type, +1);
                    types.emplace_back(type);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        // The list is then empty: no type is loaded, but the observers still get the closing event
        // that matches their first one.
        ast_log(LOG_ERROR, "Out of memory listing the object types of sorcery instance '%s'\n",
                name);
    }
    for (const ao2_holder &type : types) {
        auto *t = static_cast<struct ast_sorcery_object_type *>(type.get());
        // The name belongs to the type, and the holder keeps it valid even if the type is
        // unregistered while it loads.
        load_type(sorcery, t->state->name.c_str(), reloaded);
    }
    notify_instance(sorcery, [&](const struct ast_sorcery_instance_observer *observer) {
        if (observer->instance_loaded) {
            observer->instance_loaded(name, sorcery, flag);
        }
    });
}

/* Add or remove one pointer in a copy-on-write list. \retval false on allocation failure. */
template <class List, class T>
bool list_add(std::shared_ptr<const List> &list, T item) noexcept
{
    // The caller holds the lock that guards the list. The change is made on a copy, so a reader
    // still walking the old list is not disturbed, and a failure leaves the current list in place.
    // An item added twice is in the list twice.
    try {
        auto next = list ? make_counted_shared<List>(*list) : make_counted_shared<List>();
        next->push_back(item);
        list = std::move(next);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

template <class List, class T>
bool list_remove(std::shared_ptr<const List> &list, T item) noexcept
{
    // An item that is not in the list counts as removed. Only the first occurrence goes, so one
    // added twice has to be removed twice.
    if (!list) {
        return true;
    }
    auto it = std::find(list->begin(), list->end(), item);
    if (it == list->end()) {
        return true;
    }
    // Removing the last item needs no copy and so cannot fail; the null list left behind is the
    // same as before the first addition.
    if (list->size() == 1) {
        list.reset();
        return true;
    }
    try {
        auto next = make_counted_shared<List>(*list);
        // The position was found in the old list and holds for the copy as well, so it is carried
        // over as a distance.
        next->erase(next->begin() + (it - list->begin()));
        list = std::move(next);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

/* --- the C API ---------------------------------------------------------------------------------
 */

extern "C" {

int __ast_sorcery_wizard_register(const struct ast_sorcery_wizard *interface, struct ast_module *)
{
    if (!interface || empty_text(interface->name)) {
        return -1;
    }
    {
        // Covers the built-in wizards too. The holder drops the reference that the lookup added.
        ao2_holder existing(find_wizard(interface->name));
        if (existing.get()) {
            ast_log(LOG_WARNING, "Attempted to register sorcery wizard '%s' twice\n",
                    interface->name);
            return -1;
        }
        // Wrapped before the registry's lock is taken; if the list cannot grow, the holder frees
        // the wrapper on return.
        ao2_holder wizard(wrap_wizard(interface));
        if (!wizard.get()) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(wizards_lock);
        if (!list_add(registered_wizards, static_cast<internal_wizard *>(wizard.get()))) {
            return -1;
        }
        wizard.release(); // the registry's reference now
    }
    if (std::shared_ptr<const global_observer_list> observers = global_observer_snapshot()) {
        for (const struct ast_sorcery_global_observer *observer : *observers) {
            if (observer->wizard_registered) {
                // Observers get the pointer as it was registered and not the store's own copy, and
                // are called with the registry unlocked.
                observer->wizard_registered(interface->name, interface);
            }
        }
    }
    return 0;
}

int ast_sorcery_wizard_unregister(const struct ast_sorcery_wizard *interface)
{
    if (!interface) {
        return -1;
    }
    internal_wizard *registered = nullptr;
    {
        std::lock_guard<std::mutex> lock(wizards_lock);
        if (registered_wizards) {
            for (internal_wizard *wizard : *registered_wizards) {
                // Found by the registered pointer and not by name, so another interface with the
                // same name does not remove it.
                if (wizard->interface == interface) {
                    registered = wizard;
                }
            }
        }
        if (!registered) {
            return -1;
        }
    }
    // Told before the wizard leaves the registry, so a callback can still look it up by name.
    if (std::shared_ptr<const global_observer_list> observers = global_observer_snapshot()) {
        for (const struct ast_sorcery_global_observer *observer : *observers) {
            if (observer->wizard_unregistering) {
                observer->wizard_unregistering(interface->name, interface);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(wizards_lock);
        if (!list_remove(registered_wizards, registered)) {
            return -1;
        }
    }
    // The registry's reference; mappings still using the wizard hold their own.
    ao2_ref(registered, -1);
    return 0;
}

struct ast_sorcery *__ast_sorcery_open(const char *module, const char *, int, const char *)
{
    if (empty_text(module)) {
        return nullptr;
    }
    struct ast_sorcery *sorcery = nullptr;
    try {
        std::lock_guard<std::mutex> lock(instances_lock);
        if (!instances) {
            instances = new instance_map();
        }
        text key(module);
        auto it = instances->find(key);
        // A module that opens twice shares one instance and has to release it twice. Observers
        // hear only of the first opening, because this path returns before they are called.
        if (it != instances->end()) {
            ao2_ref(it->second, +1);
            return it->second;
        }
        sorcery = static_cast<struct ast_sorcery *>(ao2_alloc_options(
            sizeof(struct ast_sorcery), sorcery_destructor, AO2_ALLOC_OPT_LOCK_MUTEX));
        if (!sorcery) {
            return nullptr;
        }
        ao2_holder guard(sorcery);
        owned<sorcery_state> state = make_owned<sorcery_state>();
        state->name = module;
        // The map entry is made before the state is attached. If it throws, the guard drops the
        // instance while the lock is still held, and the destructor returns at once because there
        // is no state; with one it would try to take the same lock again.
        instances->emplace(key, sorcery);
        sorcery->state = state.release();
        guard.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // The lock is gone by now, so an observer may open or look up instances from its callback.
    if (std::shared_ptr<const global_observer_list> observers = global_observer_snapshot()) {
        for (const struct ast_sorcery_global_observer *observer : *observers) {
            if (observer->instance_created) {
                observer->instance_created(sorcery->state->name.c_str(), sorcery);
            }
        }
    }
    return sorcery;
}

// Looks up and does not create. The caller gets a reference of its own and has to release it; null
// means that there is no such instance or that memory ran out.
struct ast_sorcery *ast_sorcery_retrieve_by_module_name(const char *module_name)
{
    if (!module_name) {
        return nullptr;
    }
    try {
        text key(module_name);
        std::lock_guard<std::mutex> lock(instances_lock);
        if (!instances) {
            return nullptr;
        }
        auto it = instances->find(key);
        if (it == instances->end()) {
            return nullptr;
        }
        ao2_ref(it->second, +1);
        return it->second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void ast_sorcery_unref(struct ast_sorcery *sorcery)
{
    if (!sorcery) {
        return;
    }
    {
        // Opening bumps the count under this lock, so a count of 1 here really is the last; the
        // instance leaves the registry at once so that no one can open it again.
        std::lock_guard<std::mutex> lock(instances_lock);
        // The count is tested and lowered under the lock, so two threads releasing at the same
        // time cannot both see a count of 2 and both leave the entry in place.
        if (ao2_ref_count(sorcery) > 1) {
            ao2_ref(sorcery, -1);
            return;
        }
        auto it = instances ? instances->find(sorcery->state->name) : instance_map::iterator();
        // The last reference is dropped only after this block, because the destructor reaches
        // forget_instance, which takes the same lock.
        if (instances && it != instances->end() && it->second == sorcery) {
            instances->erase(it);
        }
    }
    // The destructor tells the global observers, outside every lock of the store.
    ao2_ref(sorcery, -1);
}

const char *ast_sorcery_get_module(const struct ast_sorcery *sorcery)
{
    return sorcery ? sorcery->state->name.c_str() : nullptr;
}

int ast_sorcery_global_observer_add(const struct ast_sorcery_global_observer *callbacks)
{
    if (!callbacks) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(global_observers_lock);
    // Only the pointer is stored, so the callbacks have to stay in memory until they are removed.
    return list_add(global_observers, callbacks) ? 0 : -1;
}

void ast_sorcery_global_observer_remove(const struct ast_sorcery_global_observer *callbacks)
{
    std::lock_guard<std::mutex> lock(global_observers_lock);
    list_remove(global_observers, callbacks);
}

int ast_sorcery_instance_observer_add(struct ast_sorcery *sorcery,
                                      const struct ast_sorcery_instance_observer *callbacks)
{
    if (!sorcery || !callbacks) {
        return -1;
    }
    // Exclusive, because the shared pointer that readers copy is replaced; the old list stays with
    // those still using it.
    std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
    return list_add(sorcery->state->observers, callbacks) ? 0 : -1;
}

void ast_sorcery_instance_observer_remove(struct ast_sorcery *sorcery,
                                          const struct ast_sorcery_instance_observer *callbacks)
{
    if (!sorcery) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
    list_remove(sorcery->state->observers, callbacks);
}

enum ast_sorcery_apply_result __ast_sorcery_apply_default(struct ast_sorcery *sorcery,
                                                          const char *type, const char *module,
                                                          const char *name, const char *data)
{
    if (!sorcery || empty_text(type)) {
        return AST_SORCERY_APPLY_FAIL;
    }
    {
        std::shared_lock<std::shared_mutex> lock(sorcery->state->lock);
        struct ast_sorcery_object_type *existing = find_type(*sorcery->state, type);
        // A type whose mappings have all been removed has an empty list and gets the default
        // again.
        if (existing && existing->state->mappings && !existing->state->mappings->empty()) {
            return AST_SORCERY_APPLY_DEFAULT_UNNECESSARY;
        }
    }
    // Called after the block has released the lock, as it takes the same one exclusively and the
    // lock cannot be taken twice by one thread.
    return __ast_sorcery_object_type_insert_wizard(
        sorcery, type, module, name, data, AST_SORCERY_WIZARD_APPLY_NONE,
        AST_SORCERY_WIZARD_POSITION_LAST, nullptr, nullptr);
}

enum ast_sorcery_apply_result
__ast_sorcery_object_type_insert_wizard(struct ast_sorcery *sorcery, const char *object_type_name,
                                        const char *, const char *wizard_type_name,
                                        const char *wizard_args,
                                        enum ast_sorcery_wizard_apply_flags flags, int position,
                                        struct ast_sorcery_wizard **wizard, void **wizard_data)
{
    if (!sorcery || empty_text(object_type_name) || empty_text(wizard_type_name)) {
        return AST_SORCERY_APPLY_FAIL;
    }
    ao2_holder found_reference(find_wizard(wizard_type_name));
    if (!found_reference.get()) {
        ast_log(LOG_ERROR,
                "Wizard '%s' could not be applied to object type '%s' as it was not found\n",
                wizard_type_name, object_type_name);
        return AST_SORCERY_APPLY_FAIL;
    }
    const struct ast_sorcery_wizard *found =
        &static_cast<internal_wizard *>(found_reference.get())->callbacks;
    // Declared before the lock: on an early return they are released (closing the wizard's data,
    // freeing a new type) only after the lock is.
    std::shared_ptr<mapping> added;
    ao2_holder created;
    try {
        added = make_counted_shared<mapping>();
        added->wizard = found;
        // From here the mapping drops the reference, so it also goes if copying the arguments
        // throws. The callbacks stay valid through the mapping for the rest of the function.
        found_reference.release(); // the mapping's reference now
        added->args = wizard_args ? wizard_args : "";
        added->flags = flags;
    } catch (const std::bad_alloc &) {
        return AST_SORCERY_APPLY_FAIL;
    }
    // Opened before the instance lock is taken, so the wizard may call back into the store. The
    // price is that a duplicate or a bad position is found only afterwards, and the data just
    // opened is closed again.
    if (found->open) {
        added->data = found->open(added->args.c_str());
        if (!added->data) {
            ast_log(LOG_ERROR,
                    "Wizard '%s' failed to open mapping for object type '%s' with data: %s\n",
                    wizard_type_name, object_type_name, added->args.c_str());
            return AST_SORCERY_APPLY_FAIL;
        }
    }
    try {
        std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
        sorcery_state &state = *sorcery->state;
        struct ast_sorcery_object_type *type = find_type(state, object_type_name);
        if (!type) {
            type = new_object_type(object_type_name);
            // A new type belongs to this holder until it is in its bucket, so a refusal further
            // down leaves no empty type behind.
            created.reset(type);
        }
        const mapping_list &current =
            type->state->mappings ? *type->state->mappings : empty_mappings;
        // Mappings count as duplicates by wizard name alone, whatever their arguments; the flag
        // permits several of one wizard.
        if (!(flags & AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE)) {
            for (const std::shared_ptr<mapping> &m : current) {
                if (std::strcmp(m->wizard->name, found->name) == 0) {
                    return AST_SORCERY_APPLY_DUPLICATE;
                }
            }
        }
        // With two mappings in the list the positions 0, 1 and 2 are accepted, the last of them
        // meaning after both, and 3 is refused. A negative position that passes this test means
        // the end.
        if (position < AST_SORCERY_WIZARD_POSITION_LAST ||
            (position >= 0 && static_cast<std::size_t>(position) > current.size())) {
            ast_log(LOG_ERROR, "Position %d is out of range for the wizards of object type '%s'\n",
                    position, object_type_name);
            return AST_SORCERY_APPLY_FAIL;
        }
        // Calls in progress keep walking the old list; the copy shares its mappings and adds one.
        auto next = make_counted_shared<mapping_list>(current);
        next->insert(position < 0 ? next->end() : next->begin() + position, added);
        type_bucket &bucket = state.types[bucket_of(object_type_name)];
        if (created.get()) {
            // All that can fail is done before the type is changed: with the room reserved, the
            // push below cannot throw and leave a mapped type out of its bucket.
            bucket.reserve(bucket.size() + 1);
        }
        type->state->mappings = std::move(next);
        if (created.get()) {
            bucket.push_back(type);
            created.release();
        }
    } catch (const std::bad_alloc &) {
        return AST_SORCERY_APPLY_FAIL;
    }
    // Both results are borrowed from the mapping and carry no reference, unlike the wizard from
    // ast_sorcery_get_wizard_mapping. They last as long as the mapping does.
    if (wizard) {
        *wizard = const_cast<struct ast_sorcery_wizard *>(found);
    }
    if (wizard_data) {
        *wizard_data = added->data;
    }
    const char *name = sorcery->state->name.c_str();
    // Called after the lock is gone, with added still holding the mapping, so its arguments and
    // data are valid even if it is removed at the same moment.
    notify_instance(sorcery, [&](const struct ast_sorcery_instance_observer *observer) {
        if (observer->wizard_mapped) {
            observer->wizard_mapped(name, sorcery, object_type_name,
                                    const_cast<struct ast_sorcery_wizard *>(found),
                                    added->args.c_str(), added->data);
        }
    });
    return AST_SORCERY_APPLY_SUCCESS;
}

int __ast_sorcery_object_type_remove_wizard(struct ast_sorcery *sorcery,
                                            const char *object_type_name, const char *,
                                            const char *wizard_type_name, const char *wizard_args)
{
    if (!sorcery || !object_type_name || !wizard_type_name) {
        return -1;
    }
    // Released after the lock: when no call in progress still uses the removed mapping, its
    // data is closed right here (a reference on the type holds the new list, not the old one).
    std::shared_ptr<const mapping_list> previous;
    try {
        std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
        struct ast_sorcery_object_type *type = find_type(*sorcery->state, object_type_name);
        if (!type || !type->state->mappings) {
            return -1;
        }
        const mapping_list &current = *type->state->mappings;
        for (std::size_t i = 0; i < current.size(); ++i) {
            // Null arguments match any mapping of the wizard; otherwise the text must be the same
            // as when it was mapped. Only the first match is removed.
            if (std::strcmp(current[i]->wizard->name, wizard_type_name) == 0 &&
                (!wizard_args || current[i]->args == wizard_args)) {
                auto next = make_counted_shared<mapping_list>(current);
                next->erase(next->begin() + static_cast<std::ptrdiff_t>(i));
                // The copy is complete before the old list is taken away, so a failed allocation
                // leaves the type as it was.
                previous = std::move(type->state->mappings);
                type->state->mappings = std::move(next);
                return 0;
            }
        }
    } catch (const std::bad_alloc &) {
    }
    return -1;
}

int ast_sorcery_object_unregister(struct ast_sorcery *sorcery, const char *type)
{
    if (!sorcery || !type) {
        return -1;
    }
    // Released after the lock. With no other reference on the type this frees it with its
    // mappings, closing their data (a memory wizard's objects go with it); a reference someone
    // holds keeps all of that usable until it is released.
    ao2_holder removed;
    {
        std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
        type_bucket &bucket = sorcery->state->types[bucket_of(type)];
        // Compares the full name, since several names can share a bucket.
        auto it = std::find_if(bucket.begin(), bucket.end(),
                               [type](const struct ast_sorcery_object_type *candidate) {
                                   return candidate->state->name == type;
                               });
        // Only a registered type can go: one that was mapped but never registered stays.
        if (it == bucket.end() || !(*it)->state->registered) {
            return -1;
        }
        removed.reset(*it);
        bucket.erase(it);
    }
    // As on the platform, no observer hears of it.
    return 0;
}

int __ast_sorcery_object_register(struct ast_sorcery *sorcery, const char *type, unsigned int,
                                  unsigned int reloadable, aco_type_item_alloc alloc,
                                  sorcery_transform_handler transform, sorcery_apply_handler apply)
{
    if (!sorcery || empty_text(type)) {
        return -1;
    }
    try {
        std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
        sorcery_state &state = *sorcery->state;
        struct ast_sorcery_object_type *found = find_type(state, type);
        // As on the platform: a type is registered once, after a wizard has been mapped to it.
        if (!found || found->state->registered) {
            return -1;
        }
        object_type_state &ts = *found->state;
        ts.registered = true;
        ts.reloadable = reloadable != 0;
        // May be null, in which case alloc_object makes a plain object with only the details
        // header.
        ts.alloc = alloc;
        ts.transform = transform;
        ts.apply = apply;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // The type is already complete when observers hear of it, so a callback can register fields or
    // allocate objects.
    const char *name = sorcery->state->name.c_str();
    notify_instance(sorcery, [&](const struct ast_sorcery_instance_observer *observer) {
        if (observer->object_type_registered) {
            observer->object_type_registered(name, sorcery, type);
        }
    });
    return 0;
}

struct ast_sorcery_object_type *ast_sorcery_get_object_type(const struct ast_sorcery *sorcery,
                                                            const char *type)
{
    if (!sorcery || !type) {
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(sorcery->state->lock);
    struct ast_sorcery_object_type *found = find_type(*sorcery->state, type);
    if (found) {
        // The caller has to drop this reference; while it is held, the type and the mappings in
        // its list survive unregistering.
        ao2_ref(found, +1);
    }
    return found;
}

int ast_sorcery_get_wizard_mapping_count(struct ast_sorcery *sorcery, const char *type)
{
    type_view view = view_type(sorcery, type);
    // An unknown type gives -1, which differs from 0 for a known type without mappings.
    if (!view.found) {
        return -1;
    }
    return static_cast<int>(view.mapping_items().size());
}

int ast_sorcery_get_wizard_mapping(struct ast_sorcery *sorcery, const char *type, int index,
                                   struct ast_sorcery_wizard **wizard, void **data)
{
    type_view view = view_type(sorcery, type);
    const mapping_list &mappings = view.mapping_items();
    if (!view.found || index < 0 || static_cast<std::size_t>(index) >= mappings.size()) {
        return -1;
    }
    const mapping &m = *mappings[static_cast<std::size_t>(index)];
    if (wizard) {
        *wizard = const_cast<struct ast_sorcery_wizard *>(m.wizard);
        // Taken while the view still holds the mapping and thereby the wizard; the caller has to
        // drop it.
        ao2_ref(*wizard, +1);
    }
    // The data is not counted: it belongs to the mapping and is closed with it, so the caller
    // needs something that keeps the mapping, such as a reference on the type.
    if (data) {
        *data = m.data;
    }
    return 0;
}

int ast_sorcery_is_object_field_registered(const struct ast_sorcery_object_type *object_type,
                                           const char *field_name)
{
    if (!object_type || !field_name) {
        return 0;
    }
    // The caller has a reference on the type and perhaps none on the instance, so the lock cannot
    // be used. The atomic load pairs with the atomic store made at registration and gives a whole
    // list, old or new.
    schema_ptr fields = std::atomic_load(&object_type->state->fields);
    return fields && find_field(*fields, field_name) >= 0 ? 1 : 0;
}

int ast_sorcery_object_field_register_desc(struct ast_sorcery *sorcery, const char *type,
                                           const struct ast_sorcery_field_desc *desc)
{
    // A leading "@" is kept for extended fields, which apply_set sorts out before it looks at the
    // registered names. An enum needs at least one choice and a custom field its handler, or no
    // value could be accepted.
    if (!sorcery || !type || !desc || empty_text(desc->name) || desc->name[0] == '@' ||
        (desc->type == AST_SORCERY_FIELD_ENUM && (!desc->choices || !desc->choices[0])) ||
        (desc->type == AST_SORCERY_FIELD_CUSTOM && !desc->handler)) {
        return -1;
    }
    try {
        field f;
        f.name = desc->name;
        f.type = desc->type;
        f.multiple = (desc->flags & AST_SORCERY_FIELD_MULTIPLE) != 0;
        f.min = desc->min;
        f.max = desc->max;
        f.handler = desc->handler;
        for (const char *const *choice = desc->choices; choice && *choice; ++choice) {
            f.choices.emplace_back(*choice);
        }
        // The default goes through the same check as applied text and is stored in its normal
        // form, so "on" for a yes/no field is kept as "yes". This happens before the lock is
        // taken, as a custom handler is called here.
        if (!empty_text(desc->default_value) && !parse_field(f, desc->default_value, f.defaults)) {
            ast_log(LOG_ERROR, "Default '%s' of option '%s' of type '%s' is not a valid %s value\n",
                    desc->default_value, desc->name, type, field_type_name(desc->type));
            return -1;
        }
        std::unique_lock<std::shared_mutex> lock(sorcery->state->lock);
        struct ast_sorcery_object_type *found = find_type(*sorcery->state, type);
        // Fields can be added only to a type that is already registered.
        if (!found || !found->state->registered) {
            return -1;
        }
        object_type_state &ts = *found->state;
        const field_list &current = ts.fields ? *ts.fields : empty_fields;
        // Names are compared without letter case, so "Context" after "context" is refused.
        if (find_field(current, desc->name) >= 0) {
            ast_log(LOG_ERROR, "Option '%s' of type '%s' is registered twice\n", desc->name, type);
            return -1;
        }
        // The existing fields are copied first and the new one goes to the end. Objects keep their
        // values by index, so inserting or reordering would attach them to the wrong fields.
        auto next = make_counted_shared<field_list>();
        next->reserve(current.size() + 1);
        next->insert(next->end(), current.begin(), current.end());
        next->push_back(std::move(f));
        /* Readers holding only a type reference load it without the instance lock. */
        std::atomic_store(&ts.fields, schema_ptr(std::move(next)));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int ast_sorcery_object_field_register(struct ast_sorcery *sorcery, const char *type,
                                      const char *name, const char *default_val,
                                      enum ast_sorcery_field_type opt_type, unsigned int flags)
{
    // Cleared first, so no range, choices or handler are given. A number is then limited only by
    // its type, while the enum and custom kinds are refused and need one of the other two
    // functions.
    struct ast_sorcery_field_desc desc = {};
    desc.name = name;
    desc.default_value = default_val;
    desc.type = opt_type;
    desc.flags = flags;
    return ast_sorcery_object_field_register_desc(sorcery, type, &desc);
}

int ast_sorcery_object_field_register_custom(struct ast_sorcery *sorcery, const char *type,
                                             const char *name, const char *default_val,
                                             sorcery_field_text_handler handler, unsigned int flags)
{
    struct ast_sorcery_field_desc desc = {};
    desc.name = name;
    desc.default_value = default_val;
    desc.type = AST_SORCERY_FIELD_CUSTOM;
    desc.flags = flags;
    desc.handler = handler;
    return ast_sorcery_object_field_register_desc(sorcery, type, &desc);
}

const char *ast_sorcery_object_get_field(const void *object, const char *name)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden || !hidden->schema || !name) {
        return nullptr;
    }
    // Looks in the schema that the object last took, so a field registered since then is not found
    // until a set is applied to the object.
    int index = find_field(*hidden->schema, name);
    // Null stands both for an unknown field and for one without a value; empty text means that an
    // empty value was stored.
    if (index < 0 || hidden->values[index].empty()) {
        return nullptr;
    }
    // Only the first value of a multi-valued field. The pointer belongs to the object and is good
    // until the object is changed or released.
    return hidden->values[index].front().c_str();
}

size_t ast_sorcery_object_get_field_count(const void *object, const char *name)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden || !hidden->schema || !name) {
        return 0;
    }
    int index = find_field(*hidden->schema, name);
    return index < 0 ? 0 : hidden->values[index].size();
}

void ast_sorcery_load(const struct ast_sorcery *sorcery)
{
    load_instance(sorcery, false);
}

void ast_sorcery_reload(const struct ast_sorcery *sorcery)
{
    load_instance(sorcery, true);
}

void ast_sorcery_load_object(const struct ast_sorcery *sorcery, const char *type)
{
    if (sorcery && type) {
        load_type(sorcery, type, false);
    }
}

void ast_sorcery_reload_object(const struct ast_sorcery *sorcery, const char *type)
{
    if (sorcery && type) {
        load_type(sorcery, type, true);
    }
}

void *ast_sorcery_generic_alloc(size_t size, ao2_destructor_fn destructor)
{
    // A type without members of its own may pass 0; the header is needed in any case, as the
    // hidden part hangs from it.
    if (size < sizeof(struct ast_sorcery_object_details)) {
        size = sizeof(struct ast_sorcery_object_details);
    }
    void *object = ao2_alloc_options(size, sorcery_object_destructor, AO2_ALLOC_OPT_LOCK_NOLOCK);
    if (!object) {
        return nullptr;
    }
    try {
        owned<ast_sorcery_object> hidden = make_owned<ast_sorcery_object>();
        // The caller's destructor is only remembered; ao2 runs sorcery_object_destructor, which
        // calls it and then frees the hidden part.
        hidden->destructor = destructor;
        static_cast<struct ast_sorcery_object_details *>(object)->object = hidden.release();
    } catch (const std::bad_alloc &) {
        // The caller's destructor is not run on this path, since the hidden part that would hold
        // it was not attached.
        ao2_ref(object, -1);
        return nullptr;
    }
    return object;
}

void *ast_sorcery_alloc(const struct ast_sorcery *sorcery, const char *type, const char *id)
{
    type_view view = view_type(sorcery, type);
    // A type that has a mapping but is not yet registered is accepted too; its objects have no
    // fields then.
    if (!view.found) {
        return nullptr;
    }
    return alloc_object(view, type, id);
}

void *ast_sorcery_copy(const struct ast_sorcery *sorcery, const void *object)
{
    const ast_sorcery_object *source = hidden_of(object);
    if (!source) {
        return nullptr;
    }
    // Made by the type's own allocator, so the copy has the type's full size and its set-up. Only
    // the id, the fields and the extended fields are carried over; members that a type keeps
    // beside the header are not, and the apply check is not run.
    ao2_holder copy(ast_sorcery_alloc(sorcery, source->type.c_str(), source->id.c_str()));
    ast_sorcery_object *hidden = hidden_of(copy.get());
    if (!hidden) {
        return nullptr;
    }
    try {
        counted_vector<counted_vector<text>> values(source->values);
        counted_vector<extended_field> extended(source->extended);
        // The schema comes from the source together with the values, because the type may have
        // gained fields since and the values are indexed by the source's list. Both replace what
        // the allocation put in as defaults.
        hidden->schema = source->schema;
        hidden->values.swap(values);
        hidden->extended.swap(extended);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return copy.release();
}

// Reads only the object and takes no lock, which is why object_store::search can call it while
// holding the lock of the store. Null means no object or no memory; the caller has to destroy the
// list.
struct ast_variable *ast_sorcery_objectset_create2(const struct ast_sorcery *, const void *object,
                                                   enum ast_sorcery_field_handler_flags flags)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden) {
        return nullptr;
    }
    try {
        return object_set(*hidden, flags);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int ast_sorcery_objectset_apply(const struct ast_sorcery *sorcery, void *object,
                                struct ast_variable *objectset)
{
    // All kinds of failure become -1. The object may then already hold the fields that came before
    // the bad one, so a caller should drop it and not store it.
    return apply_set(sorcery, object, objectset, nullptr) == apply_result::ok ? 0 : -1;
}

int ast_sorcery_changeset_create(const struct ast_variable *original,
                                 const struct ast_variable *modified, struct ast_variable **changes)
{
    *changes = nullptr;
    // Lists what is new or different in the modified set. From a=1, b=2 to a=1, b=3, c=4 the
    // result is c=4, b=3: each change goes to the front, so the order is reversed. A name found
    // only in the original is not reported.
    for (const struct ast_variable *field = modified; field; field = field->next) {
        const char *value = ast_variable_find_in_list(original, field->name);
        if (value && std::strcmp(value, field->value) == 0) {
            continue;
        }
        struct ast_variable *change = ast_variable_new(field->name, field->value, "");
        if (!change) {
            // A failure gives no partial list; what was collected is destroyed and the result is
            // null.
            ast_variables_destroy(*changes);
            *changes = nullptr;
            return -1;
        }
        change->next = *changes;
        *changes = change;
    }
    return 0;
}

namespace
{

/* One write operation of a wizard: create, update or delete_. */
using wizard_write = int (*ast_sorcery_wizard::*)(const struct ast_sorcery *, void *, void *);

/*
 * Runs \a operation of every mapping of the object's type that is neither read-only nor caching.
 * \retval 0 when at least one of them succeeded, -1 otherwise.
 */
int write_through_mappings(const struct ast_sorcery *sorcery, void *object, wizard_write operation)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden) {
        return -1;
    }
    type_view view = view_type(sorcery, hidden->type.c_str());
    bool done = false;
    // Goes on after a success, so an object is created, changed or deleted in each mapping that
    // takes writes, and the failure of one does not undo the others.
    for (const std::shared_ptr<mapping> &m : view.mapping_items()) {
        if (m->flags & (AST_SORCERY_WIZARD_APPLY_READONLY | AST_SORCERY_WIZARD_APPLY_CACHING)) {
            continue;
        }
        auto call = m->wizard->*operation;
        // A wizard without the operation is skipped like one that failed; if there is no other,
        // the result is -1.
        if (call && !call(sorcery, m->data, object)) {
            done = true;
        }
    }
    return done ? 0 : -1;
}

} // namespace

int ast_sorcery_create(const struct ast_sorcery *sorcery, void *object)
{
    return write_through_mappings(sorcery, object, &ast_sorcery_wizard::create);
}

int ast_sorcery_update(const struct ast_sorcery *sorcery, void *object)
{
    return write_through_mappings(sorcery, object, &ast_sorcery_wizard::update);
}

int ast_sorcery_delete(const struct ast_sorcery *sorcery, void *object)
{
    return write_through_mappings(sorcery, object, &ast_sorcery_wizard::delete_);
}

void *ast_sorcery_retrieve_by_id(const struct ast_sorcery *sorcery, const char *type,
                                 const char *id)
{
    if (!id) {
        return nullptr;
    }
    type_view view = view_type(sorcery, type);
    // The order of the mappings decides: the first one that knows the id answers, and the later
    // ones are not asked. An unknown type has no mappings and gives null.
    for (const std::shared_ptr<mapping> &m : view.mapping_items()) {
        if (m->wizard->retrieve_id) {
            if (void *object = m->wizard->retrieve_id(sorcery, m->data, type, id)) {
                return object;
            }
        }
    }
    return nullptr;
}

void *ast_sorcery_retrieve_by_fields(const struct ast_sorcery *sorcery, const char *type,
                                     unsigned int flags, struct ast_variable *fields)
{
    type_view view = view_type(sorcery, type);
    if (!view.found) {
        return nullptr;
    }
    // The result is then a container, empty when nothing matches; null is left for an unknown type
    // or a lack of memory. Null fields ask for all objects.
    if (flags & AST_RETRIEVE_FLAG_MULTIPLE) {
        return gather_objects(
            view.mapping_items(), [&](const mapping &m, struct ao2_container *objects) {
                if (m.wizard->retrieve_multiple) {
                    m.wizard->retrieve_multiple(sorcery, m.data, type, objects, fields);
                }
            });
    }
    if (!fields) {
        return nullptr;
    }
    for (const std::shared_ptr<mapping> &m : view.mapping_items()) {
        if (m->wizard->retrieve_fields) {
            // The first mapping with a match gives the object, and the caller owns the reference
            // that came with it.
            if (void *object = m->wizard->retrieve_fields(sorcery, m->data, type, fields)) {
                return object;
            }
        }
    }
    return nullptr;
}

struct ao2_container *ast_sorcery_retrieve_by_regex(const struct ast_sorcery *sorcery,
                                                    const char *type, const char *regex)
{
    type_view view = view_type(sorcery, type);
    if (!view.found) {
        return nullptr;
    }
    // The result holds one object per id, sorted by id, and the caller has to release the
    // container.
    return gather_objects(
        view.mapping_items(), [&](const mapping &m, struct ao2_container *objects) {
            if (m.wizard->retrieve_regex) {
                m.wizard->retrieve_regex(sorcery, m.data, type, objects, regex ? regex : "");
            }
        });
}

struct ao2_container *ast_sorcery_retrieve_by_prefix(const struct ast_sorcery *sorcery,
                                                     const char *type, const char *prefix,
                                                     const size_t prefix_len)
{
    type_view view = view_type(sorcery, type);
    if (!view.found) {
        return nullptr;
    }
    return gather_objects(
        view.mapping_items(), [&](const mapping &m, struct ao2_container *objects) {
            if (m.wizard->retrieve_prefix) {
                // A null prefix is passed on as empty text with length 0, whatever length was
                // given, and so finds all objects.
                m.wizard->retrieve_prefix(sorcery, m.data, type, objects, prefix ? prefix : "",
                                          prefix ? prefix_len : 0);
            }
        });
}

const char *ast_sorcery_object_get_id(const void *object)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    // The text belongs to the object, so it must not be used after the reference has been dropped.
    return hidden ? hidden->id.c_str() : nullptr;
}

const char *ast_sorcery_object_get_type(const void *object)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    return hidden ? hidden->type.c_str() : nullptr;
}

const char *ast_sorcery_object_get_extended(const void *object, const char *name)
{
    const ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden || !name) {
        return nullptr;
    }
    const extended_field *e = find_extended(*hidden, name);
    return e ? e->value.c_str() : nullptr;
}

int ast_sorcery_object_set_extended(const void *object, const char *name, const char *value)
{
    // Changes the object in place and takes no lock, although the parameter is const. It is meant
    // for an object that is still being prepared, since readers of a stored one would see it
    // change.
    ast_sorcery_object *hidden = hidden_of(object);
    if (!hidden || !name) {
        return -1;
    }
    try {
        set_extended(*hidden, name, value);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int ast_sorcery_object_id_compare(void *obj, void *arg, int flags)
{
    const char *left = ast_sorcery_object_get_id(obj);
    const char *right = static_cast<const char *>(arg);
    int cmp = 0;
    // The flags say what the argument is: an object whose id is taken, an id, or the beginning of
    // one. For the last, "ab" matches "abc", as only the length of the argument is compared.
    switch (flags & OBJ_SEARCH_MASK) {
    case OBJ_SEARCH_OBJECT:
        right = ast_sorcery_object_get_id(arg);
        cmp = std::strcmp(left, right);
        break;
    case OBJ_SEARCH_KEY:
        cmp = std::strcmp(left, right);
        break;
    case OBJ_SEARCH_PARTIAL_KEY:
        cmp = std::strncmp(left, right, std::strlen(right));
        break;
    // With no kind of search given, each object matches, so a callback run over a container
    // without an argument visits them all.
    default:
        cmp = 0;
        break;
    }
    return cmp ? 0 : CMP_MATCH;
}

int ast_sorcery_object_id_hash(const void *obj, int flags)
{
    // A key and an object with that id have to give the same hash, otherwise a lookup by id would
    // search the wrong bucket.
    switch (flags & OBJ_SEARCH_MASK) {
    case OBJ_SEARCH_KEY:
        return ast_str_hash(static_cast<const char *>(obj));
    case OBJ_SEARCH_OBJECT:
        return ast_str_hash(ast_sorcery_object_get_id(obj));
    default:
        return 0;
    }
}

int ast_sorcery_object_id_sort(const void *obj, const void *arg, int flags)
{
    const char *left = ast_sorcery_object_get_id(obj);
    const char *right = static_cast<const char *>(arg);
    switch (flags & OBJ_SEARCH_MASK) {
    case OBJ_SEARCH_KEY:
        return std::strcmp(left, right);
    // Compares only as many characters as the argument has, so all ids with that beginning rank as
    // equal and stand together in the sorted container.
    case OBJ_SEARCH_PARTIAL_KEY:
        return std::strncmp(left, right, std::strlen(right));
    default:
        return std::strcmp(left, ast_sorcery_object_get_id(arg));
    }
}

/* The SIP stack's instance lives in the core so that modules calling it load without res_pjsip. */
void pbx_sip_set_sorcery(struct ast_sorcery *sorcery)
{
    // Paired with the acquire load below: a thread that sees the pointer also sees the instance as
    // it was set up before this call. Null withdraws it.
    sip_sorcery.store(sorcery, std::memory_order_release);
}

struct ast_sorcery *ast_sip_get_sorcery(void)
{
    // Gives the pointer without adding a reference, so the caller must not release it; it is null
    // until an instance has been set.
    return sip_sorcery.load(std::memory_order_acquire);
}

} // extern "C"
