// A growable array of UTF-16 code units for scratch texts that are rebuilt
// for every file (the deep pass's source text and view): growing never
// zero-fills, and clearing keeps the memory for the next file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vestrel {

class UnitBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  char16_t* data() { return data_.get(); }
  const char16_t* data() const { return data_.get(); }
  std::u16string_view view() const { return {data_.get(), size_}; }

  char16_t back() const { return data_[size_ - 1]; }
  void push_back(char16_t unit) {
    if (size_ == capacity_) Reserve(size_ + 1);
    data_[size_++] = unit;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  // Shortens the text, or lengthens it over units already written past its
  // end (through data(), within the capacity).
  void SetSize(std::size_t size) { size_ = size; }

  // Room for at least this many units; what is held stays.
  void Reserve(std::size_t units) {
    if (units <= capacity_) return;
    const std::size_t capacity = std::max(units, capacity_ + capacity_ / 2);
    std::unique_ptr<char16_t[]> grown(new char16_t[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(char16_t));
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  // Gives memory back when a large file left more than this many units.
  void Trim(std::size_t keepUnits) {
    if (capacity_ <= keepUnits) return;
    data_.reset();
    capacity_ = 0;
    size_ = 0;
  }

 private:
  std::unique_ptr<char16_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vestrel
