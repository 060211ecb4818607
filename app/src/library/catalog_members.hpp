#pragma once
// A catalog record's members written from a table of their names and the record's fields (a
// std::tie in the same order), one writer per catalog field type; the readers of library_item read
// the same tables.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "library/catalog_json_writer.hpp"

namespace corv {

// False where the writer refuses the value (a number without a finite text, a string it cannot
// write).
inline bool write_field(CatalogJsonWriter& w, const std::string& v) { return w.string(v); }

inline bool write_field(CatalogJsonWriter& w, bool v) {
    w.boolean(v);
    return true;
}

// A count or size of any unsigned width.
template <class T>
    requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
bool write_field(CatalogJsonWriter& w, T v) {
    w.unsigned_number(v);
    return true;
}

inline bool write_field(CatalogJsonWriter& w, std::int64_t v) {
    w.signed_number(v);
    return true;
}

inline bool write_field(CatalogJsonWriter& w, double v) { return w.number(v); }

// Every field as member `names[i]`, in order; stops at the first the writer refuses.
template <std::size_t N, class Fields>
bool write_members(CatalogJsonWriter& w, const std::array<std::string_view, N>& names, const Fields& fields) {
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((ok = ok && (w.key(names[i++]), write_field(w, field))), ...); },
               fields);
    return ok;
}

// A member holding an array of `list`, each element written by `write_one(w, element)`; stops at
// the first the writer refuses.
template <class List, class WriteOne>
bool write_array_member(CatalogJsonWriter& w, std::string_view name, const List& list, WriteOne write_one) {
    w.key(name);
    w.begin_array();
    for (const auto& element : list) {
        w.element();
        if (!write_one(w, element)) return false;
    }
    w.end_array();
    return true;
}

}  // namespace corv
