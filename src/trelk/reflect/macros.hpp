// Preprocessor helper: TRELK_FOR_EACH(m, a, b, c) expands to m(a), m(b), m(c) (up to 64 items).
#pragma once

// Forces one more scan of its argument. Some preprocessors hand __VA_ARGS__ on as a single
// argument, and the extra scan splits it at its commas again.
#define TRELK_PP_EXPAND(x) x
// Pasting with ## takes its operands as written, without expanding them, so this macro is not
// called directly with a macro call as operand.
#define TRELK_PP_CAT_(a, b) a##b
// The extra level expands both arguments before the paste: TRELK_FE_ and a count that expands to 3
// give TRELK_FE_3, where a direct paste would join the unexpanded name of the counting macro.
#define TRELK_PP_CAT(a, b) TRELK_PP_CAT_(a, b)

// Counts its arguments by letting them push the descending list to the right. With a, b, c in
// front, the 65th position falls on the 62nd number of the list, which is 3. An empty call still
// counts as 1, and above 64 arguments the 65th argument itself would come out in place of a count.
// A comma outside parentheses separates items, so a template type with two arguments counts as
// two.
#define TRELK_PP_NARGS(...)                                                                                          \
    TRELK_PP_EXPAND(TRELK_PP_NARGS_(__VA_ARGS__, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,  \
                                    47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,    \
                                    27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7,   \
                                    6, 5, 4, 3, 2, 1))
// N is the 65th parameter; the 64 before it only take up places, and the list passed in must run
// from 64 down to 1 to match them.
#define TRELK_PP_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20,   \
                        _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38,     \
                        _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56,     \
                        _57, _58, _59, _60, _61, _62, _63, _64, N, ...)                                               \
    N

// The end of the chain adds no comma, so the whole expansion fits an initialiser list as it is.
#define TRELK_FE_1(m, x) m(x)
// Each count needs a macro of its own, because a macro is not expanded again inside its own
// expansion. Every step applies m to the first item and passes the rest to the step one lower,
// which keeps the items in order.
#define TRELK_FE_2(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_1(m, __VA_ARGS__))
// The number must equal the count of items: given a, b, c this yields m(a), m(b), m(c), but with
// only a and b the last step would produce an empty m().
#define TRELK_FE_3(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_2(m, __VA_ARGS__))
#define TRELK_FE_4(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_3(m, __VA_ARGS__))
#define TRELK_FE_5(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_4(m, __VA_ARGS__))
#define TRELK_FE_6(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_5(m, __VA_ARGS__))
#define TRELK_FE_7(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_6(m, __VA_ARGS__))
#define TRELK_FE_8(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_7(m, __VA_ARGS__))
#define TRELK_FE_9(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_8(m, __VA_ARGS__))
#define TRELK_FE_10(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_9(m, __VA_ARGS__))
#define TRELK_FE_11(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_10(m, __VA_ARGS__))
#define TRELK_FE_12(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_11(m, __VA_ARGS__))
#define TRELK_FE_13(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_12(m, __VA_ARGS__))
#define TRELK_FE_14(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_13(m, __VA_ARGS__))
#define TRELK_FE_15(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_14(m, __VA_ARGS__))
#define TRELK_FE_16(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_15(m, __VA_ARGS__))
#define TRELK_FE_17(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_16(m, __VA_ARGS__))
#define TRELK_FE_18(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_17(m, __VA_ARGS__))
#define TRELK_FE_19(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_18(m, __VA_ARGS__))
#define TRELK_FE_20(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_19(m, __VA_ARGS__))
#define TRELK_FE_21(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_20(m, __VA_ARGS__))
#define TRELK_FE_22(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_21(m, __VA_ARGS__))
#define TRELK_FE_23(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_22(m, __VA_ARGS__))
#define TRELK_FE_24(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_23(m, __VA_ARGS__))
#define TRELK_FE_25(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_24(m, __VA_ARGS__))
#define TRELK_FE_26(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_25(m, __VA_ARGS__))
#define TRELK_FE_27(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_26(m, __VA_ARGS__))
#define TRELK_FE_28(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_27(m, __VA_ARGS__))
#define TRELK_FE_29(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_28(m, __VA_ARGS__))
#define TRELK_FE_30(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_29(m, __VA_ARGS__))
#define TRELK_FE_31(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_30(m, __VA_ARGS__))
#define TRELK_FE_32(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_31(m, __VA_ARGS__))
// TRELK_PP_EXPAND can nest down the chain because a macro's argument is fully expanded before the
// macro's own body is rescanned, when its name is not yet blocked.
#define TRELK_FE_33(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_32(m, __VA_ARGS__))
#define TRELK_FE_34(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_33(m, __VA_ARGS__))
#define TRELK_FE_35(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_34(m, __VA_ARGS__))
#define TRELK_FE_36(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_35(m, __VA_ARGS__))
#define TRELK_FE_37(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_36(m, __VA_ARGS__))
#define TRELK_FE_38(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_37(m, __VA_ARGS__))
#define TRELK_FE_39(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_38(m, __VA_ARGS__))
#define TRELK_FE_40(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_39(m, __VA_ARGS__))
#define TRELK_FE_41(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_40(m, __VA_ARGS__))
#define TRELK_FE_42(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_41(m, __VA_ARGS__))
#define TRELK_FE_43(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_42(m, __VA_ARGS__))
#define TRELK_FE_44(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_43(m, __VA_ARGS__))
#define TRELK_FE_45(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_44(m, __VA_ARGS__))
#define TRELK_FE_46(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_45(m, __VA_ARGS__))
#define TRELK_FE_47(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_46(m, __VA_ARGS__))
#define TRELK_FE_48(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_47(m, __VA_ARGS__))
#define TRELK_FE_49(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_48(m, __VA_ARGS__))
#define TRELK_FE_50(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_49(m, __VA_ARGS__))
#define TRELK_FE_51(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_50(m, __VA_ARGS__))
#define TRELK_FE_52(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_51(m, __VA_ARGS__))
#define TRELK_FE_53(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_52(m, __VA_ARGS__))
#define TRELK_FE_54(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_53(m, __VA_ARGS__))
#define TRELK_FE_55(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_54(m, __VA_ARGS__))
#define TRELK_FE_56(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_55(m, __VA_ARGS__))
#define TRELK_FE_57(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_56(m, __VA_ARGS__))
#define TRELK_FE_58(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_57(m, __VA_ARGS__))
#define TRELK_FE_59(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_58(m, __VA_ARGS__))
#define TRELK_FE_60(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_59(m, __VA_ARGS__))
#define TRELK_FE_61(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_60(m, __VA_ARGS__))
#define TRELK_FE_62(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_61(m, __VA_ARGS__))
#define TRELK_FE_63(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_62(m, __VA_ARGS__))
// The longest step sets the limit; raising it also needs another placeholder in TRELK_PP_NARGS_
// and a higher first number in TRELK_PP_NARGS.
#define TRELK_FE_64(m, x, ...) m(x), TRELK_PP_EXPAND(TRELK_FE_63(m, __VA_ARGS__))

// Counts, pastes, then calls: for a and b the count is 2, the paste gives TRELK_FE_2, and the call
// gives m(a), m(b). The macro m must not use TRELK_FOR_EACH itself, since that name stays
// unexpanded in here. TRELK_ENUM sizes its array with the same count.
#define TRELK_FOR_EACH(m, ...) TRELK_PP_EXPAND(TRELK_PP_CAT(TRELK_FE_, TRELK_PP_NARGS(__VA_ARGS__))(m, __VA_ARGS__))
