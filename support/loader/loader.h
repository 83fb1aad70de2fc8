// The clean-file loader: reads a clean file (or takes a parsed clean mapping),
// validates it against the clean-file schema and returns the clean
// configuration that the rest of the system reads.
#pragma once

#include <memory>

#include "host/node.h"
#include "host/topology.h"

namespace plindo::glimmet::loader {

class GlimmetFileLoader {
 public:
  // Both hold the logger "plindo.glimmet.loader" at warning.
  GlimmetFileLoader();
  // The testbed the clean file is meant for; kept for the caller, not read.
  explicit GlimmetFileLoader(std::shared_ptr<plindo::topology::Testbed> testbed);

  const std::shared_ptr<plindo::topology::Testbed>& testbed() const { return testbed_; }

  // `path_or_mapping`: a clean-file path (text), a parsed clean mapping, or
  // null (an empty clean configuration). Returns a new clean configuration:
  //  - validated once against production_clean_schema (the input itself is
  //    never changed: a copy is validated);
  //  - every clean definition under `cleaners` and every entry under
  //    `vodavuv` holds its loaded class under `class`, in place of `module`;
  //  - every clean definition holds `devices` (an empty list when the file
  //    names none);
  //  - `cleaners` and `devices` are always present.
  // A file that cannot be read or parsed, or content that fails the schema,
  // raises one plindo::glimmet::exceptions::YamlConfigError naming the file
  // (or "clean configuration" for a mapping) and, for a schema failure, the
  // key path at fault; the underlying error is its cause. Any other kind of
  // argument raises plindo::TypeError.
  Node load(const Node& path_or_mapping) const;

 private:
  std::shared_ptr<plindo::topology::Testbed> testbed_;
};

}  // namespace plindo::glimmet::loader
