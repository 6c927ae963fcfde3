// Typed parameters and methods: splitting an argument text into declared
// parameters, quoting, result texts, and what invoke makes of a handler's
// refusal or of whatever it throws.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "osal/CoException.h"
#include "rcApi/CoStringBuilder.h"
#include "rcApi/rcAttrConv.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"

using namespace Vennic;

namespace {

// Each list ends with a null type entry. No length is passed along with a list, so leaving the
// terminator out would let a reader run past the end.
const rcParam::Decl kStrInt[] = {{&rcParamString::TYPE, "s"}, {&rcParamInt::TYPE, "n"}, {nullptr, nullptr}};
const rcParam::Decl kIntOnly[] = {{&rcParamInt::TYPE, "n"}, {nullptr, nullptr}};
const rcParam::Decl kStrOnly[] = {{&rcParamString::TYPE, "attrStr"}, {nullptr, nullptr}};
const rcParam::Decl kThreeStr[] = {{&rcParamString::TYPE, "a"},
                                   {&rcParamString::TYPE, "b"},
                                   {&rcParamString::TYPE, "c"},
                                   {nullptr, nullptr}};

}  // namespace

TEST(RcParams, SplittingTable)
{
    struct Case {
        const rcParam::Decl* list;
        const char* text;
        std::vector<std::string> strs;  // toStr of each parameter
    } cases[] = {
        // one parameter: the whole text, quotes and all
        {kStrOnly, "\"a b\" c", {"\"a b\" c"}},
        {kIntOnly, "42abc", {"42"}},
        {kIntOnly, "7 8", {"7"}},
        {kIntOnly, "abc", {"0"}},
        // quotes group blanks and are dropped
        {kStrInt, "\"a b\" 5", {"a b", "5"}},
        // a quote after an escaping backslash stays, with the backslash
        {kStrInt, "\"say \\\"hi\\\"\" 3", {"say \\\"hi\\\"", "3"}},
        // an even run of backslashes escapes nothing: the quote closes
        {kStrInt, "\"x\\\\\" 5", {"x\\\\", "5"}},
        // three backslashes: the third escapes the quote, so it stays open
        {kStrInt, "\"x\\\\\\\" 5\"", {"x\\\\\\\" 5", "0"}},
        // backslashes do not protect blanks
        {kStrInt, "a\\ b 9", {"a\\", "0"}},
        {kStrInt, "only", {"only", "0"}},
        {kStrInt, "a  5", {"a", "0"}},       // two blanks: an empty token
        {kStrInt, "", {"", "0"}},
        {kStrInt, "a 5 surplus tokens", {"a", "5"}},
        {kThreeStr, " x", {"", "x", ""}},
        {kThreeStr, "\"unterminated a b", {"unterminated a b", "", ""}},
        {kThreeStr, "a \"\" c", {"a", "", "c"}},
        {rcMethod::dudParamList_, "ignored text", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rcParam::Array a(c.list, c.text);
        // The declarations set the number of parameters, not the text: surplus tokens add none,
        // and a short text still gives the full count.
        ASSERT_EQ(a.size(), c.strs.size());
        for (size_t i = 0; i < c.strs.size(); ++i) {
            // Kinds are told apart by the address of their one TYPE object. Numbers are read with
            // getInt, which also shows that the value was converted and not just stored as text.
            if (c.list[i].type == &rcParamInt::TYPE)
                EXPECT_EQ(std::to_string(a[i].getInt()), c.strs[i]) << "parameter " << i;
            else
                EXPECT_EQ(a[i].toStr(), c.strs[i]) << "parameter " << i;
        }
    }
    // A null text leaves the initial values.
    rcParam::Array n(kStrInt, nullptr);
    EXPECT_EQ(n[0].toStr(), "");
    EXPECT_EQ(n[1].getInt(), 0);
}

TEST(RcParams, QuoteAndUnquote)
{
    // Quoting puts a backslash before inner quotes and backslashes and then adds the outer quotes,
    // so a"b grows from three characters to six.
    struct Case {
        const char* plain;
        const char* quoted;
    } cases[] = {
        {"a\"b", "\"a\\\"b\""},
        {"x\\", "\"x\\\\\""},
        {"", "\"\""},
        {"two words", "\"two words\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(rcParamString::quote(c.plain), c.quoted);
        EXPECT_EQ(rcParamString::unquote(c.quoted), c.plain);
    }
    // Null gives no text at all, unlike the empty text above, which becomes a pair of quotes.
    EXPECT_EQ(rcParamString::quote(nullptr), "");
    EXPECT_EQ(rcParamString::unquote(nullptr), "");
    EXPECT_EQ(rcParamString::unquote("a\"b"), "a\"b");   // an inner quote stays
    EXPECT_EQ(rcParamString::unquote("x\\\\"), "x\\");   // the splitting example's token
    EXPECT_EQ(rcParamString::unquote("end\\"), "end");   // a trailing backslash goes

    // A quoted text with blanks and quotes survives a two-parameter call.
    std::string arg = rcParamString::quote("he said \"hi there\"") + " 12";
    rcParam::Array a(kStrInt, arg.c_str());
    // Splitting drops the outer quotes but keeps the backslashes, so whoever wants the plain text
    // must still unquote the token. Its final quote survives because the backslash before it is
    // handled first.
    EXPECT_EQ(rcParamString::unquote(a[0].toStr().c_str()), "he said \"hi there\"");
    EXPECT_EQ(a[1].getInt(), 12);
}

TEST(RcParams, KindsAnswerOnlyTheirOwnType)
{
    struct Case {
        const rcParam::Type* type;
        const char* name;
        const char* text;
        std::string str;
    } cases[] = {
        {&rcParamVoid::TYPE, "void", "x", ""},
        {&rcParamInt::TYPE, "int", "-12x", "-12"},
        {&rcParamLong::TYPE, "long", "9000000000", "9000000000"},
        {&rcParamFloat::TYPE, "float", "1.5", "1.500000"},
        {&rcParamBool::TYPE, "bool", "YES", "true"},
        {&rcParamBool::TYPE, "bool", "no", "false"},
        {&rcParamString::TYPE, "const char *", "\"q\\\"\"", "\"q\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.type->getName(), c.name);
        // The caller owns what create returns, hence the unique_ptr.
        std::unique_ptr<rcParam> p(c.type->create());
        p->setFromStr(c.text);
        // An int stops at the first character that is no digit, a float prints six decimals, and a
        // string keeps its quotes and backslashes as they came.
        EXPECT_EQ(p->toStr(), c.str);
    }
    // No conversion between kinds.
    rcParamInt i;
    i.setInt(5);
    // Setting the wrong kind is silently ignored: the stored 5 stays, and reading it as a long
    // gives 0, not 5.
    i.setLong(7);
    EXPECT_EQ(i.getLong(), 0);
    EXPECT_EQ(i.getInt(), 5);
    rcParamString s;
    s.setFromStr("42");
    // Even a text that looks like a number is not converted on reading.
    EXPECT_EQ(s.getInt(), 0);
    s.setStr(std::string("x"));
    EXPECT_EQ(s.toStr(), "x");
    rcParamBool b;
    b.setInt(1);
    EXPECT_FALSE(b.getBool());
}

TEST(RcParams, StrToBoolAndAttrConversions)
{
    // Case does not matter, but the whole text must match: neither a trailing letter nor a leading
    // blank is forgiven.
    for (const char* t : {"true", "1", "yes", "YES", "On", "TRUE", "tRuE"}) EXPECT_TRUE(coStrToBool(t)) << t;
    for (const char* t : {"false", "no", "2", "", "off", "truex", " true"}) EXPECT_FALSE(coStrToBool(t)) << t;
    EXPECT_FALSE(coStrToBool(static_cast<const char*>(nullptr)));

    // Starts at 9 to show that a text without a number still overwrites the variable with 0 and
    // still returns true.
    int i = 9;
    EXPECT_TRUE(rcAttrFromStr(std::string("abc"), i));
    EXPECT_EQ(i, 0);
    uint32_t u = 0;
    // Unsigned values are read as hexadecimal with or without the 0x prefix, so 1f is 1 * 16 + 15
    // = 31. A decimal text given here would be misread.
    rcAttrFromStr(std::string("1f"), u);
    EXPECT_EQ(u, 31u);
    rcAttrFromStr(std::string("0x1F"), u);
    EXPECT_EQ(u, 31u);
    uint64_t big = 0;
    // Ten hexadecimal digits need 40 bits, so a conversion that went through 32 bits would show.
    rcAttrFromStr(std::string("0xffffffffff"), big);
    EXPECT_EQ(big, 0xffffffffffull);
    EXPECT_EQ(rcAttrToStr(uint64_t(0xffffffffffull)), "0xffffffffff");
    EXPECT_EQ(rcAttrToStr(uint32_t(31)), "0x1f");
    EXPECT_EQ(rcAttrToStr(true), "1");
    // Attributes print floats in short form, unlike rcParamFloat, which would pad this to six
    // decimals.
    EXPECT_EQ(rcAttrToStr(2.5f), "2.5");
    EXPECT_EQ(rcAttrToStr(-3), "-3");
    float f = 0;
    rcAttrFromStr(std::string("2.25"), f);
    EXPECT_EQ(f, 2.25f);
}

// ---- invoke -------------------------------------------------------------

namespace {

// What the handler last received. The initial values differ from what the invoke table passes, so
// a handler that did not run is noticed.
struct Call {
    std::string seenS;
    int seenN = -1;
    void* seenObject = nullptr;
};

enum class Act { Ok, Refuse, ThrowInt, ThrowNullText, ThrowText, ThrowCo, ThrowStd, ThrowBadAlloc,
                 ThrowLong, ThrowULL, ThrowChar, ThrowUChar, ThrowUShort, ThrowDouble };

// The test sets g_act before an invoke and reads g_call after it; the handler does the reverse.
Act g_act = Act::Ok;
Call g_call;

bool handler(void* object, const rcMethod& m, const rcParam::Array& params, rcParam& result)
{
    // The arguments are recorded before acting, so the test can check them for the cases that
    // throw as well.
    g_call.seenObject = object;
    g_call.seenS = params[0].toStr();
    g_call.seenN = params[1].getInt();
    switch (g_act) {
    case Act::Ok:
        result.setInt(params[1].getInt() * 2);
        return true;
    case Act::Refuse:
        // The error text is set on the method, not on the result parameter; invoke hands it out
        // when the handler returns false.
        m.setErrorText("Refused: " + params[0].toStr());
        return false;
    case Act::ThrowInt: throw 7;
    // A thrown null pointer has no text to show and must not be read as a string; the result
    // becomes "Unknown error".
    case Act::ThrowNullText: throw static_cast<const char*>(nullptr);
    case Act::ThrowText: throw "plain text";
    // The first argument is the message, and the rest is formatted into the detail "open x", which
    // shows only in verbose mode.
    case Act::ThrowCo: CO_RAISE(strerror(ENOENT), "open %s", "x");
    case Act::ThrowStd: throw std::runtime_error("runtime");
    case Act::ThrowBadAlloc: throw std::bad_alloc();
    case Act::ThrowLong: throw -5L;
    // The largest 64-bit value: passing it through a signed type would print -1.
    case Act::ThrowULL: throw 18446744073709551615ULL;
    case Act::ThrowChar: throw static_cast<char>(-3);
    // Character types come out as numbers, so this gives "200" and not a letter.
    case Act::ThrowUChar: throw static_cast<unsigned char>(200);
    case Act::ThrowUShort: throw static_cast<unsigned short>(65535);
    // A double is not among the thrown types that are turned into text, so it ends as "Unknown
    // error".
    case Act::ThrowDouble: throw 1.5;
    }
    return false;
}

bool floatHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& r)
{
    r.setFloat(1.5f);
    return true;
}

bool boolHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& r)
{
    r.setBool(true);
    return true;
}

bool voidHandler(void*, const rcMethod&, const rcParam::Array& p, rcParam&)
{
    // Succeeds only without parameters, which shows that a text given to a method that declares
    // none is ignored.
    return p.size() == 0;
}

}  // namespace

TEST(RcMethods, InvokeTurnsEveryOutcomeIntoAResultText)
{
    rcMethod m(nullptr, "Twice", handler, &rcParamInt::TYPE, kStrInt, false);
    // The switch is static and not tied to the method. It must be off here, or the ThrowCo case
    // would carry its detail and not equal the plain strerror text.
    CoException::setVerbose(false);
    struct Case {
        Act act;
        bool ok;
        std::string text;
    } cases[] = {
        {Act::Ok, true, "10"},
        {Act::Refuse, false, "Refused: a b"},
        {Act::ThrowInt, false, "7"},
        {Act::ThrowNullText, false, "Unknown error"},
        {Act::ThrowText, false, "plain text"},
        {Act::ThrowCo, false, strerror(ENOENT)},
        {Act::ThrowStd, false, "runtime"},
        {Act::ThrowBadAlloc, false, strerror(ENOMEM)},
        {Act::ThrowLong, false, "-5"},
        {Act::ThrowULL, false, "18446744073709551615"},
        {Act::ThrowChar, false, "-3"},
        {Act::ThrowUChar, false, "200"},
        {Act::ThrowUShort, false, "65535"},
        {Act::ThrowDouble, false, "Unknown error"},
    };
    int object = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_act = c.act;
        // Cleared for each case, so that values left by the previous one cannot satisfy the checks
        // below.
        g_call = Call();
        // A text left from before must be replaced in each outcome, also when the handler throws.
        std::string out = "stale";
        EXPECT_EQ(m.invoke(&object, "\"a b\" 5", out), c.ok);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(g_call.seenS, "a b");
        EXPECT_EQ(g_call.seenN, 5);
        EXPECT_EQ(g_call.seenObject, &object);
    }
    EXPECT_STREQ(m.getName(), "Twice");
    EXPECT_FALSE(m.isDelayedResult());

    std::string out;
    EXPECT_TRUE(rcMethod(nullptr, "F", floatHandler, &rcParamFloat::TYPE, rcMethod::dudParamList_, false)
                    .invoke(nullptr, "", out));
    EXPECT_EQ(out, "1.500000");
    EXPECT_TRUE(rcMethod(nullptr, "B", boolHandler, &rcParamBool::TYPE, rcMethod::dudParamList_, false)
                    .invoke(nullptr, nullptr, out));
    EXPECT_EQ(out, "true");
    out = "stale";
    // The delayed flag does not change invoke itself: the handler still runs at once, and the void
    // result empties the stale text.
    EXPECT_TRUE(rcMethod(nullptr, "V", voidHandler, &rcParamVoid::TYPE, rcMethod::dudParamList_, true)
                    .invoke(nullptr, "anything at all", out));
    EXPECT_EQ(out, "");
}

TEST(RcMethods, VerboseExceptionTextCarriesTheDetail)
{
    rcMethod m(nullptr, "Twice", handler, &rcParamInt::TYPE, kStrInt, false);
    g_act = Act::ThrowCo;
    CoException::setVerbose(true);
    std::string out;
    EXPECT_FALSE(m.invoke(nullptr, "a 1", out));
    // Switched back before the checks, so that later tests find it off whatever happens here.
    CoException::setVerbose(false);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // plain message comes first.
    EXPECT_EQ(out.rfind(strerror(ENOENT), 0), 0u) << out;
    EXPECT_NE(out.find("open x"), std::string::npos) << out;
}

namespace {

// A parameter kind whose creation runs out of memory.
class ExhaustedType : public rcParam::Type {
public:
    // Throws just as a failed allocation would, so the test needs no real memory shortage.
    rcParam* create() const override { throw std::bad_alloc(); }
    const char* getName() const override { return "exhausted"; }
};
const ExhaustedType kExhausted;
// The int comes first, so when parameters are made in order the failure comes with one of them
// already built.
const rcParam::Decl kExhaustedList[] = {{&rcParamInt::TYPE, "a"}, {&kExhausted, "b"}, {nullptr, nullptr}};

bool neverCalled(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    ADD_FAILURE() << "the handler ran without its parameters";
    return true;
}

}  // namespace

TEST(RcMethods, RunningOutOfMemoryBecomesAnErrorResult)
{
    std::string out;
    rcMethod params(nullptr, "P", neverCalled, &rcParamInt::TYPE, kExhaustedList, false);
    EXPECT_FALSE(params.invoke(nullptr, "1 2", out));
    EXPECT_EQ(out, strerror(ENOMEM));
    // Here the parameter list is empty and the result object is what cannot be made; the handler
    // must not run in this case either.
    rcMethod result(nullptr, "R", neverCalled, &kExhausted, rcMethod::dudParamList_, false);
    out.clear();
    EXPECT_FALSE(result.invoke(nullptr, "", out));
    EXPECT_EQ(out, strerror(ENOMEM));
}

namespace {

// unquote as it was written before it worked in place: the reference.
std::string UnquoteByCopy(const char* text)
{
    if (text == nullptr) return std::string();
    std::string out;
    std::string in(text);
    size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        // A quote is dropped at the first or the last position, each judged alone, so a text with
        // just one outer quote loses that one too.
        if (c == '"' && (i == 0 || i == n - 1)) continue;
        if (c == '\\') {
            // The character after a backslash is taken as it is, even a quote at the very end. A
            // backslash with nothing after it disappears.
            if (i + 1 < n) out += in[++i];
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

TEST(RcParams, UnquotingInPlaceIsUnquoting)
{
    // The two special characters, a blank and two plain letters: five in all, so n % 5 never picks
    // the terminating zero.
    const char alphabet[] = "\"\\ ab";
    for (unsigned seed = 0; seed < 20000; ++seed) {
        std::string text;
        // The base-five digits of the seed, lowest first, choose the characters, and seed % 9 sets
        // a length from 0 to 8. Seed 11 has length 2 and digits 1 and 2, which gives a backslash
        // and a blank. The texts are the same on each run.
        for (unsigned n = seed, length = seed % 9; length > 0; --length, n /= 5) text += alphabet[n % 5];
        std::string inPlace = text;
        rcParamString::unquoteInPlace(inPlace);
        EXPECT_EQ(inPlace, UnquoteByCopy(text.c_str())) << text;
        EXPECT_EQ(rcParamString::unquote(text.c_str()), UnquoteByCopy(text.c_str())) << text;
    }
}

TEST(RcParams, ABigTextIsHandedToItsParameterAndOutOfIt)
{
    const std::string big(3u << 20, 'x');
    // The added tail holds quotes, blanks and a backslash, so the big argument needs escaping and
    // must still stay one token between its neighbours.
    const std::string arg = "node " + rcParamString::quote((big + " \"q\" \\e").c_str()) + " tail";
    static const rcParam::Decl kThree[] = {
        {&rcParamString::TYPE, "a"}, {&rcParamString::TYPE, "b"}, {&rcParamString::TYPE, "c"}, {nullptr, nullptr}};
    rcParam::Array a(kThree, arg.c_str());
    EXPECT_EQ(a[0].toStr(), "node");
    EXPECT_EQ(a[2].toStr(), "tail");
    // Built in a block of its own size.
    std::string taken = a.release(1);
    // release moves the text out and leaves the parameter empty, so it can be taken only once.
    EXPECT_EQ(a[1].toStr(), "");
    // Growing by doubling could leave megabytes unused behind a text of this size; at most 32
    // spare bytes are accepted.
    EXPECT_LE(taken.capacity(), taken.size() + 32);
    rcParamString::unquoteInPlace(taken);
    EXPECT_EQ(taken, big + " \"q\" \\e");
}

TEST(RcMethods, AnArgumentUsedUpIsSpentBeforeTheHandlerRuns)
{
    // Static, because lambdas without captures can still reach these and the handler has to
    // convert to a plain function pointer.
    static bool spentFirst = false;
    static bool spent = false;
    static const rcParam::Decl kTwo[] = {{&rcParamString::TYPE, "a"}, {&rcParamString::TYPE, "b"}, {nullptr, nullptr}};
    rcMethod method(nullptr, "m",
                    [](void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
                        // Keeps the state at the handler's entry; looking at spent after invoke
                        // would not tell which of the two ran first.
                        spentFirst = spent;
                        // The parameter still has its text after the callback has run, so it
                        // cannot depend on the argument text. Both the release and the adoption
                        // hand the string on.
                        result.adoptStr(p.release(1) + "!");
                        return true;
                    },
                    &rcParamString::TYPE, kTwo, false);
    std::string result;
    EXPECT_TRUE(method.invoke(nullptr, "x yes", [] { spent = true; }, result));
    EXPECT_TRUE(spentFirst);
    EXPECT_EQ(result, "yes!");
}

TEST(RcStringBuilder, ReleaseHandsTheBytesOverAndStartsAfresh)
{
    // Starting at 16 bytes makes the builder grow many times on the way to 100000 characters.
    CoStringBuilder builder(16);
    for (int i = 0; i < 100000; ++i) builder.appendChar(static_cast<char>('a' + i % 26));
    size_t length = 0;
    // The caller now owns the block and must give it back with free, not delete.
    char* held = builder.release(length);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(length, 100000u);
    // strlen agrees with the reported length, so the block handed over ends with a zero byte.
    EXPECT_EQ(std::strlen(held), 100000u);
    EXPECT_EQ(held[25], 'z');
    std::free(held);
    EXPECT_EQ(builder.length(), 0u);
    // The builder is back at its starting size and does not share the released block, so it can be
    // filled again.
    EXPECT_EQ(builder.size(), 16u);
    builder.append("next", 4);
    EXPECT_STREQ(builder.c_str(), "next");
}
