// Fuzzes the strict JSON record reader and the query-string parser. The first byte picks the
// reader; the rest is the body or query. Besides not crashing, every accepted record must survive a
// round trip through its compact JSON form, and every refusal text must be UTF-8, since it is sent
// back in a JSON error body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api-types/queries.hpp"
#include "api-types/records.hpp"
#include "platform/text/unicode.hpp"

namespace v1 = trov_api_types_versions::v1;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void require_utf8(const std::string& text) { require(platform::text::to_utf8_lossy(text) == text); }

template <class T>
void body(std::string_view input) {
  auto read = v1::read_body<T>(std::nullopt, input);
  if (!read) {
    require_utf8(read.error().message());
    return;
  }
  std::string text = v1::to_json_text(*read);
  auto again = v1::read_json<T>(text, true);
  require(again.has_value() && *again == *read);
}

template <class Q>
void query(std::string_view input) {
  auto read = v1::parse_query<Q>(input);
  if (!read) require_utf8(read.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      body<v1::TreeManifest>(input);
      break;
    case 1:
      body<v1::Credentials>(input);
      break;
    case 2:
      body<v1::S3Credentials>(input);
      break;
    case 3: {
      auto read = v1::S3Credentials::deserialize(input);
      if (read) {
        auto again = v1::S3Credentials::deserialize(read->serialize_pretty());
        require(again.has_value() && *again == *read);
      } else {
        require_utf8(read.error().message());
      }
      break;
    }
    case 4:
      query<v1::ObjectStoreQuery>(input);
      break;
    case 5:
      query<v1::GeneratedFileQuery>(input);
      break;
    case 6:
      query<v1::DriverBuildQuery>(input);
      break;
    case 7: {
      auto read = v1::parse_query<v1::BenchQuery>(input);
      if (read) {
        for (const auto& name : read->ignored()) require(!name.empty());
      }
      break;
    }
    case 8:
      query<v1::VivadoSessionQuery>(input);
      break;
  }
  return 0;
}
