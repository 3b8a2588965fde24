// File: trov-lib/bench_config.cpp
#include "trov-lib/bench_config.hpp"

#include "platform/toml/record.hpp"

namespace trov_lib {

namespace {

namespace ptoml = platform::toml;
using ptoml::assign;
using ptoml::ReadError;
using ptoml::RecordReader;
using Node = ::toml::node;

// Reads one port entry, which needs both keys. The record name given to the reader shows up in
// errors: a port written as a plain string is refused with `expected struct PortMapping`.
std::expected<PortMapping, ReadError> read_port(const ptoml::Document& doc, const Node& node) {
  PortMapping out;
  RecordReader r(doc, node, "struct PortMapping");
  r.required("dac", [&](const Node& n) { return assign(out.dac, ptoml::read_string(doc, n)); });
  r.required("encoding",
             [&](const Node& n) { return assign(out.encoding, ptoml::read_string(doc, n)); });
  // Missing keys and failed field reads surface here, so the record is handed out only after this
  // check.
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

}  // namespace

// Syntax errors and field errors leave through the same ReadError, the former before a reader
// exists.
std::expected<CindalConfig, ReadError> parse_cindal_config(std::string text) {
  auto doc = ptoml::Document::parse(std::move(text));
  if (!doc) return std::unexpected(std::move(doc).error());
  CindalConfig out;
  RecordReader r(*doc, doc->root(), "struct CindalConfig");
  r.required("netlist",
             [&](const Node& n) { return assign(out.netlist, ptoml::read_string(*doc, n)); });
  r.required("entity",
             [&](const Node& n) { return assign(out.entity, ptoml::read_string(*doc, n)); });
  r.required("clock", [&](const Node& n) { return assign(out.clock, ptoml::read_f64(*doc, n)); });
  // Without the key the optional stays empty, which callers can tell from an explicit 0.
  r.optional("prime-cycles",
             [&](const Node& n) { return assign(out.prime_cycles, ptoml::read_u32(*doc, n)); });
  // Without the key the map stays empty. Each value goes through read_port, whose error becomes
  // the error of the whole parse.
  r.optional("ports", [&](const Node& n) {
    return ptoml::read_map(*doc, n, out.ports, [&](const Node& v) { return read_port(*doc, v); });
  });
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

// Maps the package name alone; other keys and sections are ignored.
std::expected<CargoToml, ReadError> parse_cargo_toml(std::string text) {
  auto doc = ptoml::Document::parse(std::move(text));
  if (!doc) return std::unexpected(std::move(doc).error());
  CargoToml out;
  RecordReader r(*doc, doc->root(), "struct CargoToml");
  // The nested reader's result is returned from the callback, so a missing `name` fails the outer
  // read as well.
  r.required("package", [&](const Node& n) {
    RecordReader package(*doc, n, "struct CargoPackage");
    package.required("name", [&](const Node& v) {
      return assign(out.package.name, ptoml::read_string(*doc, v));
    });
    return package.read();
  });
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

}  // namespace trov_lib
