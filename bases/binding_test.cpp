// The tree work of testbed binding, without a worker: aliases and their
// matcher, the interface cross reference and loopback test, the logical
// content transfer, the testbed name and alias rule and the merge.
#include "bases/binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bases/test_support.h"
#include "host/error.h"
#include "host/log.h"
#include "host/yaml.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace plindo::glimmet::bases {
namespace {

using testing::Lines;
using testing::text;
using testing::y;

// Log lines are recorded for each test, and these helpers pick the recorded messages of one level
// so that expectations can name exact lines.
class Binding : public testing::BasesTest {
 protected:
  void SetUp() override {
    BasesTest::SetUp();
    // Most expectations compare debug lines, which need the DEBUG level to be recorded.
    log.set_level(plindo::log::DEBUG);
  }
  Lines debug() const { return messages(plindo::log::DEBUG); }
  Lines warnings() const { return messages(plindo::log::WARNING); }
  Lines errors() const { return messages(plindo::log::ERROR); }
};

// ---- Device aliases ----------------------------------------------------------

TEST_F(Binding, DeviceAliasesReplaceWhatTheOrchestratorWrote) {
  // A1's orchestrator alias "old" is replaced by L1, and R3 gains an alias after its existing
  // keys.
  Node tb = y("devices: {A1: {alias: old}, R3: {os: x}}");
  binding::add_device_aliases(tb, y("{A1: L1, R3: R3}"));
  EXPECT_EQ(text(tb), text(y("devices: {A1: {alias: L1}, R3: {os: x, alias: R3}}")));
  // The start line is the only debug line; nothing is logged per device.
  EXPECT_EQ(debug(), Lines{"Starting logical to physical device name mapping..."});
}

TEST_F(Binding, DeviceAliasesNeedDevicesAndNames) {
  // One testbed has no devices section and the other has an empty name map; both return before any
  // entry is touched.
  for (auto [tb_text, xref_text] :
       {std::pair{"topology: {}", "{A1: L1}"}, std::pair{"devices: {A1: {}}", "{}"}}) {
    // The records are cleared so that each case checks only its own log lines.
    records->clear();
    Node tb = y(tb_text);
    std::string before = text(tb);
    binding::add_device_aliases(tb, y(xref_text));
    EXPECT_EQ(text(tb), before);
    EXPECT_EQ(debug(), Lines{"Starting logical to physical device name mapping..."});
  }
}

TEST_F(Binding, DeviceMissingFromTheNameMapFailsNamingIt) {
  // X9 sits between A1 and R3, so the KeyError comes after A1 is aliased and before R3 is reached.
  Node tb = y("devices: {A1: {}, X9: {}, R3: {}}");
  try {
    binding::add_device_aliases(tb, y("{A1: L1, R3: R3}"));
    FAIL() << "no error";
  } catch (const KeyError& e) {
    // The error text names the missing device.
    EXPECT_NE(std::string(e.what()).find("X9"), std::string::npos);
  }
  EXPECT_EQ(tb.at("devices").at("A1").get("alias"), Node("L1"));
  EXPECT_FALSE(tb.at("devices").at("R3").contains("alias"));
}

// ---- Interface matcher ---------------------------------------------------------

// One logical device L with these interfaces, one orchestrator interface.
struct MatchCase {
  const char* name;
  const char* logical_interfaces;
  const char* actual;
  const char* bound;  // the logical interface bound, "" for none
  // These are the debug lines the matcher itself writes; it writes no start line of its own.
  Lines debug_after_start;
  // These are the error-level lines, such as a missing type.
  Lines errors;
};

TEST_F(Binding, MatcherTable) {
  // In "orchestrator type missing" neither logical interface gets bound, so each one reaches the
  // type lookup and logs its own error. In "orchestrator link missing" the missing link is
  // reported with the topology line, because both lookups share one try.
  const std::vector<MatchCase> cases = {
      {"first match in file order wins",
       "{e1: {type: eth, link: k1}, e2: {type: eth, link: k1}}",
       "{type: eth, link: k1}",
       "e1",
       {},
       {}},
      {"bound by presence, whatever its value",
       "{e1: {type: eth, link: k1, boundToInterface: false}, e2: {type: eth, link: k1}}",
       "{type: eth, link: k1}",
       "e2",
       {},
       {}},
      {"type compared exactly",
       "{e1: {type: Eth, link: k1}, e2: {type: eth, link: k1}}",
       "{type: eth, link: k1}",
       "e2",
       {},
       {}},
      {"link compared exactly", "{e1: {type: eth, link: K1}}", "{type: eth, link: k1}", "", {}, {}},
      {"logical link missing",
       "{e1: {type: eth}, e2: {type: eth, link: k1}}",
       "{type: eth, link: k1}",
       "e2",
       {"No link found for interface e1 in device L topology."},
       {}},
      {"orchestrator type missing",
       "{e1: {type: eth, link: k1}, e2: {link: k1}}",
       "{link: k1}",
       "",
       {},
       {"No type found for logical device L interface e1.",
        "No type found for logical device L interface e2."}},
      {"orchestrator link missing",
       "{e1: {type: eth, link: k1}}",
       "{type: eth}",
       "",
       {"No topology found in original testbed config."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    // The logical testbed always holds the single device L with the case's interfaces.
    Node logical = y(std::string("topology: {L: {interfaces: ") + c.logical_interfaces + "}}");
    Node actual = y(c.actual);
    bool bound = binding::logical_itf_name_assign_succeeded(logical, "L", actual);
    // A case binds exactly when it names a bound interface.
    EXPECT_EQ(bound, std::string(c.bound) != "");
    EXPECT_EQ(debug(), c.debug_after_start);
    EXPECT_EQ(errors(), c.errors);
    if (bound) {
      EXPECT_EQ(actual.at("alias"), Node(c.bound));
      // The mark lands in the logical testbed itself, which later calls read.
      EXPECT_EQ(logical.at("topology").at("L").at("interfaces").at(c.bound).at("boundToInterface"),
                Node(true));
    } else {
      // A failed match leaves the orchestrator interface without an alias.
      EXPECT_FALSE(actual.contains("alias"));
    }
  }
}

TEST_F(Binding, MatcherMissingLogicalParts) {
  // Each missing level stops the search with one debug line naming that level.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"devices: {}", "No topology found in original testbed config."},
      {"topology: {M: {}}", "Logical device L not found in original testbed config topology."},
      {"topology: {L: {}}", "No interfaces found for logical device L."},
  };
  for (auto [logical, line] : cases) {
    records->clear();
    EXPECT_FALSE(binding::logical_itf_name_assign_succeeded(y(logical), "L", y("{type: eth, link: k1}")));
    EXPECT_EQ(debug(), Lines{line});
  }
}

TEST_F(Binding, InterfaceAliasesBindEachLogicalInterfaceOnce) {
  // Two orchestrator devices stand for one logical device; the interfaces are
  // served in orchestrator order and each takes the next free candidate.
  Node tb = y(R"(
topology:
  A1: {interfaces: {Gi1: {type: eth, link: k1}, Gi2: {type: eth}, Gi3: {type: eth, link: k1}}}
  A2: {interfaces: {Gi1: {type: eth, link: k1, alias: stale}}}
  A3: {interfaces: {Gi1: {type: eth, link: k1}}}
  A4: {os: x}
)");
  Node logical = y(R"(
topology:
  L: {interfaces: {e1: {type: eth, link: k1}, e2: {type: eth, link: k1}, e3: {type: eth, link: k1}}}
)");
  Lines offered;
  // The matcher records what it is offered and then delegates, so the test sees both the offers
  // and the bindings.
  binding::add_interface_aliases(tb, logical, y("{A1: L, A2: L}"), [&](const std::string& dev, Node itf) {
    offered.push_back(dev + ":" + itf.at("link").str());
    return binding::logical_itf_name_assign_succeeded(logical, dev, itf);
  });
  EXPECT_EQ(offered, (Lines{"L:k1", "L:k1", "L:k1"}));  // no link, or A3 unmapped: not offered
  // Gi1 takes e1, and Gi3 takes e2 because e1 is now marked bound. A2's Gi1 takes e3, and its
  // stale alias is overwritten. A3 and A4 stay as they were.
  EXPECT_EQ(text(tb.at("topology")), text(y(R"(
A1: {interfaces: {Gi1: {type: eth, link: k1, alias: e1}, Gi2: {type: eth}, Gi3: {type: eth, link: k1, alias: e2}}}
A2: {interfaces: {Gi1: {type: eth, link: k1, alias: e3}}}
A3: {interfaces: {Gi1: {type: eth, link: k1}}}
A4: {os: x}
)")));
  EXPECT_EQ(debug(), (Lines{"Starting logical to physical interface name mapping...",
                            "Bound logical (device L, interface e1) to actual (device A1, interface Gi1).",
                            "Bound logical (device L, interface e2) to actual (device A1, interface Gi3).",
                            "Bound logical (device L, interface e3) to actual (device A2, interface Gi1)."}));
  // Every logical interface ends up marked bound.
  for (const char* e : {"e1", "e2", "e3"})
    EXPECT_EQ(logical.at("topology").at("L").at("interfaces").at(e).get("boundToInterface"), Node(true));
}

TEST_F(Binding, InterfaceAliasesNeedBothTopologies) {
  // Each case lacks a topology in one of the testbeds, so the matcher is never offered anything.
  for (auto [tb, logical] :
       {std::pair{"devices: {}", "topology: {}"}, std::pair{"topology: {A1: {}}", "devices: {}"}}) {
    records->clear();
    bool called = false;
    binding::add_interface_aliases(y(tb), y(logical), y("{A1: L}"), [&](const std::string&, Node) {
      called = true;
      return false;
    });
    EXPECT_FALSE(called);
    EXPECT_EQ(debug(), Lines{"Starting logical to physical interface name mapping..."});
  }
}

// ---- Interface cross reference ---------------------------------------------------

struct XrefCase {
  // Each case gives the topology sections of both testbeds, the actual-to-logical name map, and
  // the cross reference and debug lines expected.
  const char* name;
  const char* actual_topology;
  const char* logical_topology;
  const char* xref;  // dev_name_xref
  const char* expected;
  Lines debug;
};

TEST_F(Binding, CrossReferenceTable) {
  // In "logical interfaces without link", each actual interface with a link walks both logical
  // entries and logs two lines, and Gi3 logs its own missing link. In "logical device missing",
  // the failed logical lookup shares the link's try and so reports each actual interface. In "null
  // entry", Gi2's null abandons A1 after Gi1 is paired, and A2 still pairs. In "two actual
  // devices", A2's Gi1 is refused because L already pairs an actual Gi1.
  const std::vector<XrefCase> cases = {
      {"empty name map",
       "{A1: {interfaces: {Gi1: {link: k}}}}",
       "{L: {interfaces: {e1: {link: k}}}}",
       "{}",
       "{}",
       {}},
      {"same link, greedy in order",
       "{A1: {interfaces: {Gi1: {link: k}, Gi2: {link: k}}}}",
       "{L: {interfaces: {e1: {link: k}, e2: {link: k}}}}",
       "{A1: L}",
       "{L: {e1: Gi1, e2: Gi2}}",
       {}},
      {"one actual for two logical",
       "{A1: {interfaces: {Gi1: {link: k}}}}",
       "{L: {interfaces: {e1: {link: k}, e2: {link: k}}}}",
       "{A1: L}",
       "{L: {e1: Gi1}}",
       {}},
      {"case matters",
       "{A1: {interfaces: {Gi1: {link: Link1}}}}",
       "{L: {interfaces: {e1: {link: link1}}}}",
       "{A1: L}",
       "{}",
       {}},
      {"loopbacks pair like others",
       "{A1: {interfaces: {Loopback0: {link: k, type: eth}}}}",
       "{L: {interfaces: {lo: {link: k, type: loopback}}}}",
       "{A1: L}",
       "{L: {lo: Loopback0}}",
       {}},
      {"logical interfaces without link",
       "{A1: {interfaces: {Gi1: {link: k}, Gi2: {link: m}, Gi3: {}}}}",
       "{L: {interfaces: {e1: {}, e2: {type: eth}}}}",
       "{A1: L}",
       "{}",
       {"Found no link for logical device L interface e1.",
        "Found no link for logical device L interface e2.",
        "Found no link for logical device L interface e1.",
        "Found no link for logical device L interface e2.",
        "Found no link for actual device A1 interface Gi3."}},
      {"logical device missing",
       "{A1: {interfaces: {Gi1: {link: k}, Gi2: {link: m}}}}",
       "{M: {interfaces: {e1: {link: k}}}}",
       "{A1: L}",
       "{}",
       {"Found no link for actual device A1 interface Gi1.",
        "Found no link for actual device A1 interface Gi2."}},
      {"actual device missing, others still paired",
       "{A2: {interfaces: {Gi1: {link: k}}}}",
       "{L: {interfaces: {e1: {link: k}}}, M: {interfaces: {f1: {link: k}}}}",
       "{A1: L, A2: M}",
       "{M: {f1: Gi1}}",
       {"Found no interfaces for actual device A1 in testbed configuration"}},
      {"null entry abandons the rest of the device",
       "{A1: {interfaces: {Gi1: {link: a}, Gi2: null, Gi3: {link: c}}}, A2: {interfaces: {Gi1: {link: d}}}}",
       "{L: {interfaces: {e1: {link: a}, e3: {link: c}}}, M: {interfaces: {f1: {link: d}}}}",
       "{A1: L, A2: M}",
       "{L: {e1: Gi1}, M: {f1: Gi1}}",
       {"No testbed configuration found."}},
      {"two actual devices for one logical",
       "{A1: {interfaces: {Gi1: {link: k}}}, A2: {interfaces: {Gi1: {link: m}}}}",
       "{L: {interfaces: {e1: {link: k}, e2: {link: m}}}}",
       "{A1: L, A2: L}",
       "{L: {e1: Gi1}}",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    // The cross reference starts with old content to show that it is replaced, not extended.
    Node xref = y("{old: {x: y}}");
    Node logical = y(std::string("topology: ") + c.logical_topology);
    std::string logical_before = text(logical);
    binding::populate_intf_name_xref(xref, y(std::string("topology: ") + c.actual_topology), logical,
                                     y(c.xref));
    EXPECT_EQ(text(xref), text(y(c.expected)));
    EXPECT_EQ(debug(), c.debug);
    // Building the cross reference never writes to the logical testbed.
    EXPECT_EQ(text(logical), logical_before);
  }
}

TEST_F(Binding, CrossReferenceLetsOtherErrorsThrough) {
  Node xref;
  // A name map that is not a mapping fails when its entries are read, outside every catch.
  EXPECT_THROW(binding::populate_intf_name_xref(xref, y("{}"), y("{}"), Node("A1")), TypeError);
}

TEST_F(Binding, LoopbackTable) {
  // Names match "loopback" anywhere and in any case, while types must equal it in any case, so
  // "loopback-x" is not a loopback.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"Loopback0", "{}", true},          {"loopback100", "{}", true},
      {"Po-LoopBack-1", "{}", true},      {"eth0", "{type: LOOPBACK}", true},
      {"eth0", "{type: Loopback}", true}, {"eth0", "{type: loopback-x}", false},
      {"eth0", "{link: k}", false},
  };
  for (auto [name, entry, expected] : cases)
    EXPECT_EQ(binding::interface_is_loopback(name, y(entry)), expected) << name;
  // A null entry with a name lacking "loopback", and a numeric type, both raise TypeError.
  EXPECT_THROW(binding::interface_is_loopback("eth0", Node()), TypeError);
  EXPECT_THROW(binding::interface_is_loopback("eth0", y("{type: 5}")), TypeError);
}

// ---- Logical content transfer ----------------------------------------------------

binding::TransferInputs inputs(const char* testbed, const char* names, const char* interfaces) {
  // The expected debug lines below rely on the device keys to ignore being logical, type and
  // alias, and the interface keys being type, alias and boundToInterface, in that order.
  return {.testbed_config = y(testbed),
          .dev_name_xref = y(names),
          .dev_intf_xref = y(interfaces),
          .logical_device_keys_to_ignore = LOGICAL_DEVICE_KEYS_TO_IGNORE(),
          .logical_interface_keys_to_ignore = LOGICAL_INTERFACE_KEYS_TO_IGNORE()};
}

// These builders make the transfer's debug lines, so expected sequences read as a key and a
// device.
std::string ignoring(const std::string& key, const std::string& device) {
  return "Ignoring key " + key + " in original testbed topology for logical device " + device + ".";
}
std::string not_found(const std::string& key, const std::string& device) {
  return "Did not find key " + key + " in original testbed topology for logical device " + device + ".";
}
std::string no_topology(const std::string& device) {
  return "Did not find any topology entry for logical device " + device + ".";
}
const std::string kTransferring = "Transferring content from logical testbed file to testbed topology...";

// L1 maps to A1, so devices gain A1 sharing L1's entry, and both lose logical, type and alias.
// L1's topology is deep-copied to A1. e1 pairs with Gi1 and is carried without type, alias or
// boundToInterface; Loopback0 exists only in the logical testbed and is carried whole; e2 has no
// pair and is dropped. L1 is then removed. R3 maps to itself: its device entry held only ignored
// keys and is erased, and its topology entry is rewritten in place with eth7.
TEST_F(Binding, TransferWorkedExample) {
  Node logical = y(R"(
testbed: {name: lab1}
devices:
  L1: {logical: true, type: vm, alias: edge, custom: x}
  R3: {logical: true, type: vm}
topology:
  L1:
    interfaces:
      e1: {link: lk1, type: ethernet, alias: up, boundToInterface: true}
      Loopback0: {ipv4: 10.0.0.1/32}
      e2: {link: lk2}
  R3:
    interfaces:
      p1: {link: lk3}
)");
  Node testbed_section = logical.at("testbed");
  Node r3_entry = logical.at("topology").at("R3");
  Node user_loopback = logical.at("topology").at("L1").at("interfaces").at("Loopback0");
  auto in = inputs(R"(
devices: {A1: {}, R3: {}}
topology:
  A1: {interfaces: {Gi1: {link: lk1}, Gi2: {link: lk4}}}
  R3: {interfaces: {eth7: {link: lk3}}}
)",
                   "{A1: L1, R3: R3}", "{L1: {e1: Gi1}, R3: {p1: eth7}}");
  // enhanced starts with stale content, which the call replaces.
  Node enhanced = y("{stale: true}");
  binding::populate_enhanced_logical_testbed_config(enhanced, logical, in);

  const std::string after = text(y(R"(
testbed: {name: lab1}
devices:
  L1: {custom: x}
  A1: {custom: x}
topology:
  R3:
    interfaces:
      eth7: {link: lk3}
  A1:
    interfaces:
      Gi1: {link: lk1}
      Loopback0: {ipv4: 10.0.0.1/32}
)"));
  EXPECT_EQ(text(enhanced), after);
  // The logical testbed shows the same result because enhanced shares its sections.
  EXPECT_EQ(text(logical), after);

  // A new top level over the logical testbed's own sections and entries.
  EXPECT_FALSE(enhanced.same(logical));
  for (const char* section : {"testbed", "devices", "topology"})
    EXPECT_TRUE(enhanced.at(section).same(logical.at(section))) << section;
  EXPECT_TRUE(enhanced.at("testbed").same(testbed_section));
  EXPECT_TRUE(enhanced.at("devices").at("A1").same(enhanced.at("devices").at("L1")));
  EXPECT_TRUE(enhanced.at("topology").at("R3").same(r3_entry));  // rewritten in place
  // A carried loopback is a deep copy, not the user's mapping.
  EXPECT_FALSE(enhanced.at("topology").at("A1").at("interfaces").at("Loopback0").same(user_loopback));

  // The L1 pass removes three device keys, then three interface keys from e1's copy. On R3 the
  // alias is missing from the device entry, and eth7, carried from p1, holds only a link, so every
  // interface key is missing.
  EXPECT_EQ(debug(),
            (Lines{kTransferring, ignoring("logical", "L1"), ignoring("type", "L1"), ignoring("alias", "L1"),
                   ignoring("type", "L1"), ignoring("alias", "L1"), ignoring("boundToInterface", "L1"),
                   "Detected loopback interface Loopback0 specified only in logical testbed.  Copying it to "
                   "the actual testbed ...",
                   "Did not find any actual interface bound to logical device L1, interface e2.",
                   ignoring("logical", "R3"), ignoring("type", "R3"), not_found("alias", "R3"),
                   not_found("type", "R3"), not_found("alias", "R3"), not_found("boundToInterface", "R3")}));
}

// With an empty name map only the new top level is made, and the sections stay shared.
TEST_F(Binding, TransferWithNoNamesIsAShallowCopy) {
  Node logical = y("devices: {L: {logical: true}}\ntopology: {L: {interfaces: {e1: {link: k}}}}");
  Node enhanced;
  binding::populate_enhanced_logical_testbed_config(enhanced, logical, inputs("{}", "{}", "{}"));
  EXPECT_FALSE(enhanced.same(logical));
  EXPECT_EQ(text(enhanced), text(logical));
  EXPECT_TRUE(enhanced.at("devices").same(logical.at("devices")));
  EXPECT_EQ(debug(), Lines{kTransferring});
}

TEST_F(Binding, TransferWithEqualNamesEmptiesInPlace) {
  // R1's device entry held only the ignored keys; its topology entry is the
  // first of two and keeps its place.
  Node logical = y(R"(
devices: {R1: {logical: true, type: vm, alias: r}, R2: {os: x}}
topology:
  R1: {note: n, interfaces: {e1: {link: k, type: eth}}}
  R2: {interfaces: {x: {link: z}}}
)");
  Node r1 = logical.at("topology").at("R1");
  Node user_interfaces = r1.at("interfaces");
  Node enhanced;
  binding::populate_enhanced_logical_testbed_config(
      enhanced, logical, inputs("topology: {R1: {interfaces: {Gi1: {}}}}", "{R1: R1}", "{R1: {e1: Gi1}}"));
  // R1's device entry held only ignored keys and is erased. In topology, e1 becomes Gi1 without
  // its type, and note and R1's position stay.
  EXPECT_EQ(text(logical), text(y(R"(
devices: {R2: {os: x}}
topology:
  R1: {note: n, interfaces: {Gi1: {link: k}}}
  R2: {interfaces: {x: {link: z}}}
)")));
  EXPECT_TRUE(logical.at("topology").at("R1").same(r1));
  EXPECT_EQ(text(user_interfaces), text(y("{e1: {link: k, type: eth}}")));  // detached, unchanged
}

TEST_F(Binding, TransferTopologyCases) {
  struct Case {
    const char* name;
    const char* logical_topology;
    const char* actual;
    const char* intf_xref;
    const char* expected_topology;
    Lines topology_lines;  // the debug lines after the device part
  };
  // In "entry without interfaces" the copy under A is made before pop_key fails, so L and A both
  // remain. In "loopback the actual device has", Loopback0 exists on A, so it is not carried
  // unpaired and, having no pair, is dropped; Loopback1 is paired and loses its type. In "no
  // actual topology entry", A is absent from the actual topology, so every presence check logs;
  // lo9 is carried whole, e1 becomes Gi1 and e2 is dropped.
  const std::vector<Case> cases = {
      {"entry without interfaces",
       "{L: {note: n}}",
       "{}",
       "{}",
       "{L: {note: n}, A: {note: n}}",
       {no_topology("L")}},
      {"no logical topology entry", "{M: {}}", "{}", "{}", "{M: {}}", {no_topology("L")}},
      {"all interfaces dropped, entry gone",
       "{L: {interfaces: {e1: {link: k}}}}",
       "topology: {A: {interfaces: {Gi1: {}}}}",
       "{}",
       "{}",
       {"Did not find any actual interface bound to logical device L, interface e1."}},
      {"all interfaces dropped, other keys stay",
       "{L: {note: n, interfaces: {e1: {link: k}}}}",
       "topology: {A: {interfaces: {Gi1: {}}}}",
       "{}",
       "{A: {note: n}}",
       {"Did not find any actual interface bound to logical device L, interface e1."}},
      {"loopback the actual device has: carried only when bound",
       "{L: {interfaces: {Loopback0: {type: loopback}, Loopback1: {type: loopback}}}}",
       "topology: {A: {interfaces: {Loopback0: {}, Loopback1: {}}}}",
       "{L: {Loopback1: Loopback1}}",
       "{A: {interfaces: {Loopback1: {}}}}",
       {"Did not find any actual interface bound to logical device L, interface Loopback0.",
        ignoring("type", "L"), not_found("alias", "L"), not_found("boundToInterface", "L")}},
      {"no actual topology entry",
       "{L: {interfaces: {lo9: {type: Loopback, alias: a, boundToInterface: true}, e1: {link: k}, e2: {link: "
       "m}}}}",
       "topology: {B: {}}",
       "{L: {e1: Gi1}}",
       "{A: {interfaces: {lo9: {type: Loopback, alias: a, boundToInterface: true}, Gi1: {link: k}}}}",
       {"Logical interface lo9 on device L is not specified in the actual testbed configuration.",
        "Detected loopback interface lo9 specified only in logical testbed.  Copying it to the actual "
        "testbed ...",
        "Logical interface e1 on device L is not specified in the actual testbed configuration.",
        not_found("type", "L"), not_found("alias", "L"), not_found("boundToInterface", "L"),
        "Logical interface e2 on device L is not specified in the actual testbed configuration.",
        "Did not find any actual interface bound to logical device L, interface e2."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    // Every case's device entry is {logical, os}, so the device part always logs the same three
    // lines before the topology part.
    Node logical = y(std::string("devices: {L: {logical: true, os: x}}\ntopology: ") + c.logical_topology);
    Node enhanced;
    binding::populate_enhanced_logical_testbed_config(enhanced, logical,
                                                      inputs(c.actual, "{A: L}", c.intf_xref));
    EXPECT_EQ(text(logical.at("topology")), text(y(c.expected_topology)));
    // A shares L's entry, and both keep os.
    EXPECT_EQ(text(logical.at("devices")), text(y("{L: {os: x}, A: {os: x}}")));
    Lines expected = {kTransferring, ignoring("logical", "L"), not_found("type", "L"),
                      not_found("alias", "L")};
    expected.insert(expected.end(), c.topology_lines.begin(), c.topology_lines.end());
    EXPECT_EQ(debug(), expected);
  }
}

// Without a topology section, each pair logs the missing topology once and keeps its device part.
TEST_F(Binding, TransferWithoutTopologySectionKeepsDeviceParts) {
  Node logical = y("devices: {L: {logical: true, os: x}, M: {logical: true}}");
  Node enhanced;
  binding::populate_enhanced_logical_testbed_config(enhanced, logical, inputs("{}", "{A: L, M: M}", "{}"));
  EXPECT_EQ(text(logical), text(y("devices: {L: {os: x}, A: {os: x}}")));
  Lines d = debug();
  EXPECT_EQ(std::count(d.begin(), d.end(), no_topology("L")), 1);
  EXPECT_EQ(std::count(d.begin(), d.end(), no_topology("M")), 1);
}

TEST_F(Binding, TransferTwoActualNamesForOneLogical) {
  Node logical = y("devices: {L: {logical: true, type: vm}}\ntopology: {L: {interfaces: {e1: {link: k}}}}");
  Node enhanced;
  // The A1 pass moves L's topology entry to A1 with e1 renamed Gi1. The A2 pass then finds no
  // topology entry under L.
  binding::populate_enhanced_logical_testbed_config(enhanced, logical,
                                                    inputs("{}", "{A1: L, A2: L}", "{L: {e1: Gi1}}"));
  // The shared entry is empty: each actual name is added and removed again.
  EXPECT_EQ(text(logical), text(y("devices: {L: {}}\ntopology: {A1: {interfaces: {Gi1: {link: k}}}}")));
  Lines d = debug();
  // The last four debug lines come from the A2 pass.
  Lines tail(d.end() - 4, d.end());
  EXPECT_EQ(tail, (Lines{not_found("logical", "L"), not_found("type", "L"), not_found("alias", "L"),
                         no_topology("L")}));
}

TEST_F(Binding, TransferFailsOnAMissingLogicalDevice) {
  // In the first name map, A2's pair fails at devices.at("L2") before any key is looked up. In the
  // second, L2 maps to itself, so the share is skipped, all three key removals miss, and then
  // devices.at("L2") fails. The L1 pass adds two misses, type and alias, hence 2 plus 0 or 3.
  for (auto [names, found_lines] : {std::pair{"{A1: L1, A2: L2}", 0}, std::pair{"{A1: L1, L2: L2}", 3}}) {
    records->clear();
    Node logical = y("devices: {L1: {logical: true, os: x}}\ntopology: {L1: {note: n, interfaces: {}}}");
    Node enhanced;
    EXPECT_THROW(
        binding::populate_enhanced_logical_testbed_config(enhanced, logical, inputs("{}", names, "{}")),
        KeyError);
    // The pair before it stays transferred.
    EXPECT_EQ(text(logical), text(y("devices: {L1: {os: x}, A1: {os: x}}\ntopology: {A1: {note: n}}")));
    Lines d = debug();
    EXPECT_EQ(std::count_if(d.begin(), d.end(),
                            [](const std::string& l) { return l.starts_with("Did not find key"); }),
              2 + found_lines);
  }
}

// A null device entry fails in remove_key with TypeError, and a null topology entry fails in
// pop_key with AttributeError; neither is caught.
TEST_F(Binding, TransferLetsWrongKindsThrough) {
  Node enhanced;
  Node logical = y("devices: {L: null}");
  EXPECT_THROW(
      binding::populate_enhanced_logical_testbed_config(enhanced, logical, inputs("{}", "{L: L}", "{}")),
      TypeError);
  logical = y("devices: {L: {os: x}}\ntopology: {L: null}");
  EXPECT_THROW(
      binding::populate_enhanced_logical_testbed_config(enhanced, logical, inputs("{}", "{L: L}", "{}")),
      AttributeError);
}

// ---- Testbed name and alias rule -----------------------------------------------------

TEST_F(Binding, NameAliasTable) {
  // A null or empty alias counts as absent, and a block without a name is left as it was.
  const std::vector<std::tuple<const char*, const char*, Lines>> cases = {
      {"{name: lab1}", "{alias: lab1}", {}},
      {"{name: lab1, alias: lab1}", "{alias: lab1}", {}},
      {"{name: lab1, alias: mylab}", "{alias: mylab}", {"Removing name lab1 from testbed config."}},
      {"{name: lab1, alias: null}", "{alias: lab1}", {}},
      {"{name: lab1, alias: ''}", "{alias: lab1}", {}},
      {"{alias: mylab}", "{alias: mylab}", {}},
  };
  for (const auto& [block, expected, warned] : cases) {
    SCOPED_TRACE(block);
    records->clear();
    Node tb = y(std::string("testbed: ") + block);
    Node before = tb.at("testbed");
    binding::testbed_name_alias_processing(tb);
    // The block is edited in place, never replaced.
    EXPECT_TRUE(tb.at("testbed").same(before));
    EXPECT_EQ(text(tb.at("testbed")), text(y(expected)));
    EXPECT_EQ(warnings(), warned);
    EXPECT_EQ(debug().front(), "Doing testbed name/alias processing ...");
    // A block without a name adds the "No testbed name found" line.
    EXPECT_EQ(debug().size(), std::string(block).find("name") == std::string::npos ? 2u : 1u);
  }
  records->clear();
  binding::testbed_name_alias_processing(y("devices: {}"));
  EXPECT_EQ(debug(),
            (Lines{"Doing testbed name/alias processing ...", "No testbed name found in logical config."}));
  // A null testbed block raises TypeError rather than reading as absent.
  EXPECT_THROW(binding::testbed_name_alias_processing(y("testbed: null")), TypeError);
}

// ---- Merge ----------------------------------------------------------------------------

void merge(const Node& from, const Node& to, const Node& logical_devices = Node::list(),
           const Node& actual_devices = Node::list()) {
  // The device lists are empty by default, so no name is passed over.
  binding::merge_testbed_configs({.from_items = from, .to_items = to}, logical_devices, actual_devices);
}

const std::string kMerging = "Merging orchestrator-generated content into testbed topology ...";

TEST_F(Binding, MergeTable) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* expected;
    Lines warned;
  };
  const std::vector<Case> cases = {
      {"user leaf wins with a warning",
       "devices: {R1: {os: b}}",
       "devices: {R1: {os: a, x: 1}}",
       "devices: {R1: {os: b, x: 1}}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/os : old value=a, new "
        "value=b."}},
      {"empty leaves replaced silently",
       "{a: 1, b: 2, c: 3, d: 4, e: 5}",
       "{a: null, b: '', c: 0, d: false, e: []}",
       "{a: 1, b: 2, c: 3, d: 4, e: 5}",
       {}},
      {"equal leaves", "{a: 1, b: [1, 2]}", "{a: 1, b: [1, 2]}", "{a: 1, b: [1, 2]}", {}},
      {"lists replaced whole",
       "{l: [1, 2, 4]}",
       "{l: [1, 2, 3], k: z}",
       "{l: [1, 2, 4], k: z}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/l : old value=[1, 2, 3], new "
        "value=[1, 2, 4]."}},
      {"added keys go last in source order",
       "{z: 1, b: {c: 2}, a: 3}",
       "{b: {d: 4}, q: 5}",
       "{b: {d: 4, c: 2}, q: 5, z: 1, a: 3}",
       {}},
      {"key holding a slash",
       "devices: {R1: {custom: {10.0.0.0/24: b}}}",
       "devices: {R1: {custom: {10.0.0.0/24: a}}}",
       "devices: {R1: {custom: {10.0.0.0/24: b}}}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/custom/10.0.0.0/24 : old "
        "value=a, "
        "new value=b."}},
      {"orchestrator keeps its name, gains the alias",
       "testbed: {alias: lab1}",
       "testbed: {name: orch, alias: gen}",
       "testbed: {name: orch, alias: lab1}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/testbed/alias : old value=gen, new "
        "value=lab1."}},
      {"secrets never shown",
       "devices: {R1: {credentials: {password: new, user: u2}, keys: [{ssh_key: k2}]}}",
       "devices: {R1: {credentials: {password: old, user: u1}, keys: [{ssh_key: k1}]}}",
       "devices: {R1: {credentials: {password: new, user: u2}, keys: [{ssh_key: k2}]}}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/credentials/password : "
        "old "
        "value=***, new value=***.",
        "Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/credentials/user : old "
        "value=u1, "
        "new value=u2.",
        "Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/keys : old "
        "value=[{'ssh_key': "
        "'***'}], new value=[{'ssh_key': '***'}]."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    Node from = y(c.from), to = y(c.to);
    std::string from_before = text(from);
    merge(from, to);
    EXPECT_EQ(text(to), text(y(c.expected)));
    // The merge never writes into the user's side.
    EXPECT_EQ(text(from), from_before);
    EXPECT_EQ(warnings(), c.warned);
    // Only the top-level call logs.
    EXPECT_EQ(debug(), Lines{kMerging});
  }
}

TEST_F(Binding, MergeAddsTheSourceSubtreeItself) {
  Node from = y("devices: {R2: {os: x}}"), to = y("devices: {R1: {}}");
  merge(from, to);
  // An added subtree is shared with the source, not copied.
  EXPECT_TRUE(to.at("devices").at("R2").same(from.at("devices").at("R2")));
}

TEST_F(Binding, MergePassesOverLogicalNamesThatAreNotActual) {
  Node from = y(R"(
devices: {L1: {os: x}, R3: {os: y}, S1: {os: z}}
topology: {L1: {interfaces: {}}, R3: {note: n}}
other: {L1: {kept: true}}
)");
  Node to = y("devices: {R3: {}}\ntopology: {R3: {}}");
  // L1 is logical but not actual, so it is passed over in devices and topology. R3 is in both
  // lists and merges, S1 is in neither and is added, and "other" is no device section, so its L1
  // is kept.
  merge(from, to, Node::string_list({"L1", "R3"}), Node::string_list({"R3"}));
  EXPECT_EQ(text(to), text(y(R"(
devices: {R3: {os: y}, S1: {os: z}}
topology: {R3: {note: n}}
other: {L1: {kept: true}}
)")));
}

TEST_F(Binding, MergeMappingFacingLeafNamesThePath) {
  // A mapping meeting a leaf fails, with both values pretty-printed and masked under the key.
  const std::vector<std::tuple<const char*, const char*, std::string>> cases = {
      {"devices: {R1: {clean: {a: 1}}}", "devices: {R1: {clean: null}}",
       "Invalid testbed YAML data, path=/devices/R1/clean, from={\n  'a': 1\n}, to=None."},
      {"devices: {R1: {password: s3cret}}", "devices: {R1: {password: {hash: h}}}",
       "Invalid testbed YAML data, path=/devices/R1/password, from='***', to='***'."},
  };
  for (const auto& [from, to, message] : cases) {
    try {
      merge(y(from), y(to));
      FAIL() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST_F(Binding, MergeOfHostileDepthIsBounded) {
  Node from = Node::map(), to = Node::map();
  Node f = from, t = to;
  // Both sides nest 5000 levels; the call for the 1000th key is the 1001st nested call and the
  // first refused.
  for (int i = 0; i < 5000; ++i) {
    f["n"] = Node::map();
    t["n"] = Node::map();
    f = f.at("n");
    t = t.at("n");
  }
  try {
    merge(from, to);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The path is quoted by its ends and its depth, not in full.
    EXPECT_EQ(e.message(),
              "Invalid testbed YAML data, path=/n/.../n (1001 levels): nesting deeper than 1000 levels.");
  }

  // Long keys are cut too.
  const std::string first(5000, 'f'), last = std::string(200, 'l') + "\u00e9";
  from = Node::map();
  to = Node::map();
  f = from;
  t = to;
  for (int i = 0; i < 1200; ++i) {
    // The key is first at i 0, 100 k's for i 1 to 998, and last from i 999 on. The refused call's
    // path ends at i 999, so it starts with 64 f's and ends with 64 l's, with é falling past the
    // cut.
    const std::string key = i == 0 ? first : i < 999 ? std::string(100, 'k') : last;
    f[key] = Node::map();
    t[key] = Node::map();
    f = f.at(key);
    t = t.at(key);
  }
  try {
    // This second merge also failing at 1001 levels shows that the counter returned to zero after
    // the first failure.
    merge(from, to);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid testbed YAML data, path=/" + first.substr(0, 64) + ".../.../" +
                               std::string(64, 'l') + "... (1001 levels): nesting deeper than 1000 levels.");
  }
}

TEST_F(Binding, MergeRoutesDeeperPairsThroughTheGivenStep) {
  Lines paths;
  // The step records each pair and recurses through itself, so every deeper pair reaches it.
  binding::MergeStep step = [&](const VodavUvWorkerBase::MergeArgs& a) {
    paths.push_back(*a.path + " " + *a.key);
    binding::merge_testbed_configs(a, Node::list(), Node::list(), step);
  };
  binding::merge_testbed_configs({.from_items = y("{a: {b: 1}}"), .to_items = y("{a: {b: 2}}")}, Node::list(),
                                 Node::list(), step);
  // The top-level call is not routed through the step, but both of its deeper pairs are.
  EXPECT_EQ(paths, (Lines{"/a a", "/a/b b"}));
  // A missing to_items raises TypeError before anything is merged.
  EXPECT_THROW(binding::merge_testbed_configs({.from_items = y("{}")}, Node::list(), Node::list()),
               TypeError);
}

// ---- Driver helpers ---------------------------------------------------------------------

TEST_F(Binding, ActualDeviceNames) {
  // The names keep the mapping's order.
  EXPECT_EQ(binding::actual_device_names(y("devices: {B: {}, A: {}}")), Node::string_list({"B", "A"}));
  // No devices, null devices, a scalar and a null testbed all give null with one debug line.
  for (const char* tb : {"{}", "devices: null", "devices: 5", "null"}) {
    records->clear();
    EXPECT_TRUE(binding::actual_device_names(y(tb)).is_null()) << tb;
    EXPECT_EQ(debug(), Lines{"No actual devices have come back from the orchestrator."});
  }
}

TEST_F(Binding, ActualDeviceNameLookup) {
  Node xref = y("{A1: L1, A2: L2, A3: L2}");
  // A2 and A3 both map to L2, and the first in map order wins.
  EXPECT_EQ(binding::actual_device_name(xref, "L2"), Node("A2"));
  EXPECT_TRUE(binding::actual_device_name(xref, "L9").is_null());
  // A null name map raises TypeError.
  EXPECT_THROW(binding::actual_device_name(Node(), "L1"), TypeError);
}

}  // namespace
}  // namespace plindo::glimmet::bases
