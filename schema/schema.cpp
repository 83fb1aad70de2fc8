/*
 * Checks clean-configuration YAML nodes. The schema map is built once at static initialisation,
 * and every `images` entry under devices and groups goes through validate_images. validate_images
 * turns an image block into one normal form. Text becomes a one-item list, a list passes through
 * unchanged, and a mapping is handled role by role, with its role_defaults removed first.
 * validate_extended_image_content merges one role with those defaults and enforces the
 * file/base_dir rules. It then hands file lists to validate_extended_images, which checks each
 * name against anchored PCRE2 include/exclude patterns and checks the count against the
 * cardinality. Format faults raise CleanImageValidationError; values of the wrong kind raise
 * TypeError or ValueError.
 */
#include "schema/schema.h"

// pcre2.h reads this macro when it is included, to choose the 8-bit function names, so the define
// must come before the include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <memory>

#include "host/error.h"
#include "host/registry.h"
#include "support/exceptions.h"

namespace plindo::glimmet::schema {

using exceptions::CleanImageValidationError;
using exceptions::YamlConfigError;
namespace se = plindo::utils::schemaengine;

namespace {

// A compiled pattern. Matching is anchored at the first character of the
// subject and need not reach its end; names are UTF-8 text.
class Pattern {
 public:
  // Compiles once with UTF and PCRE2_MATCH_INVALID_UTF. With that option, subjects that are not
  // valid UTF-8 are still matched rather than rejected. A compile failure becomes a ValueError
  // carrying the PCRE2 message and the offset in the expression.
  explicit Pattern(const std::string& expression) : expression_(expression) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      throw plindo::ValueError(fmt::format("invalid regular expression {}: {} at offset {}",
                                           py_repr_str(expression), reinterpret_cast<const char*>(buf),
                                           offset));
    }
    // Sized from the pattern and reused by every matches_start call on this object.
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  // The object owns raw PCRE2 pointers freed in the destructor, so a copy would free them twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // PCRE2_ANCHORED at offset 0 makes the match start at the first byte, with nothing requiring it
  // to reach the end. For example, "abc" matches "abcdef" but not "xabc". A result of zero or more
  // is a match and NOMATCH is a miss. Any other negative code, such as a hit limit, becomes a
  // RuntimeError.
  bool matches_start(const std::string& subject) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_ANCHORED, data_, nullptr);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    throw plindo::RuntimeError(fmt::format("regular expression {} failed on {}: {}", py_repr_str(expression_),
                                           py_repr_str(subject), reinterpret_cast<const char*>(buf)));
  }

 private:
  std::string expression_;
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Turns a non-text include or exclude (e.g. 5) into a TypeError before any compile is tried.
std::string pattern_text(const Node& pattern, const char* what) {
  if (!pattern.is_str())
    throw plindo::TypeError(
        fmt::format("{} pattern must be text, got {} {}", what, pattern.type_name(), pattern.repr()));
  return pattern.as_str();
}

// The returned reference lives inside `name`, so it is valid only while that node is.
const std::string& image_name(const Node& name, const std::string& role) {
  if (!name.is_str())
    throw plindo::TypeError(
        fmt::format("image names of role {} must be text, got {} {}", role, name.type_name(), name.repr()));
  return name.as_str();
}

// ASCII-only upper-casing, so "any" and "Any" both become "ANY"; bytes outside a-z are left as
// they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Node import_class(const Node& value) {
  if (!value.is_str())
    throw plindo::TypeError(
        fmt::format("expected a dotted class path as text, got {} {}", value.type_name(), value.repr()));
  return plindo::import_from_name(value.as_str());
}

// Adapts validate_images to the single-argument callable that Use expects.
Node images_rule(const Node& value) { return validate_images(value); }

// The Any() key with an Any() value in each inner map accepts keys not listed. Of the top-level
// keys, only "cleaners" is not wrapped in Optional.
se::Schema build_production_clean_schema() {
  using se::Any;
  using se::Int;
  using se::List;
  using se::Map;
  using se::Optional;
  using se::Use;
  return Map({
      {Optional("extends"), Use(str_or_list, "str_or_list")},
      {Optional("clean_devices"), List()},
      {"cleaners", Map({{Any(), Map({{"module", Use(import_class, "import_from_name")},
                                     {Optional("devices"), List()},
                                     {Optional("groups"), List()},
                                     {Optional("timeout"), Int()},
                                     {Any(), Any()}})}})},
      {Optional("devices"), Map({{Any(), Map({{Optional("images"), Use(images_rule, "validate_images")},
                                              {Optional("timeout"), Int()},
                                              {Any(), Any()}})}})},
      {Optional("groups"), Map({{Any(), Map({{"devices", List()},
                                             {Optional("images"), Use(images_rule, "validate_images")},
                                             {Optional("timeout"), Int()},
                                             {Any(), Any()}})}})},
      {Optional("vodavuv"),
       Map({{Any(), Map({{"module", Use(import_class, "import_from_name")}, {Any(), Any()}})}})},
  });
}

}  // namespace

const std::vector<std::string> allowed_virtual_device_types = {
    "bex",  "bex_trafsim", "orv_emul", "orv_emul_trafsim", "orvv",    "orvv_trafsim", "zelkv",
    "qelm", "orvkv",       "vrx4400",  "orvkv7z",          "lumbrel", "zt5500v"};

// Built once during static initialisation, from the function above.
const se::Schema production_clean_schema = build_production_clean_schema();

// Only text is wrapped; null, lists and every other kind come back unchanged.
Node str_or_list(const Node& value) {
  if (value.is_str()) return Node::list({value});
  return value;
}

// A name with no dot is refused as a ValueError before any import is tried. Import and attribute
// failures become YamlConfigError; other errors propagate as they are.
Node translate(const std::string& name) {
  if (name.find('.') == std::string::npos)
    throw plindo::ValueError(fmt::format(
        "Cannot translate {}: a class path needs a module path before its last dot", py_repr_str(name)));
  try {
    return plindo::import_from_name(name);
  } catch (const plindo::ImportError&) {
    throw YamlConfigError(fmt::format("Cannot translate '{}' into a callable object/class", name));
  } catch (const plindo::AttributeError&) {
    throw YamlConfigError(fmt::format("Cannot translate '{}' into a callable object/class", name));
  }
}

// Compiles a fresh Pattern on each call and uses the same anchored start match, returning the
// input node itself when it matches.
Node RegexValidator::operator()(const Node& value) const {
  if (!value.is_str())
    throw plindo::TypeError(fmt::format("expected text to match against regex {}, got {} {}",
                                        py_repr_str(expression_), value.type_name(), value.repr()));
  if (Pattern(expression_).matches_start(value.as_str())) return value;
  throw YamlConfigError("Value '" + value.str() + "' does not match regex '" + expression_ + "'");
}

RegexValidator regex(std::string expression) { return RegexValidator(std::move(expression)); }

// ---- image blocks -----------------------------------------------------------

Node validate_images(const Node& images) {
  // Text is wrapped, while a list is returned as the very same node, not a copy.
  if (images.is_str()) return Node::list({images});
  if (images.is_list()) return images;
  if (images.is_map()) {
    // pop changes the caller's mapping. role_defaults is therefore gone from it even when a later
    // role throws, and a second call on the same mapping sees no defaults.
    Node block = images;  // shares the caller's mapping: role_defaults leaves it
    Node defaults = block.contains("role_defaults") ? block.pop("role_defaults") : Node::map();
    Node result = Node::map();
    const auto roles = block.map_items();  // a copy of the entries: validation must not see later changes
    // Roles are visited in mapping order. The first role that throws ends the call, and results
    // built for earlier roles are discarded.
    for (const auto& [role, value] : roles) {
      if (value.is_str()) {
        result[role] = Node::list({value});
      } else if (value.is_list()) {
        // Rebuilt as a new list, so the result does not share the role's own list node.
        result[role] = Node::list(value.list_items());
      } else if (value.is_map() || value.is_null()) {
        // Roles whose value is of any other kind (int, bool, float) are left out of the result
        // silently.
        result[role] = validate_extended_image_content(value, role, defaults);
      }
    }
    return result;
  }
  // Reached for null, numbers and booleans; the type name appears in the message, e.g. "Unknown
  // image type NoneType.".
  throw CleanImageValidationError(fmt::format("Unknown image type {}.", images.type_name()));
}

Node validate_extended_image_content(const Node& content, const std::string& role,
                                     const Node& role_defaults) {
  // A null role and null defaults both act as empty mappings, so {os: null} yields
  // {'transfer_options': {}}.
  Node own = content.is_null() ? Node::map() : content;
  Node defaults = role_defaults.is_null() ? Node::map() : role_defaults;
  if (!own.is_map())
    throw plindo::TypeError(
        fmt::format("image role {} must be a mapping, got {} {}", role, own.type_name(), own.repr()));
  if (!defaults.is_map())
    throw plindo::TypeError(
        fmt::format("role_defaults must be a mapping, got {} {}", defaults.type_name(), defaults.repr()));
  // A key present in the role wins even when its value is null.
  auto resolve = [&](const std::string& key, Node fallback) -> Node {
    if (own.contains(key)) return own.at(key);
    if (defaults.contains(key)) return defaults.at(key);
    return fallback;
  };

  // Tested by truthiness, so an empty string or null file counts as absent. A file from
  // role_defaults clashes with the role's own base_dir just as if the role held both.
  Node file = resolve("file", Node());
  Node base_dir = resolve("base_dir", Node());
  if (file.truthy() && base_dir.truthy())
    throw CleanImageValidationError(
        fmt::format("Cannot specify both file and base_dir for image role {}.", role));
  Node include = resolve("include", Node());
  Node exclude = resolve("exclude", Node());
  Node cardinality = resolve("cardinality", Node());
  // Falls back to an empty map only when neither the role nor the defaults has the key; an
  // explicit null is kept as null.
  Node transfer_options = resolve("transfer_options", Node::map());

  // Only non-empty text is wrapped; other truthy kinds reach the list check below and fail there.
  if (file.is_str() && file.truthy()) file = Node::list({file});

  Node result = Node::map();
  // Assigned first, so transfer_options is always the first key of the result.
  result["transfer_options"] = transfer_options;
  if (file.truthy()) {
    if (!file.is_list())
      throw plindo::TypeError(fmt::format("file of image role {} must be text or a list of texts, got {} {}",
                                          role, file.type_name(), file.repr()));
    // Names are checked before they are stored. In this branch include, exclude and cardinality
    // are used for checking only and are not copied into the result.
    validate_extended_images(file, include, exclude, role, cardinality);
    result["file"] = file;
  }
  // Only one of the two branches can run, since both being truthy was refused above. Cardinality
  // is checked before include. Their values are not checked here, so 0 or 'whatever' are accepted
  // and exclude may stay null.
  if (base_dir.truthy()) {
    if (cardinality.is_null())
      throw CleanImageValidationError(
          fmt::format("Since base_dir is specified for role {}, cardinality must also be specified.", role));
    if (include.is_null())
      throw CleanImageValidationError(
          fmt::format("Since base_dir is specified for role {}, include must also be specified.", role));
    result["base_dir"] = base_dir;
    result["include"] = include;
    result["exclude"] = exclude;
    result["cardinality"] = cardinality;
  }
  return result;
}

void validate_extended_images(const Node& images, const Node& include, const Node& exclude,
                              const std::string& role, const Node& cardinality) {
  if (!images.is_list())
    throw plindo::TypeError(
        fmt::format("images of role {} must be a list, got {} {}", role, images.type_name(), images.repr()));
  // Compiled when first applied, as a bad pattern is only an error once used.
  std::unique_ptr<Pattern> inc, exc;
  // Each name is tried against include, then exclude. The first failing name throws, so name
  // faults are reported before any count fault.
  for (const Node& name : images.list_items()) {
    if (include.truthy()) {
      // Compiled at most once per call, and only if some name reaches it, so an empty list never
      // compiles a bad pattern.
      if (!inc) inc = std::make_unique<Pattern>(pattern_text(include, "include"));
      // A non-text name is a TypeError only when a pattern is applied to it; without patterns
      // names are not inspected.
      if (!inc->matches_start(image_name(name, role)))
        throw CleanImageValidationError(
            fmt::format("Clean image {} does not pass the inclusion pattern {} for role {}.", name.str(),
                        include.str(), role));
    }
    if (exclude.truthy()) {
      if (!exc) exc = std::make_unique<Pattern>(pattern_text(exclude, "exclude"));
      if (exc->matches_start(image_name(name, role)))
        throw CleanImageValidationError(
            fmt::format("Clean image {} unexpectedly passes the exclusion pattern {} for role {}.",
                        name.str(), exclude.str(), role));
    }
  }
  // Falsy cardinalities (0, false, '', null) skip the count check entirely.
  if (!cardinality.truthy()) return;
  if (cardinality.is_int() || cardinality.is_bool()) {
    // A bool counts as 0 or 1, but only true gets here. For example, [a1, a2] with true compares 2
    // with 1 and reports "True" through str().
    const int64_t wanted = cardinality.is_bool() ? (cardinality.as_bool() ? 1 : 0) : cardinality.as_int();
    const auto found = static_cast<int64_t>(images.size());
    if (found != wanted)
      throw CleanImageValidationError(fmt::format(
          "Cardinality mismatch.  Number of images found for role {} : {}, cardinality was specified as {}.",
          role, found, cardinality.str()));
  } else if (cardinality.is_str()) {
    const std::string up = upper(cardinality.as_str());
    if (up != DEVICE_IMAGE_ROLE_CARDINALITY_ANY)
      throw CleanImageValidationError(fmt::format(
          "A cardinality of {} was found for role {}, supported values are integer or the string {}.", up,
          role, DEVICE_IMAGE_ROLE_CARDINALITY_ANY));
  }
}

}  // namespace plindo::glimmet::schema
