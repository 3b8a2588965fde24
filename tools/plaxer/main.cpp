// File: tools/plaxer/main.cpp
// Generates `target/plaxer/gen/generated_structs.rs` of a workspace as the testbench batch does:
// the library configuration without a variant and without bench files, nvc's work in
// `target/plaxer/build`. Runs in the workspace root, where the configuration's paths are based.
//
//   plaxer --root R [--std 2008|2019]
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "plaxer/plaxer.hpp"
#include "trov-core/standard.hpp"
#include "trov-lib/vhdl_ls.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Generates Rust record structs from tagged VHDL"};
  std::string root;
  std::string standard_text = "2008";
  app.add_option("--root", root, "Workspace root")->required();
  app.add_option("--std", standard_text, "VHDL standard: 2008 or 2019");
  CLI11_PARSE(app, argc, argv);

  auto standard = trov_core::VhdlStandard::from_str(standard_text);
  if (!standard) {
    fmt::print(stderr, "plaxer: {}\n", standard.error());
    return 2;
  }
  if (::chdir(root.c_str()) != 0) {
    fmt::print(stderr, "plaxer: cannot enter {}\n", root);
    return 2;
  }
  auto config = trov_lib::render_vhdl_ls_config(".", std::nullopt, false);
  if (!config) {
    fmt::print(stderr, "plaxer: {}\n", config.error().message());
    return 1;
  }

  boost::asio::io_context loop;
  std::optional<std::expected<void, trov_core::TrovError>> result;
  boost::asio::co_spawn(
      loop, plaxer::plax("target/plaxer/gen", "target/plaxer/build", *config, *standard),
      [&](std::exception_ptr failure, std::expected<void, trov_core::TrovError> value) {
        if (failure) std::rethrow_exception(failure);
        result = std::move(value);
      });
  loop.run();
  if (!*result) {
    fmt::print(stderr, "plaxer: {}\n", result->error().message());
    return 1;
  }
  return 0;
}
