// File: trov-lib/ip_stubs.cpp
#include "trov-lib/ip_stubs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <span>
#include <vector>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/unicode.hpp"
#include "platform/vhdl/lexer.hpp"
#include "trov-core/names.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/internal/walk.hpp"
#include "trov-lib/project_dir.hpp"

namespace trov_lib {

namespace {

// ASCII only and independent of the locale: every byte of a multi-byte UTF-8 character counts as a
// boundary and ends a name.
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Decodes the character at `i` of valid UTF-8 `s` (templates are read as UTF-8) and its length.
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len) {
  // `i` must be below `s.size()`. The lead byte gives the length: 0x41 means 1, 0xC2 means 2, 0xE2
  // means 3. The cast keeps bytes from 0x80 up from comparing as negative where `char` is signed.
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  return platform::text::decode_utf8_lossy(s.substr(i, len)).front();
}

// Answers the index of the first character that is not white space, or `s.size()` when there is
// none, so callers have to check for the end.
std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len = 0;
    if (!platform::text::is_unicode_white_space(char_at(s, i, len))) break;
    i += len;
  }
  return i;
}

// Whether the last white-space-separated word of `prefix` is "end".
bool last_word_is_end(std::string_view prefix) {
  // Decoded first, so that stepping backwards moves by whole characters and sees multi-byte white
  // space as one. The comparison is case-sensitive, so the caller passes lower-cased text.
  const std::u32string chars = platform::text::decode_utf8_lossy(prefix);
  std::size_t end = chars.size();
  while (end > 0 && platform::text::is_unicode_white_space(chars[end - 1])) --end;
  // For "x;\n end  " the word found is "end"; for "my_end " it is "my_end", which does not count.
  std::size_t start = end;
  while (start > 0 && !platform::text::is_unicode_white_space(chars[start - 1])) --start;
  return std::u32string_view(chars).substr(start, end - start) == U"end";
}

// Collects all names before any is used, so stubs written during the loops over them cannot change
// the listing. A path that is missing or no directory gives an empty list, which makes the loops
// pass over it.
std::vector<std::string> list_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Writes `text` as `name` in the IP directory `rel` below the root; true when written.
bool place_stub(int root, const std::string& rel, const std::string& name, std::string_view text) {
  // Refusing a linked directory here is what keeps stubs inside the tree, although the template
  // may have been read through that link.
  auto dir = platform::fs::open_dir_beneath(root, rel);
  if (!dir) return false;
  if (auto old = platform::fs::open_file_beneath(dir->get(), name); old) {
    // A stub that cannot be read is written again, never taken for the same.
    const auto current = platform::fs::read_whole(old->get(), 0);
    // False means "not written", so an unchanged stub is not counted and keeps its modification
    // time.
    if (current && *current == text) return false;
  }
  // The text goes into a new file in the same directory and takes the final name only once
  // complete; a failed write returns before the old stub is touched.
  auto file = platform::fs::NewFile::create(dir->get(), 0666);
  if (!file) return false;
  if (!platform::fs::write_all(file->fd(), std::as_bytes(std::span(text.data(), text.size()))))
    return false;
  return file->place(name, platform::fs::NewFile::Replace::Yes).has_value();
}

}  // namespace

std::string strip_vhdl_line_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The separator goes before every line but the first, so "a\n" gives "a" with no newline at the
  // end.
  bool first = true;
  while (start < text.size()) {
    // A line ends where VHDL ends it: a template saved with CR alone is still one line per line.
    std::size_t end = start;
    while (end < text.size() && platform::vhdl::line_end_length(text, end) == 0) ++end;
    std::string_view line = text.substr(start, end - start);
    if (auto dash = line.find("--"); dash != std::string_view::npos) line = line.substr(0, dash);
    if (!first) out += '\n';
    out += line;
    first = false;
    start = end + platform::vhdl::line_end_length(text, end);
  }
  return out;
}

std::optional<std::string> ip_stub_from_template(std::string_view template_text) {
  const std::string s = strip_vhdl_line_comments(template_text);
  // `l` serves for searching, `s` for taking text in its original case. Lowering ASCII letters
  // keeps every byte in place, so an index found in one is valid in the other.
  std::string l = s;
  for (char& c : l) c = trov_core::ascii_lower(c);

  constexpr std::string_view kComponent = "component";
  std::size_t from = 0;
  std::size_t hit = std::string::npos;
  for (;;) {
    const std::size_t i = l.find(kComponent, from);
    if (i == std::string::npos) return std::nullopt;
    // The next search starts behind this hit, so a rejected one is not found again.
    from = i + kComponent.size();
    // Together with `ends` this demands a whole word: "my_component" fails here and "components"
    // fails below.
    const bool starts = i == 0 || !ident_char(l[i - 1]);
    const bool ends = from == l.size() || !ident_char(l[from]);
    if (starts && ends && !last_word_is_end(std::string_view(l).substr(0, i))) {
      hit = i;
      break;
    }
  }

  std::size_t name_start = skip_white_space(s, hit + kComponent.size());
  if (name_start == s.size()) return std::nullopt;
  std::size_t name_end = name_start;
  while (name_end < s.size() && ident_char(s[name_end])) ++name_end;
  // Something other than a name follows, as in "component (".
  if (name_end == name_start) return std::nullopt;
  const std::string name = s.substr(name_start, name_end - name_start);

  // Matches exactly one space between the words; with two spaces or a line break there the
  // template gives no stub.
  const std::size_t end = l.find("end component", name_end);
  if (end == std::string::npos) return std::nullopt;
  std::string_view body = platform::text::trim_unicode_white_space(
      std::string_view(s).substr(name_end, end - name_end));
  // The optional `is` of a component declaration is not part of the entity.
  if (body.size() > 2 && (body[0] == 'i' || body[0] == 'I') && (body[1] == 's' || body[1] == 'S')) {
    std::size_t len = 0;
    // White space must follow `is`, otherwise the letters begin another word: "isport;" stays
    // whole.
    if (platform::text::is_unicode_white_space(char_at(body, 2, len)))
      body = body.substr(skip_white_space(body, 2));
  }

  // The body goes in as an argument, so braces in it are not read as format fields. It already
  // brings its own `);`, hence no punctuation is added around it.
  return fmt::format(
      "-- Auto-generated black-box stub for IP `{0}`, derived from\n"
      "-- Vivado's VHDL instantiation template (`{0}.vho`) so the\n"
      "-- static VHDL check can resolve `entity xil_defaultlib.{0}`.\n"
      "-- NOT for synthesis \u2014 trov::synth uses the real IP netlist.\n"
      "library ieee;\n"
      "use ieee.std_logic_1164.all;\n"
      "use ieee.numeric_std.all;\n"
      "\n"
      "entity {0} is\n"
      "{1}\n"
      "end entity;\n"
      "\n"
      "architecture stub of {0} is\n"
      "begin\n"
      "end architecture;\n",
      name, body);
}

std::expected<std::size_t, trov_core::TrovError> write_ip_stubs_from_templates(
    const std::filesystem::path& root) {
  std::size_t written = 0;
  const std::filesystem::path projects = trov_project_dir(root);
  // Reading goes by path, writing goes through this descriptor. If it could not be opened, the
  // loops still run but nothing is written and the count stays 0.
  auto root_fd = platform::fs::open_directory(root.string());
  for (const auto& project : list_names(projects)) {
    const std::string gen = platform::text::to_utf8_lossy(project) + ".gen";
    // The same directory as `ip_out`, but relative to the root for `place_stub`; the two must be
    // changed together.
    const std::string ip_rel = "target/trov-project/" + project + "/" + gen + "/sources_1/ip";
    const std::filesystem::path ip_out = projects / project / gen / "sources_1" / "ip";
    for (const auto& ip : list_names(ip_out)) {
      // Follows links, so a linked IP directory passes here and its templates are read;
      // `place_stub` then refuses to write into it.
      if (!internal::is_directory(ip_out / ip)) continue;
      for (const auto& entry : list_names(ip_out / ip)) {
        if (!internal::has_extension(entry, {"vho"})) continue;
        auto text = internal::read_utf8_file(ip_out / ip / entry);
        if (!text) continue;
        auto stub = ip_stub_from_template(*text);
        if (!stub) continue;
        // The stub is named after the template file, not after the component or the directory:
        // `core_b/b.vho` gives `core_b/b_stub.vhdl`.
        const std::string stem = std::filesystem::path(entry).stem().native();
        if (stem.empty() || !platform::text::is_valid_utf8(stem)) continue;
        if (root_fd && place_stub(root_fd->get(), ip_rel + "/" + ip, stem + "_stub.vhdl", *stub))
          ++written;
      }
    }
  }
  return written;
}

}  // namespace trov_lib
