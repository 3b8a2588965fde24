// File: api-types/records.cpp
// Reading, writing and the small operations of the body records.
#include "api-types/records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api-types/json_mapping.hpp"
#include "platform/async/memory.hpp"
#include "platform/base/hex.hpp"
#include "platform/text/rust_debug.hpp"

namespace trov_api_types_versions::v1 {

namespace {

constexpr std::string_view kJson = "application/json";

bool is_header_text(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

/// The media type of a Content-Type value: up to the first ";", trailing white space removed,
/// lower-cased.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<void, BodyError> check_content_type(std::optional<std::string_view> header) {
  // A body sent without a Content-Type is taken to be JSON.
  if (!header) return {};
  if (!is_header_text(*header)) {
    return std::unexpected(BodyError{"invalid content type: failed to convert header to a str"});
  }
  std::string media = media_type(*header);
  if (media == kJson) return {};
  if (media == "application/octet-stream" || media == "application/x-www-form-urlencoded" ||
      media == "multipart/form-data") {
    return std::unexpected(
        BodyError{"expected content type \"" + std::string(kJson) + "\", got \"" + media + "\""});
  }
  return std::unexpected(BodyError{"unsupported content-type: " + media});
}

JsonError to_json_error(platform::json::Fault fault) {
  return JsonError{std::move(fault.path), std::move(fault.description), fault.line, fault.column};
}

}  // namespace

std::string JsonError::message() const {
  return platform::json::Fault{path, description, line, column}.message();
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each lower-case hexadecimal digit; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 16; ++i)
    table[static_cast<unsigned char>(kHexDigits[i])] = static_cast<std::int8_t>(i);
  return table;
}();

int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

}  // namespace

Digest::Digest(std::string_view text) {
  // One pass: the bytes are decoded while the text is checked, and kept only when it is well
  // formed.
  Bytes bytes{};
  bool well_formed = text.size() == 2 * bytes.size();
  for (std::size_t i = 0; well_formed && i < bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    well_formed = (high | low) >= 0;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!well_formed) {
    if (!text.empty()) other_ = std::make_unique<std::string>(text);
    return;
  }
  bytes_ = bytes;
  well_formed_ = true;
}

Digest::Digest(const Digest& other)
    : bytes_(other.bytes_),
      other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr),
      well_formed_(other.well_formed_) {}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) *this = Digest(other);
  return *this;
}

std::string Digest::text() const {
  if (!well_formed_) return other_ ? *other_ : std::string();
  return platform::hex_lower(bytes_);
}

bool Digest::is_well_formed(std::string_view text) {
  if (text.size() != 64) return false;
  return std::ranges::all_of(text, [](char c) { return hex_value(c) >= 0; });
}

std::string Digest::debug_string() const {
  return "Digest(" + platform::text::debug_quote(text()) + ")";
}

bool operator==(const Digest& a, const Digest& b) {
  if (a.well_formed_ != b.well_formed_) return false;  // no other text is a well-formed one
  if (a.well_formed_) return a.bytes_ == b.bytes_;
  const std::string_view at = a.other_ ? std::string_view(*a.other_) : std::string_view();
  const std::string_view bt = b.other_ ? std::string_view(*b.other_) : std::string_view();
  return at == bt;
}

std::strong_ordering operator<=>(const Digest& a, const Digest& b) {
  // Lower-case hexadecimal orders as the bytes it spells, so two well-formed digests compare by
  // their bytes; any other pair compares by the texts.
  if (a.well_formed_ && b.well_formed_) return a.bytes_ <=> b.bytes_;
  return a.text() <=> b.text();
}

std::size_t Digest::hash() const {
  if (!well_formed_) return std::hash<std::string_view>{}(other_ ? *other_ : std::string_view());
  // The bytes of a hash are evenly spread already: any eight of them make a good hash.
  std::size_t h = 0;
  std::memcpy(&h, bytes_.data(), sizeof h);
  return h;
}

std::expected<S3Credentials, JsonError> S3Credentials::deserialize(std::string_view text) {
  return read_json<S3Credentials>(text, /*whole_text=*/true);
}

std::string S3Credentials::serialize_pretty() const {
  return platform::json::dump_pretty(to_json(*this));
}

template <class T>
std::expected<T, JsonError> read_json(std::string_view text, bool whole_text) {
  auto read = platform::json::read<T>(text, whole_text ? platform::json::Trailing::WhiteSpaceOnly
                                                       : platform::json::Trailing::Ignored);
  if (!read) return std::unexpected(to_json_error(std::move(read).error()));
  return std::move(read).value();
}

// A body read this far and then abandoned or refused leaves enough freed memory behind to be worth
// handing back to the system (a manifest's records take about as much as its JSON).
constexpr std::size_t kLargeBody = 1 << 20;

template <class T>
struct BodyReader<T>::Impl {
  // Only white space may follow the value: bytes after it are no part of the request, and reading
  // past them silently would accept a body the client did not mean (or a second document).
  platform::json::IncrementalRead<T> read{platform::json::Trailing::WhiteSpaceOnly};
  std::size_t fed = 0;
  bool handed_over = false;
};

template <class T>
BodyReader<T>::BodyReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
template <class T>
BodyReader<T>::BodyReader(BodyReader&&) noexcept = default;
template <class T>
BodyReader<T>& BodyReader<T>::operator=(BodyReader&&) noexcept = default;
template <class T>
BodyReader<T>::~BodyReader() {
  if (!impl_) return;
  // A client that stalls inside a large body and is dropped, or one whose body is refused, leaves
  // the records read so far; they are freed here and their memory handed back, so that such
  // clients do not leave the agent at their peak.
  const bool release = !impl_->handed_over && impl_->fed >= kLargeBody;
  impl_.reset();
  if (release) platform::async::release_freed_memory();
}

template <class T>
std::expected<BodyReader<T>, BodyError> BodyReader<T>::start(
    std::optional<std::string_view> content_type) {
  if (auto checked = check_content_type(content_type); !checked)
    return std::unexpected(checked.error());
  return BodyReader(std::make_unique<Impl>());
}

template <class T>
bool BodyReader<T>::feed(std::string_view piece) {
  impl_->fed += piece.size();
  return impl_->read.feed(piece);
}

template <class T>
std::expected<T, BodyError> BodyReader<T>::finish() {
  auto read = impl_->read.finish();
  if (!read) {
    return std::unexpected(BodyError{"unable to parse JSON body: " +
                                     to_json_error(std::move(read).error()).message()});
  }
  impl_->handed_over = true;
  return std::move(read).value();
}

template <class T>
std::expected<T, BodyError> read_body(std::optional<std::string_view> content_type,
                                      std::string_view body) {
  auto reader = BodyReader<T>::start(content_type);
  if (!reader) return std::unexpected(std::move(reader).error());
  reader->feed(body);
  return reader->finish();
}

template <class T>
nlohmann::ordered_json to_json(const T& record) {
  return platform::json::write(record);
}

template <class T>
std::string to_json_text(const T& record) {
  std::string out;
  platform::json::write_compact(out, record);
  return out;
}

#define TROV_RECORD(T)                                                               \
  template class BodyReader<T>;                                                      \
  template std::expected<T, JsonError> read_json<T>(std::string_view, bool);         \
  template std::expected<T, BodyError> read_body<T>(std::optional<std::string_view>, \
                                                    std::string_view);               \
  template nlohmann::ordered_json to_json<T>(const T&);                              \
  template std::string to_json_text<T>(const T&);

TROV_RECORD(S3Credentials)
TROV_RECORD(Credentials)
TROV_RECORD(FileEntry)
TROV_RECORD(TreeManifest)
TROV_RECORD(SyncPlan)
TROV_RECORD(CommitResult)
TROV_RECORD(CleanResult)
TROV_RECORD(Digest)
#undef TROV_RECORD

}  // namespace trov_api_types_versions::v1
