// The clean file: its structure as one schema, the validation and
// normalisation of its image blocks, the loading of classes by dotted path,
// and the device types that make a logical device virtual.
#pragma once

#include <string>
#include <vector>

#include "host/node.h"
#include "host/schemaengine.h"

namespace plindo::glimmet::schema {

// The package marker every module of the package sets.
inline constexpr bool glimmet_infra = true;

// Device types that make a device of a logical testbed virtual, in this order.
extern const std::vector<std::string> allowed_virtual_device_types;

// The cardinality word that stands for "any number of images".
inline constexpr const char* DEVICE_IMAGE_ROLE_CARDINALITY_ANY = "ANY";

// The structure of the clean file. `module` keys are replaced by the loaded
// class (through plindo::import_from_name), `images` keys by the normalised
// image block (validate_images), a text `extends` by a one-element list.
extern const plindo::utils::schemaengine::Schema production_clean_schema;

// A new one-element list holding `value` when it is text; otherwise `value` itself.
Node str_or_list(const Node& value);

// The class that a dotted path "pkg.module.Class" names, as a tree value
// holding its plindo::ClassInfo. A path that cannot be loaded (a path that is
// not made of dotted identifiers is refused before anything is loaded) raises
// YamlConfigError "Cannot translate '<name>' into a callable object/class"
// while the loading error is handled, so that error is its context. A name
// without a dot raises plindo::ValueError. Other errors pass through.
Node translate(const std::string& name);

// A validator for schemas: returns a text value unchanged when `expression`
// matches at its start (not necessarily to its end), raises YamlConfigError
// "Value '<value>' does not match regex '<expression>'" otherwise, and
// plindo::TypeError for a value that is not text. The expression is compiled
// when a value is matched; an invalid one raises plindo::ValueError then.
class RegexValidator {
 public:
  explicit RegexValidator(std::string expression) : expression_(std::move(expression)) {}
  const std::string& expression() const { return expression_; }
  Node operator()(const Node& value) const;

 private:
  std::string expression_;
};
RegexValidator regex(std::string expression);

// The image-block validation. All three raise
// plindo::glimmet::exceptions::CleanImageValidationError for an invalid block;
// a pattern that is not text or not a valid expression, an image name that is
// not text when a pattern is applied, a `file` that is neither text nor a list
// and a `role_defaults` that is neither a mapping nor null raise
// plindo::TypeError or plindo::ValueError instead.
//
// The normalised block: a text becomes a one-element list; a list is returned
// unchanged (the same list); a mapping gives a new mapping of its roles (the
// `role_defaults` entry is removed from the caller's mapping first).
Node validate_images(const Node& images);
// One role given as a mapping or null, resolved against the block's defaults
// (a mapping or null); neither is changed.
Node validate_extended_image_content(const Node& content, const std::string& role, const Node& role_defaults);
// The tests of a role's image names: include and exclude patterns (empty
// values test nothing), then the cardinality.
void validate_extended_images(const Node& images, const Node& include, const Node& exclude,
                              const std::string& role, const Node& cardinality);

}  // namespace plindo::glimmet::schema
