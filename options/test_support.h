// Helpers shared by the option-set tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sys.h"

namespace plindo::glimmet::testing {

// Sets the process's argument list (and COLUMNS, so layouts do not depend on
// the terminal) for one test and puts both back afterwards.
class CommandLineScope {
 public:
  explicit CommandLineScope(std::vector<std::string> args) : saved_(plindo::sys::argv()) {
    if (const char* c = std::getenv("COLUMNS")) saved_columns_ = c;
    setenv("COLUMNS", "80", 1);
    plindo::sys::set_argv(std::move(args));
  }
  ~CommandLineScope() {
    plindo::sys::set_argv(saved_);
    if (saved_columns_) {
      setenv("COLUMNS", saved_columns_->c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }

 private:
  std::vector<std::string> saved_;
  std::optional<std::string> saved_columns_;
};

}  // namespace plindo::glimmet::testing
