// File: trov-agent/error.hpp
// How the errors of the synchronization engine, the content store, the credentials writer
// and the generated-file reader become HTTP error answers: which status each variant gets and which
// text the client may see.
#pragma once

#include "platform/async/wait_error.hpp"
#include "platform/http/error.hpp"
#include "tree-sync/store.hpp"
#include "tree-sync/tree.hpp"
#include "trov-agent/generated/generated.hpp"
#include "trov-agent/netrc.hpp"

namespace trov_agent::error {

/// A tree operation's error: an unsafe path is a bad request (400), missing content a conflict
/// (409), a store error whatever `store_error` makes of it, anything else an internal error (500).
/// The answer's text is the error's own text, without its causes.
platform::http::HttpError apply_error(trov_sync::tree::ApplyError error);

/// A content-store error: a malformed or mismatched digest is a bad request (400); a failure of
/// the disk is an internal error (500).
platform::http::HttpError store_error(trov_sync::store::StoreError error);

/// A credentials-file error: a value the file cannot carry is a bad request (400); a failure to
/// write the file is an internal error (500).
platform::http::HttpError netrc_error(netrc::NetrcError error);

/// A generated file that is not handed out: 400 for a path outside the listed shapes, 404 when
/// there is no such file, 500 when it cannot be read; the text is the error's own.
platform::http::HttpError generated_error(generated::GeneratedError error);

/// A wait for the tree's lock that ended without it (the request was cancelled): an internal
/// error (500) that nobody is left to read, with the wait's text in the log.
platform::http::HttpError lock_error(platform::async::WaitError error);

}  // namespace trov_agent::error
