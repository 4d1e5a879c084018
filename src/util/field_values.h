// A small map from field name to value kept as one contiguous array, in the
// order the fields were first set. A device tick produces a few dozen fields,
// always in the same order: building this costs one allocation where a hash
// map costs one per field, and a reader that walks the fields in that order
// (the live cache) finds each at the position it had the tick before.
// Lookups by name scan the array, which for a few dozen short names is as
// fast as hashing the name.
//
// The interface is the subset of std::unordered_map<std::string, double> the
// code uses (find, at, count, operator[], emplace, insert_or_assign, erase,
// iteration over pairs), so value maps read as before; Append adds a field
// the caller knows is new without the scan. Equality ignores order.
//
// Not thread-safe; share it as immutable (the live cache hands one tick's
// map to every change subscriber behind a pointer to const).
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvaro::util {

class FieldValues {
 public:
  using value_type = std::pair<std::string, double>;
  using Items = std::vector<value_type>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  FieldValues() = default;
  // Like a map built from the list: a repeated name keeps its first value.
  FieldValues(std::initializer_list<value_type> init) {
    items_.reserve(init.size());
    for (const auto& [k, v] : init) emplace(k, v);
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  iterator find(std::string_view key) {
    return std::find_if(items_.begin(), items_.end(), [key](const value_type& e) { return e.first == key; });
  }
  const_iterator find(std::string_view key) const {
    return std::find_if(items_.begin(), items_.end(), [key](const value_type& e) { return e.first == key; });
  }
  std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }

  double& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FieldValues::at");
    return it->second;
  }
  double at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FieldValues::at");
    return it->second;
  }
  // The field's value, added as 0 when absent.
  double& operator[](std::string_view key) {
    auto it = find(key);
    if (it != end()) return it->second;
    return items_.emplace_back(std::string(key), 0.0).second;
  }

  // Adds the field unless present; returns where it is and whether it was
  // added.
  std::pair<iterator, bool> emplace(std::string_view key, double value) {
    auto it = find(key);
    if (it != end()) return {it, false};
    items_.emplace_back(std::string(key), value);
    return {items_.end() - 1, true};
  }
  std::pair<iterator, bool> insert_or_assign(std::string_view key, double value) {
    auto r = emplace(key, value);
    if (!r.second) r.first->second = value;
    return r;
  }
  // Adds a field the caller knows is not there yet (no scan).
  void Append(std::string_view key, double value) { items_.emplace_back(std::string(key), value); }
  std::size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  // The same fields with the same values, in any order.
  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  Items items_;
};

}  // namespace telvaro::util
