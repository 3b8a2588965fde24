// Tests of the JSON Schemas and query parameters that the OpenAPI document is built from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-types/queries.hpp"
#include "api-types/records.hpp"

namespace v1 = trov_api_types_versions::v1;
using Json = nlohmann::ordered_json;

namespace {

// Returns the names in stored order. Json is ordered_json here, which keeps insertion order, so
// comparing the result checks the order of the keys as well as their set. The default json type
// sorts its keys and would hide a property written out of place.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

using Strings = std::vector<std::string>;

// One list per record serves two checks: record_schema requires each property and both outputs are
// sorted, so "properties" and "required" must equal the same list. CleanResult is declared as
// existed, bytes and has to come out as bytes, existed.
TEST(Schemas, RecordShapes) {
  struct Case {
    Json schema;
    Strings properties;  // also the required names: every member is required
  };
  const Case cases[] = {
      {v1::schema<v1::S3Credentials>(),
       {"access_key_id", "bucket", "endpoint", "port", "region", "secret_access_key"}},
      {v1::schema<v1::Credentials>(), {"token", "user"}},
      {v1::schema<v1::FileEntry>(), {"digest", "executable", "path"}},
      {v1::schema<v1::TreeManifest>(), {"entries"}},
      {v1::schema<v1::SyncPlan>(), {"missing"}},
      {v1::schema<v1::CommitResult>(), {"created", "deleted", "unchanged", "updated"}},
      {v1::schema<v1::CleanResult>(), {"bytes", "existed"}},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the dumped schema tells which one failed.
    SCOPED_TRACE(c.schema.dump());
    // The case is const, and [] on a const Json inserts nothing: the key has to exist already. A
    // body record has all the keys read this way, "required" included, because none of them is
    // without properties.
    EXPECT_EQ(c.schema["type"], "object");
    EXPECT_EQ(keys(c.schema["properties"]), c.properties);
    EXPECT_EQ(c.schema["required"].get<Strings>(), c.properties);
    EXPECT_FALSE(c.schema.contains("additionalProperties"));
  }
}

TEST(Schemas, RecordDescriptions) {
  // Texts are compared word for word, so a wording change in schemas.cpp has to be repeated here.
  // The schemas in this test are non-const locals: a misspelt or missing key makes [] insert null,
  // and the comparison with the expected value then fails.
  auto s3 = v1::schema<v1::S3Credentials>();
  EXPECT_EQ(s3["description"],
            "How to reach an environment's object store, and the key that opens it.\n\nGenerated "
            "on the artifact "
            "instance and handed out from there, so the admin credential that minted it never "
            "leaves the machine "
            "that holds the store.");
  // The endpoint text is checked in two pieces, its start and the stretch from the port number on,
  // which leaves the rest of the example address unpinned. The second piece includes the empty
  // line between the paragraphs, so it also covers how they are joined.
  std::string endpoint = s3["properties"]["endpoint"]["description"];
  EXPECT_TRUE(endpoint.starts_with("The base URL of the S3 API, e.g. `http://10.")) << endpoint;
  EXPECT_NE(
      endpoint.find(
          ":3900`.\n\nComposed from [`port`](Self::port) and an address by whoever knows which "
          "address the instance is reachable on. Each side supplies what it knows: the instance "
          "cannot tell which of its addresses another machine can use, and nobody else should be "
          "guessing which port it chose."),
      std::string::npos);
  // Comparing whole ordered_json objects is sensitive to key order, so the expected members have
  // to be written in name order too. No maximum appears, although the format is uint16.
  EXPECT_EQ(s3["properties"]["port"],
            (Json{{"description",
                   "The port the store serves S3 on, as the instance running it configured it."},
                  {"format", "uint16"},
                  {"minimum", 0},
                  {"type", "integer"}}));
  EXPECT_EQ(s3["properties"]["region"]["description"],
            "The region the store answers to. Garage's own default is `garage`, and signing fails "
            "against the "
            "wrong one.");
  EXPECT_EQ(s3["properties"]["bucket"]["description"],
            "The bucket this environment's artifacts go in.");
  // The bare type shows that a property without a text gets no "description" key; an empty
  // description would fail here.
  EXPECT_EQ(s3["properties"]["access_key_id"], (Json{{"type", "string"}}));
  EXPECT_EQ(s3["properties"]["secret_access_key"], (Json{{"type", "string"}}));

  auto credentials = v1::schema<v1::Credentials>();
  EXPECT_EQ(credentials["description"],
            "What a build needs in order to fetch its dependencies.\n\nSources are synchronized "
            "from a developer's "
            "machine, but the things a build pulls from Github are not: they are fetched by the "
            "instance itself, "
            "which therefore needs credentials for them. These are the caller's own — the same "
            "token that "
            "authorized the request that carries them — so an instance can reach exactly what its "
            "owner can reach "
            "and nothing more.\n\nNothing keeps a copy. `trov-svc` reads these off the request it "
            "is already "
            "authorizing and passes them straight through.");
  EXPECT_EQ(credentials["properties"]["user"]["description"],
            "The Github login the token belongs to.");
  EXPECT_EQ(credentials["properties"]["token"]["description"], "A Github access token.");

  auto entry = v1::schema<v1::FileEntry>();
  EXPECT_EQ(entry["description"], "One file in a synchronized tree.");
  EXPECT_EQ(entry["properties"]["path"]["description"],
            "Where the file goes, relative to the tree root, `/`-separated.");
  EXPECT_EQ(entry["properties"]["digest"],
            (Json{{"description", "The digest of its contents."}, {"type", "string"}}));
  // Has no "default", unlike the flags of the query records: a body record must state the value.
  EXPECT_EQ(entry["properties"]["executable"],
            (Json{{"description",
                   "Whether the execute bit is set. The only mode bit that survives the trip, "
                   "because it is the only one a build cares about."},
                  {"type", "boolean"}}));

  auto manifest = v1::schema<v1::TreeManifest>();
  EXPECT_EQ(manifest["description"],
            "The complete desired state of a target's source tree.\n\nComplete, not a changeset: a "
            "path absent "
            "from this is a path that should not exist, which is the only way deletions and "
            "renames can be "
            "expressed.");
  // The reference has to stand alone under "items"; an allOf wrapper or a sibling key would fail.
  // The doubled braces make an object with one member, where single braces would make an array of
  // two strings.
  EXPECT_EQ(manifest["properties"]["entries"],
            (Json{{"items", {{"$ref", "#/components/schemas/FileEntry"}}}, {"type", "array"}}));

  auto plan = v1::schema<v1::SyncPlan>();
  EXPECT_EQ(plan["description"], "What the receiver still needs before a manifest can be applied.");
  // The text describes the array and stands beside "items"; the elements have only their type.
  EXPECT_EQ(
      plan["properties"]["missing"],
      (Json{{"description",
             "Digests the receiver holds nowhere — neither in its content store nor anywhere "
             "in the tree it already has.\n\nContent already present under a different path "
             "is not listed: a rename or a move costs nothing, because the receiver copies it "
             "locally."},
            {"items", {{"type", "string"}}},
            {"type", "array"}}));

  auto commit = v1::schema<v1::CommitResult>();
  EXPECT_EQ(commit["description"], "What applying a manifest did.");
  // Each count is looked up by name, so the order of this list is free. The name is streamed into
  // the message because the expected value is the same for each of them.
  for (const char* count : {"created", "updated", "deleted", "unchanged"}) {
    EXPECT_EQ(commit["properties"][count],
              (Json{{"format", "uint"}, {"minimum", 0}, {"type", "integer"}}))
        << count;
  }

  auto clean = v1::schema<v1::CleanResult>();
  EXPECT_EQ(clean["description"], "What removing an instance's build output came to.");
  EXPECT_EQ(clean["properties"]["existed"]["description"],
            "Whether there was any build output to remove.");
  EXPECT_EQ(clean["properties"]["bytes"],
            (Json{{"description", "How much space it was taking, measured before it went."},
                  {"format", "uint64"},
                  {"minimum", 0},
                  {"type", "integer"}}));
}

TEST(Schemas, TargetKind) {
  // Compares the whole schema at once, so the key order and the order of the enum values both
  // count. Two plain strings in braces become a JSON array here, since an object would need each
  // element to be a pair that begins with a string.
  EXPECT_EQ(v1::schema<v1::TargetKind>(),
            (Json{{"description",
                   "Which half of an environment a request is about.\n\nOnly the two that take "
                   "source. The artifact instance holds build output and is reached as an object "
                   "store, so there is nothing to synchronize to it."},
                  {"enum", {"vivado", "talvex"}},
                  {"type", "string"}}));
}

TEST(Schemas, ComponentsAreTheBodyRecordsAndTargetKind) {
  Strings names;
  // The names are taken as returned and not sorted here, so the comparison below also checks the
  // order.
  for (const auto& [name, schema] : v1::component_schemas()) {
    names.push_back(name);
    EXPECT_FALSE(schema.empty()) << name;
  }
  // The exact list also shows that no query record becomes a component. TargetKind is present
  // because the kind property of ObjectStoreQuery refers to it.
  EXPECT_EQ(names, (Strings{"CleanResult", "CommitResult", "Credentials", "FileEntry",
                            "S3Credentials", "SyncPlan", "TargetKind", "TreeManifest"}));
  // These are the two halves of a reference: the component's key comes from schema_name and the
  // pointer from schema_ref, and a link works only if both use the same name.
  EXPECT_EQ(v1::schema_name<v1::TreeManifest>(), "TreeManifest");
  EXPECT_EQ(v1::schema_ref("FileEntry"), "#/components/schemas/FileEntry");
}

TEST(Schemas, QueryRecords) {
  // The required names have a list of their own, since a query record may leave properties
  // optional. The views point at string literals, so the table can hold them without copies.
  struct Case {
    std::string_view name;
    Json schema;
    std::string_view description;
    Strings properties;
    Strings required;
  };
  const Case cases[] = {
      {v1::schema_name<v1::ObjectStoreQuery>(),
       v1::schema<v1::ObjectStoreQuery>(),
       "Which of an environment's buckets is being asked about.\n\nOne store holds a bucket per "
       "kind of instance "
       "that produces artifacts, and one key opens all of them — what differs between two callers "
       "is only which "
       "bucket is theirs to write to.",
       {"kind"},
       {}},
      {v1::schema_name<v1::GeneratedFileQuery>(),
       v1::schema<v1::GeneratedFileQuery>(),
       "Which generated file is wanted.\n\nA path rather than a path segment because these are "
       "nested several "
       "levels deep — vivado buries a stub inside its project — and a path with slashes in it is "
       "not something a "
       "route can carry.",
       {"path"},
       {"path"}},
      {v1::schema_name<v1::DriverBuildQuery>(),
       v1::schema<v1::DriverBuildQuery>(),
       "How to build the driver.",
       {"args", "release"},
       {}},
      {v1::schema_name<v1::VivadoSessionQuery>(),
       v1::schema<v1::VivadoSessionQuery>(),
       "How a client wants the vivado worker for a session set up.\n\nOnly what the instance "
       "cannot work out for "
       "itself. The tree, the workspace configuration and the dependency cache are all on its side "
       "already, so the "
       "two flags that select what to build are the whole of it — everything else is read from "
       "`trov.toml` where "
       "the sources are.",
       {"info_with_stack", "part", "variant", "verbose"},
       {}},
      {v1::schema_name<v1::BenchQuery>(),
       v1::schema<v1::BenchQuery>(),
       "Which testbenches to run, and how.\n\nEverything here is a choice the developer made on "
       "the command line. "
       "Discovery itself is not: it reads the tree, and the tree is on the instance.",
       {"concurrency", "filter", "ignore", "standard"},
       {}},
  };
  // Paired with the cases by index, so both lists have to keep the same order and grow together.
  // The literals give the names something to be checked against other than schema_name itself.
  const Strings names{"ObjectStoreQuery", "GeneratedFileQuery", "DriverBuildQuery",
                      "VivadoSessionQuery", "BenchQuery"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.name, names[i]);
    EXPECT_EQ(c.schema["type"], "object");
    EXPECT_EQ(c.schema["description"], c.description);
    EXPECT_EQ(keys(c.schema["properties"]), c.properties);
    // Of these cases, only GeneratedFileQuery has a "required" key. For the others value()
    // supplies an empty array, where [] on a const Json would need the key to exist.
    EXPECT_EQ(c.schema.value("required", Json::array()).get<Strings>(), c.required);
    for (const auto& [property, schema] : c.schema["properties"].items()) {
      bool required = std::find(c.required.begin(), c.required.end(), property) != c.required.end();
      // A property must carry a default exactly when it may be left out. The test is for the key
      // and not its value, so the null default of kind counts, while the required path must have
      // none.
      EXPECT_EQ(schema.contains("default"), !required) << property;
    }
  }
}

TEST(QueryParameters, FollowThePropertiesWithTheirTextsAndDefaults) {
  // Parameters are read by index, which follows the sorted property names and not the order of
  // declaration: BenchQuery lists filter first, yet concurrency is at index 0.
  auto bench = v1::query_parameters<v1::BenchQuery>();
  // ASSERT instead of EXPECT, here and for the other records, ends the test before the indexing
  // below can read past a shorter list.
  ASSERT_EQ(bench.size(), 4u);
  EXPECT_EQ(bench[0].name, "concurrency");
  EXPECT_FALSE(bench[0].required);
  EXPECT_EQ(bench[0].description,
            "How many benches run at once. Absent lets the instance decide from its own processor "
            "count, which is "
            "the number that matters — it is the machine doing the work.");
  // This is the property's schema less its "description", which now belongs to the parameter; the
  // other keys keep their order.
  EXPECT_EQ(bench[0].schema, (Json{{"default", nullptr},
                                   {"format", "uint32"},
                                   {"minimum", 0},
                                   {"nullable", true},
                                   {"type", "integer"}}));
  EXPECT_EQ(bench[1].name, "filter");
  EXPECT_EQ(bench[1].description,
            "Substring match against a testbench's entity name. Absent runs all.");
  EXPECT_EQ(bench[1].schema, (Json{{"default", nullptr}, {"nullable", true}, {"type", "string"}}));
  EXPECT_EQ(bench[2].name, "ignore");
  EXPECT_EQ(bench[2].description,
            "Directory names to skip while looking for benches, comma separated.\n\nOne string "
            "rather than a "
            "repeated parameter because a query parameter has to be scalar, and because that is "
            "already how "
            "`--ignore` is written on the command line.");
  EXPECT_EQ(bench[3].name, "standard");
  EXPECT_EQ(bench[3].description, "The VHDL standard, as `nvc` spells it.");

  auto file = v1::query_parameters<v1::GeneratedFileQuery>();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].name, "path");
  EXPECT_TRUE(file[0].required);
  // A missing text must leave the description unset, which is not the same as an empty string.
  EXPECT_EQ(file[0].description, std::nullopt);
  EXPECT_EQ(file[0].schema, (Json{{"type", "string"}}));

  auto store = v1::query_parameters<v1::ObjectStoreQuery>();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0].name, "kind");
  EXPECT_EQ(store[0].description,
            "The instance kind whose bucket is wanted. Absent means vivado, which is the one that "
            "produces images "
            "today.");
  // The allOf form stays although the text is gone: build() chose it while description, default
  // and nullable were all set, and query_parameters only removes a key afterwards. The nested
  // braces spell an array of one object with one member.
  EXPECT_EQ(store[0].schema, (Json{{"allOf", {{{"$ref", "#/components/schemas/TargetKind"}}}},
                                   {"default", nullptr},
                                   {"nullable", true}}));

  auto driver = v1::query_parameters<v1::DriverBuildQuery>();
  ASSERT_EQ(driver.size(), 2u);
  EXPECT_EQ(driver[0].name, "args");
  EXPECT_EQ(driver[0].description,
            "Anything else to put on cargo's command line, separated by spaces.\n\nOne string "
            "because a query "
            "parameter has to be scalar. Split on whitespace at the far end, so a value containing "
            "a space cannot be "
            "expressed — no flag the driver build needs has one, and the alternative is "
            "reimplementing half a "
            "shell's quoting rules.");
  EXPECT_EQ(driver[1].name, "release");
  EXPECT_EQ(driver[1].description, "Build with optimizations.");
  // No "nullable" key is expected, unlike for the optional texts, because an absent flag is simply
  // false.
  EXPECT_EQ(driver[1].schema, (Json{{"default", false}, {"type", "boolean"}}));

  auto vivado = v1::query_parameters<v1::VivadoSessionQuery>();
  ASSERT_EQ(vivado.size(), 4u);
  // Only names and texts are compared for this record; that its properties have defaults is
  // checked in QueryRecords. Here variant comes before verbose because 'a' is less than 'e'.
  EXPECT_EQ(vivado[0].name, "info_with_stack");
  EXPECT_EQ(vivado[0].description,
            "Attach the Tcl call stack to INFO messages, not only to warnings and errors.");
  EXPECT_EQ(vivado[1].name, "part");
  EXPECT_EQ(vivado[1].description,
            "`--part`, for a workspace that declares parts at the top level.");
  EXPECT_EQ(vivado[2].name, "variant");
  EXPECT_EQ(vivado[2].description, "`--variant`, for a workspace that declares variants.");
  EXPECT_EQ(vivado[3].name, "verbose");
  EXPECT_EQ(vivado[3].description,
            "Forward vivado's unclassified chatter rather than discarding it.");
}

}  // namespace
