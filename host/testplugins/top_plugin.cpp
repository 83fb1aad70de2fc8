// A plug-in module whose dotted name has a single component, so a class path
// with one dot ("module.Class") loads it from the plug-in search path.
#include "host/registry.h"

namespace glimmet_testplugin_top {

class TopLevel : public plindo::Object {};

PLINDO_REGISTER_ROOT_CLASS(TopLevel, "glimmet_testplugin_top.TopLevel");

}  // namespace glimmet_testplugin_top
