// A tiny plug-in module for the registry's tests: loaded by dotted name, it
// registers a small hierarchy of its own.
#include "host/registry.h"

namespace glimmet_testplugins::sample {

class Base : public plindo::Object {};
class Derived : public Base {};
class Unrelated : public plindo::Object {};

PLINDO_REGISTER_ROOT_CLASS(Base, "glimmet_testplugins.sample.Base");
PLINDO_REGISTER_CLASS(Derived, Base, "glimmet_testplugins.sample.Derived");
PLINDO_REGISTER_ROOT_CLASS(Unrelated, "glimmet_testplugins.sample.Unrelated");

}  // namespace glimmet_testplugins::sample
