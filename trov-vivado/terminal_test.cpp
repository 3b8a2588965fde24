// Tests of the terminal side of the Vivado backend: the line splitting and transcript,
// message joining, context tagging and delivery to the sink or the captured output.
#include "trov-vivado/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fs/test_tree.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"

namespace trov_vivado::worker {
namespace {

using namespace std::chrono_literals;
using Clock = PtyClassifier::Clock;

// The same bytes are fed in pieces of each size, and both results must come out equal each time:
// the split lines, decoded and without carriage returns, and the raw log, which keeps bytes and
// carriage returns as they came.
TEST(TerminalLines, SplitsLinesDropsCarriageReturnsAndKeepsTheTranscriptHoweverReadsCutThem) {
  const std::string bytes =
      "one\r\n50%\r100%\r\nGr\xc3\xb6\xc3\x9f"
      "e\n\nbefore__TROV_END__:n0nce:7\n__TROV_END__:n0nce:8\nlast";
  // Each terminal byte is one character: UTF-8 text arrives as Latin-1. Markers are lines like any
  // other here; only the transcript leaves them out.
  const std::vector<std::string> expected{"one",
                                          "50%100%",
                                          "Gr\xc3\x83\xc2\xb6\xc3\x83\xc2\x9f"
                                          "e",
                                          "",
                                          "before__TROV_END__:n0nce:7",
                                          "__TROV_END__:n0nce:8",
                                          "last"};
  // A marker that follows other text takes only itself away, so `before` keeps its line feed; a
  // marker alone on its line takes the line feed along. That is why the two marker lines leave
  // just "before\n".
  const std::string transcript =
      "one\r\n50%\r100%\r\nGr\xc3\xb6\xc3\x9f"
      "e\n\nbefore\nlast";
  // Size 1 cuts inside each UTF-8 character, CR LF pair and marker; the last size delivers
  // everything in a single read.
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
    // Each round needs a new directory: the file is opened without O_TRUNC, so a reused one could
    // show bytes of an earlier round.
    platform::fs::testing::TempDir dir;
    const std::string raw_path = dir / "raw.log";
    TerminalLines lines(
        platform::fs::Fd(::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
        EndMarker("n0nce"));
    LineBatch got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      lines.feed(std::string_view(bytes).substr(at, piece), got);
    }
    // "last" has no line feed, so only `finish` can give it out. The log is read below while
    // `lines` is still alive, so its text must be written by then and not on destruction.
    if (auto last = lines.finish()) got.push_back(*last);
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_EQ(platform::fs::testing::read_file(raw_path), transcript) << "pieces of " << piece;
  }
}

TEST(TerminalLines, ALineWithoutABreakComesInPiecesOfTheLimitAndLosesNothing) {
  TerminalLines lines;
  LineBatch got;
  // Bytes above 0x7F take two bytes each once decoded: a piece never ends inside one.
  const std::string block(1 << 20, '\xe9');
  // Nine blocks of 1 MiB decode to 18 MiB without a single line break, which is more than one
  // piece may hold.
  for (int i = 0; i < 9; ++i) lines.feed(block, got);
  lines.feed("x\nnext\n", got);
  // An assertion that stops the test, because `got.size() - 2` further down would wrap around on a
  // shorter result.
  ASSERT_GE(got.size(), 3u);
  std::size_t total = 0;
  // Leaves out the final element, "next", which is not part of the long line. Adding to `i` rather
  // than subtracting from the size keeps the bound right for an empty batch too.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_LE(got[i].size(), TerminalLines::kMaxLine);
    EXPECT_TRUE(platform::text::is_valid_utf8(got[i])) << "piece " << i;
    total += got[i].size();
  }
  // Two pieces of the long line plus "next". The pieces add up to 18,874,368 decoded bytes and one
  // for the "x", so nothing is lost or doubled at the cut.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(total, 9u * 2 * (1 << 20) + 1);
  EXPECT_TRUE(got[got.size() - 2].ends_with("x"));
  EXPECT_EQ(got.back(), "next");
  // The input ended with a line feed, so no unfinished line is left to hand out.
  EXPECT_FALSE(lines.finish());
}

TEST(Classify, LinesAndChunks) {
  struct Case {
    std::string_view line;
    std::optional<StreamKind> kind;
  };
  for (const Case& c : {
           Case{"CRITICAL WARNING: [x] y", StreamKind::CriticalWarning},
           Case{"  ERROR: [x] y", StreamKind::Error},
           Case{"\xc2\xa0WARNING: nbsp first", StreamKind::Warning},
           Case{"INFO: [x]", StreamKind::Info},
           Case{"[trov-shim] connected", StreamKind::Info},
           Case{"[trov-pty] x", StreamKind::Info},
           Case{"warning: lower case", std::nullopt},
           Case{"Phase 1", std::nullopt},
       }) {
    // Leading white space is skipped, the no-break space U+00A0 included, while the prefix itself
    // must match in case. A line that is no message gives no kind at all, rather than Stdout.
    EXPECT_EQ(classify_vivado_message_line(c.line), c.kind) << c.line;
  }
  // A chunk takes its kind from its first line alone: an error further down does not change it,
  // and a chunk that starts with plain text falls back to Stdout.
  EXPECT_EQ(classify_chunk_for_sink("ERROR: a\r\nmore"), StreamKind::Error);
  EXPECT_EQ(classify_chunk_for_sink("text\nERROR: later"), StreamKind::Stdout);
}

TEST(PtyClassifier, JoinsContinuationsWithinTheWindow) {
  PtyClassifier classifier;
  // Times are passed in as offsets from `t0`, so the joining window is tested without sleeping.
  const auto t0 = Clock::now();
  // `absorbed` says that the classifier kept the line; `chunks` holds earlier messages that the
  // line completed. A warning is held back because its continuation may still come.
  auto head = classifier.handle("  WARNING: [a] w", t0);
  EXPECT_TRUE(head.absorbed);
  EXPECT_TRUE(head.chunks.empty());
  EXPECT_TRUE(classifier.handle("   continued", t0 + 10ms).absorbed);
  // A plain line ends the pending message but is not kept itself: the caller has to deliver it,
  // after the returned chunks. The joined message keeps its indentation and gets a line feed after
  // each line.
  auto next = classifier.handle("plain", t0 + 15ms);
  EXPECT_FALSE(next.absorbed);
  EXPECT_EQ(next.chunks,
            (std::vector<Chunk>{{StreamKind::Warning, "  WARNING: [a] w\n   continued\n"}}));

  // Too late: the continuation is a line of its own.
  classifier.handle("ERROR: e", t0);
  auto late = classifier.handle("  late", t0 + 30ms);
  EXPECT_FALSE(late.absorbed);
  EXPECT_EQ(late.chunks, (std::vector<Chunk>{{StreamKind::Error, "ERROR: e\n"}}));

  // Info takes no continuation but stays pending until the next line or a flush.
  classifier.handle("INFO: i", t0);
  // Only 1 ms has passed, so it is the kind of the message and not the window that refuses the
  // indented line.
  auto after_info = classifier.handle("  indented", t0 + 1ms);
  EXPECT_FALSE(after_info.absorbed);
  EXPECT_EQ(after_info.chunks, (std::vector<Chunk>{{StreamKind::Info, "INFO: i\n"}}));
  classifier.handle("INFO: j", t0);
  EXPECT_EQ(classifier.flush(), (Chunk{StreamKind::Info, "INFO: j\n"}));
  // The first flush handed the message over and forgot it, so a repeated flush cannot deliver it
  // twice.
  EXPECT_EQ(classifier.flush(), std::nullopt);
}

// Collects what a sink receives. The sink captures `this`, so the object must stay in place for as
// long as the sink may be called.
struct Recorded {
  std::vector<Chunk> chunks;
  trov_eda::Sink sink() {
    return [this](StreamKind kind, std::string_view text) {
      chunks.push_back({kind, std::string(text)});
    };
  }
};

TEST(TerminalOutput, TagsWarningsAndErrorsWithTheInnermostContext) {
  TerminalOutput out(false, false, std::nullopt);
  Recorded recorded;
  out.set_sink(recorded.sink());
  std::string output;
  // Opens two nested contexts: the outer one with one frame, the inner one with two. The last
  // marker ends in a carriage return and must still be recognised.
  for (auto line : {"__TROV_CTX_BEGIN__", "__TROV_CTX_FRAME__:a.tcl:1 in ::outer",
                    "__TROV_CTX_READY__", "__TROV_CTX_BEGIN__", "__TROV_CTX_FRAME__:b.tcl:2 in ::p",
                    "__TROV_CTX_FRAME__:a.tcl:5", "__TROV_CTX_READY__\r"}) {
    out.handle_pty_line_during_eval(line, output);
  }
  // The error gets both frames of the inner context, in the order they were announced. The
  // critical warning after it stays untagged, and so does the warning that already carries an `at`
  // line.
  out.emit_pty_chunk(StreamKind::Error, "ERROR: e\n", output);
  out.emit_pty_chunk(StreamKind::CriticalWarning, "CRITICAL WARNING: c\n", output);
  out.emit_pty_chunk(StreamKind::Warning, "WARNING: w\n  at already.tcl:1\n", output);
  out.handle_pty_line_during_eval("__TROV_CTX_END__", output);
  // The inner context has ended, so the outer frame applies. The text has no final line feed: one
  // is put before the tag and none after it, so the chunk still ends without one.
  out.emit_pty_chunk(StreamKind::Warning, "WARNING: outer", output);
  out.handle_pty_line_during_eval("__TROV_CTX_END__", output);
  out.emit_pty_chunk(StreamKind::Error, "ERROR: none\n", output);
  EXPECT_EQ(recorded.chunks,
            (std::vector<Chunk>{
                {StreamKind::Error, "ERROR: e\n  at b.tcl:2 in ::p\n  at a.tcl:5\n"},
                {StreamKind::CriticalWarning, "CRITICAL WARNING: c\n"},
                {StreamKind::Warning, "WARNING: w\n  at already.tcl:1\n"},
                {StreamKind::Warning, "WARNING: outer\n  at a.tcl:1 in ::outer"},
                {StreamKind::Error, "ERROR: none\n"},
            }));
  // With a sink set, nothing may also go to the captured output, or the text would appear twice.
  EXPECT_TRUE(output.empty());
}

TEST(TerminalOutput, AMessageEndingWithItsContextKeepsTheTag) {
  TerminalOutput out(false, false, std::nullopt);
  std::string output;
  for (auto line : {"__TROV_CTX_BEGIN__", "__TROV_CTX_FRAME__:f.tcl:3 in ::p", "__TROV_CTX_READY__",
                    "ERROR: inside", "__TROV_CTX_END__", "ERROR: outside"}) {
    // "ERROR: inside" is still pending when the end marker arrives, so it has to be tagged before
    // its context is dropped. The next error arrives with no context open.
    out.handle_pty_line_during_eval(line, output);
  }
  out.flush_classifier(output);
  EXPECT_EQ(output, "ERROR: inside\n  at f.tcl:3 in ::p\nERROR: outside\n");
}

// A shim torn down inside wrapped calls never ends their contexts, and may leave one half
// announced: once they are ended all at once, nothing is tagged with them any more.
TEST(TerminalOutput, EndingAllContextsForgetsOpenAndHalfAnnouncedOnes) {
  TerminalOutput out(false, false, std::nullopt);
  std::string output;
  for (auto line :
       {"__TROV_CTX_BEGIN__", "__TROV_CTX_FRAME__:f.tcl:3 in ::outer", "__TROV_CTX_READY__",
        "__TROV_CTX_BEGIN__", "__TROV_CTX_FRAME__:f.tcl:9 in ::p", "__TROV_CTX_READY__",
        "__TROV_CTX_BEGIN__", "__TROV_CTX_FRAME__:g.tcl:1 in ::q", "WARNING: pending"}) {
    out.handle_pty_line_during_eval(line, output);
  }
  // This also releases the pending warning, tagged with f.tcl:9, the innermost context that was
  // made ready; g.tcl:1 was announced without its ready marker and is not used.
  out.end_all_contexts(output);
  // Frames announced before the teardown are not made ready by a later marker.
  for (auto line : {"__TROV_CTX_READY__", "ERROR: after"}) {
    out.handle_pty_line_during_eval(line, output);
  }
  out.flush_classifier(output);
  EXPECT_EQ(output, "WARNING: pending\n  at f.tcl:9 in ::p\nERROR: after\n");
  for (auto line : {"__TROV_CTX_END__", "WARNING: later"})
    out.handle_pty_line_during_eval(line, output);
  // The end marker just handled found no open context and must change nothing: the later warning
  // comes out untagged.
  out.flush_classifier(output);
  EXPECT_EQ(output, "WARNING: pending\n  at f.tcl:9 in ::p\nERROR: after\nWARNING: later\n");
}

TEST(TerminalOutput, DuringAnEvalWithoutASink) {
  TerminalOutput out(false, false, std::nullopt);
  std::string output;
  for (auto line :
       {"[trov-shim] installed", "Wrote  : <top.dcp>", "before", "WARNING: w", "  more", "after"}) {
    // The shim's own line and the "Wrote" line are left out of the output. "  more" joins the
    // warning, which "after" then completes.
    out.handle_pty_line_during_eval(line, output);
  }
  out.flush_classifier(output);
  // Plain lines go out exactly as received, without a line feed; a warning starts a new line.
  EXPECT_EQ(output, "before\nWARNING: w\n  more\nafter");
}

TEST(TerminalOutput, TraceFlagShowsOwnLinesWithTheirKind) {
  // The second argument turns tracing on. The shim line, dropped without it, is now delivered, and
  // a note with its kind precedes it; chunks from the shim's stream get a note with a different
  // label.
  TerminalOutput out(false, true, std::nullopt);
  Recorded recorded;
  out.set_sink(recorded.sink());
  std::string output;
  out.handle_pty_line_during_eval("[trov-shim] hello", output);
  out.flush_classifier(output);
  out.deliver_shim_chunk("WARNING: from puts\n", output);
  EXPECT_EQ(recorded.chunks,
            (std::vector<Chunk>{{StreamKind::Info, "[trov-pty] classified-as=Info\n"},
                                {StreamKind::Info, "[trov-shim] hello\n"},
                                {StreamKind::Info, "[trov-shim-stream] classified-as=Warning\n"},
                                {StreamKind::Warning, "WARNING: from puts\n"}}));
}

TEST(TerminalOutput, BetweenEvalsOnlyMessagesReachTheSinkAndTheRestIsVerbose) {
  platform::fs::testing::TempDir dir;
  const std::string verbose_path = dir / "verbose.log";
  platform::fs::Fd verbose(::open(verbose_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  TerminalOutput out(true, false, std::move(verbose));
  Recorded recorded;
  out.set_sink(recorded.sink());
  for (auto line : {"banner", "ERROR: e", "  detail", "__TROV_CTX_END__", "trailer"}) {
    // "  detail" joins the error and reaches the sink with it. The plain lines go to the verbose
    // log, each with a line feed, and the context marker goes to neither.
    out.handle_pty_line_between_evals(line);
  }
  std::string scratch;
  out.flush_classifier(scratch);
  EXPECT_EQ(recorded.chunks, (std::vector<Chunk>{{StreamKind::Error, "ERROR: e\n  detail\n"}}));
  EXPECT_EQ(platform::fs::testing::read_file(verbose_path), "banner\ntrailer\n");

  std::string output;
  out.set_sink(std::nullopt);
  out.deliver_shim_chunk("partial", output);
  // "partial" left its line open, so a line feed is put in before the error to start it on a line
  // of its own.
  out.deliver_shim_chunk("ERROR: x\n", output);
  EXPECT_EQ(output, "partial\nERROR: x\n");
}

}  // namespace
}  // namespace trov_vivado::worker

namespace trov_vivado::worker {
namespace {

// The transcript loses the end markers and nothing else, however the terminal's reads cut them.
TEST(MarkerFilter, DropsMarkersWhereverTheReadsCutThem) {
  const EndMarker marker("abc");
  const std::string input =
      "out\r\n__TROV_END__:abc:7\r\nProgress 50%__TROV_END__:abc:8\r\n__TROV_END__:abd:9\r\n"
      "___TROV_END__:abc:start\n__TROV_END__:abc:\r\n__TROV_END__:abc:1 x\n"
      "__TROV_END__:ab";
  // Only a complete marker at the end of a line goes. For id 8 the carriage return goes with it,
  // leaving "Progress 50%\n"; the extra underscore before `start` counts as text. Another nonce,
  // an empty id, or text after the id leaves the line whole.
  const std::string expected =
      "out\r\nProgress 50%\n__TROV_END__:abd:9\r\n_\n__TROV_END__:abc:\r\n"
      "__TROV_END__:abc:1 x\n__TROV_END__:ab";
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    MarkerFilter filter(marker);
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      filter.feed(std::string_view(input).substr(at, piece), out);
    }
    // The input ends in what could be the beginning of a marker; only at the end is it certain
    // that it is ordinary text to be kept.
    filter.finish(out);
    EXPECT_EQ(out, expected) << "pieces of " << piece;
  }
  EXPECT_EQ(marker.line_for("12"), "__TROV_END__:abc:12");
  auto found = marker.find("Progress 50%__TROV_END__:abc:8");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->before, "Progress 50%");
  EXPECT_EQ(found->id, "8");
  EXPECT_FALSE(marker.find("__TROV_END__:abd:8"));
  EXPECT_FALSE(marker.find("__TROV_END__:abc:"));
  EXPECT_FALSE(marker.find("__TROV_END__:abc:8 "));
}

// The terminal's lines and its transcript take the same lines for markers: a line is a marker for
// both or for neither, whatever its id and wherever carriage returns fall in it.
TEST(MarkerFilter, AgreesWithTheLineParserOnEveryLine) {
  const EndMarker marker("abc");
  const std::string p = marker.prefix();
  const std::string longest(EndMarker::kMaxIdLength, '7');
  const std::string cases[] = {
      p + "12",          p + "1\r2",           p + "start\r",  p + longest,
      p + longest + "7", "out " + p + "9",     p + "1 2",      p + "",
      p + "1-2",         p + p + "3",          p + "\r\r",     p + "\xc3\xa9",
      "_" + p + "x\r",   p.substr(0, 5) + "1", p + "ab\rcd\r",
  };
  for (const auto& text : cases) {
    // Carriage returns are removed as the line splitter does, so `find` sees the line as the
    // backend would, while the filter gets the raw text.
    std::string line;
    for (char c : text) {
      if (c != '\r') line.push_back(c);
    }
    const auto found = marker.find(line);
    MarkerFilter filter(marker);
    std::string out;
    filter.feed(text + "\n", out);
    filter.finish(out);
    // The expectation is derived from `find`, so the test checks agreement. The cases have
    // carriage returns only within or after the id: `before` comes from the stripped line and
    // would lack one that the transcript keeps.
    const std::string expected = !found                  ? text + "\n"
                                 : found->before.empty() ? ""
                                                         : std::string(found->before) + "\n";
    EXPECT_EQ(out, expected) << platform::text::debug_quote(text);
  }
  // The loop would also pass if both sides agreed on a wrong limit, so the longest id and one
  // character more are checked directly.
  EXPECT_TRUE(marker.find(p + longest));
  EXPECT_FALSE(marker.find(p + longest + "7"));
}

}  // namespace
}  // namespace trov_vivado::worker
