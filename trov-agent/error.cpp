// File: trov-agent/error.cpp
#include "trov-agent/error.hpp"

#include <utility>

namespace trov_agent::error {

using platform::http::HttpError;

// Turns the errors of the agent's parts into HTTP answers by sorting their kinds: those the
// request caused get a 4xx status, and the rest leave the switch for the shared internal error
// below it. A store failure met during a tree operation goes through store_error, so both routes
// give the same answer. The switches have no default label, which lets a compiler warn when a new
// kind is not sorted.
HttpError apply_error(trov_sync::tree::ApplyError error) {
  using Kind = trov_sync::tree::ApplyError::Kind;
  switch (error.kind) {
    case Kind::UnsafePath:
      return HttpError::bad_request(error.message());
    case Kind::MissingContent:
      return HttpError::conflict(error.message());
    case Kind::Store:
      // The store's own answer, not a wrapped one: a digest the store refuses is the client's
      // fault wherever it was met.
      if (const auto* store = error.store()) return store_error(*store);
      // Reached when the kind is Store but no store error is attached, so there is nothing to sort
      // further.
      return HttpError::internal_error(error.message());
    case Kind::Scan:
    case Kind::CreateDir:
    case Kind::Write:
    case Kind::Remove:
      break;
  }
  return HttpError::internal_error(error.message());
}

HttpError store_error(trov_sync::store::StoreError error) {
  using Kind = trov_sync::store::StoreError::Kind;
  switch (error.kind) {
    case Kind::MalformedDigest:
    case Kind::DigestMismatch:
      return HttpError::bad_request(error.message());
    case Kind::CreateDir:
    case Kind::Write:
    case Kind::Read:
    case Kind::Empty:
      break;
  }
  return HttpError::internal_error(error.message());
}

HttpError netrc_error(netrc::NetrcError error) {
  // Unsafe is the one kind that blames the submitted values; every other kind becomes a 500.
  if (error.kind == netrc::NetrcError::Kind::Unsafe) return HttpError::bad_request(error.message());
  return HttpError::internal_error(error.message());
}

HttpError generated_error(generated::GeneratedError error) {
  switch (error.kind()) {
    case generated::GeneratedError::Kind::UnsafePath:
      return HttpError::bad_request(error.message());
    case generated::GeneratedError::Kind::NotFound:
      return HttpError::not_found(error.message());
    case generated::GeneratedError::Kind::Read:
      break;
  }
  return HttpError::internal_error(error.message());
}

HttpError lock_error(platform::async::WaitError error) {
  return HttpError::internal_error(error.message());
}

}  // namespace trov_agent::error
