// YAML files as configuration trees. Scalars are typed by YAML 1.1's rules
// (what testbed and clean files have always been written against), not by
// yaml-cpp's own conversions, and the writer only emits text that reads back
// as the same tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/error.h"
#include "host/node.h"

namespace plindo::utils::yaml {

// A file that reads but is not valid YAML (or holds a value the tree cannot
// carry). The message names the file, the line and the column (both from 1).
PLINDO_ERROR(YamlError, ValueError);

// The most bytes a file read by Loader may hold: 256 MiB, far above any
// testbed or clean file, so a device or an endless pipe named as one is
// refused (OSError naming the file and the bound) instead of filling memory.
// A module setting; tests lower it.
extern size_t MAX_INPUT_FILE_BYTES;

// Reads YAML files into configuration trees.
//  - mappings keep the file's key order; a repeated key keeps its first place
//    and takes the last value;
//  - keys that are not text become their text form (1 -> "1", true -> "True");
//  - plain scalars are typed by YAML 1.1: null (~, null, Null, NULL, empty),
//    bool (y, yes, true, on, n, no, false, off in their three casings), int
//    (decimal, 0x hex, 0b binary, leading-0 or 0o octal, sexagesimal 1:30,
//    underscores ignored), float (1.5, .5, 1.0e+3, .inf, -.inf, .nan, 1:30.5);
//    everything else, timestamps included, is text. Quoted scalars and the
//    "!" tag are always text; the standard !!str, !!int, !!float, !!bool,
//    !!null, !!map and !!seq tags are honoured; other tags are refused;
//  - "<<" merge keys are applied (explicit keys win over merged ones);
//  - aliases give a copy of the anchored value; the expanded tree is bounded
//    (a million values, or the text's size in bytes when larger), so aliases
//    of aliases cannot exhaust memory;
//  - nesting is bounded (about 500 levels of text, 1000 through aliases).
// An empty file, or one holding only comments, reads as null. A file with
// more than one document is refused.
// The bytes of an input file (a static or logical testbed, a clean file),
// read as Loader::load reads (bounded, a pipe to its end). A path given on
// the process's command line (a word of its own, or after "=") is read once
// per process: its bytes serve every later read of that path as given, here
// and in children forked afterwards, so a pipe (`<(generate)`) is not found
// drained by a second reader and every use sees the same content. Any other
// path is read anew each time. Errors as for Loader::load.
std::string read_input_file(const std::string& path);

class Loader {
 public:
  Loader() = default;

  // The file's content. OSError when the file cannot be read or holds more
  // than MAX_INPUT_FILE_BYTES, YamlError when it does not parse. A pipe is
  // read to its end (within the bound), so `<(generate)` works.
  Node load(const std::string& path) const;
  // The same as load(): this loader has no constructors beyond the standard
  // tags, so there is nothing "arbitrary" to switch on or off.
  Node load_arbitrary(const std::string& path) const;
  // The content of YAML text; `source` names it in error messages.
  Node loads(std::string_view text, const std::string& source = "<string>") const;
};

// YAML text for a tree, in block style with the tree's key order. Text that
// would read back as something else, here or in a standard YAML 1.1 reader
// ("yes", "null", "1.0", "", " x", "2001-12-14", "=", ...) is quoted; every
// character YAML does not allow raw (controls, DEL, the byte-order mark) is
// escaped; floats always read back as floats. TypeError for a tree holding an
// Object; ValueError for a tree that holds itself or nests more than 1000
// containers, text that is not UTF-8 or text holding U+FFFE or U+FFFF (which
// the emitter cannot escape).
// A container reached twice is written twice (no anchors).
std::string dump(const Node& tree);

// How the loader types a plain (unquoted, untagged) scalar. Exposed so the
// writer and tests agree with the reader by construction.
Node resolve_plain_scalar(const std::string& text);

}  // namespace plindo::utils::yaml
