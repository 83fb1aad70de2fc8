// Looking objects up by name.
#pragma once

#include <iterator>
#include <vector>

namespace plindo::utils::objects {

// Those objects of `objects` (a range of shared pointers to things with a
// name()) whose name() equals `name`, in the range's order; possibly empty.
// Null pointers are skipped.
template <class Range, class Name>
auto find(const Range& objects, const Name& name) {
  using Ptr = std::decay_t<decltype(*std::begin(objects))>;
  std::vector<Ptr> found;
  for (const auto& obj : objects) {
    if (obj && obj->name() == name) found.push_back(obj);
  }
  return found;
}

}  // namespace plindo::utils::objects
