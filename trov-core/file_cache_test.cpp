#include "trov-core/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "trov-core/names.hpp"
#include "trov-core/testing/text_cases.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using mapping::TrovSymbol;

using platform::testing::TempDir;
using trov_core::testing::expect_names;
using trov_core::testing::TextCase;

// Symbols as "P name" / "E name".
std::vector<std::string> describe(const std::vector<TrovSymbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back((s.kind.is_package() ? "P " : "E ") + s.name);
  return out;
}

TEST(ParseEntities, NamesInOrderAsWrittenWithRepeats) {
  auto names = parse_entities(
      "entity Alpha is end;\n-- entity commented is\nENTITY beta IS\nentity alpha is\n"
      "end entity Alpha;\nu : entity work.x port map (a);\nentity\n  ÄÖ_unit\tis");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "beta", "alpha", "ÄÖ_unit"}));
}

// Only code declares an entity: the words of comments, block comments and strings are text.
TEST(ParseEntities, CommentsAndStringsDeclareNothing) {
  const TextCase cases[] = {
      {"a line comment", "-- until March the entity old_tb is kept in git history\n", {}},
      {"a comment after code", "entity a_tb is -- entity b_tb is\nend;\n", {"a_tb"}},
      {"a block comment over lines",
       "/* the old header:\nentity old_tb is\n*/ entity New_TB is end;\n",
       {"New_TB"}},
      {"a string", "constant s : string := \"entity s_tb is\";\n", {}},
      {"a string holding a comment mark",
       "constant s : string := \"--\"; entity after_tb is end;\n",
       {"after_tb"}},
      {"an extended identifier as written", "entity \\My TB\\ is end;\n", {"\\My TB\\"}},
      {"entity as a word of a name is no keyword", "signal my_entity_x_is : bit;\n", {}},
      {"a file in ISO 8859-1",
       "-- caf\xe9 entity c_tb is\nentity d\xe9_tb is end;\n",
       {"d\xc3\xa9_tb"}},
  };
  expect_names(cases, parse_entities);
}

TEST(FileCache, DependenciesFollowTheFixedPatterns) {
  const TextCase cases[] = {
      {"use clauses, first spelling kept",
       "use work.Types.all;\nUSE WORK.TYPES.ALL;\n",
       {"P Types"}},
      {"comments and strings never count",
       "-- use work.old_pkg.all;\n/* u : entity work.gone; */\nreport \"use work.s.all\";",
       {}},
      {"a name selected from work", "reuse work.x;", {"P x"}},
      {"whole library", "use work.all;", {}},
      {"other library", "use ieee.std_logic_1164.all;", {}},
      {"context and configuration give nothing",
       "context work.ctx;\nu0 : configuration work.cfg port map (a);",
       {}},
      {"direct instantiation with architecture",
       "u1 : entity work.Leaf(rtl) port map (a);",
       {"E Leaf"}},
      {"instantiation from another library", "u1 : entity lib.e port map (a);", {}},
      {"a component declaration names nothing",
       "package p is component fifo is port (a : bit); end component fifo; end;",
       {}},
      {"a component instance names its entity, once with a direct instantiation",
       "entity t is end;\narchitecture a of t is\n  component RAM is end component;\nbegin\n"
       "  u : entity work.Ram port map (a);\n  v : RAM;\n  w : fifo port map (a);\n"
       "  x : step;\nend;",
       {"E t", "E Ram", "E fifo"}},
      {"packages first, then entities, then components",
       "entity t is end;\narchitecture a of t is\nbegin\n  v : c port map (a);\n"
       "  u : entity work.e port map (a);\nend;\nuse work.p.all;\npackage q is end;",
       {"P p", "E t", "E e", "E c"}},
      {"a component bound elsewhere names its binding",
       "entity t is end;\narchitecture a of t is\n  for all : c use entity work.impl;\nbegin\n"
       "  v : c port map (a);\nend;",
       {"E t", "E impl"}},
      {"unicode lower case merges", "use work.ÄPKG.all;\nuse work.äpkg.all;", {"P ÄPKG"}},
  };
  TempDir dir;
  FileCache cache;
  int i = 0;
  expect_names(cases, [&](const char* text) -> std::expected<std::vector<std::string>, TrovError> {
    auto deps = cache.get_dependencies(dir.write(std::to_string(i++) + ".vhd", text));
    if (!deps) return std::unexpected(deps.error());
    return describe(deps->get());
  });
}

TEST(FileCache, ProvidedSymbolsArePackagesThenEntities) {
  TempDir dir;
  fs::path p = dir.write("a.vhd",
                         "entity E1 is end;\npackage P1 is end;\npackage body P1 is end;\n"
                         "package Q is new work.g generic map (n => 1);\n-- entity old is\n"
                         "entity E1 is end;\n");
  // A commented-out header provides nothing, nor declares an entity.
  FileCache cache;
  auto provided = cache.get_provided_symbols(p);
  ASSERT_TRUE(provided.has_value());
  EXPECT_EQ(describe(provided->get()), (std::vector<std::string>{"P P1", "P Q", "E E1", "E E1"}));
  auto entities = cache.get_entities(p);
  ASSERT_TRUE(entities.has_value());
  EXPECT_EQ(entities->get(), (std::vector<std::string>{"E1", "E1"}));
}

TEST(FileCache, EachFactIsReadOnceAndFailuresAreNotStored) {
  TempDir dir;
  fs::path p = dir.write("a.vhd", "use work.first.all;");
  FileCache cache;
  ASSERT_EQ(describe(cache.get_dependencies(p)->get()), std::vector<std::string>{"P first"});
  dir.write("a.vhd", "use work.second.all; package p is end;");
  // The stored fact stays; another fact of the same file reads the file anew.
  EXPECT_EQ(describe(cache.get_dependencies(p)->get()), std::vector<std::string>{"P first"});
  EXPECT_EQ(describe(cache.get_provided_symbols(p)->get()), std::vector<std::string>{"P p"});
  // Paths are compared component by component: these name the cached file.
  for (const fs::path& same :
       {dir.path() / "." / "a.vhd", fs::path(dir.path().string() + "//a.vhd"),
        dir.path() / "a.vhd" / ""}) {
    EXPECT_EQ(describe(cache.get_dependencies(same)->get()), std::vector<std::string>{"P first"})
        << same;
  }

  // The symbols get_units found are handed over once, for the ordering that follows; a caller
  // that read the text itself may take them at once instead.
  fs::path scanned = dir.write("scanned.vhd", "package s is constant c : integer := 3; end;");
  ASSERT_TRUE(cache.get_units(scanned).has_value());
  auto symbols = cache.take_symbols(scanned);
  ASSERT_TRUE(symbols.has_value());
  ASSERT_EQ(symbols->symbols.size(), 2u);
  EXPECT_EQ(symbols->symbols[0].name, "s");
  EXPECT_EQ(symbols->symbols[1].name, "c");
  EXPECT_TRUE(symbols->symbols[1].kind.is_constant());
  EXPECT_EQ(symbols->tag_attribute, mapping::kTagAttribute);
  EXPECT_FALSE(cache.take_symbols(scanned).has_value());
  EXPECT_FALSE(cache.take_symbols(p).has_value());
  EXPECT_EQ(cache.kept_symbol_bytes(), 0u);
  fs::path read = dir.write("read.vhd", "entity r is end;");
  std::optional<mapping::FileSymbols> handed;
  ASSERT_TRUE(cache.get_units(read, "entity r is end;", &handed).has_value());
  ASSERT_TRUE(handed.has_value());
  ASSERT_EQ(handed->symbols.size(), 1u);
  EXPECT_TRUE(handed->symbols[0].kind.is_entity());
  EXPECT_FALSE(cache.take_symbols(read).has_value());
  EXPECT_EQ(cache.get_entities(read)->get(), std::vector<std::string>{"r"});

  fs::path later = dir.path() / "later.vhd";
  EXPECT_FALSE(cache.get_entities(later).has_value());
  EXPECT_FALSE(cache.entities.contains(later));
  dir.write("later.vhd", "entity now is end;");
  ASSERT_TRUE(cache.get_entities(later).has_value());
  EXPECT_EQ(cache.get_entities(later)->get(), std::vector<std::string>{"now"});
}

// The symbols kept for the ordering are bounded by the memory they hold: a file whose symbols
// would take the cache past its bound is scanned but its symbols not kept, and symbols taken make
// room again.
TEST(FileCache, KeptSymbolsStayWithinTheirBound) {
  TempDir dir;
  const std::string text = "package p is constant c : integer := 1; end;\n";
  const fs::path first = dir.write("first.vhd", text);
  const fs::path second = dir.write("second.vhd", text);
  const fs::path third = dir.write("third.vhd", text);
  FileCache measuring;
  ASSERT_TRUE(measuring.get_units(first).has_value());
  const std::size_t one = measuring.kept_symbol_bytes();
  ASSERT_GT(one, 0u);
  // A bound that holds one such file's symbols, not two.
  FileCache cache(one * 3 / 2);
  ASSERT_TRUE(cache.get_units(first).has_value());
  ASSERT_TRUE(cache.get_units(second).has_value());
  EXPECT_EQ(cache.kept_symbol_bytes(), one);
  EXPECT_EQ(cache.units.at(second).declared.size(), 1u);
  EXPECT_FALSE(cache.take_symbols(second).has_value());
  ASSERT_TRUE(cache.take_symbols(first).has_value());
  EXPECT_EQ(cache.kept_symbol_bytes(), 0u);
  ASSERT_TRUE(cache.get_units(third).has_value());
  EXPECT_TRUE(cache.take_symbols(third).has_value());
}

// What the cache keeps of a file follows what the file declares, not the size of its values: a
// constant table of a hundred thousand elements is scanned and its symbols kept in as many bytes
// as with a table of two elements, the constant known by its name and type (its value an aggregate
// whose elements were read and dropped), and the file's units as any file's.
TEST(FileCache, ATableInAConstantKeepsNoElement) {
  TempDir dir;
  auto package = [&](const std::string& name, int elements) {
    std::string table;
    for (int i = 1; i < elements; ++i) {
      table += std::to_string(i % 256) + (i % 16 == 15 ? ",\n" : ", ");
    }
    return dir.write(name,
                     "use work.util.all;\npackage rom_pkg is\n"
                     "  type rom_t is array (0 to " +
                         std::to_string(elements - 1) +
                         ") of natural;\n"
                         "  constant rom : rom_t := (" +
                         table + "0);\n  constant size : natural := 100001;\nend package;\n");
  };
  const fs::path rom = package("rom.vhd", 100000);
  FileCache small;
  ASSERT_TRUE(small.get_units(package("two.vhd", 2)).has_value());
  FileCache cache;
  auto units = cache.get_units(rom);
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->get().declared.size(), 1u);
  EXPECT_EQ(units->get().declared[0].name, "rom_pkg");
  ASSERT_EQ(units->get().references.size(), 1u);
  EXPECT_EQ(units->get().references[0].name, "util");
  EXPECT_EQ(cache.kept_symbol_bytes(), small.kept_symbol_bytes());
  auto symbols = cache.take_symbols(rom);
  ASSERT_TRUE(symbols.has_value());
  ASSERT_EQ(symbols->symbols.size(), 3u);
  const auto& constant = std::get<mapping::SymbolKind::Constant>(symbols->symbols[1].kind.value);
  EXPECT_EQ(symbols->symbols[1].name, "rom");
  EXPECT_EQ(symbols->symbols[1].package, "rom_pkg");
  ASSERT_TRUE(constant.value.has_value());
  EXPECT_EQ(constant.value->kind, platform::vhdl::Expr::Kind::Aggregate);
  EXPECT_TRUE(constant.value->elements.empty());
  EXPECT_EQ(constant.type_mark.designator.text, "rom_t");
  const auto& size = std::get<mapping::SymbolKind::Constant>(symbols->symbols[2].kind.value);
  ASSERT_TRUE(size.value.has_value());
  EXPECT_EQ(size.value->literal.integer, 100001u);
}

// A large file another reader just read (the collection's first look at its words) is not read
// again for its units: the first `get_units` takes the text kept, as the file stood when read,
// read as any file is (ISO 8859-1 where it is not UTF-8), and lets it go. A small file's text is
// not kept: reading it again costs little.
TEST(FileCache, ALargeTextJustReadServesItsUnitsOnce) {
  TempDir dir;
  auto table = [](const std::string& name) {
    std::string text = "package " + name + " is\n  constant rom : rom_t := (0";
    while (text.size() < FileCache::kKeptTextMinimum) text += ", 165, 60,\n-3, x\"A5\"";
    return text + ");\nend package;\nentity later is end;\n";
  };
  const std::string big = table("big");
  const std::string latin1 = table("caf\xe9");
  const fs::path big_path = dir.write("big.vhd", big);
  const fs::path latin1_path = dir.write("latin1.vhd", latin1);
  const fs::path small_path = dir.write("small.vhd", "package small is end;\n");
  FileCache cache;
  cache.keep_text(big_path, big);
  cache.keep_text(latin1_path, latin1);
  cache.keep_text(small_path, "package small is end;\n");
  EXPECT_EQ(cache.kept_text_bytes(), big.size() + latin1.size());
  for (const char* name : {"big.vhd", "latin1.vhd", "small.vhd"}) {
    dir.write(name, "package changed is end;\n");
  }
  auto declared = [&](const fs::path& path) {
    std::vector<std::string> names;
    auto units = cache.get_units(path);
    EXPECT_TRUE(units.has_value());
    if (units) {
      for (const DeclaredUnit& unit : units->get().declared) names.push_back(unit.name);
    }
    return names;
  };
  EXPECT_EQ(declared(big_path), (std::vector<std::string>{"big", "later"}));
  EXPECT_EQ(declared(latin1_path), (std::vector<std::string>{"caf\xc3\xa9", "later"}));
  EXPECT_EQ(declared(small_path), std::vector<std::string>{"changed"});
  EXPECT_EQ(cache.kept_text_bytes(), 0u);
  // The constant's table is read for its shape, as from a file read.
  auto symbols = cache.take_symbols(big_path);
  ASSERT_TRUE(symbols.has_value());
  ASSERT_EQ(symbols->symbols.size(), 3u);  // big, rom, later
  const auto& rom = std::get<mapping::SymbolKind::Constant>(symbols->symbols[1].kind.value);
  ASSERT_TRUE(rom.value.has_value());
  EXPECT_EQ(rom.value->kind, platform::vhdl::Expr::Kind::Aggregate);
  // A text kept for a file whose units are known already is not kept; one no one took goes.
  cache.keep_text(big_path, big);
  EXPECT_EQ(cache.kept_text_bytes(), 0u);
  const fs::path unread = dir.write("unread.vhd", big);
  cache.keep_text(unread, big);
  EXPECT_EQ(cache.kept_text_bytes(), big.size());
  cache.drop_kept_texts();
  EXPECT_EQ(cache.kept_text_bytes(), 0u);
  EXPECT_FALSE(cache.units.contains(unread));
}

TEST(FileCache, UnreadableFilesGiveFileSystemErrors) {
  TempDir dir;
  fs::path missing = dir.path() / "missing.vhd";
  fs::create_directory(dir.path() / "sub.vhd");
  // Special files named like sources, as tools leave them: none is read, none is waited on (a
  // FIFO without a writer would hold a blocking open for ever, /dev/zero a read).
  fs::path fifo = dir.path() / "zz_pipe.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::path to_fifo = dir.path() / "to_pipe.vhd";
  fs::create_symlink(fifo, to_fifo);
  fs::path zero = dir.path() / "zero.vhd";
  fs::create_symlink("/dev/zero", zero);
  fs::path null = dir.path() / "null.vhd";
  fs::create_symlink("/dev/null", null);
  struct Case {
    fs::path path;
    std::string cause;
  };
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {dir.path() / "sub.vhd", "Is a directory (os error 21)"},
      {fifo, "not a regular file"},
      {to_fifo, "not a regular file"},
      {zero, "not a regular file"},
      {null, "not a regular file"},
  };
  FileCache cache;
  for (const Case& c : cases) {
    std::string expected =
        "File system error: Failed to read file \"" + c.path.string() + "\": " + c.cause;
    auto deps = cache.get_dependencies(c.path);
    ASSERT_FALSE(deps.has_value());
    EXPECT_TRUE(deps.error().is<TrovError::FileSystem>());
    EXPECT_EQ(deps.error().message(), expected);
    EXPECT_EQ(cache.get_provided_symbols(c.path).error().message(), expected);
    EXPECT_EQ(cache.get_entities(c.path).error().message(), expected);
  }
  EXPECT_TRUE(cache.dependencies.empty());
  EXPECT_TRUE(cache.provided_symbols.empty());
  EXPECT_TRUE(cache.entities.empty());
}

// VHDL's own character set is ISO 8859-1: a file that is not valid UTF-8 is read as that (a
// degree sign in a comment, a name with an umlaut), one that is valid UTF-8 as it is.
TEST(FileCache, TextThatIsNotUtf8IsReadAsIso88591) {
  TempDir dir;
  fs::path latin1 =
      dir.write("latin1.vhd", "-- 90\xb0 phase\nuse work.gr\xf6\xdf.all;\nentity caf\xe9 is end;");
  fs::path utf8 = dir.write("utf8.vhd", "-- 90\xc2\xb0 phase\nentity caf\xc3\xa9 is end;");
  FileCache cache;
  for (const fs::path& path : {latin1, utf8}) {
    auto entities = cache.get_entities(path);
    ASSERT_TRUE(entities.has_value()) << entities.error().message();
    EXPECT_EQ(entities->get(), std::vector<std::string>{"caf\xc3\xa9"}) << path;
    auto provided = cache.get_provided_symbols(path);
    ASSERT_TRUE(provided.has_value()) << provided.error().message();
    ASSERT_EQ(provided->get().size(), 1u);
    EXPECT_EQ(provided->get()[0].name, "caf\xc3\xa9");
  }
  auto deps = cache.get_dependencies(latin1);
  ASSERT_TRUE(deps.has_value()) << deps.error().message();
  ASSERT_EQ(deps->get().size(), 1u);
  EXPECT_EQ(deps->get()[0].name, "gr\xc3\xb6\xc3\x9f");
  EXPECT_EQ(source_text("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(source_text("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Names, ComparedAsVhdlComparesThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Types", "TYPES", true},      {"types", "types", true},  {"\\Pkg\\", "\\Pkg\\", true},
      {"\\Pkg\\", "\\pkg\\", false}, {"\\pkg\\", "pkg", false}, {"ÄX", "äx", false},
      {"a_b", "A_B", true},          {"ab", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_name(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(name_key(c.a) == name_key(c.b), c.same) << c.a << " vs " << c.b;
    if (c.same) {
      EXPECT_EQ(NameHash{}(c.a), NameHash{}(c.b)) << c.a;
    }
  }
}

TEST(SamePath, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},     {"a/./b", "a/b", true}, {"a//b/", "a/b", true},
      {"/x/./y", "/x/y", true}, {"./a", "a", false},    {"./a", "./a", true},
      {"a/../b", "b", false},   {"/a", "a", false},     {"a/b", "a/bc", false},
      {"a/b", "a", false},      {"", "", true},         {"A", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    if (c.same) {
      EXPECT_EQ(PathHash{}(c.a), PathHash{}(c.b)) << c.a;
    }
  }
}

}  // namespace
}  // namespace trov_core
