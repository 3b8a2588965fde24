// Holds the collection to the order of preference among copies: small random workspaces, each
// collected for several orders of its candidates and of the clauses inside its units, against a
// brute force over every combination of copies and every order of analysis
// (trov-core/testing/copy_order_model.hpp). A few of them run end to end through GHDL.
//
// A failure names its seed; TROV_COPY_ORDER_SEED=<seed> runs that workspace alone and prints its
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/process/io.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/ci.hpp"
#include "platform/testing/temp_dir.hpp"
#include "trov-core/collection.hpp"
#include "trov-core/ordering.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/testing/copy_order_model.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
namespace model = testing::copy_order;
using model::Analysis;
using model::Criterion;
using model::File;
using model::Instance;
using model::Outcome;
using model::Preference;
using model::Unit;
using model::Verdict;
using model::Workspace;
using platform::testing::TempDir;

// The simulators' rule of analysis, which the brute force judges by: what a unit names is in the
// library and up to date.
constexpr Analysis kRules = Analysis::NeedsUpToDate;

// ---- the workspaces -----------------------------------------------------------------------------

// The library clause and use clause of a file naming a library the simulator does not find.
std::string missing_library_clause(const std::string& library) {
  const char* package = library == "unisim" ? "vcomponents" : "altera_mf_components";
  return "library " + library + ";\nuse " + library + "." + package + ".all;\n";
}

// A random workspace: packages p0.. and entities e0.. with their architectures, each in one to
// four copies bundled one to three to a file under hdl/ and bench/, at most nine files besides
// the bench's, some naming a missing library, and the bench t_tb using some of the units.
Workspace generate(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  Workspace ws;
  // Most workspaces spread their files over hdl/ and bench/. Some keep the design's files at one
  // level, where the levels decide nothing and the moves, ranks and names decide; some put copies
  // in another bench's folder, beside vendor's copies that cannot be analysed; some are mostly
  // packages in many copies, bundled with the packages they use, which conflict in many ways.
  enum class Layout { Spread, OneLevel, OtherBench, Bundles };
  const Layout layout =
      std::array{Layout::Spread,   Layout::Spread,     Layout::Spread,     Layout::OneLevel,
                 Layout::OneLevel, Layout::OtherBench, Layout::OtherBench, Layout::Bundles,
                 Layout::Bundles,  Layout::Bundles}[pick(10)];
  const bool bundles = layout == Layout::Bundles;
  ws.bench_in_folder = chance(50);
  ws.other_bench = layout == Layout::OtherBench || chance(30);
  const int packages = bundles ? 3 + pick(2) : 1 + pick(model::kPackages);
  const int entities = bundles ? pick(2) : pick(model::kEntities + 1);

  std::set<int> values;
  auto value = [&] {
    for (;;) {
      const int v = 100 + pick(9900);
      if (values.insert(v).second) return v;
    }
  };
  auto some_packages = [&](int percent, int except) {
    std::vector<int> out;
    for (int p = 0; p < packages; ++p) {
      // Mostly towards higher indices, so that most files can be ordered; now and then back.
      if (p != except && chance(except < 0 || p > except ? percent : percent / 8)) {
        out.push_back(p);
      }
    }
    return out;
  };

  // How many copies of each unit: one or two mostly, never more than 14 in all.
  std::vector<int> count(model::kSlots, 0);
  auto copies = [&] {
    const int r = pick(10);
    if (bundles) return 3 + pick(2);
    if (layout == Layout::OneLevel) return 2 + pick(3);
    return r < 3 ? 1 : (r < 7 ? 2 : (r < 9 ? 3 : 4));
  };
  for (int p = 0; p < packages; ++p) count[model::package_slot(p)] = copies();
  for (int e = 0; e < entities; ++e) {
    count[model::entity_slot(e)] = copies();
    count[model::architecture_slot(e)] = copies();
  }
  while (std::accumulate(count.begin(), count.end(), 0) > (bundles ? 16 : 14)) {
    const int slot = pick(model::kBenchEntity);
    if (count[slot] > 1) --count[slot];
  }

  std::vector<Unit> first, architectures;
  for (int slot = 0; slot < model::kBenchEntity; ++slot) {
    for (int c = 0; c < count[slot]; ++c) {
      Unit u{slot, value(), {}, {}};
      if (slot < model::kPackages) {
        u.uses = some_packages(30, slot);
        first.push_back(u);
      } else if (!model::is_architecture(slot)) {
        u.uses = some_packages(20, -1);
        first.push_back(u);
      } else {
        const int e = slot - model::architecture_slot(0);
        u.uses = some_packages(30, -1);
        for (int j = e + 1; j < entities; ++j) {
          if (chance(45)) u.instances.push_back({j, chance(50)});
        }
        architectures.push_back(u);
      }
    }
  }

  // The bench, now and then with a copy of a package of its own.
  File bench{ws.bench_in_folder ? "bench/x/t_tb.vhd" : "bench/t_tb.vhd", {}, ""};
  std::shuffle(first.begin(), first.end(), rng);
  if (chance(10)) {
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (first[i].slot < model::kPackages) {
        bench.units.push_back(first[i]);
        first.erase(first.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  Unit tb_entity{model::kBenchEntity, value(), some_packages(20, -1), {}};
  Unit tb_arch{model::kBenchArchitecture, value(), some_packages(bundles ? 80 : 50, -1), {}};
  for (int e = 0; e < entities; ++e) {
    if (chance(60)) tb_arch.instances.push_back({e, chance(50)});
  }
  if (tb_arch.uses.empty() && tb_arch.instances.empty()) tb_arch.uses.push_back(0);
  bench.units.push_back(tb_entity);
  bench.units.push_back(tb_arch);
  ws.files.push_back(bench);

  // Bundle the copies, one to three to a file, never two of one unit in a file; an architecture
  // goes to its entity's file or to one of its own.
  std::shuffle(architectures.begin(), architectures.end(), rng);
  first.insert(first.end(), architectures.begin(), architectures.end());
  for (const Unit& u : first) {
    std::vector<int> room, entity_files;
    for (std::size_t f = 1; f < ws.files.size(); ++f) {
      const File& file = ws.files[f];
      if (file.units.size() >= 3 || file.unit_of(u.slot) >= 0) continue;
      room.push_back(static_cast<int>(f));
      if (model::is_architecture(u.slot) &&
          file.unit_of(model::entity_slot(u.slot - model::architecture_slot(0))) >= 0) {
        entity_files.push_back(static_cast<int>(f));
      }
    }
    int to = -1;
    if (!entity_files.empty() && chance(50)) {
      to = entity_files[pick(static_cast<int>(entity_files.size()))];
    } else if (!room.empty() && (ws.files.size() > 8 || chance(bundles ? 70 : 35))) {
      to = room[pick(static_cast<int>(room.size()))];
    }
    if (to < 0) {
      ws.files.push_back(File{});
      to = static_cast<int>(ws.files.size()) - 1;
    }
    ws.files[to].units.push_back(u);
  }

  // Mostly in an order that analyses (packages, entities, architectures; packages that others
  // use first), now and then any order.
  for (std::size_t f = 1; f < ws.files.size(); ++f) {
    std::vector<Unit>& units = ws.files[f].units;
    if (chance(10)) {
      std::shuffle(units.begin(), units.end(), rng);
      continue;
    }
    auto order = [](const Unit& u) {
      if (u.slot < model::kPackages) return model::kPackages - u.slot;
      if (model::is_architecture(u.slot)) return 100 + u.slot - model::architecture_slot(0);
      return 50 + u.slot;
    };
    std::stable_sort(units.begin(), units.end(),
                     [&](const Unit& a, const Unit& b) { return order(a) < order(b); });
  }
  // A vendor's file often bundles the packages its own units use: taking such a unit takes
  // those copies too.
  for (std::size_t f = 1; f < ws.files.size(); ++f) {
    std::vector<Unit>& units = ws.files[f].units;
    for (std::size_t u = 1; u < units.size(); ++u) {
      for (std::size_t w = 0; w < u; ++w) {
        const int p = units[w].slot;
        if (p >= model::kPackages || p == units[u].slot) continue;
        std::vector<int>& uses = units[u].uses;
        if (std::find(uses.begin(), uses.end(), p) == uses.end() && chance(bundles ? 60 : 40)) {
          uses.push_back(p);
        }
      }
    }
  }

  // Where the files lie. `hdl/a.vhd` beside `hdl/a/` tells paths compared component by
  // component from paths compared as strings.
  std::vector<std::string> dirs = {"hdl", "hdl/a", "hdl/b"};
  const bool one_level = layout == Layout::OneLevel || (bundles && chance(50));
  if (!one_level && layout != Layout::OtherBench) {
    dirs.insert(dirs.end(), {"bench", "bench/x", "bench/common"});
  }
  if (ws.other_bench) dirs.push_back("bench/y");
  if (layout == Layout::OtherBench) dirs.insert(dirs.end(), {"bench/y", "bench/common"});
  const char* const names[] = {"a.vhd", "b.vhd", "x.vhd", "common.vhd", "core.vhd", "z.vhd"};
  // With another bench, one package's copies often lie only in its folder but for a vendor's
  // copy in hdl that cannot be analysed: that one is no copy, and the nearest lies in bench/y.
  std::vector<std::string> placed(ws.files.size());
  if (layout == Layout::OtherBench) {
    std::vector<int> holders;
    const int p = pick(packages);
    for (std::size_t f = 1; f < ws.files.size(); ++f) {
      if (ws.files[f].unit_of(model::package_slot(p)) >= 0) holders.push_back(static_cast<int>(f));
    }
    std::shuffle(holders.begin(), holders.end(), rng);
    if (holders.size() >= 2) {
      placed[holders[0]] = std::array{"hdl", "hdl/a", "hdl/b"}[pick(3)];
      ws.files[holders[0]].missing_library = "altera_mf";
      for (std::size_t h = 1; h < holders.size(); ++h) placed[holders[h]] = "bench/y";
      // One copy of each other unit uses that package, so that which copy is taken decides
      // whether the run needs it at all; the bench itself does not.
      auto drop = [&](std::vector<int>& uses) { std::erase(uses, p); };
      for (Unit& u : ws.files[0].units) drop(u.uses);
      if (ws.files[0].units.back().uses.empty() && ws.files[0].units.back().instances.empty()) {
        ws.files[0].units.back().uses.push_back(p == 0 ? packages - 1 : 0);
      }
      for (int slot = 0; slot < model::kBenchEntity; ++slot) {
        if (slot == model::package_slot(p)) continue;
        std::vector<Unit*> of_slot;
        for (std::size_t f = 1; f < ws.files.size(); ++f) {
          for (Unit& u : ws.files[f].units) {
            if (u.slot == slot) of_slot.push_back(&u);
          }
        }
        if (of_slot.size() < 2) continue;
        for (Unit* u : of_slot) drop(u->uses);
        of_slot[pick(static_cast<int>(of_slot.size()))]->uses.push_back(p);
      }
    }
  }
  std::set<std::string> taken = {ws.files[0].path};
  for (std::size_t f = 1; f < ws.files.size(); ++f) {
    std::string path;
    do {
      const std::string dir =
          placed[f].empty() ? dirs[pick(static_cast<int>(dirs.size()))] : placed[f];
      path = dir + "/" + names[pick(6)];
    } while (taken.contains(path));
    taken.insert(path);
    ws.files[f].path = path;
    // Mostly a file whose units have other copies: a unit whose only copy cannot be analysed
    // refuses the run whenever it is needed.
    bool others = true;
    for (const Unit& u : ws.files[f].units) others = others && count[u.slot] > 1;
    if ((others || chance(15)) &&
        chance(!path.starts_with("hdl") ? 10 : (layout == Layout::OtherBench ? 35 : 20))) {
      ws.files[f].missing_library = chance(50) ? "altera_mf" : "unisim";
    }
  }
  return ws;
}

// A workspace written by hand: files as (path, missing library, units); the first is the bench.
struct HandFile {
  std::string path;
  std::string missing_library;
  std::vector<Unit> units;
};
Workspace by_hand(bool bench_in_folder, bool other_bench, std::vector<HandFile> files) {
  Workspace ws;
  ws.bench_in_folder = bench_in_folder;
  ws.other_bench = other_bench;
  int value = 100;
  for (HandFile& f : files) {
    for (Unit& u : f.units) u.value = value += 7;
    ws.files.push_back(File{f.path, f.units, f.missing_library});
  }
  return ws;
}
Unit package(int p, std::vector<int> uses = {}) {
  return Unit{model::package_slot(p), 0, uses, {}};
}
Unit entity(int e, std::vector<int> uses = {}) { return Unit{model::entity_slot(e), 0, uses, {}}; }
Unit rtl(int e, std::vector<int> uses = {}, std::vector<Instance> instances = {}) {
  return Unit{model::architecture_slot(e), 0, uses, instances};
}
std::vector<Unit> bench_units(std::vector<int> uses, std::vector<Instance> instances = {}) {
  return {Unit{model::kBenchEntity, 0, {}, {}},
          Unit{model::kBenchArchitecture, 0, uses, instances}};
}

// ---- their VHDL text ----------------------------------------------------------------------------

// The file's text. With `shuffle`, the use clauses and instance statements of every unit come in
// another order (the sums are written in one order, so that the text means the same).
std::string vhdl(const File& file, std::mt19937* shuffle) {
  std::string out;
  if (!file.missing_library.empty()) out += missing_library_clause(file.missing_library);
  for (const Unit& u : file.units) {
    std::vector<int> uses = u.uses;
    std::vector<Instance> instances = u.instances;
    if (shuffle) {
      std::shuffle(uses.begin(), uses.end(), *shuffle);
      std::shuffle(instances.begin(), instances.end(), *shuffle);
    }
    for (int p : uses) out += "use work.p" + std::to_string(p) + ".all;\n";
    std::string sum = std::to_string(u.value);
    for (int p : u.uses) sum += " + p" + std::to_string(p) + "_k";
    std::string signals, statements;
    for (const Instance& i : u.instances) {
      sum += " + s" + std::to_string(i.entity);
      signals += "  signal s" + std::to_string(i.entity) + " : integer;\n";
    }
    for (const Instance& i : instances) {
      const std::string e = std::to_string(i.entity);
      statements += "  u" + e + " : entity work.e" + e + (i.names_architecture ? "(rtl)" : "") +
                    " port map (o => s" + e + ");\n";
    }
    const model::SlotName n = model::slot_name(u.slot);
    switch (n.kind) {
      case UnitKind::Package:
        out += "package " + n.name + " is\n  constant " + n.name + "_k : integer := " + sum +
               ";\nend package;\n\n";
        break;
      case UnitKind::Entity:
        if (u.slot == model::kBenchEntity) {
          out += "entity t_tb is\n  generic (expected : integer := 0);\nend entity;\n\n";
        } else {
          out += "entity " + n.name + " is\n  port (o : out integer);\n  constant " + n.name +
                 "_k : integer := " + sum + ";\nend entity;\n\n";
        }
        break;
      default:
        if (u.slot == model::kBenchArchitecture) {
          out += "architecture sim of t_tb is\n" + signals + "begin\n" + statements +
                 "  check : process\n  begin\n    wait for 1 ns;\n"
                 "    report \"total \" & integer'image(" +
                 sum +
                 ");\n"
                 "    assert " +
                 sum +
                 " = expected report \"the copies taken are not the ones expected\""
                 " severity failure;\n"
                 "    wait;\n  end process;\nend architecture;\n\n";
        } else {
          out += "architecture rtl of " + n.name + " is\n" + signals + "begin\n" + statements +
                 "  o <= " + sum + " + " + n.name + "_k;\nend architecture;\n\n";
        }
        break;
    }
  }
  return out;
}

const char kOtherBenchPath[] = "bench/y/y_tb.vhd";

// Writes the workspace below `dir`; `shuffle` as for `vhdl`.
void write(const TempDir& dir, const fs::path& rel, const Workspace& ws, std::mt19937* shuffle) {
  for (const File& f : ws.files) dir.write(rel / f.path, vhdl(f, shuffle));
  if (ws.other_bench) {
    dir.write(rel / kOtherBenchPath,
              "use work.p0.all;\nentity y_tb is\nend entity;\n\n"
              "architecture sim of y_tb is\nbegin\nend architecture;\n");
  }
}

// "hdl/a.vhd (level 3) [library altera_mf]: p1[p0] e0 e0(rtl)[p1 inst e1(rtl)]": per file its
// units in order, each with the packages it uses and the entities it instantiates.
std::string describe(const Workspace& ws) {
  std::string out;
  for (std::size_t f = 0; f < ws.files.size(); ++f) {
    const File& file = ws.files[f];
    out += "  " + file.path + " (level " + std::to_string(ws.level(static_cast<int>(f))) + ")";
    if (!file.missing_library.empty()) out += " [library " + file.missing_library + "]";
    out += ":";
    for (const Unit& u : file.units) {
      out += " " + model::slot_text(u.slot);
      std::string inner;
      for (int p : u.uses) inner += " p" + std::to_string(p);
      for (const Instance& i : u.instances) {
        inner += " inst e" + std::to_string(i.entity) + (i.names_architecture ? "(rtl)" : "");
      }
      if (!inner.empty()) out += "[" + inner.substr(1) + "]";
    }
    out += "\n";
  }
  if (ws.other_bench) out += std::string("  ") + kOtherBenchPath + ": y_tb (another bench)\n";
  return out;
}

std::string describe(const Workspace& ws, const Outcome& o) {
  std::string out;
  for (int slot = 0; slot < model::kBenchEntity; ++slot) {
    if (o.taken[slot] < 0) continue;
    if (!out.empty()) out += ", ";
    out += model::slot_text(slot) + "=" + ws.files[o.taken[slot]].path;
  }
  return out.empty() ? "(the bench's own units only)" : out;
}

std::string describe(const Workspace& ws, const Verdict& v) {
  switch (v.kind) {
    case Verdict::Kind::Runs:
      return "runs with " + describe(ws, v.best.outcome);
    case Verdict::Kind::MissingLibrary: {
      std::string out = "refuses: the best outcome (" + describe(ws, v.best.outcome) +
                        ") analyses a user's file naming library";
      for (const std::string& l : v.libraries) out += " " + l;
      return out;
    }
    case Verdict::Kind::NoCopy: {
      std::string out = "refuses: no copy can be analysed of";
      for (int slot : v.no_copy) out += " " + model::slot_text(slot);
      for (const std::string& l : v.libraries) out += " (library " + l + ")";
      return out;
    }
    case Verdict::Kind::NothingStands:
      return "refuses: nothing stands";
  }
  return {};
}

std::string paths(const Workspace& ws, const std::vector<int>& order) {
  std::string out;
  for (int f : order) out += (out.empty() ? "" : ", ") + ws.files[f].path;
  return out;
}

// ---- what the collection takes ------------------------------------------------------------------

// What collecting a workspace gave: the refusal, or the units taken and the files in the order
// the ordering gives (as the model's file indices; -1 for a file the model does not have).
struct Collected {
  bool ok = false;
  std::string message;  // the refusal, with the workspace's path written <ws>
  std::map<std::string, std::string> providers;  // library key -> path in the workspace
  std::vector<int> order;
  std::string order_error;
};

std::string without_root(std::string text, const std::string& root) {
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
    text.replace(at, root.size(), "<ws>");
  }
  return text;
}

Collected collect_workspace(const fs::path& root, const Workspace& ws,
                            const std::vector<int>& candidate_order) {
  std::vector<fs::path> candidates;
  for (int f : candidate_order) candidates.push_back(root / ws.files[f].path);
  std::vector<fs::path> other_benches;
  if (ws.other_bench) other_benches.push_back(root / kOtherBenchPath);
  const fs::path bench = root / ws.files[0].path;
  FileCache cache;
  KeptWords kept;
  auto collection = collect(
      bench, "t_tb", candidates,
      Ranking{bench.parent_path(), root, root / "bench", other_benches, Libraries::only({})}, cache,
      kept);
  Collected out;
  if (!collection) {
    out.message = without_root(collection.error().message(), root.string());
    return out;
  }
  out.ok = true;
  for (const auto& [key, file] : collection->providers) {
    out.providers[key] = file.lexically_relative(root).generic_string();
  }
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  auto ordered = sort_files_by_dependencies(processor, *collection, cache);
  if (!ordered) {
    out.order_error = without_root(ordered.error().message(), root.string());
    return out;
  }
  for (const fs::path& file : *ordered) {
    const std::string rel = file.lexically_relative(root).generic_string();
    int index = -1;
    for (std::size_t f = 0; f < ws.files.size(); ++f) {
      if (ws.files[f].path == rel) index = static_cast<int>(f);
    }
    out.order.push_back(index);
  }
  return out;
}

// The providers a run taking `outcome` has: every used unit by its library key.
std::map<std::string, std::string> providers_of(const Workspace& ws, const Outcome& outcome) {
  std::map<std::string, std::string> out;
  for (int slot = 0; slot < model::kSlots; ++slot) {
    if (outcome.taken[slot] < 0) continue;
    const model::SlotName n = model::slot_name(slot);
    out[library_key(n.kind, n.name, n.architecture)] = ws.files[outcome.taken[slot]].path;
  }
  return out;
}

std::string describe(const std::map<std::string, std::string>& providers) {
  std::string out;
  for (int slot = 0; slot < model::kBenchEntity; ++slot) {
    const model::SlotName n = model::slot_name(slot);
    auto it = providers.find(library_key(n.kind, n.name, n.architecture));
    if (it == providers.end()) continue;
    if (!out.empty()) out += ", ";
    out += model::slot_text(slot) + "=" + it->second;
  }
  return out.empty() ? "(the bench's own units only)" : out;
}

std::string describe(const Workspace& ws, const Collected& c) {
  if (!c.ok) return "refuses: " + c.message;
  std::string out = "runs with " + describe(c.providers);
  if (!c.order_error.empty()) return out + "; ordering fails: " + c.order_error;
  out += "\n             analysing";
  for (int f : c.order) out += " " + (f < 0 ? std::string("(no candidate)") : ws.files[f].path);
  return out;
}

// Why the copies the collection took are not the best: a copy that cannot be analysed, an
// outcome that stands in no order, ties broken by another order than the paths', or the
// preference that ranks its outcome below the best.
std::string why(const Workspace& ws, const Verdict& v, const Collected& c,
                const std::vector<int>& candidates) {
  // The units the run uses with the copies taken, from the bench down.
  Outcome taken;
  std::vector<int> queue = {model::kBenchEntity, model::kBenchArchitecture};
  std::array<bool, model::kSlots> seen{};
  seen[model::kBenchEntity] = seen[model::kBenchArchitecture] = true;
  while (!queue.empty()) {
    const int slot = queue.back();
    queue.pop_back();
    const model::SlotName n = model::slot_name(slot);
    auto it = c.providers.find(library_key(n.kind, n.name, n.architecture));
    if (it == c.providers.end()) return "it names no copy of " + model::slot_text(slot);
    for (std::size_t f = 0; f < ws.files.size(); ++f) {
      if (ws.files[f].path == it->second) taken.taken[slot] = static_cast<int>(f);
    }
    if (taken.taken[slot] < 0) return "it takes " + model::slot_text(slot) + " from no candidate";
    const File& file = ws.files[taken.taken[slot]];
    if (!file.missing_library.empty()) {
      return "it takes " + model::slot_text(slot) + " from " + file.path +
             ", which names the missing library " + file.missing_library;
    }
    const Unit& unit = file.units[file.unit_of(slot)];
    std::vector<int> next = model::named(unit);
    for (int b : model::bound(unit)) next.push_back(b);
    for (int b : next) {
      if (!seen[b]) queue.push_back(b);
      seen[b] = true;
    }
  }
  const model::Choices choices = model::standing_outcomes(ws, kRules, model::KeepUsersCopies::Yes);
  const bool stands = std::any_of(choices.standing.begin(), choices.standing.end(),
                                  [&](const model::Standing& st) { return st.outcome == taken; });
  if (!stands) return "its outcome stands in no order";
  Preference as_strings, in_candidate_order;
  as_strings.tie_order = candidates;
  std::sort(as_strings.tie_order.begin(), as_strings.tie_order.end(),
            [&](int a, int b) { return ws.files[a].path < ws.files[b].path; });
  in_candidate_order.tie_order = candidates;
  if (model::judge(ws, choices, as_strings).best.outcome == taken) {
    return "it ranks equally near copies by their paths compared as strings";
  }
  if (model::judge(ws, choices, in_candidate_order).best.outcome == taken) {
    return "it ranks equally near copies in the order of the candidates";
  }
  Criterion by{};
  model::Judge(ws, Preference{}).compare(v.best.outcome, taken, &by);
  return std::string("its outcome stands, but the best one wins over it by the ") +
         model::criterion_text(by);
}

// "package p2", "architecture rtl of e0": how the collection's messages name a slot's unit.
std::string unit_text_of(int slot) {
  const model::SlotName n = model::slot_name(slot);
  UnitName unit;
  unit.kind = n.kind;
  unit.name = n.name;
  unit.architecture = n.architecture;
  return unit_text(unit);
}

// What is wrong with what the collection gave for a workspace whose verdict is `v`; empty when
// nothing is.
std::string fault(const Workspace& ws, const Verdict& v, const Collected& c,
                  const std::vector<int>& candidates, const Preference& preference = {}) {
  auto names_one_of = [&](const std::set<std::string>& libraries) {
    for (const std::string& l : libraries) {
      if (c.message.find(l) != std::string::npos) return true;
    }
    return false;
  };
  // What the collection's files give, analysed in its order: none where they do not stand. The
  // brute force's combinations take one copy of each unit; the collection may also analyse
  // another copy first, for what a unit the run does not use needs, where the copy taken cannot
  // come first. Such a run stands as GHDL would run it, and may keep nearer copies.
  auto as_collected = [&]() -> std::optional<Outcome> {
    if (!c.ok || !c.order_error.empty() ||
        std::find(c.order.begin(), c.order.end(), -1) != c.order.end()) {
      return std::nullopt;
    }
    return model::run(ws, c.order, kRules);
  };
  switch (v.kind) {
    case Verdict::Kind::NothingStands:
      if (!c.ok) return "";
      return as_collected() ? "" : "runs where nothing stands";
    case Verdict::Kind::MissingLibrary:
      if (c.ok) return "runs without the user's copy that names a missing library";
      return names_one_of(v.libraries) ? "" : "the refusal names no missing library";
    case Verdict::Kind::NoCopy: {
      if (c.ok) return "runs where a needed unit has no copy";
      for (int slot : v.no_copy) {
        if (c.message.find(unit_text_of(slot)) != std::string::npos && names_one_of(v.libraries)) {
          return "";
        }
      }
      return "the refusal does not name the unit without a copy and its library";
    }
    case Verdict::Kind::Runs:
      break;
  }
  if (!c.ok) return "refuses where an outcome stands";
  // The collection may name the copies of units the run does not use; those of the units it
  // uses are the best outcome's, or those of an outcome only a copy analysed first for another
  // unit lets stand, at least as good.
  for (const auto& [key, path] : providers_of(ws, v.best.outcome)) {
    auto it = c.providers.find(key);
    if (it != c.providers.end() && it->second == path) continue;
    const std::optional<Outcome> ran = as_collected();
    if (ran && providers_of(ws, *ran) == c.providers &&
        model::Judge(ws, preference).compare(*ran, v.best.outcome) <= 0) {
      return "";
    }
    return "takes other copies: " + why(ws, v, c, candidates);
  }
  if (!c.order_error.empty()) return "its files cannot be ordered";
  if (std::find(c.order.begin(), c.order.end(), -1) != c.order.end()) {
    return "analyses a file that is no candidate";
  }
  std::optional<Outcome> ran = model::run(ws, c.order, kRules);
  if (!ran) return "its files in their order do not stand";
  if (*ran != v.best.outcome) return "its files in their order take other copies";
  return "";
}

// ---- the faults the test must notice -----------------------------------------------------------

// A fault of the order of preference that a collection could make: the model's order with it,
// or its rule of analysis loosened.
struct Fault {
  const char* what;
  Preference preference;
  Analysis rules = kRules;
};

// The candidates in reverse path order, as the check's second variant takes them.
std::vector<int> candidates_in_reverse(const Workspace& ws) {
  std::vector<int> out(ws.files.size() - 1);
  std::iota(out.begin(), out.end(), 1);
  std::sort(out.begin(), out.end(),
            [&](int a, int b) { return ws.files[a].path > ws.files[b].path; });
  return out;
}

// Each preference swapped with its neighbour, the missing-library filter misplaced, ties between
// equally near copies broken by the order of the candidates, an entity's architectures ranked as
// any other unit, by level, rather than from the copy of the entity taken, and a unit analysed
// against one built on a copy replaced since taken as standing.
std::vector<Fault> faults_of_the_order(const Workspace& ws) {
  auto swapped = [](Criterion a, Criterion b) {
    Preference p;
    std::swap(*std::find(p.order.begin(), p.order.end(), a),
              *std::find(p.order.begin(), p.order.end(), b));
    return p;
  };
  Preference after_levels, users_too, candidate_order, by_level;
  after_levels.filter = Preference::Filter::AfterLevels;
  users_too.filter = Preference::Filter::AlsoUsersCopies;
  candidate_order.tie_order = candidates_in_reverse(ws);
  by_level.architectures = Preference::Architectures::ByLevel;
  return {
      {"levels <-> moved", swapped(Criterion::Levels, Criterion::Moved)},
      {"moved <-> ranks", swapped(Criterion::Moved, Criterion::Ranks)},
      {"ranks <-> names", swapped(Criterion::Ranks, Criterion::Names)},
      {"the filter applied after the levels", after_levels},
      {"the filter applied to the user's copies too", users_too},
      {"ties broken in candidate order", candidate_order},
      {"architectures ranked by level, not from the entity's copy", by_level},
      {"presence alone needed of what a unit names", Preference{}, Analysis::NeedsPresence},
  };
}
constexpr std::size_t kFaults = 8;
// The first four faults change only choices between copies that conflict in several ways: a
// few random workspaces in a thousand.
constexpr std::size_t kRareFaults = 4;

bool same(const Verdict& a, const Verdict& b) {
  return a.kind == b.kind && a.best.outcome == b.best.outcome;
}

// The brute force's verdict on `ws`, and for each fault whether it changes that verdict.
std::pair<Verdict, std::array<bool, kFaults>> judge_with_faults(const Workspace& ws) {
  const model::Choices kept = model::standing_outcomes(ws, kRules, model::KeepUsersCopies::Yes);
  const Verdict right = model::judge(ws, kept, Preference{});
  // Without a user's file naming a missing library, dropping the user's copies that name one
  // leaves the same choices.
  bool users_missing = false;
  for (std::size_t f = 0; f < ws.files.size(); ++f) {
    users_missing = users_missing ||
                    (!ws.files[f].missing_library.empty() && ws.user_file(static_cast<int>(f)));
  }
  std::array<bool, kFaults> changed{};
  const std::vector<Fault> faults = faults_of_the_order(ws);
  for (std::size_t i = 0; i < kFaults; ++i) {
    const Preference& p = faults[i].preference;
    const bool users_dropped = p.filter == Preference::Filter::AlsoUsersCopies && users_missing;
    if (faults[i].rules != kRules) {
      changed[i] = !same(right, model::judge(ws, p, faults[i].rules));
      continue;
    }
    changed[i] = !same(right, users_dropped ? model::judge(ws, p) : model::judge(ws, kept, p));
  }
  return {right, changed};
}

// How many random workspaces the collection is checked on in any case, and from how many more
// the ones are taken where a rarer fault changes what the run does: a few hundred in all, enough
// that every fault changes the result of several, few enough to run in seconds.
constexpr std::uint32_t kWorkspaces = 300;
constexpr std::uint32_t kPool = 3000;
// Workspaces of the pool checked besides: the first order of their files that the collection
// tries leaves a named unit obsolete, and only another order lets the best choice stand.
constexpr std::uint32_t kAnotherOrderStands[] = {1325, 1357, 1692};

const std::vector<std::uint32_t>& checked_seeds() {
  static const std::vector<std::uint32_t> seeds = [] {
    std::vector<std::uint32_t> out;
    for (std::uint32_t seed = 1; seed <= kWorkspaces; ++seed) out.push_back(seed);
    for (std::uint32_t seed = kWorkspaces + 1; seed <= kWorkspaces + kPool; ++seed) {
      const auto changed = judge_with_faults(generate(seed)).second;
      if (std::any_of(changed.begin(), changed.begin() + kRareFaults, [](bool c) { return c; })) {
        out.push_back(seed);
      }
    }
    for (std::uint32_t seed : kAnotherOrderStands) {
      if (std::find(out.begin(), out.end(), seed) == out.end()) out.push_back(seed);
    }
    return out;
  }();
  return seeds;
}

// The seed TROV_COPY_ORDER_SEED names, if any.
std::optional<std::uint32_t> seed_asked_for() {
  const char* one = std::getenv("TROV_COPY_ORDER_SEED");
  if (!one) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10));
}

// ---- the check ----------------------------------------------------------------------------------

// Collects the workspace for several orders of its candidates and clauses; fails the test with
// the seed, the files, the brute force's verdict and what the collection gave, on any fault.
// What went wrong with one workspace: a line naming it and the fault, and the files and both
// answers. Empty when nothing did.
struct Wrong {
  std::string headline;
  std::string details;
};

std::optional<Wrong> check_collection(const Workspace& ws, const Verdict& v,
                                      const std::string& name, std::uint32_t seed) {
  TempDir dir;
  std::mt19937 rng(seed * 7919u + 1);
  std::vector<int> candidates(ws.files.size() - 1);
  std::iota(candidates.begin(), candidates.end(), 1);
  std::vector<int> by_path = candidates;
  std::sort(by_path.begin(), by_path.end(),
            [&](int a, int b) { return ws.files[a].path < ws.files[b].path; });
  std::vector<int> reversed(by_path.rbegin(), by_path.rend());

  // The first variant keeps the clauses as generated, the others shuffle them; every variant
  // takes its candidates in another order.
  struct Variant {
    const char* what;
    bool shuffle_clauses;
    std::vector<int> candidates;
  };
  std::vector<Variant> variants = {{"candidates by path", false, by_path},
                                   {"candidates in reverse", false, reversed}};
  for (int i = 0; i < 3; ++i) {
    std::vector<int> shuffled = candidates;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    variants.push_back({"clauses and candidates shuffled", true, shuffled});
  }
  std::optional<Collected> first;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const fs::path rel = "v" + std::to_string(i);
    std::mt19937 shuffle(seed + static_cast<std::uint32_t>(i));
    write(dir, rel, ws, variants[i].shuffle_clauses ? &shuffle : nullptr);
    Collected c = collect_workspace(dir / rel, ws, variants[i].candidates);
    const std::string wrong = fault(ws, v, c, variants[i].candidates);
    if (!wrong.empty()) {
      return Wrong{name + " (" + variants[i].what + "): the collection " + wrong,
                   "files:\n" + describe(ws) + "brute force: " + describe(ws, v) +
                       "\ncollection:  " + describe(ws, c)};
    }
    if (!first) {
      first = c;
      continue;
    }
    // Only the copies of the units the run uses count (the collection may name others).
    auto used = [&](const Collected& x) {
      std::map<std::string, std::string> out;
      if (v.kind != Verdict::Kind::Runs) return out;
      for (const auto& [key, path] : providers_of(ws, v.best.outcome)) {
        auto it = x.providers.find(key);
        out[key] = it == x.providers.end() ? "" : it->second;
      }
      return out;
    };
    if (c.ok != first->ok || used(c) != used(*first) || c.message != first->message) {
      return Wrong{name + ": the " + (c.ok ? "copies taken depend" : "refusal's text depends") +
                       " on the order (" + variants[i].what + ")",
                   "files:\n" + describe(ws) + "first:  " + describe(ws, *first) +
                       "\nthen:   " + describe(ws, c)};
    }
  }
  return std::nullopt;
}

// Reports the first few faults whole and the rest a line each, so that a collection wrong on
// most workspaces still gives a readable report.
class Faults {
 public:
  void add(std::optional<Wrong> wrong) {
    if (!wrong) return;
    if (++count_ <= 10) {
      ADD_FAILURE() << wrong->headline << "\n" << wrong->details;
      return;
    }
    rest_ += wrong->headline + "\n";
  }
  ~Faults() {
    if (!rest_.empty()) ADD_FAILURE() << count_ - 10 << " more:\n" << rest_;
  }

 private:
  int count_ = 0;
  std::string rest_;
};

// ---- the brute force by hand --------------------------------------------------------------------

// Workspaces small enough to reason about, with what the model gives for each, worked out by
// hand: they check the brute force itself before it checks the collection.
struct HandCase {
  const char* what;
  Workspace ws;
  Verdict::Kind kind;
  std::map<std::string, std::string> taken = {};  // slot text -> path, the bench's units left out
  std::string library = {};                       // a library the refusal names
};

// The workspace where the model keeps a user's copy that GHDL cannot keep (below).
Workspace obsoleted_by_the_users_copy() {
  return by_hand(true, false,
                 {{"bench/x/t_tb.vhd", "", bench_units({1, 2})},
                  {"bench/x/p1.vhd", "", {package(1)}},
                  {"hdl/a.vhd", "", {package(1), package(0, {1})}},
                  {"hdl/b.vhd", "", {package(2, {1}), package(3, {0})}}});
}

std::vector<HandCase> hand_cases() {
  const bool in_folder = true;
  const bool no_other_bench = false;
  std::vector<HandCase> cases;
  // hdl/core.vhd bundles its own p0 that e0 does not use: analysed first, it loses p0 to the
  // user's copy, which is nearer.
  cases.push_back(
      {"the user's copy is kept where an order keeps it",
       by_hand(in_folder, no_other_bench,
               {{"bench/x/t_tb.vhd", "", bench_units({0}, {{0, false}})},
                {"bench/x/p0.vhd", "", {package(0)}},
                {"hdl/core.vhd", "", {package(0), entity(0), rtl(0)}}}),
       Verdict::Kind::Runs,
       {{"p0", "bench/x/p0.vhd"}, {"e0", "hdl/core.vhd"}, {"e0(rtl)", "hdl/core.vhd"}}});
  // Now e0 uses the p0 of its own file: analysed after it, the user's p0 leaves e0 obsolete, and
  // analysed before it, it is replaced. The vendor's p0 runs.
  cases.push_back({"a vendor's file bundling a package its own used unit uses",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({0}, {{0, true}})},
                            {"bench/x/p0.vhd", "", {package(0)}},
                            {"hdl/core.vhd", "", {package(0), entity(0, {0}), rtl(0)}}}),
                   Verdict::Kind::Runs,
                   {{"p0", "hdl/core.vhd"}, {"e0", "hdl/core.vhd"}, {"e0(rtl)", "hdl/core.vhd"}}});
  // hdl/a/p1.vhd comes first by its path but cannot be analysed: it is no copy, and the one in
  // hdl/b is the nearest (not moved, not passed over).
  cases.push_back({"a nearer vendor's copy needing a missing library is no copy",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({1})},
                            {"hdl/a/p1.vhd", "altera_mf", {package(1)}},
                            {"hdl/b/p1.vhd", "", {package(1)}}}),
                   Verdict::Kind::Runs,
                   {{"p1", "hdl/b/p1.vhd"}}});
  // The same copy under bench/ is the user's: it is kept, and the run names its library.
  cases.push_back({"a user's copy needing a missing library fails the run",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({1})},
                            {"bench/common/p1.vhd", "altera_mf", {package(1)}},
                            {"hdl/b/p1.vhd", "", {package(1)}}}),
                   Verdict::Kind::MissingLibrary,
                   {},
                   "altera_mf"});
  cases.push_back({"a needed unit without a copy that can be analysed",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({2})},
                            {"hdl/a/v.vhd", "unisim", {package(2)}}}),
                   Verdict::Kind::NoCopy,
                   {},
                   "unisim"});
  // hdl/core.vhd needs p1, which only bench/x/p.vhd declares beside the user's p0: p.vhd goes
  // first, and the vendor's p0 replaces the user's. Taking p1 from hdl/b instead moves one unit
  // more at the bench's own level.
  cases.push_back({"a file analysed before another that takes a unit from it",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({0}, {{0, false}})},
                            {"bench/x/p.vhd", "", {package(1), package(0)}},
                            {"hdl/b/p1.vhd", "", {package(1)}},
                            {"hdl/core.vhd", "", {package(0), entity(0, {1}), rtl(0)}}}),
                   Verdict::Kind::Runs,
                   {{"p0", "hdl/core.vhd"},
                    {"p1", "bench/x/p.vhd"},
                    {"e0", "hdl/core.vhd"},
                    {"e0(rtl)", "hdl/core.vhd"}}});
  // Compared component by component, hdl/a/z.vhd comes before hdl/a.vhd ("a" < "a.vhd"); as
  // strings, "hdl/a." comes before "hdl/a/".
  cases.push_back({"copies equally near rank by their paths, component by component",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({0})},
                            {"hdl/a.vhd", "", {package(0)}},
                            {"hdl/a/z.vhd", "", {package(0)}}}),
                   Verdict::Kind::Runs,
                   {{"p0", "hdl/a/z.vhd"}}});
  // Another bench's folder comes after hdl; a folder of bench/ holding no bench is bench's tree.
  cases.push_back({"another bench's folder comes after the design",
                   by_hand(!in_folder, true,
                           {{"bench/t_tb.vhd", "", bench_units({0, 1})},
                            {"bench/y/p.vhd", "", {package(0), package(1)}},
                            {"hdl/p0.vhd", "", {package(0)}},
                            {"bench/x/p1.vhd", "", {package(1)}},
                            {"hdl/p1.vhd", "", {package(1)}}}),
                   Verdict::Kind::Runs,
                   {{"p0", "hdl/p0.vhd"}, {"p1", "bench/x/p1.vhd"}}});
  // Nothing stands: the only copy of e0 is in a file whose p0 uses p1, which only the same file
  // declares, after it.
  cases.push_back(
      {"nothing stands",
       by_hand(in_folder, no_other_bench,
               {{"bench/x/t_tb.vhd", "", bench_units({}, {{0, false}})},
                {"hdl/core.vhd", "", {package(0, {1}), package(1), entity(0, {0}), rtl(0)}}}),
       Verdict::Kind::NothingStands});
  // Keeping the user's rtl of e0 needs p2, whose only file declares its own p3 and p1 before
  // it: both move from hdl/a to hdl/b, within level 3. Taking the vendor's rtl instead moves one
  // unit, but from level 1. The levels come first: the user's rtl runs, with two units moved.
  cases.push_back({"a unit leaves a nearer level only when no choice keeps it there",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({3, 1}, {{0, false}})},
                            {"bench/x/rtl.vhd", "", {rtl(0, {2})}},
                            {"hdl/a/p1.vhd", "", {package(1)}},
                            {"hdl/a/p3.vhd", "", {package(3)}},
                            {"hdl/b/p.vhd", "", {package(3), package(1), package(2, {3, 1})}},
                            {"hdl/e0.vhd", "", {entity(0), rtl(0)}}}),
                   Verdict::Kind::Runs,
                   {{"p1", "hdl/b/p.vhd"},
                    {"p2", "hdl/b/p.vhd"},
                    {"p3", "hdl/b/p.vhd"},
                    {"e0", "hdl/e0.vhd"},
                    {"e0(rtl)", "bench/x/rtl.vhd"}}});
  // hdl/b.vhd's p3, which nothing uses, may not name a p0 built on a p1 replaced since: no order
  // keeps the user's p1 (CopyOrder.GhdlRefusesToAnalyseAgainstAUnitBuiltOnAReplacedOne), and the
  // vendor's runs.
  cases.push_back({"no unit is analysed against one built on a replaced unit",
                   obsoleted_by_the_users_copy(),
                   Verdict::Kind::Runs,
                   {{"p1", "hdl/a.vhd"}, {"p2", "hdl/b.vhd"}}});
  // The user's p1 beside p2, which names p0; bench/common/f0.vhd's p0 beside p3, which names
  // p1: each file needs the other first. Taking one copy of each unit, the vendor's p0 runs. The
  // collection keeps bench/common's p0 as well, analysing hdl/a/f1.vhd first for the user's p2
  // (f0.vhd's p0 then leaves p2 obsolete, which nothing names), which the check allows as a run
  // at least as good; first for f0.vhd's p3 it would not stand (f0.vhd's own p0 leaves the
  // vendor's p1 obsolete before p3 names it).
  cases.push_back({"a copy analysed first for one unit stands where for another it would not",
                   by_hand(in_folder, no_other_bench,
                           {{"bench/x/t_tb.vhd", "", bench_units({1, 0})},
                            {"hdl/a/f1.vhd", "", {package(0), package(1, {0})}},
                            {"bench/x/f2.vhd", "", {package(1), package(2, {0})}},
                            {"bench/common/f0.vhd", "", {package(0), package(3, {1})}}}),
                   Verdict::Kind::Runs,
                   {{"p0", "hdl/a/f1.vhd"}, {"p1", "bench/x/f2.vhd"}}});
  return cases;
}

TEST(CopyOrderModel, TheBruteForceGivesWhatIsWorkedOutByHand) {
  for (const HandCase& c : hand_cases()) {
    SCOPED_TRACE(c.what);
    const Verdict v = model::judge(c.ws);
    ASSERT_EQ(v.kind, c.kind) << describe(c.ws) << describe(c.ws, v);
    if (!c.library.empty()) {
      EXPECT_TRUE(v.libraries.contains(c.library)) << describe(c.ws, v);
    }
    if (c.kind != Verdict::Kind::Runs) continue;
    std::map<std::string, std::string> taken;
    for (int slot = 0; slot < model::kBenchEntity; ++slot) {
      if (v.best.outcome.taken[slot] >= 0) {
        taken[model::slot_text(slot)] = c.ws.files[v.best.outcome.taken[slot]].path;
      }
    }
    EXPECT_EQ(taken, c.taken) << describe(c.ws);
    // The order found for it stands when checked on its own, as GHDL analyses it.
    EXPECT_EQ(model::run(c.ws, v.best.order, kRules), v.best.outcome);
  }
}

// The search behind the brute force prunes: it chooses copies only for the slots a combination
// needs and walks a state of `work` once whatever order reached it. On workspaces small enough,
// the plain enumeration (every copy of every slot, every permutation of S, each analysed afresh)
// finds the same standing outcomes.
TEST(CopyOrderModel, ThePrunedSearchFindsWhatEveryCombinationAndOrderFind) {
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const Workspace ws = generate(seed);
    std::array<std::vector<int>, model::kSlots> copies;
    std::size_t combinations = 1;
    for (int slot = 0; slot < model::kSlots; ++slot) {
      for (int f : ws.declaring(slot)) {
        if (ws.files[f].missing_library.empty() || ws.user_file(f)) copies[slot].push_back(f);
      }
      if (copies[slot].empty()) copies[slot].push_back(-1);
      combinations *= copies[slot].size();
    }
    if (combinations > 200 || ws.files.size() > 7) continue;
    ++compared;
    std::map<Outcome, bool> plain;  // outcome -> analysed without a missing library
    std::array<std::size_t, model::kSlots> at{};
    for (std::size_t n = 0; n < combinations; ++n) {
      std::array<int, model::kSlots> c;
      std::size_t rest = n;
      for (int slot = 0; slot < model::kSlots; ++slot) {
        at[slot] = rest % copies[slot].size();
        rest /= copies[slot].size();
        c[slot] = copies[slot][at[slot]];
      }
      // S: the root, closed under what its files need and what the used units name and bind.
      std::set<int> s = {0};
      bool missing = false;
      for (bool grew = true; grew;) {
        grew = false;
        auto add = [&](int slot) {
          if (c[slot] < 0) missing = true;
          if (c[slot] >= 0) grew = s.insert(c[slot]).second || grew;
        };
        for (int f : std::set<int>(s)) {
          const File& file = ws.files[f];
          for (std::size_t u = 0; u < file.units.size(); ++u) {
            for (int slot : model::named(file.units[u])) {
              bool before = false;
              for (std::size_t e = 0; e < u; ++e) before = before || file.units[e].slot == slot;
              if (!before) add(slot);
            }
          }
        }
        std::set<int> used = {model::kBenchEntity, model::kBenchArchitecture};
        std::vector<int> queue(used.begin(), used.end());
        while (!queue.empty()) {
          const int slot = queue.back();
          queue.pop_back();
          if (c[slot] < 0) continue;
          const File& file = ws.files[c[slot]];
          const Unit& unit = file.units[file.unit_of(slot)];
          std::vector<int> next = model::named(unit);
          for (int b : model::bound(unit)) next.push_back(b);
          for (int b : next) {
            add(b);
            if (used.insert(b).second) queue.push_back(b);
          }
        }
      }
      if (missing) continue;
      std::vector<int> order(s.begin(), s.end());
      bool clean = true;
      for (int f : order) clean = clean && ws.files[f].missing_library.empty();
      do {
        model::Library library(ws, kRules);
        model::Library::Work work = model::Library::empty();
        bool analysed = true;
        for (int f : order) analysed = analysed && library.analyse(f, work);
        if (!analysed) continue;
        if (std::optional<Outcome> o = library.elaborate(work)) plain[*o] = plain[*o] || clean;
      } while (std::next_permutation(order.begin(), order.end()));
    }
    std::map<Outcome, bool> pruned;
    for (const model::Standing& st :
         model::standing_outcomes(ws, kRules, model::KeepUsersCopies::Yes).standing) {
      pruned[st.outcome] = st.clean;
    }
    EXPECT_EQ(pruned, plain) << "seed " << seed << "\n" << describe(ws);
  }
  EXPECT_GE(compared, 50);
}

// The workspaces checked keep exercising every preference and every refusal: the best outcome
// wins over another by each preference in several of them.
TEST(CopyOrderModel, TheCheckedWorkspacesExerciseEveryPreferenceAndRefusal) {
  std::map<Verdict::Kind, int> kinds;
  std::array<int, 4> decided = {};
  for (std::uint32_t seed : checked_seeds()) {
    const Verdict v = model::judge(generate(seed));
    ++kinds[v.kind];
    for (int c = 0; c < 4; ++c) decided[c] += v.decided[c] > 0;
  }
  std::printf(
      "%zu workspaces: %d run, %d refuse for a user's missing library, %d for a unit "
      "without a copy, %d stand nowhere; the best outcome wins over another by the "
      "levels in %d, by the units moved in %d, by the ranks in %d, by the names in %d\n",
      checked_seeds().size(), kinds[Verdict::Kind::Runs], kinds[Verdict::Kind::MissingLibrary],
      kinds[Verdict::Kind::NoCopy], kinds[Verdict::Kind::NothingStands], decided[0], decided[1],
      decided[2], decided[3]);
  for (int c = 0; c < 4; ++c) {
    EXPECT_GE(decided[c], 3) << "too few workspaces decided by the "
                             << model::criterion_text(static_cast<Criterion>(c));
  }
  EXPECT_GE(kinds[Verdict::Kind::Runs], 200);
  EXPECT_GE(kinds[Verdict::Kind::MissingLibrary], 10);
  EXPECT_GE(kinds[Verdict::Kind::NoCopy], 10);
  EXPECT_GE(kinds[Verdict::Kind::NothingStands], 10);
}

// The hand cases and the checked workspaces, each collected for several orders of its
// candidates and clauses: the collection takes the brute force's best choice, or refuses exactly
// where none stands, naming what the brute force names. Run one workspace alone with
// TROV_COPY_ORDER_SEED=<seed>.
TEST(CopyOrder, TheCollectionTakesTheCopiesTheBruteForcePrefers) {
  Faults faults;
  if (const std::optional<std::uint32_t> seed = seed_asked_for()) {
    const Workspace ws = generate(*seed);
    const Verdict v = model::judge(ws);
    std::printf("seed %u:\n%sbrute force: %s\n", *seed, describe(ws).c_str(),
                describe(ws, v).c_str());
    for (const File& f : ws.files) {
      std::printf("-- %s\n%s", f.path.c_str(), vhdl(f, nullptr).c_str());
    }
    faults.add(check_collection(ws, v, "seed " + std::to_string(*seed), *seed));
    return;
  }
  for (const HandCase& c : hand_cases()) {
    faults.add(check_collection(c.ws, model::judge(c.ws), c.what, 0));
  }
  for (std::uint32_t seed : checked_seeds()) {
    const Workspace ws = generate(seed);
    faults.add(check_collection(ws, model::judge(ws), "seed " + std::to_string(seed), seed));
  }
}

// The hand cases, small enough for every order of their candidates, each with the clauses as
// written and shuffled twice: whatever the order, the collection takes the brute force's choice,
// or refuses alike, and the order it gives stands by the simulators' rule.
TEST(CopyOrder, TheHandCasesInEveryOrderOfCandidatesAndClauses) {
  Faults faults;
  std::uint32_t n = 0;
  for (const HandCase& hand : hand_cases()) {
    const Verdict v = model::judge(hand.ws);
    TempDir dir;
    std::vector<int> candidates(hand.ws.files.size() - 1);
    std::iota(candidates.begin(), candidates.end(), 1);
    std::optional<Collected> first;
    for (int clauses = 0; clauses < 3; ++clauses) {
      const fs::path rel = "c" + std::to_string(clauses);
      std::mt19937 shuffle(++n);
      write(dir, rel, hand.ws, clauses == 0 ? nullptr : &shuffle);
      std::vector<int> order = candidates;
      do {
        const Collected c = collect_workspace(dir / rel, hand.ws, order);
        std::string wrong = fault(hand.ws, v, c, order);
        if (wrong.empty() && first &&
            (c.ok != first->ok || c.providers != first->providers || c.message != first->message)) {
          wrong = "gives another answer than in the first order";
        }
        if (!first) first = c;
        if (wrong.empty()) continue;
        faults.add(Wrong{std::string(hand.what) + " (candidates " + paths(hand.ws, order) +
                             (clauses == 0 ? "" : ", clauses shuffled") + "): the collection " +
                             wrong,
                         "files:\n" + describe(hand.ws) + "brute force: " + describe(hand.ws, v) +
                             "\ncollection:  " + describe(hand.ws, c)});
        break;
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
}

// The answer a collection following the model exactly gives: the best outcome's copies and the
// order found for them, or a refusal naming what the verdict names.
Collected as_the_model_answers(const Workspace& ws, const Verdict& v) {
  Collected c;
  c.ok = v.kind == Verdict::Kind::Runs;
  if (c.ok) {
    c.providers = providers_of(ws, v.best.outcome);
    c.order = v.best.order;
    return c;
  }
  c.message = "refused:";
  for (const std::string& library : v.libraries) c.message += " " + library;
  for (int slot : v.no_copy) c.message += " " + unit_text_of(slot);
  return c;
}

// Every fault of the order of preference fails the check on several of the checked workspaces:
// a collection answering as the model does fails it against the brute force with the fault, as
// a collection with the fault fails it against the right one. Of the 365 workspaces checked and
// the hand cases, the check fails for
//   levels <-> moved                             on 16 (the hand case on levels, then the seeds
//                                                227, 246),
//   moved <-> ranks                              on 5 (368, 417, 600),
//   ranks <-> names                              on 35 (35, 67, 122),
//   the filter applied after the levels          on 15 (134, 186, 579),
//   the filter applied to the user's copies too  on 21 (the hand case on a user's copy, 37, 61),
//   ties broken in candidate order, not by path  on 140 (2, 4, 8),
//   architectures ranked by level                on 19 (67, 99, 224),
//   presence alone needed of what a unit names   on 12 (the hand case on a replaced unit, 10,
//                                                20).
TEST(CopyOrderModel, EveryFaultOfTheOrderFailsTheCheckOnSeveralWorkspaces) {
  std::array<int, kFaults> failed = {};
  std::array<std::string, kFaults> first = {};
  auto count = [&](const Workspace& ws, const std::string& name) {
    const Collected answer = as_the_model_answers(ws, model::judge(ws));
    const std::vector<int> candidates = candidates_in_reverse(ws);
    const std::vector<Fault> faults = faults_of_the_order(ws);
    for (std::size_t i = 0; i < kFaults; ++i) {
      if (fault(ws, model::judge(ws, faults[i].preference, faults[i].rules), answer, candidates,
                faults[i].preference)
              .empty()) {
        continue;
      }
      if (++failed[i] <= 3) first[i] += " " + name;
    }
  };
  for (const HandCase& c : hand_cases()) count(c.ws, std::string("\"") + c.what + "\"");
  for (std::uint32_t seed : checked_seeds()) count(generate(seed), std::to_string(seed));
  const std::vector<Fault> faults = faults_of_the_order(generate(1));
  for (std::size_t i = 0; i < kFaults; ++i) {
    std::printf("%s: the check fails on %d (first:%s)\n", faults[i].what, failed[i],
                first[i].c_str());
    EXPECT_GE(failed[i], 5) << faults[i].what << ": too few workspaces notice it";
  }
}

// ---- GHDL ---------------------------------------------------------------------------------------

// A program's exit status and output, run to its end through the process layer.
struct Ran {
  bool ok = false;
  std::string output;
};
Ran run_program(const std::vector<std::string>& argv, const fs::path& cwd) {
  platform::process::Command command(argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
  command.cwd(cwd.string())
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  if (!child) return {false, platform::report(child.error())};
  boost::asio::io_context loop;
  auto future = boost::asio::co_spawn(loop, platform::process::collect_output(*child),
                                      boost::asio::use_future);
  loop.run();
  auto output = future.get();
  if (!output) return {false, platform::report(output.error())};
  return {output->status.success(), output->standard_output + output->standard_error};
}

bool have_ghdl() {
  TempDir dir;
  return run_program({"ghdl", "--version"}, dir.path()).ok;
}

// Analyses the files of `order` into a fresh library, elaborates t_tb and runs it, expecting the
// total `expected`: empty when all of it passes, else what failed.
std::string ghdl_fails(const fs::path& root, const Workspace& ws, const std::vector<int>& order,
                       long expected, const fs::path& work) {
  fs::create_directories(work);
  const std::string workdir = "--workdir=" + work.string();
  for (int f : order) {
    Ran a =
        run_program({"ghdl", "-a", "--std=08", workdir, (root / ws.files[f].path).string()}, work);
    if (!a.ok) return "analysing " + ws.files[f].path + ": " + a.output;
  }
  Ran e = run_program({"ghdl", "-e", "--std=08", workdir, "t_tb"}, work);
  if (!e.ok) return "elaborating t_tb: " + e.output;
  Ran r = run_program(
      {"ghdl", "-r", "--std=08", workdir, "t_tb", "-gexpected=" + std::to_string(expected)}, work);
  if (!r.ok) return "running t_tb: " + r.output;
  return {};
}

// The order of the best outcome with the file a unit is taken from exchanged with an earlier
// one that loses that unit to it, so that the losing copy ends in `work`; where no file loses a
// unit, with the files before the bench's reversed.
std::vector<int> another_order(const Workspace& ws, const model::Standing& best) {
  std::vector<int> order = best.order;
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      for (int slot = 0; slot < model::kSlots; ++slot) {
        if (best.outcome.taken[slot] == order[j] && ws.files[order[i]].unit_of(slot) >= 0) {
          std::swap(order[i], order[j]);
          return order;
        }
      }
    }
  }
  const auto bench = std::find(order.begin(), order.end(), 0);
  std::reverse(order.begin(), bench);
  return order;
}

// Runs `order` through GHDL and compares with what the model's rules say of it: a failure at the
// same point, or the same copies (the bench asserts the total of their values).
void expect_ghdl_agrees(const TempDir& dir, const fs::path& root, const Workspace& ws,
                        const std::string& what, const std::vector<int>& order, int n) {
  const std::optional<Outcome> model_run = model::run(ws, order, kRules);
  const long expected = model_run ? model::total(ws, *model_run) : 0;
  const std::string failed =
      ghdl_fails(root, ws, order, expected, dir / ("work" + std::to_string(n)));
  const std::string context =
      what + " (" + paths(ws, order) + "): the model says it " +
      (model_run ? "stands with " + describe(ws, *model_run) : std::string("fails")) + "; GHDL " +
      (failed.empty() ? std::string("runs it") : failed) + "\nfiles:\n" + describe(ws);
  EXPECT_EQ(failed.empty(), model_run.has_value()) << context;
}

// GHDL stands exactly where the model's rules do, and runs the copies the model says: for the
// order of the best outcome, an order that lets a losing copy in, and the collection's order, in
// a few workspaces whose best outcome moves a unit or analyses a file for what else it declares.
TEST(CopyOrder, GhdlRunsTheCopiesTheModelSays) {
  if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed");
  std::vector<std::uint32_t> chosen;
  int moved = 0, losing = 0;
  for (std::uint32_t seed = 1; seed <= kWorkspaces && chosen.size() < 4; ++seed) {
    const Workspace ws = generate(seed);
    const Verdict v = model::judge(ws);
    if (v.kind != Verdict::Kind::Runs) continue;
    const model::Judge judge(ws, Preference{});
    bool moves = false, loses = false;
    for (int slot = 0; slot < model::kSlots; ++slot) {
      const int taken = v.best.outcome.taken[slot];
      if (taken >= 0 && taken != judge.copies(slot).front()) moves = true;
      for (int f : v.best.order) {
        if (taken >= 0 && f != taken && ws.files[f].unit_of(slot) >= 0) loses = true;
      }
    }
    if ((moves && moved < 2) || (loses && !moves && losing < 2)) {
      chosen.push_back(seed);
      moved += moves;
      losing += loses && !moves;
    }
  }
  ASSERT_EQ(chosen.size(), 4u);
  for (std::uint32_t seed : chosen) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Workspace ws = generate(seed);
    const Verdict v = model::judge(ws);
    TempDir dir;
    write(dir, "ws", ws, nullptr);
    const fs::path root = dir / "ws";
    std::vector<std::pair<std::string, std::vector<int>>> orders = {
        {"the best outcome's order", v.best.order}, {"another order", another_order(ws, v.best)}};
    std::vector<int> candidates(ws.files.size() - 1);
    std::iota(candidates.begin(), candidates.end(), 1);
    const Collected c = collect_workspace(root, ws, candidates);
    if (c.ok && c.order_error.empty() &&
        std::find(c.order.begin(), c.order.end(), -1) == c.order.end()) {
      orders.emplace_back("the collection's order", c.order);
    }
    for (std::size_t i = 0; i < orders.size(); ++i) {
      expect_ghdl_agrees(dir, root, ws, orders[i].first, orders[i].second, static_cast<int>(i));
    }
  }
}

// Every hand case that runs runs through GHDL in the order the collection gives, with the copies
// the model's rules say that order takes (the bench asserts the total of their values).
TEST(CopyOrder, GhdlRunsEveryHandCaseInTheCollectionsOrder) {
  if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed");
  int n = 0;
  for (const HandCase& hand : hand_cases()) {
    SCOPED_TRACE(hand.what);
    const Verdict v = model::judge(hand.ws);
    if (v.kind != Verdict::Kind::Runs) continue;
    TempDir dir;
    write(dir, "ws", hand.ws, nullptr);
    std::vector<int> candidates(hand.ws.files.size() - 1);
    std::iota(candidates.begin(), candidates.end(), 1);
    const Collected c = collect_workspace(dir / "ws", hand.ws, candidates);
    ASSERT_TRUE(c.ok) << c.message;
    ASSERT_TRUE(c.order_error.empty()) << c.order_error;
    const std::optional<Outcome> ran = model::run(hand.ws, c.order, kRules);
    ASSERT_TRUE(ran.has_value()) << describe(hand.ws) << describe(hand.ws, c);
    EXPECT_EQ(ghdl_fails(dir / "ws", hand.ws, c.order, model::total(hand.ws, *ran),
                         dir / ("work" + std::to_string(n++))),
              "")
        << describe(hand.ws) << describe(hand.ws, c);
  }
  EXPECT_GE(n, 8);
}

// GHDL refuses to analyse a unit that names a unit analysed against a version replaced since
// ("package "p0" is obsoleted by package "p1""), even where the run uses neither. Here hdl/b.vhd
// must follow the user's p1 (its p2 uses it) and hdl/a.vhd must precede it (its p1 would replace
// the user's), so hdl/b.vhd's p3 names a p0 built on the vendor's p1, replaced. The looser rule,
// presence alone, keeps the user's p1 in an order GHDL refuses; by the simulators' rule the
// vendor's p1 is the only one that runs, and GHDL runs it.
TEST(CopyOrder, GhdlRefusesToAnalyseAgainstAUnitBuiltOnAReplacedOne) {
  if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed");
  const Workspace ws = obsoleted_by_the_users_copy();
  const Verdict lax = model::judge(ws, Preference{}, Analysis::NeedsPresence);
  const Verdict strict = model::judge(ws);
  ASSERT_EQ(lax.kind, Verdict::Kind::Runs);
  ASSERT_EQ(strict.kind, Verdict::Kind::Runs);
  EXPECT_EQ(ws.files[lax.best.outcome.taken[model::package_slot(1)]].path, "bench/x/p1.vhd");
  EXPECT_EQ(ws.files[strict.best.outcome.taken[model::package_slot(1)]].path, "hdl/a.vhd");
  TempDir dir;
  write(dir, "ws", ws, nullptr);
  const std::string refused =
      ghdl_fails(dir / "ws", ws, lax.best.order, model::total(ws, lax.best.outcome), dir / "work0");
  EXPECT_NE(refused.find("analysing hdl/b.vhd"), std::string::npos) << refused;
  EXPECT_NE(refused.find("obsoleted by package \"p1\""), std::string::npos) << refused;
  EXPECT_EQ(ghdl_fails(dir / "ws", ws, strict.best.order, model::total(ws, strict.best.outcome),
                       dir / "work1"),
            "");
  // The collection takes the copies GHDL runs, in an order GHDL runs.
  std::vector<int> candidates(ws.files.size() - 1);
  std::iota(candidates.begin(), candidates.end(), 1);
  const Collected c = collect_workspace(dir / "ws", ws, candidates);
  ASSERT_TRUE(c.ok) << c.message;
  ASSERT_TRUE(c.order_error.empty()) << c.order_error;
  EXPECT_EQ(
      ghdl_fails(dir / "ws", ws, c.order, model::total(ws, strict.best.outcome), dir / "work2"),
      "");
}

}  // namespace
}  // namespace trov_core
