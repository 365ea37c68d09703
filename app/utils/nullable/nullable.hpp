#pragma once
// Optional values for reply records.

#include <optional>
#include <utility>

namespace nullable {

// A new optional holding a copy of value; never empty, whatever the value (GetNil(0) holds 0).
template <typename T>
std::optional<T> GetNil(T value) {
    return std::optional<T>(std::in_place, std::move(value));
}

}  // namespace nullable
