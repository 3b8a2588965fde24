// File: api-types/schemas.cpp
// The JSON Schemas of the body records, the query records and TargetKind, with the description
// texts that the OpenAPI document shows. Members of each schema object are written in name order,
// and properties and required names are sorted, so the document is stable.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api-types/queries.hpp"
#include "api-types/records.hpp"

namespace trov_api_types_versions::v1 {

namespace {

using Json = nlohmann::ordered_json;
using Description = std::optional<std::string_view>;

// One entry of an object schema before assembly: the key under "properties" and the finished
// schema stored there. Callers may list entries in any order, because object_schema sorts them.
struct Property {
  std::string name;
  Json schema;
};

/// Joins paragraphs with one empty line between them.
std::string paragraphs(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // The separator is written only once there is text, so it falls between parts: {"a", "b"}
    // gives "a\n\nb", and a single part comes back unchanged.
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

/// A property schema; members in name order.
struct Prop {
  std::optional<std::string> ref{};
  // An optional that holds JSON null differs from an empty one: Json(nullptr) makes build() write
  // "default": null, while an unset field writes no "default" key.
  std::optional<Json> default_value{};
  std::optional<std::string> description{};
  std::optional<std::string> format{};
  std::optional<Json> items{};
  // There is no matching field for a maximum, so an upper bound is told only by the format name,
  // such as uint16.
  bool minimum_zero = false;
  bool nullable = false;
  std::optional<std::string> type{};

  // Writes only the fields that are set, in the byte order of the keys, from "$ref" and "allOf" to
  // "type". Json keeps insertion order, so moving a statement, or adding a key out of place,
  // changes the document and fails the tests that compare whole objects.
  Json build() const {
    Json out = Json::object();
    // OpenAPI 3.0 ignores siblings of "$ref"; a reference that carries more goes through allOf.
    bool plain_ref = ref && !default_value && !description && !nullable;
    // This line and the next exclude each other. Only default, description and nullable decide
    // between them, so those are the fields to combine with a ref. The bare FileEntry in
    // TreeManifest gives {"$ref": ...}; the TargetKind in ObjectStoreQuery sets all three and
    // gives "allOf" with a one-element array, followed by the other keys.
    if (ref && plain_ref) out["$ref"] = schema_ref(*ref);
    if (ref && !plain_ref) out["allOf"] = Json::array({Json{{"$ref", schema_ref(*ref)}}});
    if (default_value) out["default"] = *default_value;
    if (description) out["description"] = *description;
    if (format) out["format"] = *format;
    if (items) out["items"] = *items;
    if (minimum_zero) out["minimum"] = 0;
    if (nullable) out["nullable"] = true;
    if (type) out["type"] = *type;
    return out;
  }
};

// Without a text the result is just {"type": "string"}; the "description" key is left out rather
// than written empty.
Json string_schema(Description d = std::nullopt) {
  Prop p{.type = "string"};
  // The view may point into a temporary, such as the result of paragraphs(), so the text is copied
  // before that temporary dies at the end of the caller's expression.
  if (d) p.description = std::string(*d);
  return p.build();
}

Json boolean_schema(Description d) {
  Prop p{.type = "boolean"};
  if (d) p.description = std::string(*d);
  return p.build();
}

// Sets a minimum of zero on each integer, so it suits unsigned fields only. An integer with a
// default or a null has to be built from Prop directly, as concurrency in BenchQuery is.
Json integer_schema(std::string_view format, Description d = std::nullopt) {
  Prop p{.format = std::string(format), .minimum_zero = true, .type = "integer"};
  if (d) p.description = std::string(*d);
  return p.build();
}

Json array_schema(Json items, Description d = std::nullopt) {
  Prop p{.items = std::move(items), .type = "array"};
  if (d) p.description = std::string(*d);
  return p.build();
}

/// A named object schema: description, properties and required names, both sorted by name.
Json object_schema(std::string description, std::vector<Property> properties,
                   std::vector<std::string> required) {
  // Json would otherwise show the properties in the order the caller listed them. Names have to be
  // distinct: with two equal names, the second assignment below would replace the first.
  std::sort(properties.begin(), properties.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // Nothing ties this list to the properties, so a required name has to match a property name
  // exactly.
  std::sort(required.begin(), required.end());
  Json out = Json::object();
  out["description"] = std::move(description);
  Json props = Json::object();
  for (auto& p : properties) props[p.name] = std::move(p.schema);
  out["properties"] = std::move(props);
  // JSON Schema as OpenAPI 3.0 uses it wants at least one name in "required", so an empty list
  // leaves the key out. Readers have to allow for its absence, as query_parameters does.
  if (!required.empty()) out["required"] = std::move(required);
  out["type"] = "object";
  return out;
}

/// A record schema: every property is required.
Json record_schema(std::string description, std::vector<Property> properties) {
  std::vector<std::string> required;
  // The names are copied before the properties are moved into the call below; after that move the
  // list can no longer be relied on.
  for (const auto& p : properties) required.push_back(p.name);
  return object_schema(std::move(description), std::move(properties), std::move(required));
}

// Sets nullable together with the null default, since null would not fit a plain string type. The
// caller must also keep the property out of its required list, which cannot be done from here.
Json optional_text(std::string_view description) {
  return Prop{.default_value = Json(nullptr),
              .description = std::string(description),
              .nullable = true,
              .type = "string"}
      .build();
}

// Not nullable, unlike optional_text: an absent flag is false, so there is no third state to
// express.
Json flag(std::string_view description) {
  return Prop{
      .default_value = Json(false), .description = std::string(description), .type = "boolean"}
      .build();
}

}  // namespace

// Does not check the name. The pointer resolves only if component_schemas has an entry under it,
// so the literals given as ref have to equal what schema_name returns: "FileEntry" gives
// "#/components/schemas/FileEntry".
std::string schema_ref(std::string_view name) {
  return "#/components/schemas/" + std::string(name);
}

// ---- Body records ------------------------------------------------------------------------------

template <>
std::string_view schema_name<S3Credentials>() {
  return "S3Credentials";
}
template <>
Json schema<S3Credentials>() {
  // Listed by meaning but written by name, from access_key_id to secret_access_key. Because
  // record_schema requires each property, adding one here also makes it mandatory in the document.
  return record_schema(
      paragraphs({"How to reach an environment's object store, and the key that opens it.",
                  "Generated on the artifact instance and handed out from there, so the admin "
                  "credential that "
                  "minted it never leaves the machine that holds the store."}),
      {
          {"endpoint",
           string_schema(paragraphs({"The base URL of the S3 API, e.g. `http://10.0.0.5:3900`.",
                                     "Composed from [`port`](Self::port) and an address by whoever "
                                     "knows which address the instance "
                                     "is reachable on. Each side supplies what it knows: the "
                                     "instance cannot tell which of its "
                                     "addresses another machine can use, and nobody else should be "
                                     "guessing which port it chose."}))},
          {"port",
           integer_schema(
               "uint16",
               "The port the store serves S3 on, as the instance running it configured it.")},
          {"region",
           string_schema(
               "The region the store answers to. Garage's own default is `garage`, and signing "
               "fails against the wrong one.")},
          {"bucket", string_schema("The bucket this environment's artifacts go in.")},
          {"access_key_id", string_schema()},
          {"secret_access_key", string_schema()},
      });
}

template <>
std::string_view schema_name<Credentials>() {
  return "Credentials";
}
template <>
Json schema<Credentials>() {
  // Adjacent literals are joined with nothing between them, so each piece needs its own trailing
  // space. A comma instead starts a new paragraph.
  return record_schema(
      paragraphs({"What a build needs in order to fetch its dependencies.",
                  "Sources are synchronized from a developer's machine, but the things a build "
                  "pulls from Github "
                  "are not: they are fetched by the instance itself, which therefore needs "
                  "credentials for them. "
                  "These are the caller's own — the same token that authorized the request that "
                  "carries them — so "
                  "an instance can reach exactly what its owner can reach and nothing more.",
                  "Nothing keeps a copy. `trov-svc` reads these off the request it is already "
                  "authorizing and "
                  "passes them straight through."}),
      {
          {"user", string_schema("The Github login the token belongs to.")},
          {"token", string_schema("A Github access token.")},
      });
}

template <>
std::string_view schema_name<FileEntry>() {
  return "FileEntry";
}
template <>
Json schema<FileEntry>() {
  return record_schema(
      "One file in a synchronized tree.",
      {
          {"path", string_schema("Where the file goes, relative to the tree root, `/`-separated.")},
          {"digest", string_schema("The digest of its contents.")},
          {"executable", boolean_schema("Whether the execute bit is set. The only mode bit that "
                                        "survives the trip, because it is the only one a build "
                                        "cares about.")},
      });
}

template <>
std::string_view schema_name<TreeManifest>() {
  return "TreeManifest";
}
template <>
Json schema<TreeManifest>() {
  // The elements point at the FileEntry component instead of repeating its schema, so the literal
  // here has to change whenever that component's name does.
  return record_schema(paragraphs({"The complete desired state of a target's source tree.",
                                   "Complete, not a changeset: a path absent from this is a path "
                                   "that should not exist, which is "
                                   "the only way deletions and renames can be expressed."}),
                       {{"entries", array_schema(Prop{.ref = "FileEntry"}.build())}});
}

template <>
std::string_view schema_name<SyncPlan>() {
  return "SyncPlan";
}
template <>
Json schema<SyncPlan>() {
  return record_schema(
      "What the receiver still needs before a manifest can be applied.",
      {{"missing",
        array_schema(
            string_schema(),
            paragraphs(
                {"Digests the receiver holds nowhere — neither in its content store nor anywhere "
                 "in the tree it already has.",
                 "Content already present under a different path is not listed: a rename or a "
                 "move costs nothing, because the receiver copies it locally."}))}});
}

template <>
std::string_view schema_name<CommitResult>() {
  return "CommitResult";
}
template <>
Json schema<CommitResult>() {
  // The counts share one schema, {"format": "uint", "minimum": 0, "type": "integer"}, and carry no
  // texts of their own.
  return record_schema("What applying a manifest did.", {
                                                            {"created", integer_schema("uint")},
                                                            {"updated", integer_schema("uint")},
                                                            {"deleted", integer_schema("uint")},
                                                            {"unchanged", integer_schema("uint")},
                                                        });
}

template <>
std::string_view schema_name<CleanResult>() {
  return "CleanResult";
}
template <>
Json schema<CleanResult>() {
  return record_schema(
      "What removing an instance's build output came to.",
      {
          {"existed", boolean_schema("Whether there was any build output to remove.")},
          {"bytes",
           integer_schema("uint64", "How much space it was taking, measured before it went.")},
      });
}

// ---- TargetKind and the query records
// ------------------------------------------------------------

template <>
std::string_view schema_name<TargetKind>() {
  return "TargetKind";
}
template <>
Json schema<TargetKind>() {
  // Built by hand because Prop has no field for "enum"; the keys still have to be added in name
  // order.
  Json out = Json::object();
  out["description"] =
      paragraphs({"Which half of an environment a request is about.",
                  "Only the two that take source. The artifact instance holds build output and "
                  "is reached as an object store, so there is nothing to synchronize to it."});
  // Nothing sorts these values, so they appear in the document in this order.
  out["enum"] = Json::array({"vivado", "talvex"});
  out["type"] = "string";
  return out;
}

template <>
std::string_view schema_name<ObjectStoreQuery>() {
  return "ObjectStoreQuery";
}
template <>
Json schema<ObjectStoreQuery>() {
  // The empty list at the end makes kind optional, so the schema has no "required" key. The
  // default written is null, not "vivado"; that an absent kind means vivado is told only by the
  // text.
  return object_schema(
      paragraphs(
          {"Which of an environment's buckets is being asked about.",
           "One store holds a bucket per kind of instance that produces artifacts, and one key "
           "opens all of "
           "them — what differs between two callers is only which bucket is theirs to write to."}),
      {{"kind",
        Prop{.ref = "TargetKind",
             .default_value = Json(nullptr),
             .description =
                 "The instance kind whose bucket is wanted. Absent means vivado, which is the "
                 "one that produces images today.",
             .nullable = true}
            .build()}},
      {});
}

template <>
std::string_view schema_name<GeneratedFileQuery>() {
  return "GeneratedFileQuery";
}
template <>
Json schema<GeneratedFileQuery>() {
  // The one query record here with a required name. Its path has no text, so query_parameters
  // leaves the description of that parameter unset.
  return object_schema(paragraphs({"Which generated file is wanted.",
                                   "A path rather than a path segment because these are nested "
                                   "several levels deep — vivado buries "
                                   "a stub inside its project — and a path with slashes in it is "
                                   "not something a route can carry."}),
                       {{"path", string_schema()}}, {"path"});
}

template <>
std::string_view schema_name<DriverBuildQuery>() {
  return "DriverBuildQuery";
}
template <>
Json schema<DriverBuildQuery>() {
  // Neither property is required, since flag and optional_text each give the default that an
  // absent value stands for. Sorting puts args before release.
  return object_schema(
      "How to build the driver.",
      {
          {"release", flag("Build with optimizations.")},
          {"args", optional_text(paragraphs(
                       {"Anything else to put on cargo's command line, separated by spaces.",
                        "One string because a query parameter has to be scalar. Split on "
                        "whitespace at the far end, so a "
                        "value containing a space cannot be expressed — no flag the driver build "
                        "needs has one, and the "
                        "alternative is reimplementing half a shell's quoting rules."}))},
      },
      {});
}

template <>
std::string_view schema_name<VivadoSessionQuery>() {
  return "VivadoSessionQuery";
}
template <>
Json schema<VivadoSessionQuery>() {
  return object_schema(
      paragraphs({"How a client wants the vivado worker for a session set up.",
                  "Only what the instance cannot work out for itself. The tree, the workspace "
                  "configuration and "
                  "the dependency cache are all on its side already, so the two flags that select "
                  "what to build "
                  "are the whole of it — everything else is read from `trov.toml` where the "
                  "sources are."}),
      {
          {"part",
           optional_text("`--part`, for a workspace that declares parts at the top level.")},
          {"variant", optional_text("`--variant`, for a workspace that declares variants.")},
          {"info_with_stack",
           flag("Attach the Tcl call stack to INFO messages, not only to warnings and errors.")},
          {"verbose", flag("Forward vivado's unclassified chatter rather than discarding it.")},
      },
      {});
}

template <>
std::string_view schema_name<BenchQuery>() {
  return "BenchQuery";
}
template <>
Json schema<BenchQuery>() {
  // Here concurrency is spelled out with Prop because integer_schema sets neither a default nor
  // nullable. Null means that no number was given, which differs from 0, a value the minimum still
  // admits.
  return object_schema(
      paragraphs({"Which testbenches to run, and how.",
                  "Everything here is a choice the developer made on the command line. Discovery "
                  "itself is not: "
                  "it reads the tree, and the tree is on the instance."}),
      {
          {"filter",
           optional_text("Substring match against a testbench's entity name. Absent runs all.")},
          {"standard", optional_text("The VHDL standard, as `nvc` spells it.")},
          {"concurrency",
           Prop{.default_value = Json(nullptr),
                .description =
                    "How many benches run at once. Absent lets the instance decide from its own "
                    "processor "
                    "count, which is the number that matters — it is the machine doing the work.",
                .format = "uint32",
                .minimum_zero = true,
                .nullable = true,
                .type = "integer"}
               .build()},
          {"ignore",
           optional_text(paragraphs(
               {"Directory names to skip while looking for benches, comma separated.",
                "One string rather than a repeated parameter because a query parameter has to "
                "be scalar, and because that is already how `--ignore` is written on the "
                "command line."}))},
      },
      {});
}

// ---- For the OpenAPI document
// ---------------------------------------------------------------------

template <class Q>
std::vector<QueryParameter> query_parameters() {
  // The parameters are derived from the object schema, so texts, defaults and required names are
  // written in one place. Each property becomes one parameter in sorted order: concurrency,
  // filter, ignore, standard for BenchQuery. The schema needs a local variable because items()
  // below only refers to it.
  Json s = schema<Q>();
  std::vector<std::string> required;
  // The check comes first because [] on this non-const value would insert null for a missing key,
  // and converting null to a list throws.
  if (s.contains("required")) required = s["required"].template get<std::vector<std::string>>();
  std::vector<QueryParameter> out;
  for (auto& [name, property] : s["properties"].items()) {
    QueryParameter p;
    p.name = name;
    p.required = std::find(required.begin(), required.end(), name) != required.end();
    Json property_schema = property;
    // The text moves from the schema to the parameter, which has its own place for it, so it does
    // not appear twice. It has to be read before it is erased, and the erasing is done on a copy
    // of the property.
    if (property_schema.contains("description")) {
      p.description = property_schema["description"].template get<std::string>();
      property_schema.erase("description");
    }
    p.schema = std::move(property_schema);
    out.push_back(std::move(p));
  }
  return out;
}

// The body of the template is in this source file, so other files can link only against the types
// instantiated here. A new query record needs its own line, placed below its schema
// specialization.
template std::vector<QueryParameter> query_parameters<ObjectStoreQuery>();
template std::vector<QueryParameter> query_parameters<GeneratedFileQuery>();
template std::vector<QueryParameter> query_parameters<DriverBuildQuery>();
template std::vector<QueryParameter> query_parameters<VivadoSessionQuery>();
template std::vector<QueryParameter> query_parameters<BenchQuery>();

std::vector<std::pair<std::string, Json>> component_schemas() {
  std::vector<std::pair<std::string, Json>> out;
  // The parameter is an empty tag from which T is deduced, so no record has to be constructed.
  auto add = [&]<class T>(std::type_identity<T>) {
    out.emplace_back(std::string(schema_name<T>()), schema<T>());
  };
  // FileEntry and TargetKind have to be among these, because TreeManifest and ObjectStoreQuery
  // refer to them by name. The query records are left out, as query_parameters turns them into
  // parameters instead.
  add(std::type_identity<S3Credentials>{});
  add(std::type_identity<Credentials>{});
  add(std::type_identity<FileEntry>{});
  add(std::type_identity<TreeManifest>{});
  add(std::type_identity<SyncPlan>{});
  add(std::type_identity<CommitResult>{});
  add(std::type_identity<CleanResult>{});
  add(std::type_identity<TargetKind>{});
  // The order of the calls above therefore has no effect. Names compare by character code:
  // S3Credentials comes before SyncPlan because '3' is less than 'y'.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace trov_api_types_versions::v1
