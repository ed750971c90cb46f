// The parameter and result types of a member-function pointer.
#pragma once

#include <tuple>
#include <type_traits>

namespace trelk {

// Tag naming a method's parameter list as one type.
template <class... Args>
struct FunctionParams {};

template <class F>
struct MethodTraits;

template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...)> {
    using Result = R;
    using Class = C;
    using Params = FunctionParams<A...>;
    // The arguments as a call's reader holds them: without references and cv.
    using ArgTuple = std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>;
    using ParamTuple = std::tuple<A...>;
};

// The qualified methods share the unqualified one's types.
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const noexcept> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) &> : MethodTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const&> : MethodTraits<R (C::*)(A...)> {};

}  // namespace trelk
