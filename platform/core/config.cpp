/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Configuration files: the text parser, sections and variables, filters, and the per-requester
 * unchanged-file cache.
 *
 * Sections are kept in a doubly linked list in file order, with an index by lower-cased name so
 * that look-ups by name only test the sections of that name. Variables are single allocations
 * (struct, then name, value and file name in its tail) from ast_calloc, released with ast_free.
 */
#include "asterisk.h"

#include "asterisk/config.h"
#include "asterisk/logger.h"
#include "asterisk/paths.h"
#include "asterisk/utils.h"

#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns text files into sections holding chains of variables, and serves look-ups and edits on
// them. A load goes from ast_config_load2 to load_config, which opens the file, consults the stamp
// cache, reads the text and hands it to the parser; the parser recurses into included files and
// builds sections through ast_category_append. Look-ups by name use the index, walks without a
// name follow the list, and both test candidates against a compiled filter. Sections must be
// linked and removed through ast_category_append and ast_category_delete, which keep list and
// index in step. The cache has a mutex; a configuration has none.
const char *ast_config_AST_CONFIG_DIR = "./etc";
const char *ast_config_AST_MODULE_DIR = "./modules";
const char *ast_config_AST_VAR_DIR = "./var";

// One section. It owns the chain of variables starting at root, which ast_category_destroy frees
// with it. The owner is set by ast_category_append, and ast_category_delete refuses a section
// whose owner is another configuration.
struct ast_category {
    std::string name;
    std::string file;
    int lineno = 0;
    // Filters leave templates out unless they say TEMPLATES=include or TEMPLATES=restrict, so an
    // ordinary walk does not show them.
    bool is_template = false;
    ast_variable *root = nullptr;
    /* Tail hint: callers may link more variables behind it, so appends walk on from here. */
    ast_variable *last = nullptr;
    ast_category *prev = nullptr;
    ast_category *next = nullptr;
    ast_config *owner = nullptr;
    /* Position in the owner's list; increases along the list, which the name index relies on. */
    unsigned long long sequence = 0;
};

// Owns the sections linked from root; ast_config_destroy frees them along that list, while the
// index only points at them. With no sections, root and last are both null.
struct ast_config {
    ast_category *root = nullptr;
    ast_category *last = nullptr;
    /* The section the parser adds variables to (the last one opened or reopened). */
    ast_category *current = nullptr;
    // Number for the next appended section, not reused after a deletion: a list numbered 1, 2, 3
    // that loses 2 and gains a section becomes 1, 3, 4 and stays in rising order.
    unsigned long long next_sequence = 1;
    /* The section ast_category_browse last returned, so that a walk by name is not quadratic. */
    ast_category *last_browsed = nullptr;
    /* Lower-cased name -> the sections of that name, in list order. */
    std::unordered_map<std::string, std::vector<ast_category *>> by_name;
};

namespace
{

constexpr int max_include_depth = 32;
/* The longest line read, without its newline; a longer one is skipped whole, with a warning. */
constexpr size_t max_line_length = 8190;
/* Section names are kept to this many bytes; the rest of a longer name is dropped. */
constexpr size_t max_section_name = 79;
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";
/* Names quoted in log lines are cut to this many bytes: a line may be megabytes long. */
constexpr int max_logged_name = 200;

// Changes only A to Z, whatever the locale, so the key built when a section is indexed equals the
// one built when it is looked up or removed.
std::string lower_case(std::string_view text)
{
    std::string lowered(text);
    for (char &c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// Bytes 0 to 32 count as blank, control characters included. The cast matters where char is
// signed: the byte 0xC3 would be negative, pass the test and be trimmed off UTF-8 text.
bool is_blank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

// Narrows the view at both ends without copying, so the result is valid only as long as the text
// behind it. Text of nothing but blanks gives an empty view.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Comparing the sizes first keeps strncasecmp within both views, which need not end in a NUL.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/* Sections, configurations: counted like every platform allocation, null when refused. */
template <typename T>
T *new_counted() noexcept
{
    if (pbx::allocation_should_fail()) {
        return nullptr;
    }
    T *object = new (std::nothrow) T();
    if (object) {
        pbx::live_allocations_add(1);
    }
    return object;
}

// Counterpart of new_counted: the live count falls by one with each object freed, so what
// new_counted made must be released here rather than by a plain delete.
template <typename T>
void delete_counted(T *object) noexcept
{
    if (object) {
        delete object;
        pbx::live_allocations_add(-1);
    }
}

/* An empty view may carry a null pointer, which memcpy must not be given. */
char *copy_bytes(char *to, std::string_view from)
{
    if (!from.empty()) {
        memcpy(to, from.data(), from.size());
    }
    return to + from.size();
}

/*
 * One allocation holding the struct, the name, the value (value_head then value_tail, which lets
 * '+=' build the joined value in place) and the file name. Null when the allocation is refused.
 */
ast_variable *make_variable(std::string_view name, std::string_view value_head,
                            std::string_view value_tail, std::string_view file) noexcept
{
    // The 3 stands for the NULs that end the name, the value and the file name. Name "a", value
    // "b" joined with "c" and file "f" need 1 + 1 + 1 + 1 + 3 = 7 bytes behind the struct.
    size_t size = sizeof(ast_variable) + name.size() + value_head.size() + value_tail.size() +
                  file.size() + 3;
    // The block comes zeroed, so next is null and the line number and flags are 0 until a caller
    // sets them.
    auto *var = static_cast<ast_variable *>(ast_calloc(1, size));
    if (!var) {
        return nullptr;
    }
    char *p = var->stuff;
    // The three strings point into this same block. They must not be freed or exchanged one by
    // one; freeing the struct releases them.
    var->name = p;
    p = copy_bytes(p, name);
    *p++ = '\0';
    var->value = p;
    p = copy_bytes(copy_bytes(p, value_head), value_tail);
    *p++ = '\0';
    var->file = p;
    *copy_bytes(p, file) = '\0';
    return var;
}

// The copy stands alone: its next stays null, and ast_variables_dup does the linking. A null file
// name becomes an empty one.
ast_variable *copy_variable(const ast_variable *from) noexcept
{
    ast_variable *var = make_variable(from->name, from->value, {}, from->file ? from->file : "");
    if (var) {
        var->lineno = from->lineno;
        var->object = from->object;
        var->blanklines = from->blanklines;
        var->inherited = from->inherited;
    }
    return var;
}

// Costs one step for each variable behind the start, which is why callers begin from a hint near
// the end where they have one. Null gives null.
ast_variable *tail_of(ast_variable *var)
{
    while (var && var->next) {
        var = var->next;
    }
    return var;
}

// Must run while the section still exists, as its name gives the key and its sequence the
// position. Building the key may throw std::bad_alloc, which ast_category_delete answers with a
// sweep of the index.
void index_remove(ast_config *cfg, ast_category *cat)
{
    auto found = cfg->by_name.find(lower_case(cat->name));
    if (found == cfg->by_name.end()) {
        return;
    }
    auto &same_name = found->second;
    // Sections of one name are stored by rising sequence, so a binary search finds the slot. The
    // identity test below covers a section that never got into the index because memory ran out.
    auto at = std::lower_bound(
        same_name.begin(), same_name.end(), cat->sequence,
        [](const ast_category *c, unsigned long long seq) { return c->sequence < seq; });
    if (at != same_name.end() && *at == cat) {
        same_name.erase(at);
    }
    // An emptied list has to go: callers of sections_named take front() or back() of whatever it
    // returns.
    if (same_name.empty()) {
        cfg->by_name.erase(found);
    }
}

/* The sections named \a name (any letter case) in list order, or null when there is none. */
const std::vector<ast_category *> *sections_named(const ast_config *cfg, std::string_view name)
{
    auto found = cfg->by_name.find(lower_case(name));
    // The result points into the index itself, so it has to be used before a section of that name
    // is appended or deleted.
    return found == cfg->by_name.end() ? nullptr : &found->second;
}

/* --- filters --------------------------------------------------------------------------------- */

/*
 * One POSIX extended expression. Patterns without special characters (optionally anchored with
 * '^' and '$') are matched by plain string comparison, which gives the same answer as regexec
 * and keeps a walk through thousands of sections cheap.
 */
class pattern
{
  public:
    pattern() = default;
    // A copy would hold the same compiled expression and free it a second time.
    pattern(const pattern &) = delete;
    pattern &operator=(const pattern &) = delete;
    ~pattern()
    {
        // Only a successful regcomp leaves something to free; a plain text pattern does not touch
        // regex_.
        if (compiled_) {
            regfree(&regex_);
        }
    }

    /* False when the expression does not compile. */
    bool set(const std::string &text)
    {
        // The anchors are peeled off a view while the text stays whole. "^abc$" becomes "abc" with
        // both anchors and is matched by equality; "^a.c" still holds a special character, so the
        // complete text, anchor included, goes to regcomp.
        std::string_view body = text;
        bool head = !body.empty() && body.front() == '^';
        if (head) {
            body.remove_prefix(1);
        }
        bool tail = !body.empty() && body.back() == '$';
        if (tail) {
            body.remove_suffix(1);
        }
        // An escaped '$' at the end is caught here too: "a\$" loses its '$' above, but the
        // backslash that remains is in this set, so the whole text is compiled.
        if (body.find_first_of(".[]()*+?{}|^$\\") == std::string_view::npos) {
            literal_ = body;
            anchored_head_ = head;
            anchored_tail_ = tail;
            return true;
        }
        // After a failure the pattern must not be relied on, because matches() would fall back to
        // the empty literal, which is found in every text. The caller has to act on the false
        // result.
        compiled_ = regcomp(&regex_, text.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
        return compiled_;
    }

    // An empty pattern is found in every subject, so the filter "host=" only asks that a matching
    // variable exists, whatever its value. "host=^$" has both anchors around an empty literal and
    // asks for an empty value.
    bool matches(const char *subject) const
    {
        if (compiled_) {
            return regexec(&regex_, subject, 0, nullptr, 0) == 0;
        }
        std::string_view s = subject;
        if (anchored_head_ && anchored_tail_) {
            return s == literal_;
        }
        if (anchored_head_) {
            // On a subject shorter than the literal, substr gives what there is and the comparison
            // simply fails.
            return s.substr(0, literal_.size()) == literal_;
        }
        if (anchored_tail_) {
            // The size test must come first. For a shorter subject the subtraction would wrap
            // round and substr would throw.
            return s.size() >= literal_.size() && s.substr(s.size() - literal_.size()) == literal_;
        }
        return s.find(literal_) != std::string_view::npos;
    }

  private:
    regex_t regex_{};
    bool compiled_ = false;
    std::string literal_;
    bool anchored_head_ = false;
    bool anchored_tail_ = false;
};

/* A filter, compiled once and then tested on the candidate sections. */
class section_filter
{
  public:
    // Splits the text at each comma, and every resulting criterion has to hold. The split looks
    // for no quotes or escapes, so an expression cannot contain a comma. Null text gives no
    // criteria and leaves templates out.
    explicit section_filter(const char *text)
    {
        if (!text) {
            return;
        }
        std::string_view rest = text;
        while (true) {
            size_t comma = rest.find(',');
            // At the last piece comma is npos, and substr then takes all that is left.
            add_criterion(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }

    bool matches(const ast_category *cat) const
    {
        if (matches_nothing_) {
            return false;
        }
        // The first choice applies to templates and the second to ordinary sections: exclude
        // rejects the former, only rejects the latter, and include rejects neither.
        if (cat->is_template ? templates_ == templates::exclude : templates_ == templates::only) {
            return false;
        }
        for (const auto &c : criteria_) {
            bool held = false;
            // One variable has to satisfy both name and value, but different variables may satisfy
            // different criteria. For "type=peer,host=a" a section with type=peer and host=abc
            // passes, because "a" is found in "abc".
            for (const ast_variable *var = cat->root; var && !held; var = var->next) {
                held = c->name.matches(var->name) && c->value.matches(var->value);
            }
            if (!held) {
                return false;
            }
        }
        return true;
    }

  private:
    enum class templates { exclude, include, only };
    struct criterion {
        pattern name;
        pattern value;
    };

    void add_criterion(std::string_view piece)
    {
        if (piece.empty()) {
            return;
        }
        // Without '=' the whole piece is the name and the value is empty, so "host" accepts a
        // section having any variable whose name contains "host".
        size_t equals = piece.find('=');
        std::string name(trim(piece.substr(0, equals)));
        std::string value(equals == std::string_view::npos ? std::string_view()
                                                           : trim(piece.substr(equals + 1)));
        // Compared exactly, letter case included. It sets the mode for templates instead of
        // testing a variable, and a value other than these two leaves the mode as it was.
        if (name == "TEMPLATES") {
            if (value == "include") {
                templates_ = templates::include;
            } else if (value == "restrict") {
                templates_ = templates::only;
            }
            return;
        }
        auto c = std::make_unique<criterion>();
        if (!c->name.set(name) || !c->value.set(value)) {
            /* A criterion that cannot be evaluated can never hold. */
            matches_nothing_ = true;
        }
        criteria_.push_back(std::move(c));
    }

    templates templates_ = templates::exclude;
    bool matches_nothing_ = false;
    // Held by pointer because a pattern can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<criterion>> criteria_;
};

/*
 * The filter compiled for \a text. A walk calls the browse once per section with the same text, so
 * the last filter compiled on each thread is kept; a null filter is the empty one.
 */
const section_filter &compiled_filter(const char *text)
{
    thread_local std::string last_text;
    thread_local std::unique_ptr<section_filter> last;
    std::string_view wanted = text ? text : "";
    if (!last || wanted != last_text) {
        // Both new values are built before either is swapped in, and the swaps do not throw. An
        // allocation that fails therefore leaves the old text paired with the old filter.
        std::string fresh_text(wanted);
        auto fresh = std::make_unique<section_filter>(text);
        last_text.swap(fresh_text);
        last.swap(fresh);
    }
    // The reference is good until this thread asks for a different filter; other threads have
    // their own.
    return *last;
}

// Finds the first section after prev, or from the start when prev is null, that passes the filter.
// A name restricts the search to the index list of that name; a null or empty name walks the whole
// list. May throw std::bad_alloc, which the public functions around it catch.
ast_category *browse_filtered(const ast_config *cfg, const char *category_name,
                              const ast_category *prev, const char *filter)
{
    if (!cfg) {
        return nullptr;
    }
    if (category_name && *category_name) {
        const auto *same_name = sections_named(cfg, category_name);
        if (!same_name) {
            return nullptr;
        }
        auto from = same_name->begin();
        if (prev) {
            // The first section of this name numbered above prev: with 2, 5, 9 and prev at 5 the
            // search goes on at 9. Since prev is used only for its number, it may have another
            // name, but it must belong to cfg, as each configuration counts for itself.
            from = std::upper_bound(
                same_name->begin(), same_name->end(), prev->sequence,
                [](unsigned long long seq, const ast_category *c) { return seq < c->sequence; });
        }
        if (from == same_name->end()) {
            return nullptr;
        }
        const section_filter &compiled = compiled_filter(filter);
        for (auto it = from; it != same_name->end(); ++it) {
            if (compiled.matches(*it)) {
                return *it;
            }
        }
        return nullptr;
    }
    const section_filter &compiled = compiled_filter(filter);
    for (ast_category *cat = prev ? prev->next : cfg->root; cat; cat = cat->next) {
        if (compiled.matches(cat)) {
            return cat;
        }
    }
    return nullptr;
}

/* --- files and the unchanged-file cache ------------------------------------------------------ */

struct file_stamp {
    std::string path;
    // Absence is recorded as well, so that a file which appears later counts as a change.
    bool exists = false;
    off_t size = 0;
    struct timespec mtime = {};
};

// A null status describes a missing file, with size and time left at zero so that two such stamps
// compare equal.
file_stamp stamp_from(const std::string &path, const struct stat *st)
{
    file_stamp stamp;
    stamp.path = path;
    if (st) {
        stamp.exists = true;
        stamp.size = st->st_size;
        stamp.mtime = st->st_mtim;
    }
    return stamp;
}

// The path is not compared; callers pass stamps taken for the same one.
bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.exists == b.exists && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Takes a new stamp and compares. Whatever is not a regular file counts as missing, as it does in
// open_regular_file, so a #tryinclude target that was absent at the load and still is counts as
// unchanged.
bool still_as_stamped(const file_stamp &stamp)
{
    struct stat st;
    bool regular = stat(stamp.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return same_stamp(stamp, stamp_from(stamp.path, regular ? &st : nullptr));
}

// What one load depended on: the file asked for, and the files its include lines named at any
// depth, found or missing.
struct cache_entry {
    file_stamp main;
    std::vector<file_stamp> includes;
};

// Shared by all threads, with entries touched only under the lock. The requester is part of the
// key because each has its own last load: one that has not read the file yet must not hear that it
// is unchanged.
struct load_cache {
    std::mutex lock;
    /* (full path, requester) -> the stamps of the file and its includes at its last load. */
    std::map<std::pair<std::string, std::string>, cache_entry> entries;
};

/* Never destroyed: loads may still run while the process exits. */
load_cache &cache()
{
    static auto *instance = new load_cache;
    return *instance;
}

// The difference decides what a load does: a missing file gives FILEMISSING or lets #tryinclude
// pass, while a failed one makes the configuration invalid.
enum class read_status { ok, missing, failed };

/* One open file: its descriptor (closed with the holder), its status, and later its text. */
struct config_file {
    config_file() = default;
    config_file(const config_file &) = delete;
    config_file &operator=(const config_file &) = delete;
    ~config_file()
    {
        if (fd >= 0) {
            close(fd);
        }
    }

    int fd = -1;
    struct stat st = {};
    std::string text;
};

/*
 * Open a regular file and take its status. Anything else (directory, device, fifo) counts as
 * missing; the file is opened without blocking so that a fifo cannot stall the load.
 */
read_status open_regular_file(const std::string &path, config_file &file)
{
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        // Both codes say that no such file exists. Anything else, such as a refused permission, is
        // a failure, and errno is still set for the caller's log line.
        return errno == ENOENT || errno == ENOTDIR ? read_status::missing : read_status::failed;
    }
    // Asks the open descriptor, not the path, so the status and the text read later belong to the
    // same file even when the path is replaced in between.
    if (fstat(file.fd, &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
        return read_status::missing;
    }
    return read_status::ok;
}

/* Read the whole file into its text, straight into the string, until end of file. */
read_status read_opened_file(config_file &file)
{
    size_t used = 0;
    // The extra 65536 bytes leave room for the read that finds the end. A file of 1000 bytes gets
    // 66536: the first read can take all 1000 and the next returns 0, without the buffer growing.
    file.text.resize(static_cast<size_t>(file.st.st_size) + 65536);
    while (true) {
        // Covers a file that grows while it is read. It also keeps the requested length above
        // zero; a read of zero bytes returns 0 and would pass for the end of the file.
        if (file.text.size() - used < 4096) {
            file.text.resize(file.text.size() * 2);
        }
        ssize_t got = read(file.fd, &file.text[used], file.text.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return read_status::failed;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    // Cut to what was really read, which may be less than the status promised if the file shrank.
    file.text.resize(used);
    return read_status::ok;
}

// With the directory "./etc", "x.conf" becomes "./etc/x.conf" and "/a/x.conf" stays as it is.
// Included names are resolved here too, so they are relative to the configuration directory and
// not to the including file.
std::string full_path_of(std::string_view name)
{
    if (!name.empty() && name.front() == '/') {
        return std::string(name);
    }
    std::string dir = ast_config_AST_CONFIG_DIR ? ast_config_AST_CONFIG_DIR : "";
    if (dir.empty()) {
        return std::string(name);
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir.append(name);
}

/* --- the parser ------------------------------------------------------------------------------ */

struct config_deleter {
    // Frees a partly built configuration, with the sections it has so far, when the parse fails or
    // throws.
    void operator()(ast_config *cfg) const noexcept
    {
        ast_config_destroy(cfg);
    }
};
using config_holder = std::unique_ptr<ast_config, config_deleter>;

// Frees the whole chain, so the holder has to be given its first variable.
struct variables_deleter {
    void operator()(ast_variable *vars) const noexcept
    {
        ast_variables_destroy(vars);
    }
};
using variables_holder = std::unique_ptr<ast_variable, variables_deleter>;

/* Refused platform allocations unwind the parse; ast_config_load2 turns that into FILEINVALID. */
template <typename T>
T *or_throw(T *allocated)
{
    if (!allocated) {
        throw std::bad_alloc();
    }
    return allocated;
}

bool opens_block_comment(std::string_view line, size_t at)
{
    /* A rule of dashes (";----") stays an ordinary comment. */
    return line.compare(at, 3, ";--") == 0 && (at + 3 >= line.size() || line[at + 3] != '-');
}

/*
 * Append to \a out what \a line holds outside comments; '\;' becomes ';'. \a depth is the nesting
 * of block comments, carried from line to line; \a opened_line gets the line that opened the
 * outermost one, for the warning when it is never closed.
 */
void strip_comments(std::string_view line, int &depth, size_t &opened_line, size_t lineno,
                    std::string &out)
{
    // Trace of "a;--b--;c": "a" is copied, the comment opens at index 1, region becomes 4, the ';'
    // at 7 has two dashes before it and closes the comment, then "c" is copied. The output gains
    // "ac".
    size_t i = 0;
    /* Where the innermost block comment's text begins, so that ";--;" does not close itself. */
    size_t region = 0;
    while (i < line.size()) {
        if (depth > 0) {
            size_t semicolon = line.find(';', i);
            if (semicolon == std::string_view::npos) {
                // No ';' is left, so nothing can close or open here; depth stays above zero and
                // the next line goes on inside the comment.
                return;
            }
            i = semicolon;
            // Closing is tested before opening, so the ';' in "x--;--y" ends the comment and does
            // not open a nested one. Both dashes must lie within the region: in ";--;" the second
            // ';' is at 3 and the test 3 >= 3 + 2 fails.
            if (i >= region + 2 && line[i - 1] == '-' && line[i - 2] == '-') {
                --depth;
                ++i;
                region = i;
            } else if (opens_block_comment(line, i)) {
                ++depth;
                i += 3;
                region = i;
            } else {
                ++i;
            }
            continue;
        }
        /* A plain loop: find_first_of calls memchr once per character. */
        size_t special = i;
        while (special < line.size() && line[special] != ';' && line[special] != '\\') {
            ++special;
        }
        out.append(line.substr(i, special - i));
        if (special == line.size()) {
            return;
        }
        i = special;
        if (line[i] == '\\') {
            if (i + 1 < line.size() && line[i + 1] == ';') {
                out += ';';
                i += 2;
            } else {
                // Only "\;" is an escape. Before any other character the backslash is kept, and
                // that character is then looked at as usual.
                out += '\\';
                ++i;
            }
        } else if (opens_block_comment(line, i)) {
            depth = 1;
            opened_line = lineno;
            i += 3;
            region = i;
        } else {
            // An ordinary comment: the rest of the line is dropped, and nothing carries over to
            // the next.
            return;
        }
    }
}

class parser
{
  public:
    parser(ast_config *cfg, std::vector<file_stamp> *stamps) : cfg_(cfg), stamps_(stamps) {}

    /*
     * Parse the text of one file; false (already logged) when the configuration is invalid.
     * \a file names it in messages; \a recorded is what its sections and variables keep as their
     * file: empty for the file loaded, the name as written for an included one.
     */
    bool parse(const std::string &file, const std::string &recorded, std::string_view text,
               const struct stat &st, int depth)
    {
        open_files_.emplace_back(st.st_dev, st.st_ino);
        const std::string *outer = recorded_;
        recorded_ = &recorded;
        bool ok = parse_lines(file, text, depth);
        recorded_ = outer;
        open_files_.pop_back();
        return ok;
    }

  private:
    bool parse_lines(const std::string &file, std::string_view text, int depth)
    {
        int block_depth = 0;
        size_t block_opened = 0;
        size_t lineno = 0;
        std::string clean;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++lineno;
            if (line.size() > max_line_length) {
                ast_log(
                    LOG_WARNING,
                    "Line %zu of file '%s' is too long (%zu bytes, at most %zu): line skipped\n",
                    lineno, file.c_str(), line.size(), max_line_length);
                continue;
            }
            if (lineno == 1 &&
                line.substr(0, utf8_byte_order_mark.size()) == utf8_byte_order_mark) {
                line.remove_prefix(utf8_byte_order_mark.size());
            }
            /* Nothing after a NUL byte of a line is seen, as with C string handling. */
            size_t nul = line.find('\0');
            if (nul != std::string_view::npos) {
                line = line.substr(0, nul);
            }
            clean.clear();
            strip_comments(line, block_depth, block_opened, lineno, clean);
            std::string_view content = trim(clean);
            if (content.empty()) {
                continue;
            }
            if (!parse_line(file, static_cast<int>(lineno), content, depth)) {
                return false;
            }
        }
        if (block_depth > 0) {
            ast_log(LOG_WARNING, "Block comment opened in file '%s' line %zu is never closed\n",
                    file.c_str(), block_opened);
        }
        return true;
    }

    // Relies on a trimmed line that is not empty, because front() is read without a test.
    bool parse_line(const std::string &file, int lineno, std::string_view line, int depth)
    {
        if (line.front() == '[') {
            return parse_section_header(file, lineno, line);
        }
        if (line.front() == '#') {
            return parse_directive(file, lineno, line, depth);
        }
        return parse_variable(file, lineno, line);
    }

    bool parse_section_header(const std::string &file, int lineno, std::string_view line)
    {
        size_t close = line.find(']');
        if (close == std::string_view::npos) {
            ast_log(LOG_ERROR, "Missing ']' in file '%s' line %d\n", file.c_str(), lineno);
            return false;
        }
        std::string_view name = line.substr(1, close - 1);
        std::string_view rest = line.substr(close + 1);
        bool make_template = false;
        bool append = false;
        std::vector<std::string_view> templates;
        if (!rest.empty() && rest.front() == '(') {
            size_t paren = rest.find(')');
            if (paren == std::string_view::npos) {
                ast_log(LOG_ERROR, "Missing ')' in file '%s' line %d\n", file.c_str(), lineno);
                return false;
            }
            std::string_view options = rest.substr(1, paren - 1);
            while (true) {
                size_t comma = options.find(',');
                std::string_view option = trim(options.substr(0, comma));
                if (option == "!") {
                    make_template = true;
                } else if (option == "+") {
                    append = true;
                } else if (!option.empty()) {
                    templates.push_back(option);
                }
                if (comma == std::string_view::npos) {
                    break;
                }
                options.remove_prefix(comma + 1);
            }
        }

        /* Templates are resolved before the new section exists, so that none names itself. */
        std::vector<const ast_category *> sources;
        for (std::string_view t : templates) {
            const auto *found = sections_named(cfg_, t);
            if (!found) {
                ast_log(LOG_ERROR, "Unknown template '%.*s' in file '%s' line %d\n",
                        std::min(static_cast<int>(t.size()), max_logged_name), t.data(),
                        file.c_str(), lineno);
                return false;
            }
            sources.push_back(found->front());
        }

        ast_category *cat;
        if (append) {
            const auto *found = sections_named(cfg_, name);
            if (!found) {
                ast_log(LOG_ERROR,
                        "Section '%.*s' to append to does not exist in file '%s' line %d\n",
                        std::min(static_cast<int>(name.size()), max_logged_name), name.data(),
                        file.c_str(), lineno);
                return false;
            }
            cat = found->back();
        } else {
            std::string owned_name(name);
            cat = or_throw(ast_category_new(owned_name.c_str(), recorded_->c_str(), lineno));
            ast_category_append(cfg_, cat); /* the configuration owns it now */
        }
        cfg_->current = cat;
        if (make_template) {
            cat->is_template = true;
        }
        for (const ast_category *source : sources) {
            variables_holder copies(or_throw_if_any(source->root));
            for (ast_variable *var = copies.get(); var; var = var->next) {
                var->inherited = 1;
            }
            ast_variable_append(cat, copies.release()); /* the section owns the copies now */
        }
        return true;
    }

    // Tells apart two meanings of null from ast_variables_dup: for an empty list it is the right
    // answer, for any other it means a refused allocation.
    static ast_variable *or_throw_if_any(ast_variable *list)
    {
        return list ? or_throw(ast_variables_dup(list)) : nullptr;
    }

    bool parse_directive(const std::string &file, int lineno, std::string_view line, int depth)
    {
        std::string_view body = line.substr(1);
        size_t word_end = 0;
        while (word_end < body.size() && !is_blank(body[word_end])) {
            ++word_end;
        }
        std::string_view word = body.substr(0, word_end);
        bool required = equals_ignoring_case(word, "include");
        if (!required && !equals_ignoring_case(word, "tryinclude")) {
            ast_log(LOG_WARNING, "Unknown directive '#%.*s' in file '%s' line %d: line skipped\n",
                    std::min(static_cast<int>(word.size()), max_logged_name), word.data(),
                    file.c_str(), lineno);
            return true;
        }
        std::string_view target = trim(body.substr(word_end));
        if (target.size() >= 2 && ((target.front() == '"' && target.back() == '"') ||
                                   (target.front() == '<' && target.back() == '>'))) {
            target = target.substr(1, target.size() - 2);
        }
        std::string included(target);
        if (depth + 1 > max_include_depth) {
            ast_log(LOG_ERROR, "Includes nested deeper than %d at '%s' in file '%s' line %d\n",
                    max_include_depth, included.c_str(), file.c_str(), lineno);
            return false;
        }
        std::string path = full_path_of(included);
        config_file contents;
        read_status status =
            included.empty() ? read_status::missing : open_regular_file(path, contents);
        if (status == read_status::failed) {
            ast_log(LOG_ERROR, "Cannot read included file '%s' (%s) in file '%s' line %d\n",
                    included.c_str(), strerror(errno), file.c_str(), lineno);
            return false;
        }
        if (stamps_ && !included.empty()) {
            stamps_->push_back(
                stamp_from(path, status == read_status::ok ? &contents.st : nullptr));
        }
        if (status == read_status::missing) {
            if (!required) {
                return true;
            }
            ast_log(LOG_ERROR, "Included file '%s' not found in file '%s' line %d\n",
                    included.c_str(), file.c_str(), lineno);
            return false;
        }
        for (const auto &open_file : open_files_) {
            if (open_file.first == contents.st.st_dev && open_file.second == contents.st.st_ino) {
                ast_log(LOG_ERROR,
                        "Include loop: '%s' is already being read, in file '%s' line %d\n",
                        included.c_str(), file.c_str(), lineno);
                return false;
            }
        }
        if (read_opened_file(contents) == read_status::failed) {
            ast_log(LOG_ERROR, "Cannot read included file '%s' (%s) in file '%s' line %d\n",
                    included.c_str(), strerror(errno), file.c_str(), lineno);
            return false;
        }
        return parse(included, included, contents.text, contents.st, depth + 1);
    }

    bool parse_variable(const std::string &file, int lineno, std::string_view line)
    {
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            ast_log(LOG_WARNING, "No '=' in file '%s' line %d: line skipped\n", file.c_str(),
                    lineno);
            return true;
        }
        std::string_view name = line.substr(0, equals);
        bool append = !name.empty() && name.back() == '+';
        if (append) {
            name.remove_suffix(1);
        }
        name = trim(name);
        std::string_view value = line.substr(equals + 1);
        bool object = !value.empty() && value.front() == '>';
        if (object) {
            value.remove_prefix(1);
        }
        value = trim(value);
        if (name.empty()) {
            ast_log(LOG_WARNING, "No name before '=' in file '%s' line %d: line skipped\n",
                    file.c_str(), lineno);
            return true;
        }
        ast_category *cat = cfg_->current;
        if (!cat) {
            ast_log(LOG_ERROR, "Variable '%.*s' outside of any section in file '%s' line %d\n",
                    std::min(static_cast<int>(name.size()), max_logged_name), name.data(),
                    file.c_str(), lineno);
            return false;
        }
        if (append && append_to_last(cat, name, value)) {
            return true;
        }
        ast_variable *var = or_throw(make_variable(name, value, {}, *recorded_));
        var->lineno = lineno;
        var->object = object;
        ast_variable_append(cat, var); /* the section owns it now */
        return true;
    }

    /* '+=': replace the last variable of that name by one with the text joined to its value. */
    static bool append_to_last(ast_category *cat, std::string_view name, std::string_view text)
    {
        ast_variable *before = nullptr;
        ast_variable *found = nullptr;
        ast_variable *found_before = nullptr;
        // Runs to the end because the last match counts. before trails one step behind, so
        // found_before holds the link to change, or null when the match is the root.
        for (ast_variable *var = cat->root; var; before = var, var = var->next) {
            if (equals_ignoring_case(var->name, name)) {
                found = var;
                found_before = before;
            }
        }
        if (!found) {
            return false;
        }
        // The value lies inside the variable's own block and cannot grow, so a new block is made.
        // No separator is put in: "ulaw" and ",alaw" give "ulaw,alaw". A refusal throws here,
        // before the chain has been touched.
        ast_variable *joined =
            or_throw(make_variable(found->name, found->value, text, found->file));
        // The joined variable takes over the place, line number and flags of the one it replaces,
        // so an inherited variable stays marked as inherited.
        joined->lineno = found->lineno;
        joined->object = found->object;
        joined->blanklines = found->blanklines;
        joined->inherited = found->inherited;
        joined->next = found->next;
        (found_before ? found_before->next : cat->root) = joined;
        // Otherwise last would point at the variable freed below, and the next append would start
        // its walk there.
        if (cat->last == found) {
            cat->last = joined;
        }
        ast_free(found);
        return true;
    }

    ast_config *cfg_;
    std::vector<file_stamp> *stamps_;
    /* What the sections and variables of the file being read keep as their file. */
    const std::string *recorded_ = nullptr;
    /* Device and inode of every file being read, outermost first: an include loop repeats one. */
    std::vector<std::pair<dev_t, ino_t>> open_files_;
};

/*
 * The body of ast_config_load2. May throw std::bad_alloc (a refused allocation); the caller turns
 * that into FILEINVALID. The configuration returned belongs to the caller.
 */
ast_config *load_config(const char *filename, const char *who_asked, unsigned int flags)
{
    if (!filename || !*filename) {
        return CONFIG_STATUS_FILEMISSING;
    }
    bool use_cache = !(flags & CONFIG_FLAG_NOCACHE);
    std::string path = full_path_of(filename);
    std::pair<std::string, std::string> key(path, who_asked ? who_asked : "");

    config_file contents;
    read_status status = open_regular_file(path, contents);
    if (status == read_status::missing) {
        if (use_cache) {
            std::lock_guard<std::mutex> guard(cache().lock);
            cache().entries.erase(key);
        }
        return CONFIG_STATUS_FILEMISSING;
    }
    if (status == read_status::failed) {
        ast_log(LOG_ERROR, "Cannot read configuration file '%s': %s\n", filename, strerror(errno));
        return CONFIG_STATUS_FILEINVALID;
    }

    if (use_cache) {
        file_stamp main = stamp_from(path, &contents.st);
        std::lock_guard<std::mutex> guard(cache().lock);
        auto &entries = cache().entries;
        auto found = entries.find(key);
        if ((flags & CONFIG_FLAG_FILEUNCHANGED) && found != entries.end() &&
            same_stamp(found->second.main, main) &&
            std::all_of(found->second.includes.begin(), found->second.includes.end(),
                        still_as_stamped)) {
            return CONFIG_STATUS_FILEUNCHANGED;
        }
        /* Recorded before parsing: an invalid file left alone reads as unchanged next time. */
        entries[key] = cache_entry{main, {}};
    }
    if (read_opened_file(contents) == read_status::failed) {
        ast_log(LOG_ERROR, "Cannot read configuration file '%s': %s\n", filename, strerror(errno));
        return CONFIG_STATUS_FILEINVALID;
    }

    config_holder cfg;
    std::vector<file_stamp> includes;
    bool ok;
    try {
        cfg.reset(or_throw(ast_config_new()));
        parser p(cfg.get(), use_cache ? &includes : nullptr);
        ok = p.parse(filename, std::string(), contents.text, contents.st, 0);
    } catch (const std::bad_alloc &) {
        /* Running out of memory says nothing about the file: parse it again next time. */
        if (use_cache) {
            std::lock_guard<std::mutex> guard(cache().lock);
            cache().entries.erase(key);
        }
        throw;
    }
    if (use_cache) {
        std::lock_guard<std::mutex> guard(cache().lock);
        auto found = cache().entries.find(key);
        if (found != cache().entries.end()) {
            found->second.includes = std::move(includes);
        }
    }
    if (!ok) {
        return CONFIG_STATUS_FILEINVALID;
    }
    cfg->current = nullptr;
    return cfg.release(); /* the caller owns it now */
}

} // namespace

/* --- loading --------------------------------------------------------------------------------- */

/*
 * A refused allocation anywhere in the load gives CONFIG_STATUS_FILEINVALID with an "Out of
 * memory" error (null would tell the caller that the file is missing).
 */
struct ast_config *ast_config_load2(const char *filename, const char *who_asked,
                                    struct ast_flags flags)
{
    try {
        return load_config(filename, who_asked, flags.flags);
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Out of memory while loading configuration file '%s'\n", filename);
    } catch (...) {
        ast_log(LOG_ERROR, "Unexpected failure while loading configuration file '%s'\n", filename);
    }
    return CONFIG_STATUS_FILEINVALID;
}

struct ast_config *ast_config_new(void)
{
    return new_counted<ast_config>();
}

void ast_config_destroy(struct ast_config *cfg)
{
    if (!cfg) {
        return;
    }
    for (ast_category *cat = cfg->root; cat;) {
        // Read before the section is freed, as its links go with it.
        ast_category *next = cat->next;
        cat->owner = nullptr;
        ast_category_destroy(cat);
        cat = next;
    }
    // The index still holds addresses of the freed sections, but destroying it does not follow
    // them.
    delete_counted(cfg);
}

/* --- sections -------------------------------------------------------------------------------- */

static ast_category *new_category(const char *name, const char *in_file, int lineno,
                                  bool is_template) noexcept
{
    if (!name) {
        return nullptr;
    }
    ast_category *cat = new_counted<ast_category>();
    if (!cat) {
        return nullptr;
    }
    try {
        cat->name.assign(name, strnlen(name, max_section_name));
        cat->file = in_file ? in_file : "";
    } catch (const std::bad_alloc &) {
        delete_counted(cat);
        return nullptr;
    }
    cat->lineno = lineno;
    cat->is_template = is_template;
    return cat;
}

struct ast_category *ast_category_new(const char *name, const char *in_file, int lineno)
{
    return new_category(name, in_file, lineno, false);
}

struct ast_category *ast_category_new_template(const char *name, const char *in_file, int lineno)
{
    return new_category(name, in_file, lineno, true);
}

/*
 * The configuration owns the section from here on. Should the name index not grow (memory
 * exhausted) the section is still linked, only look-ups by name will miss it.
 */
void ast_category_append(struct ast_config *config, struct ast_category *cat)
{
    if (!config || !cat) {
        return;
    }
    // The section must not be in a list already: its links are overwritten here without mending
    // those of its old neighbours.
    cat->owner = config;
    cat->sequence = config->next_sequence++;
    cat->prev = config->last;
    cat->next = nullptr;
    (config->last ? config->last->next : config->root) = cat;
    config->last = cat;
    config->current = cat;
    try {
        // Adding at the end keeps the list of each name in rising sequence, which the binary
        // searches depend on.
        config->by_name[lower_case(cat->name)].push_back(cat);
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Out of memory indexing section '%s'\n", cat->name.c_str());
    }
}

// Does not unlink. A section that belongs to a configuration has to go through
// ast_category_delete, or the list and the index would keep its address.
void ast_category_destroy(struct ast_category *cat)
{
    if (!cat) {
        return;
    }
    ast_variables_destroy(cat->root);
    delete_counted(cat);
}

// Returns the section's own string, not a copy, so it is valid only while the section lives.
// ast_category_browse recognises that address.
const char *ast_category_get_name(const struct ast_category *category)
{
    return category ? category->name.c_str() : nullptr;
}

int ast_category_is_template(const struct ast_category *category)
{
    return category && category->is_template;
}

struct ast_variable *ast_category_first(struct ast_category *cat)
{
    return cat ? cat->root : nullptr;
}

struct ast_variable *ast_category_root(struct ast_config *config, char *cat)
{
    return ast_category_first(ast_category_get(config, cat, nullptr));
}

// To walk, pass back the section returned last; it must still be in cfg. Null ends the walk, and
// is also the answer when memory runs out, which is logged.
struct ast_category *ast_category_browse_filtered(struct ast_config *cfg, const char *category_name,
                                                  struct ast_category *prev, const char *filter)
{
    try {
        return browse_filtered(cfg, category_name, prev, filter);
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Out of memory while filtering sections\n");
        return nullptr;
    }
}

// The first match in list order. A null filter leaves templates out, so ast_category_root and
// ast_variable_browse, which pass one, do not find a template by its name. A null or empty name
// accepts any name.
struct ast_category *ast_category_get(const struct ast_config *config, const char *category_name,
                                      const char *filter)
{
    try {
        return browse_filtered(config, category_name, nullptr, filter);
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Out of memory while filtering sections\n");
        return nullptr;
    }
}

/*
 * \a prev_name is normally a name this function returned (compared by address); any other text
 * stands for the first section of that name.
 */
char *ast_category_browse(struct ast_config *config, const char *prev_name)
{
    if (!config) {
        return nullptr;
    }
    ast_category *prev = nullptr;
    // Only a shortcut: when two walks alternate on one configuration, the address is not the last
    // one returned and the search below finds the section from the root.
    if (prev_name && config->last_browsed && config->last_browsed->name.c_str() == prev_name) {
        prev = config->last_browsed;
    } else if (prev_name) {
        for (ast_category *cat = config->root; cat && !prev; cat = cat->next) {
            if (cat->name.c_str() == prev_name) {
                prev = cat;
            }
        }
        if (!prev) {
            // Templates are included here because the text may name one as the starting point,
            // although the walk itself does not return them.
            prev = ast_category_get(config, prev_name, "TEMPLATES=include");
        }
        // An unknown name ends the walk; going on with a null prev would start it again from the
        // beginning.
        if (!prev) {
            return nullptr;
        }
    }
    ast_category *next = ast_category_browse_filtered(config, nullptr, prev, nullptr);
    // This write means that even a walk which only reads must not run on one configuration from
    // two threads at once.
    config->last_browsed = next;
    return next ? const_cast<char *>(next->name.c_str()) : nullptr;
}

int ast_category_exist(const struct ast_config *config, const char *category_name,
                       const char *filter)
{
    return ast_category_get(config, category_name, filter) != nullptr;
}

// Unlinks and frees the section and returns the one before it, from which a loop can continue.
// Null is the answer for a refused call and also after deleting the first section, so it does not
// by itself mean failure.
struct ast_category *ast_category_delete(struct ast_config *cfg, struct ast_category *cat)
{
    if (!cfg || !cat || cat->owner != cfg) {
        return nullptr;
    }
    ast_category *prev = cat->prev;
    (prev ? prev->next : cfg->root) = cat->next;
    (cat->next ? cat->next->prev : cfg->last) = prev;
    if (cfg->current == cat) {
        cfg->current = cfg->last;
    }
    // The next browse reads the name through this pointer, so it must not outlive the section.
    if (cfg->last_browsed == cat) {
        cfg->last_browsed = nullptr;
    }
    try {
        index_remove(cfg, cat);
    } catch (const std::bad_alloc &) {
        /* The key could not be built; rebuilding the index needs memory too. Leave no dangling
         * pointer behind by a linear sweep over every entry. */
        for (auto &entry : cfg->by_name) {
            auto &v = entry.second;
            v.erase(std::remove(v.begin(), v.end(), cat), v.end());
        }
    }
    ast_category_destroy(cat);
    return prev;
}

/* --- variables ------------------------------------------------------------------------------- */

struct ast_variable *_ast_variable_new(const char *name, const char *value, const char *filename,
                                       const char *file, const char *function, int lineno)
{
    (void)file;
    (void)function;
    (void)lineno;
    // An empty value is accepted, a null one is not. The caller sees the same null for a bad
    // argument and for a refused allocation.
    if (!name || !value) {
        return nullptr;
    }
    return make_variable(name, value, {}, filename ? filename : "");
}

struct ast_variable *ast_variable_browse(const struct ast_config *config, const char *category)
{
    ast_category *cat = ast_category_get(config, category, nullptr);
    return cat ? cat->root : nullptr;
}

// With a category, only the first ordinary section of that name is searched, even if a later one
// holds the variable. Without one, all sections are tried in list order, templates included.
const char *ast_variable_retrieve(struct ast_config *config, const char *category,
                                  const char *variable)
{
    if (!config || !variable) {
        return nullptr;
    }
    if (category) {
        return ast_variable_find_in_list(ast_variable_browse(config, category), variable);
    }
    for (ast_category *cat = config->root; cat; cat = cat->next) {
        if (const char *value = ast_variable_find_in_list(cat->root, variable)) {
            return value;
        }
    }
    return nullptr;
}

const char *ast_variable_find(const struct ast_category *category, const char *variable)
{
    return category ? ast_variable_find_in_list(category->root, variable) : nullptr;
}

const char *ast_variable_find_in_list(const struct ast_variable *list, const char *variable)
{
    const ast_variable *var = ast_variable_find_variable_in_list(list, variable);
    return var ? var->value : nullptr;
}

// Later matches overwrite earlier ones: for a=1 followed by a=2 this gives "2", where
// ast_variable_find_in_list gives "1".
const char *ast_variable_find_last_in_list(const struct ast_variable *list, const char *variable)
{
    const char *value = nullptr;
    if (!variable) {
        return nullptr;
    }
    for (const ast_variable *var = list; var; var = var->next) {
        if (!strcasecmp(var->name, variable)) {
            value = var->value;
        }
    }
    return value;
}

// The first match in chain order, ignoring letter case. The result is the variable itself, valid
// until it is deleted or replaced.
const struct ast_variable *ast_variable_find_variable_in_list(const struct ast_variable *list,
                                                              const char *variable_name)
{
    if (!variable_name) {
        return nullptr;
    }
    for (const ast_variable *var = list; var; var = var->next) {
        if (!strcasecmp(var->name, variable_name)) {
            return var;
        }
    }
    return nullptr;
}

/*
 * A variable goes when its name matches and, where given, its value equals \a match and its line
 * number equals \a line.
 */
int ast_variable_delete(struct ast_category *category, const char *variable, const char *match,
                        const char *line)
{
    if (!category || !variable) {
        return -1;
    }
    // Null and empty both mean no restriction, so an empty match selects every value and not the
    // empty one.
    bool any_value = !match || !*match;
    bool any_line = !line || !*line;
    int wanted_line = any_line ? 0 : atoi(line);
    int deleted = 0;
    ast_variable *before = nullptr;
    // Goes through the whole chain and removes every match. before advances only past variables
    // that stay, so several removals in a row all change the same link.
    for (ast_variable *var = category->root; var;) {
        ast_variable *next = var->next;
        if (!strcasecmp(var->name, variable) && (any_value || !strcmp(var->value, match)) &&
            (any_line || var->lineno == wanted_line)) {
            (before ? before->next : category->root) = next;
            ast_free(var);
            ++deleted;
        } else {
            before = var;
        }
        var = next;
    }
    // last may point at a variable just freed, so it is found again from the root.
    if (deleted) {
        category->last = tail_of(category->root);
    }
    return deleted ? 0 : -1;
}

// Takes over the variable with everything chained behind it, so a single one and a whole chain of
// inherited copies are added alike. None of them may be in the section already, or the chain would
// close on itself.
void ast_variable_append(struct ast_category *category, struct ast_variable *variable)
{
    if (!category || !variable) {
        return;
    }
    ast_variable *tail = tail_of(category->last ? category->last : category->root);
    (tail ? tail->next : category->root) = variable;
    category->last = tail_of(variable);
}

// The caller now owns the chain and frees it with ast_variables_destroy. With both pointers
// cleared, the section can be filled again or destroyed without touching it.
struct ast_variable *ast_category_detach_variables(struct ast_category *category)
{
    if (!category) {
        return nullptr;
    }
    ast_variable *chain = category->root;
    category->root = nullptr;
    category->last = nullptr;
    return chain;
}

// Returns the new tail, meant as the hint for the next call, so that building a long list does not
// walk from the head each time. A hint must lie in the list at head; a null one works but costs
// the full walk.
struct ast_variable *ast_variable_list_append_hint(struct ast_variable **head,
                                                   struct ast_variable *search_hint,
                                                   struct ast_variable *new_var)
{
    if (!head) {
        return nullptr;
    }
    if (!*head) {
        *head = new_var;
        return tail_of(new_var);
    }
    ast_variable *tail = tail_of(search_hint ? search_hint : *head);
    tail->next = new_var;
    // A null new_var adds nothing, and the existing tail is returned.
    return new_var ? tail_of(new_var) : tail;
}

/* A copy of the whole chain, owned by the caller; on failure nothing is left allocated. */
struct ast_variable *ast_variables_dup(struct ast_variable *var)
{
    ast_variable *head = nullptr;
    ast_variable *tail = nullptr;
    for (; var; var = var->next) {
        ast_variable *copy = copy_variable(var);
        // The copies made so far are freed. The null returned looks like the result for an empty
        // chain, so a caller that must tell them apart has to look at its input.
        if (!copy) {
            ast_variables_destroy(head);
            return nullptr;
        }
        (tail ? tail->next : head) = copy;
        tail = copy;
    }
    return head;
}

// Each variable is one block, so one ast_free releases its strings too. next has to be read before
// that. The loop uses no recursion, so the length of the chain does not matter for the stack.
void ast_variables_destroy(struct ast_variable *var)
{
    while (var) {
        ast_variable *next = var->next;
        ast_free(var);
        var = next;
    }
}
