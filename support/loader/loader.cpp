#include "support/loader/loader.h"

#include <fmt/format.h>

#include "host/error.h"
#include "host/log.h"
#include "host/schemaengine.h"
#include "host/yaml.h"
#include "schema/schema.h"
#include "support/exceptions.h"

namespace plindo::glimmet::loader {

using exceptions::YamlConfigError;

namespace {

// The definition with `module` replaced, in its place, by `class`: readers
// take the loaded class from `class`, and the plug-in's settings are then
// exactly the definition's other entries. `class` is reserved for the loaded
// class, so a `class` written in the file gives way to it.
Node with_class(const Node& definition) {
  Node out = Node::map();
  for (const auto& [key, value] : definition.map_items()) {
    if (key == "class") continue;
    out[key == "module" ? "class" : key] = value;
  }
  return out;
}

void place_classes(Node& section) {
  if (!section.is_map()) return;
  for (auto& item : section.map_items()) item.second = with_class(item.second);
}

// The engine maps each definition's `devices` to its cleaner; a definition
// that names none serves no device rather than failing the clean later.
void give_every_definition_devices(Node& cleaners) {
  for (auto& item : cleaners.map_items())
    if (!item.second.contains("devices")) item.second["devices"] = Node::list();
}

plindo::log::Logger logger() { return plindo::log::getLogger("plindo.glimmet.loader"); }

}  // namespace

GlimmetFileLoader::GlimmetFileLoader() { logger().set_level(plindo::log::WARNING); }

GlimmetFileLoader::GlimmetFileLoader(std::shared_ptr<plindo::topology::Testbed> testbed)
    : testbed_(std::move(testbed)) {
  logger().set_level(plindo::log::WARNING);
}

Node GlimmetFileLoader::load(const Node& path_or_mapping) const {
  if (path_or_mapping.is_null()) return Node::map({{"cleaners", Node::map()}, {"devices", Node::map()}});

  Node raw;
  std::string source;
  if (path_or_mapping.is_str()) {
    const std::string& path = path_or_mapping.as_str();
    source = "Clean file " + py_repr_str(path);
    logger().debug("Loading clean file {}", py_repr_str(path));
    try {
      raw = plindo::utils::yaml::Loader().loads(plindo::utils::yaml::read_input_file(path), path);
    } catch (const std::exception& e) {
      YamlConfigError err(fmt::format("{} cannot be loaded: {}", source, e.what()));
      err.set_cause(std::current_exception());
      throw err;
    }
  } else if (path_or_mapping.is_map()) {
    source = "Clean configuration";
    // Validation changes what it is given (image blocks lose role_defaults);
    // the caller's mapping stays as it was.
    raw = path_or_mapping.deep_copy();
  } else {
    throw plindo::TypeError(fmt::format("a clean file path or a clean mapping is needed, got {} {}",
                                        path_or_mapping.type_name(), path_or_mapping.repr()));
  }

  Node config;
  try {
    config = schema::production_clean_schema.validate(raw);
  } catch (const plindo::utils::schemaengine::SchemaError& e) {
    YamlConfigError err(fmt::format("{} is not valid: {}", source, e.what()));
    err.set_cause(std::current_exception());
    throw err;
  }

  place_classes(config["cleaners"]);
  give_every_definition_devices(config["cleaners"]);
  if (config.contains("vodavuv")) place_classes(config["vodavuv"]);
  if (!config.contains("devices")) config["devices"] = Node::map();
  return config;
}

}  // namespace plindo::glimmet::loader
