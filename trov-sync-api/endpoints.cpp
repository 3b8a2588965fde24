/*
 * Holds one constant table that ties the operation ids of the agent's API to an HTTP method, a
 * path template, a summary and a description, and looks entries up by id. The table is built
 * inside `endpoint_texts` on the first call and then shared, so callers get references that stay
 * valid until the program ends. `endpoint_text` searches that same table rather than a second one,
 * so both ways in lead to the same objects. Nothing here registers a route: the entries are data
 * for other code to read.
 */
#include "trov-sync-api/endpoints.hpp"

#include <cassert>

namespace trov_sync_api {

using platform::http::Method;

const std::vector<EndpointText>& endpoint_texts() {
  // Built once, on the first call, and C++ makes other threads wait for that; a local static also
  // avoids depending on the order in which globals of different source files are set up. Ids
  // differ from entry to entry, and so does the pair of method and path, but a path alone does
  // not: `/environment/{environment}/artifact-target` stands here twice, under `Get` and under
  // `Put`. The names in braces must match what the path parameter records look up: `environment`
  // in every path, and `digest` in that of `sync_blob`.
  static const std::vector<EndpointText> texts = {
      {"sync_plan", Method::Post, "/environment/{environment}/sync/plan",
       "Report what content is missing before a tree can be made to match.",
       std::string("Content already held anywhere in the instance's tree is not asked for, "
                   "whatever path it currently sits under, so a rename or a directory move costs "
                   "nothing over the wire.")},
      {"sync_blob", Method::Put, "/environment/{environment}/sync/blob/{digest}",
       "Deliver one piece of content.",
       std::string("Rejected if the body does not hash to the digest in the path: the digest is "
                   "how every later lookup finds this content, so storing it under a name it does "
                   "not have would be worse than not storing it.")},
      {"sync_commit", Method::Post, "/environment/{environment}/sync/commit",
       "Make the instance's tree match the manifest.",
       std::string("The manifest is the complete desired state, so this adds, replaces and removes "
                   "as needed. Anything a build produced is invisible to it.")},
      {"sync_clear", Method::Delete, "/environment/{environment}/sync",
       "Discard the source tree and everything delivered towards it.",
       std::string(
           "The instance is left as though it had never been synchronized: no source, and no "
           "record of what content it holds. Build output is untouched, as it is for a commit."
           "\n\n"
           "This is not part of an ordinary sync, which needs no help — a commit replaces whatever "
           "differs from the manifest. It is what a sender uses when it does not believe the "
           "instance's account of what it has, so that the sync that follows sends everything "
           "rather than asking first."
           "\n\n"
           "Answers with the result of committing an empty manifest, so the count of what was "
           "removed is the `deleted` field.")},
      {"put_credentials", Method::Put, "/environment/{environment}/credentials",
       "Put the credentials a build needs to fetch its dependencies in place.",
       std::string(
           "Written as a `.netrc`, which is what git, cargo and the rest already know how to read, "
           "so nothing on the instance needs teaching about where its credentials come from."
           "\n\n"
           "These belong to whoever is synchronizing, and `trov-svc` sends them with every sync "
           "rather than once: an instance rebuilt underneath us comes back with no credentials at "
           "all, and the alternative is builds that fail to fetch until something notices.")},
      {"clean_build_output", Method::Delete, "/environment/{environment}/build-output",
       "Remove everything a build wrote on this instance.",
       std::string("The opposite of what synchronization does: `target/` is the one thing a sync "
                   "will never send and never delete, which is exactly why removing it needs "
                   "saying explicitly. Source is untouched, so the next build starts over without "
                   "anything having to be pushed again.")},
      {"get_artifact_target", Method::Get, "/environment/{environment}/artifact-target",
       "Where this instance currently believes its artifacts should go.",
       std::string("Answers `404` when it has never been told. Lets the service notice an instance "
                   "that needs configuring — one created before there was a store, or whose store "
                   "has since been rebuilt with a new key — without pushing credentials at every "
                   "instance on every restart.")},
      {"generated_manifest", Method::Post, "/environment/{environment}/generated",
       "The VHDL vivado generated for this environment's IP.",
       std::string("A `POST` because it finishes the job first: vivado writes an instantiation "
                   "template per standalone IP, and turning those into black-box entities is a "
                   "mechanical step that happens in `trov-lib` after the vivado pass. On a local "
                   "run that happens on the developer's machine; on a remote one there is nobody "
                   "there to do it, so it happens here, where the templates are."
                   "\n\n"
                   "Answers with paths relative to the workspace, so the far end can put each file "
                   "exactly where its own tools will look for it.")},
      {"generated_file", Method::Get, "/environment/{environment}/generated/file",
       "One generated file's contents.", std::nullopt},
      {"get_object_store", Method::Get, "/environment/{environment}/object-store",
       "The key that opens this instance's object store.",
       std::string("Answered only by the instance that runs the store. The admin credential that "
                   "minted this key never leaves that machine — this is the one thing it hands "
                   "out, and `trov-svc` passes it to the instance that has artifacts to upload.")},
      {"put_artifact_target", Method::Put, "/environment/{environment}/artifact-target",
       "Tell this instance where to put the artifacts it builds.",
       std::string(
           "Sent by `trov-svc`, which got it from the instance that runs the store — this one "
           "cannot ask directly, since it has no way to know which of its neighbours holds it. "
           "Remembered on disk, so a reboot between two builds does not lose the answer.")},
      {"driver_build", Method::Get, "/environment/{environment}/driver/build",
       "Build the driver on this instance.",
       std::string(
           "A websocket because a build takes minutes and produces output the whole time, and "
           "because a developer who interrupts one should not leave cargo running on a machine "
           "nobody is watching."
           "\n\n"
           "Cargo is spawned rather than linked: the driver pins its toolchain in "
           "`rust-toolchain.toml`, which the rustup shim honours and a linked cargo would not, so "
           "linking it would quietly build a kernel module with the wrong compiler.")},
      {"bench_session", Method::Get, "/environment/{environment}/bench/session",
       "Run this workspace's testbenches on this instance.",
       std::string("A websocket for the same reason a vivado session is one: a batch takes minutes "
                   "and finishes one bench at a time, and a developer watching it should see each "
                   "result land rather than a verdict at the end.")},
      {"vivado_session", Method::Get, "/environment/{environment}/vivado/session",
       "Drive a vivado worker on this instance.",
       std::string(
           "A websocket rather than a request and a reply because a build is not one of those. It "
           "is a conversation that runs for minutes, produces output the whole time, and has to "
           "show that output as it happens — waiting for a synthesis run to finish before saying "
           "anything would make the remote flow useless for the thing people actually do with it."
           "\n\n"
           "What crosses the socket is the protocol `trov-eda` already uses to talk to a local "
           "worker: commands in, output chunks and results back. The worker is spawned when the "
           "socket opens and torn down when it closes, so no state survives between runs — the "
           "same guarantee running vivado locally gives, and what the checkpoint machinery in the "
           "corla library already relies on for speed.")},
  };
  return texts;
}

// Walks the table from the front and returns the first entry whose id equals `operation_id` byte
// for byte, so case matters: `sync_plan` is found, `Sync_Plan` is not. The view is read during the
// call and not kept, so the caller's text may go away afterwards while the returned entry stays.
// With fourteen entries a linear search needs no index.
const EndpointText& endpoint_text(std::string_view operation_id) {
  // The entries are taken by reference on purpose: with a copy, the returned reference would point
  // at a loop variable that is gone.
  for (const auto& text : endpoint_texts())
    if (text.operation_id == operation_id) return text;
  // An unknown id breaks the precondition, so it stops a debug build here. An id that comes from
  // outside the program has to be checked before it is passed in.
  assert(false && "not an operation of the API");
  // Reached when `NDEBUG` has removed the assert: the function has to return a reference to
  // something that exists, and the table is not empty, so an unknown id then yields the first
  // entry, `sync_plan`.
  return endpoint_texts().front();
}

}  // namespace trov_sync_api
