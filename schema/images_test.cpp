// The image blocks of clean files: their normal forms and every message.
#include <gtest/gtest.h>

#include "host/error.h"
#include "host/yaml.h"
#include "schema/schema.h"
#include "support/exceptions.h"

namespace plindo::glimmet::schema {
namespace {

using exceptions::CleanImageValidationError;

// The value under `images` of a small YAML text.
Node images(const std::string& yaml) {
  // Prefixing "images: " makes the text the value of that key, so an empty text yields null.
  return plindo::utils::yaml::Loader().loads("images: " + yaml).at("images");
}

// A block validate_images must reject, paired with the exact message it must raise.
struct Refused {
  const char* yaml;
  std::string message;
};

// In the 2-name case with cardinality true, true counts as one image, so 2 differs from 1; the
// message prints it as "True". 'some' is echoed upper-cased as SOME.
TEST(ValidateImages, RefusesInvalidBlocksWithTheirMessages) {
  const std::vector<Refused> cases = {
      {"", "Unknown image type NoneType."},
      {"5", "Unknown image type int."},
      {"2.5", "Unknown image type float."},
      {"true", "Unknown image type bool."},
      {"{os: {file: a.bin, base_dir: /img}}", "Cannot specify both file and base_dir for image role os."},
      {"{role_defaults: {file: a.bin}, os: {base_dir: /img}}",
       "Cannot specify both file and base_dir for image role os."},
      {"{os: {base_dir: /img}}",
       "Since base_dir is specified for role os, cardinality must also be specified."},
      {"{os: {base_dir: /img, cardinality: 1}}",
       "Since base_dir is specified for role os, include must also be specified."},
      {"{role_defaults: {cardinality: 1, include: a}, os: {base_dir: /img, cardinality: null}}",
       "Since base_dir is specified for role os, cardinality must also be specified."},
      {"{os: {file: xabc, include: abc}}",
       "Clean image xabc does not pass the inclusion pattern abc for role os."},
      {"{os: {file: [good, bad1], exclude: bad}}",
       "Clean image bad1 unexpectedly passes the exclusion pattern bad for role os."},
      {"{os: {file: [bad1], include: good, exclude: bad}}",
       "Clean image bad1 does not pass the inclusion pattern good for role os."},
      {"{os: {file: [a1, a2], cardinality: 3}}",
       "Cardinality mismatch.  Number of images found for role os : 2, cardinality was specified as 3."},
      {"{os: {file: a1, cardinality: 2}}",
       "Cardinality mismatch.  Number of images found for role os : 1, cardinality was specified as 2."},
      {"{os: {file: [a1, a2], cardinality: true}}",
       "Cardinality mismatch.  Number of images found for role os : 2, cardinality was specified as True."},
      {"{os: {file: a1, cardinality: some}}",
       "A cardinality of SOME was found for role os, supported values are integer or the string ANY."},
      {"{os: {file: a1, cardinality: '2'}}",
       "A cardinality of 2 was found for role os, supported values are integer or the string ANY."},
      // Names are tested before the count, and the first failing role ends it all.
      {"{os: {file: [a1, b1], include: a, cardinality: 5}}",
       "Clean image b1 does not pass the inclusion pattern a for role os."},
      {"{fw: {base_dir: /img}, os: {file: a, base_dir: /img}}",
       "Since base_dir is specified for role fw, cardinality must also be specified."},
      {"{role_defaults: {include: 'v[0-9]+'}, boot: b.bin, os: {file: [v1, x2]}}",
       "Clean image x2 does not pass the inclusion pattern v[0-9]+ for role os."},
  };
  for (const auto& c : cases) {
    // Labels any failure with the YAML of the case being run.
    SCOPED_TRACE(c.yaml);
    try {
      validate_images(images(c.yaml));
      // Reached only when nothing was thrown. Errors of other kinds are not caught here and fail
      // the test on their own.
      ADD_FAILURE() << "accepted";
    } catch (const CleanImageValidationError& e) {
      // The message must match to the character, doubled space after "mismatch." included.
      EXPECT_EQ(e.message(), c.message);
      // Guards against a subclass or other error kind carrying the same text.
      EXPECT_EQ(e.type_name(), "CleanImageValidationError");
    }
  }
}

// A block that must be accepted, paired with the repr of the normal form it returns.
struct Normalised {
  const char* yaml;
  const char* result;  // Python's text form of the result, so key order and kinds count
};

// skip: 5 and off: false disappear because only text, lists, mappings and null roles are kept.
// Cardinality 2.5 is truthy but of no checked kind, so it passes. A file of '' is falsy, which
// means 'whatever' is never checked.
TEST(ValidateImages, NormalisesEveryForm) {
  const std::vector<Normalised> cases = {
      {"img.bin", "['img.bin']"},
      {"{boot: b.bin, os: [a, b], skip: 5, off: false}", "{'boot': ['b.bin'], 'os': ['a', 'b']}"},
      {"{os: null}", "{'os': {'transfer_options': {}}}"},
      {"{os: {}}", "{'os': {'transfer_options': {}}}"},
      {"{os: {file: a.bin, include: a, exclude: z, cardinality: 1, junk: 1}}",
       "{'os': {'transfer_options': {}, 'file': ['a.bin']}}"},
      {"{os: {cardinality: 1, exclude: x, include: k, base_dir: /img, transfer_options: {p: 1}}}",
       "{'os': {'transfer_options': {'p': 1}, 'base_dir': '/img', 'include': 'k', 'exclude': 'x', "
       "'cardinality': 1}}"},
      // Fields come from role_defaults unless the role has the key, even as null.
      {"{role_defaults: {transfer_options: {p: 1}, include: k, cardinality: any}, os: {base_dir: /img}, "
       "fw: {base_dir: /fw, transfer_options: null, exclude: old}}",
       "{'os': {'transfer_options': {'p': 1}, 'base_dir': '/img', 'include': 'k', 'exclude': None, "
       "'cardinality': 'any'}, 'fw': {'transfer_options': None, 'base_dir': '/fw', 'include': 'k', "
       "'exclude': 'old', 'cardinality': 'any'}}"},
      {"{role_defaults: null, os: null}", "{'os': {'transfer_options': {}}}"},
      {"{role_defaults: {file: a.bin}, os: {file: null, base_dir: /img, include: '', cardinality: 0}}",
       "{'os': {'transfer_options': {}, 'base_dir': '/img', 'include': '', 'exclude': None, 'cardinality': "
       "0}}"},
      {"{os: {file: '', base_dir: /img, include: x, cardinality: whatever}}",
       "{'os': {'transfer_options': {}, 'base_dir': '/img', 'include': 'x', 'exclude': None, "
       "'cardinality': 'whatever'}}"},
      {"{os: {file: [abcdef], include: abc}}", "{'os': {'transfer_options': {}, 'file': ['abcdef']}}"},
      {"{os: {file: [x1, x2], include: '', exclude: ''}}",
       "{'os': {'transfer_options': {}, 'file': ['x1', 'x2']}}"},
      {"{os: {file: [v12_x], include: '(?P<major>v[0-9])(?P=major)?'}}",
       "{'os': {'transfer_options': {}, 'file': ['v12_x']}}"},
      {"{a: {file: x, cardinality: any}, b: {file: x, cardinality: Any}, c: {file: x, cardinality: ANY}}",
       "{'a': {'transfer_options': {}, 'file': ['x']}, 'b': {'transfer_options': {}, 'file': ['x']}, "
       "'c': {'transfer_options': {}, 'file': ['x']}}"},
      {"{a: {file: [x1, x2], cardinality: 0}, b: {file: [x1, x2], cardinality: false}, "
       "c: {file: [x1, x2], cardinality: ''}, d: {file: [x1, x2], cardinality: 2.5}, e: {file: x, "
       "cardinality: true}}",
       "{'a': {'transfer_options': {}, 'file': ['x1', 'x2']}, 'b': {'transfer_options': {}, 'file': ['x1', "
       "'x2']}, "
       "'c': {'transfer_options': {}, 'file': ['x1', 'x2']}, 'd': {'transfer_options': {}, 'file': ['x1', "
       "'x2']}, "
       "'e': {'transfer_options': {}, 'file': ['x']}}"},
      {"{role_defaults: [1], os: img}", "{'os': ['img']}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Comparing repr checks key order, None versus missing keys, and whether values are lists or
    // text.
    EXPECT_EQ(validate_images(images(c.yaml)).repr(), c.result);
  }
}

// Pins which inputs come back as the same node and how the caller's mapping is changed.
TEST(ValidateImages, SharesListsButNotTheBlockAndDropsRoleDefaultsFromTheCallersMapping) {
  Node list = images("[1, {a: b}]");
  // same() is identity, so the list is returned without a copy even though it holds non-text
  // items.
  EXPECT_TRUE(validate_images(list).same(list));

  Node text = Node("img");
  // Text not read from YAML is wrapped the same way.
  EXPECT_TRUE(validate_images(text).is_list());

  Node role_list = images("{os: [a]}");
  // Role lists are rebuilt, so the result's list is a new node.
  EXPECT_FALSE(validate_images(role_list).at("os").same(role_list.at("os")));

  Node only_defaults = images("{role_defaults: {include: k}}");
  // With only defaults there are no roles, giving an empty result, and the caller's mapping is
  // emptied too.
  EXPECT_EQ(validate_images(only_defaults).repr(), "{}");
  EXPECT_EQ(only_defaults.repr(), "{}");

  // Validated again, the same mapping no longer has its defaults.
  Node block = images("{role_defaults: {transfer_options: {p: 1}}, os: null}");
  EXPECT_EQ(validate_images(block).repr(), "{'os': {'transfer_options': {'p': 1}}}");
  // The first call removed the defaults, so the second falls back to an empty transfer_options.
  EXPECT_EQ(validate_images(block).repr(), "{'os': {'transfer_options': {}}}");

  // A failing validation leaves role_defaults removed as well.
  Node failing = images("{role_defaults: {cardinality: 9}, os: {file: a}}");
  EXPECT_THROW(validate_images(failing), CleanImageValidationError);
  // The defaults are popped before any role is checked, so the failure does not restore them.
  EXPECT_FALSE(failing.contains("role_defaults"));
}

// Faults of kind rather than format must not be reported as CleanImageValidationError.
TEST(ValidateImages, InputsOutsideTheFormatFailWithOtherKinds) {
  struct Case {
    const char* yaml;
    const char* type;
  };
  // include 5 fails in pattern_text, the unclosed group fails when compiled, and [5] fails as a
  // name. Truthy non-list files fail the list check, and a list as role_defaults fails the mapping
  // check.
  const std::vector<Case> cases = {
      {"{os: {file: a, include: 5}}", "TypeError"},
      {"{os: {file: a, exclude: '(unclosed'}}", "ValueError"},
      {"{os: {file: [5], include: a}}", "TypeError"},
      {"{os: {file: 5}}", "TypeError"},
      {"{os: {file: true}}", "TypeError"},
      {"{os: {file: {a: 1}}}", "TypeError"},
      {"{role_defaults: [1], os: null}", "TypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      validate_images(images(c.yaml));
      ADD_FAILURE() << "accepted";
    } catch (const plindo::Error& e) {
      // Streaming the message shows what was raised when the kind differs.
      EXPECT_EQ(e.type_name(), c.type) << e.message();
    }
  }
}

// Both inputs are deep-copied first, so any change to them shows as a repr difference.
TEST(ValidateExtendedImageContent, ChangesNeitherMapping) {
  Node content = images("{file: a, cardinality: 1}");
  Node defaults = images("{transfer_options: {p: 1}, include: a}");
  Node before_content = content.deep_copy();
  Node before_defaults = defaults.deep_copy();
  Node out = validate_extended_image_content(content, "os", defaults);
  // include a comes from the defaults and passes the file a; cardinality 1 matches one name.
  EXPECT_EQ(out.repr(), "{'transfer_options': {'p': 1}, 'file': ['a']}");
  EXPECT_EQ(content.repr(), before_content.repr());
  EXPECT_EQ(defaults.repr(), before_defaults.repr());
  // Null content and null defaults both act as empty mappings.
  EXPECT_EQ(validate_extended_image_content(Node(), "os", Node()).repr(), "{'transfer_options': {}}");
}

TEST(ValidateExtendedImages, MatchesPatternsAtTheStartOnly) {
  // Anchored but open-ended, so abc matches abcdef.
  EXPECT_NO_THROW(validate_extended_images(images("[abcdef]"), Node("abc"), Node(), "os", Node()));
  EXPECT_THROW(validate_extended_images(images("[xabc]"), Node("abc"), Node(), "os", Node()),
               CleanImageValidationError);
  // Case-sensitive, no options.
  EXPECT_THROW(validate_extended_images(images("[ABC]"), Node("abc"), Node(), "os", Node()),
               CleanImageValidationError);
  // Exclusion is anchored too, so xabc is not excluded by abc; cardinality 0 skips the count.
  EXPECT_NO_THROW(validate_extended_images(images("[xabc]"), Node(), Node("abc"), "os", Node(0)));
  // Long names do not trouble the matcher.
  EXPECT_NO_THROW(
      validate_extended_images(Node::list({std::string(50000, 'a')}), Node("(a|b)*$"), Node(), "os", Node()));
}

}  // namespace
}  // namespace plindo::glimmet::schema
