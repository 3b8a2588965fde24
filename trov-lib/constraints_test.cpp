// File: trov-lib/constraints_test.cpp
// Constraint discovery: the whole tree and each stage, extensions, path order and errors.
#include "trov-lib/constraints.hpp"

#include <gtest/gtest.h>

#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::relative_to;
using testing::TempDir;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Builds small workspaces in temporary directories and compares what each lookup returns with the
// expected relative paths.
TEST(Constraints, WholeTreeAndStages) {
  TempDir ws;
  for (const char* f :
       {"constraints/top.xdc", "constraints/synth/timing.xdc", "constraints/route/extra/x.xdc",
        "constraints/a-b.xdc", "constraints/a/z.xdc", "constraints/clocks.sdc",
        "constraints/pins.XDC", "constraints/.xdc", "constraints/pins.xdc.bak"})
    ws.write(f, "");
  // Paths are ordered by component: a/z.xdc precedes a-b.xdc although '-' sorts below '/' as plain
  // text. The names pins.XDC, .xdc and pins.xdc.bak are left out, so case, an empty stem and a
  // further suffix all matter.
  EXPECT_EQ(relative_to(ws.path(), *design_constraints(ws.path())),
            (Paths{"constraints/a/z.xdc", "constraints/a-b.xdc", "constraints/clocks.sdc",
                   "constraints/route/extra/x.xdc", "constraints/synth/timing.xdc",
                   "constraints/top.xdc"}));
  EXPECT_EQ(relative_to(ws.path(), *design_synth_constraints(ws.path())),
            (Paths{"constraints/synth/timing.xdc"}));
  // No place directory was written, so this is the absent-directory case.
  EXPECT_EQ(design_place_constraints(ws.path())->size(), 0u);
  EXPECT_EQ(relative_to(ws.path(), *design_route_constraints(ws.path())),
            (Paths{"constraints/route/extra/x.xdc"}));

  TempDir none;
  EXPECT_EQ(design_constraints(none.path())->size(), 0u);
  // A regular file passes the existence check, so the error must come from the walk.
  none.write("constraints", "a file");
  auto err = design_constraints(none.path());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "File system error: Failed to read directory: Not a directory (os error 20)");
}

}  // namespace
}  // namespace trov_lib
