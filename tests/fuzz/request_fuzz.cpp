// libFuzzer target: arbitrary bytes as one client's request stream, through the server's own
// parsing and routing. Any crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server.h"

namespace {

ondrel::PageState& state() {
  static ondrel::PageState* s = [] {
    auto* st = new ondrel::PageState;
    st->pageDocument = "<!DOCTYPE html><title>Ondrel</title><body><p>page</p></body>\n";
    st->heartbeatDocument = ondrel::heartbeatVariant(st->pageDocument);
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ondrel::PageState& s = state();
  // Let the input decide the mode too, so both documents are served.
  s.tabMode.store(size > 0 && (data[0] & 1));
  std::string out;
  ondrel::answerStream(s, std::string_view(reinterpret_cast<const char*>(data), size), out);
  // Every reply the stream produced starts with a status line.
  if (!out.empty() && out.compare(0, 5, "HTTP/") != 0) __builtin_trap();
  return 0;
}
