// A safe reader of literal values, the counterpart of Python's
// ast.literal_eval: it builds values from their written form and never runs
// or looks up anything.
#pragma once

#include <string>

#include "host/node.h"

namespace plindo::glimmet::utils {

// Reads one literal: True, False, None; integers (decimal, 0x, 0o, 0b,
// underscores, one leading sign) and floats; quoted text in single, double or
// triple quotes with Python's escapes (r/u prefixes too; adjacent texts join);
// lists [..], tuples (..) and sets {..} (as lists; a set drops repeats,
// "set()" is the empty set) and mappings {k: v} (keys by their text form).
// Surrounding blanks and a trailing # comment are allowed. Anything else (a
// bare word, a name, a call, an operator, bytes, complex numbers, an integer
// beyond 64 bits) raises plindo::ValueError saying what is wrong and where.
Node literal_eval(const std::string& text);

}  // namespace plindo::glimmet::utils
