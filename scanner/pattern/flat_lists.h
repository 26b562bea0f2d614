// Many short lists, most of them empty, held in two arrays: where each list
// starts, and every item. Built once from (list, item) pairs; a table of
// tens of thousands of vectors would cost as many allocations and the
// memory of their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vestrel {

template <typename T>
class FlatLists {
 public:
  FlatLists() = default;
  // Each list holds its items in the order the pairs give them.
  FlatLists(std::size_t lists, const std::vector<std::pair<std::uint32_t, T>>& entries) : starts_(lists + 1, 0) {
    for (const auto& entry : entries) ++starts_[entry.first + 1];
    for (std::size_t k = 1; k <= lists; ++k) starts_[k] += starts_[k - 1];
    items_.resize(entries.size());
    std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
    for (const auto& [list, item] : entries) items_[next[list]++] = item;
  }

  std::span<const T> operator[](std::size_t list) const {
    return {items_.data() + starts_[list], items_.data() + starts_[list + 1]};
  }
  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }

 private:
  std::vector<std::uint32_t> starts_;
  std::vector<T> items_;
};

}  // namespace vestrel
