#pragma once
// One visitor of several lambdas, for std::visit over a request's operations.

namespace corv {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments from its initialisers yet.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace corv
