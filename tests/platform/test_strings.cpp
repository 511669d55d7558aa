/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Strings, conversions, the allocation family, growable strings and arrays: the behaviour the
 * module's parsers and registries rely on.
 */
#include "asterisk.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "asterisk/conversions.h"
#include "asterisk/strings.h"
#include "asterisk/time.h"
#include "asterisk/utils.h"
#include "pbx/testing.h"
}

#include "vector_cases.h"

namespace
{

/* Every test must hand back every block and object it took. */
class StringsTest : public ::testing::Test
{
  protected:
    // The counts are taken as a baseline instead of being assumed to be zero, so blocks or objects
    // that already exist before a test starts are not charged to it.
    void SetUp() override
    {
        live_allocations_ = pbx_test_live_allocations();
        live_objects_ = pbx_test_live_ao2_objects();
    }
    // Runs after the test body has returned, so locals such as StrHolder have already freed what
    // they own. Whatever a test allocates by hand it must free itself before it ends, or the
    // comparison with the baseline fails.
    void TearDown() override
    {
        // Comes first so that a failure request the test armed but did not use up cannot reach a
        // later test.
        pbx_test_fail_allocation(0);
        EXPECT_EQ(pbx_test_live_allocations(), live_allocations_) << "allocation leaked";
        EXPECT_EQ(pbx_test_live_ao2_objects(), live_objects_) << "ao2 object leaked";
    }

  private:
    long live_allocations_ = 0;
    long live_objects_ = 0;
};

/* All pieces ast_strsep cuts from \a input. */
std::vector<std::string> split(const char *input, char sep, uint32_t flags)
{
    // ast_strsep cuts the text in place, so it needs a writable copy and not the literal from the
    // table. For an empty input &copy[0] still points at the terminating NUL, which makes the
    // cursor an empty string and not a null pointer; the case with one empty piece depends on
    // that.
    std::string copy(input);
    char *cursor = &copy[0];
    std::vector<std::string> pieces;
    // The end is signalled by a null return, not by an empty piece: "a," yields "a", then "", and
    // only then null. Each piece points into the local copy, so it is stored as a std::string
    // before the copy goes away.
    while (char *piece = ast_strsep(&cursor, sep, flags)) {
        pieces.emplace_back(piece);
        // Guards the test run against a cursor that never becomes null: the loop stops at the
        // 101st piece. ADD_FAILURE is used because the fatal gtest macros need a function that
        // returns void.
        if (pieces.size() > 100) {
            ADD_FAILURE() << "ast_strsep does not end";
            break;
        }
    }
    return pieces;
}

using Pieces = std::vector<std::string>;

TEST_F(StringsTest, StrsepSplitsOutsideQuotesAndHonoursFlags)
{
    struct Case {
        const char *name;
        const char *input;
        char sep;
        uint32_t flags;
        Pieces expected;
    };
    // The flags work from the outside in: blanks first, then one pair of quotes, then backslashes.
    // With all flags " 'a\,b' , c\d " is cut at the unquoted comma; the first piece goes from
    // 'a\,b' in quotes to a\,b and then to a,b, and the second becomes cd, since unescaping drops
    // a backslash before an ordinary character too. STRIP also trims blanks when TRIM is not
    // given.
    const Case cases[] = {
        {"plain pieces", "a,b,c", ',', 0, {"a", "b", "c"}},
        {"empty input gives one empty piece", "", ',', 0, {""}},
        {"separator at the end gives a last empty piece", "a,", ',', 0, {"a", ""}},
        {"adjacent separators give empty pieces", ",,", ',', 0, {"", "", ""}},
        {"other separator", "a;b,c", ';', 0, {"a", "b,c"}},
        {"double quotes protect the separator", "a,\"b,c\",d", ',', 0, {"a", "\"b,c\"", "d"}},
        {"single quotes protect the separator", "'x,y',z", ',', 0, {"'x,y'", "z"}},
        {"other quote kind is plain inside quotes", "\"it's,\",x", ',', 0, {"\"it's,\"", "x"}},
        {"unterminated quote runs to the end", "\"a,b", ',', 0, {"\"a,b"}},
        {"escaped separator stays with its backslash", "a\\,b,c", ',', 0, {"a\\,b", "c"}},
        {"escaped quote does not open quotes", "\\\"a,b", ',', 0, {"\\\"a", "b"}},
        {"unescape removes escaping backslashes",
         "a\\,b,c",
         ',',
         AST_STRSEP_UNESCAPE,
         {"a,b", "c"}},
        {"unescape keeps an escaped backslash", "a\\\\,b", ',', AST_STRSEP_UNESCAPE, {"a\\", "b"}},
        {"trailing backslash is kept", "a\\", ',', AST_STRSEP_UNESCAPE, {"a\\"}},
        {"blanks kept without flags", " a , b ", ',', 0, {" a ", " b "}},
        {"trim cuts blanks around pieces", " a ,\tb c ", ',', AST_STRSEP_TRIM, {"a", "b c"}},
        {"trim keeps quotes", " \"a\" ", ',', AST_STRSEP_TRIM, {"\"a\""}},
        {"strip trims and drops quotes", " \"a, b\" , 'c' ", ',', AST_STRSEP_STRIP, {"a, b", "c"}},
        {"strip drops only one pair", "\"\"x\"\"", ',', AST_STRSEP_STRIP, {"\"x\""}},
        {"strip needs a matching pair", "\"abc'", ',', AST_STRSEP_STRIP, {"\"abc'"}},
        {"strip of a lone quote", "\"", ',', AST_STRSEP_STRIP, {"\""}},
        {"unescape after strip",
         "\"a\\\"b\"",
         ',',
         AST_STRSEP_STRIP | AST_STRSEP_UNESCAPE,
         {"a\"b"}},
        {"all flags", " 'a\\,b' , c\\d ", ',', AST_STRSEP_ALL, {"a,b", "cd"}},
    };
    for (const Case &c : cases) {
        // All rows share the same expectation line, so the trace is what tells which case failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.input, c.sep, c.flags), c.expected);
    }
}

TEST_F(StringsTest, StrsepEndsWithNull)
{
    // Both kinds of null must end the split: a cursor that holds null, which is the state after
    // the last piece, and a null pointer in place of the cursor.
    char *cursor = nullptr;
    EXPECT_EQ(ast_strsep(&cursor, ',', 0), nullptr);
    EXPECT_EQ(ast_strsep(nullptr, ',', 0), nullptr);
}

TEST_F(StringsTest, TrueAndFalseRecogniseTheirWordsInAnyCase)
{
    struct Case {
        const char *text;
        bool is_true;
        bool is_false;
    };
    // The two functions are not opposites: text such as "", "2" or "enabled" is neither true nor
    // false, so a zero from one says nothing about the other. Blanks are not trimmed, which is why
    // " yes" and "yes " match nothing.
    const Case cases[] = {
        {"yes", true, false},      {"YES", true, false},   {"True", true, false},
        {"y", true, false},        {"T", true, false},     {"1", true, false},
        {"oN", true, false},       {"no", false, true},    {"FALSE", false, true},
        {"n", false, true},        {"f", false, true},     {"0", false, true},
        {"Off", false, true},      {"", false, false},     {" yes", false, false},
        {"yes ", false, false},    {"yess", false, false}, {"2", false, false},
        {"enabled", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A match is reported as -1, not 1, so callers must test for nonzero and not compare with
        // 1.
        EXPECT_EQ(ast_true(c.text), c.is_true ? -1 : 0);
        EXPECT_EQ(ast_false(c.text), c.is_false ? -1 : 0);
    }
    EXPECT_EQ(ast_true(nullptr), 0);
    EXPECT_EQ(ast_false(nullptr), 0);
}

TEST_F(StringsTest, StrToIntAcceptsOnlyWholeDecimalNumbers)
{
    struct Case {
        const char *text;
        bool ok;
        long value;
    };
    // Leading blanks and one sign are accepted, but anything after the last digit is refused, even
    // a blank or newline. The range is tested one step past each end of int, and the twenty-digit
    // number is too large even for a 64-bit long, so an overflow in a wider intermediate
    // conversion must be caught as well.
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-17", true, -17},
        {"+5", true, 5},
        {"  \t12", true, 12},
        {"007", true, 7},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"12 ", false, 0},
        {"12\n", false, 0},
        {"12a", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"- 1", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 12345, so a stray write on a failed conversion shows up in the check
        // below.
        int result = 12345;
        EXPECT_EQ(ast_str_to_int(c.text, &result), c.ok ? 0 : -1);
        EXPECT_EQ(result, c.ok ? c.value : 12345) << "result must be untouched on failure";
    }
    int result = 12345;
    EXPECT_EQ(ast_str_to_int(nullptr, &result), -1);
    EXPECT_EQ(result, 12345);
}

TEST_F(StringsTest, StrToLongAndUnsignedUseTheirOwnRange)
{
    struct Case {
        const char *text;
        bool long_ok;
        long long_value;
        bool uint_ok;
        unsigned int uint_value;
    };
    // The rows rely on a 64-bit long. 4294967296 is one above UINT_MAX, so it fits a long but not
    // an unsigned int. "-1" must be refused for unsigned, where plain strtoul would accept it and
    // wrap it to a huge value.
    const Case cases[] = {
        {"2147483648", true, 2147483648L, true, 2147483648U},
        {"4294967295", true, 4294967295L, true, UINT_MAX},
        {"4294967296", true, 4294967296L, false, 0},
        {"9223372036854775807", true, LONG_MAX, false, 0},
        {"-9223372036854775808", true, LONG_MIN, false, 0},
        {"9223372036854775808", false, 0, false, 0},
        {"-1", true, -1, false, 0},
        {"+3", true, 3, true, 3},
        {" 8 ", false, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        long long_result = 777;
        EXPECT_EQ(ast_str_to_long(c.text, &long_result), c.long_ok ? 0 : -1);
        EXPECT_EQ(long_result, c.long_ok ? c.long_value : 777);
        unsigned int uint_result = 777;
        EXPECT_EQ(ast_str_to_uint(c.text, &uint_result), c.uint_ok ? 0 : -1);
        EXPECT_EQ(uint_result, c.uint_ok ? c.uint_value : 777U);
    }
}

TEST_F(StringsTest, CopyStringAndBlankHelpers)
{
    char small[4];
    // The size counts the terminating NUL: four bytes hold "abc" and the end mark, and the rest of
    // "abcdef" is dropped.
    ast_copy_string(small, "abcdef", sizeof(small));
    EXPECT_STREQ(small, "abc");
    ast_copy_string(small, "ab", sizeof(small));
    EXPECT_STREQ(small, "ab");

    char text[] = " \t two words \r\n";
    // This check has to come before ast_strip, which cuts the trailing blanks in the array itself;
    // afterwards the " \r\n" would be gone.
    EXPECT_STREQ(ast_skip_blanks(text), "two words \r\n");
    EXPECT_STREQ(ast_strip(text), "two words");
    char blank[] = "   ";
    EXPECT_STREQ(ast_strip(blank), "");
}

TEST_F(StringsTest, StrHashFollowsItsRecurrence)
{
    struct Case {
        const char *text;
        int hash;
    };
    // Reference values of h = 5381, h = (h * 33) ^ byte over 32 bits, masked to 31 bits.
    const Case cases[] = {
        {"", 5381},
        {"a", 177604},
        {"abc", 193409669},
        {"endpoint", 309350150},
        {"The quick brown fox jumps over the lazy dog", 913946634},
        {"\xc3\xa9t\xc3\xa9", 63122961}, // bytes above 0x7f count as unsigned
    };
    // For "a" the recurrence gives 5381 * 33 = 177573, and 177573 ^ 97 = 177604. The 31-bit mask
    // keeps the result from being negative as an int.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ast_str_hash(c.text), c.hash);
    }
    // The case-insensitive hash equals the plain hash of the lower-case text, so spellings that
    // differ only in case get the same value.
    EXPECT_EQ(ast_str_case_hash("EndPoint"), ast_str_hash("endpoint"));
}

/* Owns one growable string for a test. */
struct StrHolder {
    // Tests pass the address of this member because growing may move the block and replace the
    // pointer. The destructor then frees the current block; a saved copy of the old pointer could
    // dangle.
    struct ast_str *str;
    explicit StrHolder(size_t size) : str(ast_str_create(size)) {}
    ~StrHolder()
    {
        ast_free(str);
    }
    // A copy would hold the same pointer and free it a second time.
    StrHolder(const StrHolder &) = delete;
    StrHolder &operator=(const StrHolder &) = delete;
    std::string text() const
    {
        // Built from the recorded length instead of searching for the NUL, so a length that
        // disagrees with the buffer makes the comparisons fail.
        return std::string(ast_str_buffer(str), ast_str_strlen(str));
    }
};

TEST_F(StringsTest, StrGrowsWithoutLimitAndKeepsItsText)
{
    StrHolder buf(4);
    ASSERT_NE(buf.str, nullptr);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        // A limit of 0 means no limit. The text ends at 10 * 2 + 90 * 3 + 100 * 4 = 690
        // characters, so the 4-byte start has to grow repeatedly.
        ASSERT_GE(ast_str_append(&buf.str, 0, "%d,", i), 0);
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(buf.text(), expected);
    EXPECT_EQ(ast_str_strlen(buf.str), expected.size());
    // Strictly greater, because the size must also cover the terminating NUL.
    EXPECT_GT(ast_str_size(buf.str), expected.size());

    EXPECT_EQ(ast_str_set(&buf.str, 0, "%s-%d", "x", 7), 3);
    EXPECT_EQ(buf.text(), "x-7");
    ast_str_reset(buf.str);
    EXPECT_EQ(buf.text(), "");
    EXPECT_STREQ(ast_str_buffer(buf.str), "");
}

TEST_F(StringsTest, StrMaxlenLimitsGrowth)
{
    struct Case {
        const char *name;
        size_t initial_size;
        ssize_t maxlen;
        const char *expected;
    };
    const char *text = "abcdefghijklmnopqrstuvwxyz";
    // Limits count the NUL: -1 stays at the present 8 bytes and leaves 7 characters, and a cap of
    // 11 leaves 10. A cap below the present room never shrinks it, so 16 bytes with a cap of 4
    // still hold 15 characters.
    const Case cases[] = {
        {"current size keeps the room", 8, -1, "abcdefg"},
        {"cap grows up to it", 4, 11, "abcdefghij"},
        {"cap beyond the text", 4, 100, "abcdefghijklmnopqrstuvwxyz"},
        {"cap below the room keeps the room", 16, 4, "abcdefghijklmno"},
        {"no limit", 4, 0, "abcdefghijklmnopqrstuvwxyz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StrHolder fmt_buf(c.initial_size);
        ast_str_set(&fmt_buf.str, c.maxlen, "%s", text);
        EXPECT_EQ(fmt_buf.text(), c.expected);
        // The formatted and the substring path must cut the text at the same place, so each gets a
        // fresh buffer and the same expectation.
        StrHolder sub_buf(c.initial_size);
        ast_str_append_substr(&sub_buf.str, c.maxlen, text, strlen(text));
        EXPECT_EQ(sub_buf.text(), c.expected);
    }
}

TEST_F(StringsTest, StrAppendSubstrStopsAtNulOrCount)
{
    StrHolder buf(2);
    const char with_nul[] = "ab\0cd";
    // The count is 6 here, including both NULs, yet copying stops at the first NUL after "ab". The
    // count is an upper bound, not a promise of that many bytes.
    EXPECT_STREQ(ast_str_append_substr(&buf.str, 0, with_nul, sizeof(with_nul)), "ab");
    EXPECT_STREQ(ast_str_append_substr(&buf.str, 0, "xyz", 2), "abxy");
    EXPECT_STREQ(ast_str_append_substr(&buf.str, 0, "q", 0), "abxy");
    EXPECT_STREQ(ast_str_set_substr(&buf.str, 0, "hello", 4), "hell");
    EXPECT_EQ(ast_str_strlen(buf.str), 4u);
}

TEST_F(StringsTest, StrTrimBlanksDropsTrailingControlAndSpace)
{
    StrHolder buf(8);
    // Only the tail is trimmed; the two leading blanks stay, while the control byte 1 goes along
    // with the whitespace.
    ast_str_set(&buf.str, 0, "  keep \t\r\n \x01");
    ast_str_trim_blanks(buf.str);
    EXPECT_EQ(buf.text(), "  keep");
    // Compared as signed char, 0xa9 would be negative, rank below the space and be cut off, which
    // would break UTF-8 text.
    ast_str_set(&buf.str, 0, "caf\xc3\xa9");
    ast_str_trim_blanks(buf.str);
    EXPECT_EQ(buf.text(), "caf\xc3\xa9") << "bytes above 0x7f are text";
    // With nothing but blanks the trimming must stop at length zero and not run past the start of
    // the buffer.
    ast_str_set(&buf.str, 0, " \n");
    ast_str_trim_blanks(buf.str);
    EXPECT_EQ(buf.text(), "");
}

TEST_F(StringsTest, StrThatCannotGrowKeepsItsText)
{
    StrHolder buf(4);
    ast_str_set(&buf.str, 0, "abc");
    // Makes the next allocation fail, so it is armed only after the holder and its text are in
    // place. "abc" and its NUL fill all 4 bytes, so the append has to grow. Each request is used
    // up by one failure and is armed again for the next call.
    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_str_append(&buf.str, 0, "%s", "defghijk"), -1);
    // Shows that the -1 came from the requested failure and not from some other error.
    EXPECT_TRUE(pbx_test_allocation_failed());
    EXPECT_EQ(buf.text(), "abc");

    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_str_append_substr(&buf.str, 0, "defghijk", 8), nullptr);
    EXPECT_EQ(buf.text(), "abc");

    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_str_create(16), nullptr);
}

TEST_F(StringsTest, AllocationFamilyCountsBlocksAndFailsOnDemand)
{
    long before = pbx_test_live_allocations();
    void *block = ast_malloc(10);
    void *zeroed = ast_calloc(4, 8);
    char *copy = ast_strdup("copy");
    char *prefix = ast_strndup("prefix", 3);
    char *formatted = nullptr;
    EXPECT_EQ(ast_asprintf(&formatted, "%s=%d", "n", 42), 4);
    ASSERT_TRUE(block && zeroed && copy && prefix && formatted);
    EXPECT_EQ(pbx_test_live_allocations(), before + 5);
    EXPECT_EQ(std::string(static_cast<char *>(zeroed), 32), std::string(32, '\0'));
    EXPECT_STREQ(copy, "copy");
    EXPECT_STREQ(prefix, "pre");
    EXPECT_STREQ(formatted, "n=42");

    block = ast_realloc(block, 4096);
    ASSERT_NE(block, nullptr);
    // The count follows blocks, not bytes, so it stays at five even if the resize moves the block.
    EXPECT_EQ(pbx_test_live_allocations(), before + 5) << "a resize is still one block";
    for (void *p : {block, zeroed, static_cast<void *>(copy), static_cast<void *>(prefix),
                    static_cast<void *>(formatted)}) {
        ast_free(p);
    }
    ast_free(nullptr);
    EXPECT_EQ(pbx_test_live_allocations(), before);
    EXPECT_EQ(ast_strdup(nullptr), nullptr);

    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_malloc(1), nullptr);
    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_calloc(1, 1), nullptr);
    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_strdup("x"), nullptr);
    pbx_test_fail_allocation(1);
    // Preset to a non-null value so that the check below proves ast_asprintf itself clears the
    // pointer on failure.
    formatted = reinterpret_cast<char *>(1);
    EXPECT_EQ(ast_asprintf(&formatted, "%d", 1), -1);
    EXPECT_EQ(formatted, nullptr);
    // No failure is armed for this call; the product of the two arguments alone does not fit in
    // size_t.
    EXPECT_EQ(ast_calloc(SIZE_MAX / 2, 4), nullptr) << "size overflow is a failure";
    EXPECT_EQ(pbx_test_live_allocations(), before);
}

TEST_F(StringsTest, VectorGrowsToTwiceCountPlusOneWhenFull)
{
    struct int_vector vec;
    ASSERT_EQ(int_vector_init(&vec, 12), 0);
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(int_vector_append(&vec, i * 10), 0);
    }
    EXPECT_EQ(AST_VECTOR_MAX_SIZE(&vec), 12u) << "no growth before the array is full";
    ASSERT_EQ(int_vector_append(&vec, 120), 0);
    // The growth is twice the count plus one, taken as (12 + 1) * 2 = 26 and not 12 * 2 + 1.
    EXPECT_EQ(AST_VECTOR_MAX_SIZE(&vec), 26u);
    ASSERT_EQ(AST_VECTOR_SIZE(&vec), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(AST_VECTOR_GET(&vec, i), static_cast<int>(i) * 10);
    }
    for (size_t i = 13; i < 26; ++i) {
        // Read through elems because these slots lie beyond the element count, though inside the
        // allocated room.
        EXPECT_EQ(vec.elems[i], 0) << "new room is zeroed";
    }

    // The removed value is returned and the element from index 12 moves to index 2, so order is
    // lost. A loop that removes while walking forward must look at the same index again.
    EXPECT_EQ(int_vector_remove_unordered(&vec, 2), 20);
    EXPECT_EQ(AST_VECTOR_GET(&vec, 2), 120) << "the last element fills the gap";
    EXPECT_EQ(AST_VECTOR_SIZE(&vec), 12u);
    int_vector_free(&vec);
    EXPECT_EQ(AST_VECTOR_SIZE(&vec), 0u);
}

TEST_F(StringsTest, VectorThatCannotGrowKeepsItsElements)
{
    struct int_vector vec;
    ASSERT_EQ(int_vector_init(&vec, 1), 0);
    ASSERT_EQ(int_vector_append(&vec, 7), 0);
    pbx_test_fail_allocation(1);
    // The single slot is taken, so this append must allocate. The failure may change neither the
    // count nor the stored element.
    EXPECT_EQ(int_vector_append(&vec, 8), -1);
    EXPECT_EQ(AST_VECTOR_SIZE(&vec), 1u);
    EXPECT_EQ(AST_VECTOR_GET(&vec, 0), 7);
    int_vector_free(&vec);

    pbx_test_fail_allocation(1);
    EXPECT_EQ(int_vector_init(&vec, 4), -1);
    // A failed init leaves no room behind and owns nothing, so there is no matching free here.
    EXPECT_EQ(AST_VECTOR_MAX_SIZE(&vec), 0u);
}

TEST_F(StringsTest, RemainingMsCountsDownToZero)
{
    struct timeval now = ast_tvnow();
    EXPECT_EQ(ast_remaining_ms(now, -1), -1) << "no limit is returned as is";
    // Ten seconds have passed against a limit of five. The result is clamped to 0, since a
    // negative value could be mistaken for the -1 that means no limit.
    EXPECT_EQ(ast_remaining_ms(ast_tv(now.tv_sec - 10, now.tv_usec), 5000), 0);
    int left = ast_remaining_ms(now, 60000);
    EXPECT_LE(left, 60000);
    // The clock runs on between the two calls, so the check allows ten seconds of delay instead of
    // an exact value.
    EXPECT_GT(left, 50000);
    // The difference must be taken across both fields: 1 s gives 1000 ms, and -999999 us divided
    // on its own and cut toward zero gives -999, which would add up to a wrong 1 ms.
    EXPECT_EQ(ast_tvdiff_ms(ast_tv(10, 0), ast_tv(9, 999999)), 0) << "1 us is no millisecond";
    EXPECT_EQ(ast_tvdiff_ms(ast_tv(11, 500000), ast_tv(10, 0)), 1500);
    // The microseconds add up to 1300000, so one second is carried: 1 + 0 + 1 = 2, with 300000
    // left.
    struct timeval sum = ast_tvadd(ast_tv(1, 700000), ast_tv(0, 600000));
    EXPECT_EQ(sum.tv_sec, 2);
    EXPECT_EQ(sum.tv_usec, 300000);
}

} // namespace
